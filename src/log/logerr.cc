/*
 * Implements two rate limiters for error logging. errorState::update reduces a failed Status to a
 * digest (a given code, or what the digestor picks) and hashes it with CRC-64. Under the mutex it
 * checks and records, in a last-seen sketch, the second that digest was last logged. Outside the
 * lock it sends the message, with an optional compact call trace, to the warning or the debug
 * function. The internal helpers build that trace by trimming the logger's own and runtime frames
 * and shortening C++ names. expLoggerState counts failures and logs one only once the previous
 * back-off interval has passed; a success starts it over.
 */
#include "log/logerr.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crc64.h"
#include "base/uptime.h"
#include "log/log.h"

namespace zv::log::logerr {
namespace {

// Frames captured for a trace, counted from update() outwards.
constexpr int kMaxCapturedFrames = 99;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Digest digestorPlain(const Error& err) { return Digest{err.message(), false}; }

Digest DigestorCode(const Error& err) {
  // A database error's code is its SQLSTATE, which the driver shares among
  // many server errors (a deadlock and a syntax error are both 42000): the
  // server's number is what tells them apart.
  if (err.number().has_value()) return Digest{std::to_string(*err.number()), true};
  if (!err.code().empty()) return Digest{err.code(), true};
  return Digest{err.message(), false};
}

Option SetErrorDigestor(Digestor f) {
  return [f = std::move(f)](errorState& s) {
    // An empty digestor is ignored, so update can call errDigestor_ without a check.
    if (f) s.errDigestor_ = f;
  };
}

Option SetMaxFramesToLog(int n) {
  return [n](errorState& s) { s.maxFramesToLog_ = n; };
}

Option SetDebugLogger(LogFunc f) {
  // Unlike the other setters, an empty function is stored as it is, and update then drops repeats.
  return [f = std::move(f)](errorState& s) { s.logDebugln_ = f; };
}

Option SetUptimeSource(std::function<uint32_t()> now) {
  return [now = std::move(now)](errorState& s) {
    if (now) s.now_ = now;
  };
}

std::unique_ptr<errorState> NewWithOptions(std::string prefix, LogFunc logWarnln,
                                           std::vector<Option> options) {
  std::unique_ptr<errorState> s(new errorState());
  // "x" becomes "x ", while "y " and "" stay unchanged, so messages can follow the prefix
  // directly.
  if (!prefix.empty() && prefix.back() != ' ') prefix.push_back(' ');
  s->prefix_ = std::move(prefix);
  s->logWarnln_ = std::move(logWarnln);
  // Defaults are set before the options run, so any option overrides them.
  s->errDigestor_ = digestorPlain;
  s->now_ = [] { return ::zv::uptime::Get(); };
  for (const Option& o : options) {
    if (o) o(*s);
  }
  s->lastError_.emplace(lastseen32::NewSketch(errorState::kLastErrorSketchSize).value());
  return s;
}

void errorState::update(const Status& err, const std::string_view* code) {
  if (err.ok()) return;
  const Error& e = err.error();
  // An explicit code replaces the digestor's result and is always shown.
  const Digest digest = code != nullptr ? Digest{std::string(*code), true} : errDigestor_(e);
  const uint64_t h = Crc64(digest.text);
  const uint32_t now = now_();

  const LogFunc* chosen = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const uint32_t last = lastError_->Lookup(h);
    // The sketch stores second + 1, so a value of 0 means never logged. Example: logged at 1000,
    // stored 1001; at 1059 the test is 1059 >= 1000 + 60, which is false, so the repeat goes to
    // debug; at 1060 it passes. The 64-bit sum cannot wrap.
    if (last == 0 || uint64_t{now} >= uint64_t{last - 1} + kMinWarnIntervalSecs) {
      // Saturates rather than wrapping to 0, which would read back as never logged.
      lastError_->Update(h, now == UINT32_MAX ? now : now + 1);
      chosen = &logWarnln_;
    } else {
      chosen = &logDebugln_;
    }
  }
  // An empty choice (by default the debug function) drops the repeat before any stack is captured.
  if (!*chosen) return;

  std::string trace;
  if (maxFramesToLog_ >= 1) {
    // The capture is deeper than the frames kept, so leading own and runtime frames can be trimmed
    // and still leave maxFramesToLog_ frames.
    trace = internal::FormatTrace(CaptureStack(0, kMaxCapturedFrames), maxFramesToLog_);
  }
  (*chosen)(fmt::format("{}{}({}): {}", prefix_, trace,
                        digest.usable ? std::string_view(digest.text) : std::string_view(),
                        e.message()));
}

namespace internal {

std::string ShortFunctionName(std::string_view demangled) {
  if (demangled.empty()) return "?";
  std::string name(demangled);
  for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) {
    // 23 is the length of "(anonymous namespace)::".
    name.erase(at, 23);
  }

  // Keep the qualified name up to its parameter list, dropping a leading
  // return type and template arguments.
  std::string out;
  int angle = 0;
  int brace = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // "operator" counts only at the start of a name component, so "Cooperator" stays an ordinary
    // identifier. Its symbol or conversion type ("<<", " bool") is copied verbatim up to '(', so
    // it is not read as template brackets or a return-type break.
    if (angle == 0 && brace == 0 && std::string_view(name).substr(i, 8) == "operator" &&
        (i == 0 || name[i - 1] == ':' || name[i - 1] == ' ')) {
      out += "operator";
      i += 8;
      if (std::string_view(name).substr(i, 2) == "()") {
        out += "()";
        i += 2;
      }
      while (i < name.size() && name[i] != '(') out.push_back(name[i++]);
      // Steps back so the loop's increment lands on '(', which then ends the scan.
      --i;
      continue;
    }
    if (c == '<') {
      ++angle;
      continue;
    }
    if (c == '>') {
      if (angle > 0) --angle;
      continue;
    }
    if (angle > 0) continue;
    // Braces, as in "{lambda()#1}", keep their parentheses and spaces from ending or clearing the
    // name.
    if (c == '{') ++brace;
    if (c == '}' && brace > 0) --brace;
    if (brace == 0 && c == '(') break;
    if (brace == 0 && c == ' ') {
      out.clear();  // what came before was the return type
      continue;
    }
    out.push_back(c);
  }

  // The last two components, split at "::" outside braces.
  std::vector<size_t> seps;
  brace = 0;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '{') ++brace;
    if (out[i] == '}' && brace > 0) --brace;
    if (brace == 0 && out[i] == ':' && out[i + 1] == ':') {
      seps.push_back(i);
      ++i;
    }
  }
  // For "zv::Channel::Send" the separators are at 2 and 11; erasing through the first leaves
  // "Channel::Send". A name with one separator stays whole.
  if (seps.size() >= 2) out.erase(0, seps[seps.size() - 2] + 2);
  return out.empty() ? std::string(demangled) : out;
}

bool IsRuntimeFrame(const StackFrame& f) {
  // No source position: the C library, libstdc++ and other system code
  // built without debug information.
  if (f.file.empty() || f.line <= 0) return true;
  const std::string_view file(f.file);
  // Our own sources may be named by relative paths (the compiler cache
  // rewrites them), so only system locations and names count as runtime.
  if (StartsWith(file, "/usr/") || file.find("/libstdc++-v3/") != std::string_view::npos ||
      file.find("googletest/") != std::string_view::npos ||
      file.find("googlemock/") != std::string_view::npos) {
    return true;
  }
  const std::string_view fn(f.function);
  return StartsWith(fn, "std::") || StartsWith(fn, "__") || StartsWith(fn, "testing::") ||
         fn == "_start" || fn == "start_thread" || fn == "clone" || fn == "clone3";
}

bool IsOwnFrame(const StackFrame& f) {
  const std::string_view base = BaseName(f.file);
  return base == "logerr.cc" || base == "logerr.h";
}

std::string FormatTrace(const std::vector<StackFrame>& frames, int max_frames) {
  if (max_frames < 1) return "";
  size_t begin = 0;
  // Leading frames are trimmed while they are own or runtime, trailing frames only while runtime.
  // Runtime frames between kept frames stay.
  while (begin < frames.size() && (IsOwnFrame(frames[begin]) || IsRuntimeFrame(frames[begin]))) {
    ++begin;
  }
  size_t end = frames.size();
  while (end > begin && IsRuntimeFrame(frames[end - 1])) --end;
  end = std::min(end, begin + static_cast<size_t>(max_frames));
  if (begin == end) return "";
  std::string out = "[";
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += " ; ";
    fmt::format_to(std::back_inserter(out), "{}:{}:{}", ShortFunctionName(frames[i].function),
                   BaseName(frames[i].file), frames[i].line);
  }
  out += "] ";
  return out;
}

}  // namespace internal
}  // namespace zv::log::logerr

namespace zv::log::explogger {
namespace {

// 2^30 s is beyond any uptime; larger shifts would overflow the duration.
constexpr int kMaxShift = 30;

}  // namespace

expLoggerState::expLoggerState(int maxFailCount, std::string logPrefix, LogFunc logger)
    : maxFailCount_(std::max(maxFailCount, 0)),
      logger_(std::move(logger)),
      logPrefix_(std::move(logPrefix)) {
  if (!logger_) {
    logger_ = [](const std::string& prefix, const ::zv::Error& err) { Warnln(prefix, err); };
  }
}

void expLoggerState::Error(TimePoint now, const ::zv::Error& err) {
  // Counted even when the failure is not logged; IsFirstError relies on this.
  ++totalFailCount_;
  // The time must be strictly later than the due time: with due time 17, a failure at 17 is still
  // skipped.
  if (tsNextErrorLog_.has_value() && !(now > *tsNextErrorLog_)) return;
  // The count, and so the interval, grows only when a failure is logged. With maxFailCount 10,
  // failures at 0,1,3,5,9,16,17,18 log at 0 (next due 2), 3 (7), 9 (17) and 18.
  if (failCount_ < maxFailCount_) ++failCount_;
  const int shift = std::min(failCount_, kMaxShift);
  tsNextErrorLog_ = now + std::chrono::seconds(int64_t{1} << shift);
  logger_(logPrefix_, err);
}

bool expLoggerState::VerifyNoError(TimePoint now, const Status& err) {
  if (err.ok()) {
    Reset();
    return true;
  }
  Error(now, err.error());
  return false;
}

bool expLoggerState::VerifySuccess(TimePoint now, bool ok) {
  if (ok) {
    Reset();
    return true;
  }
  Error(now, MakeError("operation failed."));
  return false;
}

// The total is never reset, so the first failure after a success is not the first error.
bool expLoggerState::IsFirstError() const { return totalFailCount_ == 1 && failCount_ == 1; }

void expLoggerState::Reset() {
  if (failCount_ != 0) {
    failCount_ = 0;
    tsNextErrorLog_.reset();
  }
}

std::unique_ptr<ExpLogger> New(int maxFailCount, std::string logPrefix, LogFunc logger) {
  return std::make_unique<expLoggerState>(maxFailCount, std::move(logPrefix), std::move(logger));
}

}  // namespace zv::log::explogger
