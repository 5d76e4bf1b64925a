/*
 * Implements the leveled logger. The level lives in atomics that are read without locking, and
 * each enabled call has Emit build '[LEVEL] msg' (with the pid at INFO or above) and pass it to a
 * single leaked LineLogger. The LineLogger adds the date and source prefixes and the line feed,
 * then writes the whole line to its current destination while holding its mutex, so lines from
 * different threads never interleave. The Use* functions swap that destination under the same
 * mutex.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/panic.h"
#include "log/syslog_writer.h"

namespace zv::log {
namespace {

std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source_prefix{false};
std::mutex g_set_level_mu;  // serialises SetLevel's two stores

constexpr const char* kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

// write may accept only part of the buffer, so the loop moves past what was written and retries on
// EINTR; any other error drops the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendLocalTime(std::string& out) {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The one destination of finished lines.
class LineLogger {
 public:
  // Where lines go: standard error (monostate), a log file, the system log
  // or a test's capture function.
  using Dest = std::variant<std::monostate, std::unique_ptr<logfile::logFileWriter>,
                            std::unique_ptr<SyslogWriter>, std::function<void(std::string_view)>>;

  void Output(std::string_view text, const SourceLocation& loc) {
    std::string line;
    line.reserve(text.size() + 64);
    // date_prefix_ and dest_ are read, and the writer is used, only under this lock; holding it
    // until the write ends is what keeps lines whole.
    std::lock_guard<std::mutex> lk(mu_);
    if (date_prefix_) AppendLocalTime(line);
    if (g_source_prefix.load(std::memory_order_relaxed)) {
      fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc.file_name()), loc.line());
    }
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (auto* file = std::get_if<std::unique_ptr<logfile::logFileWriter>>(&dest_)) {
      // A failed write drops the line; the next one tries the file again.
      (void)(*file)->Write(line);
    } else if (auto* syslog = std::get_if<std::unique_ptr<SyslogWriter>>(&dest_)) {
      (void)(*syslog)->Write(line);
    } else if (auto* sink = std::get_if<std::function<void(std::string_view)>>(&dest_)) {
      (*sink)(line);
    } else {
      WriteAll(STDERR_FILENO, line);
    }
  }

  // Taking and releasing the lock returns only after any Output that already holds it has finished
  // writing.
  void Flush() { std::lock_guard<std::mutex> lk(mu_); }

  // Switches to `dest`, setting the date prefix when `date_prefix` is given.
  // The old destination is closed after the lock is released.
  void Use(Dest dest, std::optional<bool> date_prefix) {
    // old is declared before the lock guard, so it is destroyed after the guard and the previous
    // file or syslog writer is closed outside the lock.
    Dest old;
    std::lock_guard<std::mutex> lk(mu_);
    old = std::exchange(dest_, std::move(dest));
    if (date_prefix.has_value()) date_prefix_ = *date_prefix;
  }

 private:
  std::mutex mu_;
  Dest dest_;                // guarded by mu_
  bool date_prefix_ = true;  // guarded by mu_
};

// Never destroyed: threads may still log while static objects go away.
LineLogger& Lines() {
  static LineLogger* const lines = new LineLogger;
  return *lines;
}

}  // namespace

std::string LevelName(int level) {
  if (level >= kDisabled && level <= kSource) return kLevelNames[level];
  return fmt::format("LogLevel({})", level);
}

void SetLevel(int level) {
  std::lock_guard<std::mutex> lk(g_set_level_mu);
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  // Both stores happen under g_set_level_mu, so concurrent calls cannot leave the source prefix on
  // with a non-SOURCE level. Readers still load each atomic separately.
  g_source_prefix.store(level == kSource);
  g_level.store(level == kSource ? kDebug : level);
}

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

bool Enabled(int level) { return GetLevel() >= level; }

namespace internal {

std::string JoinLn(std::initializer_list<Operand> ops) {
  std::string out;
  bool first = true;
  for (const Operand& op : ops) {
    if (!first) out.push_back(' ');
    first = false;
    op.append(out, op.value);
  }
  return out;
}

// For example, Print("a", 1, 2, "b") gives "a1 2b", where JoinLn gives "a 1 2 b".
std::string JoinPrint(std::initializer_list<Operand> ops) {
  std::string out;
  const Operand* prev = nullptr;
  for (const Operand& op : ops) {
    if (prev != nullptr && !prev->is_text && !op.is_text) out.push_back(' ');
    op.append(out, op.value);
    prev = &op;
  }
  return out;
}

void Emit(int level, std::string_view msg, const SourceLocation& loc) {
  std::string text;
  // The pid is added only while the current level, not the message's level, is INFO or more
  // verbose.
  if (GetLevel() < kInfo) {
    text = fmt::format("[{}] {}", LevelName(level), msg);
  } else {
    text = fmt::format("[{}] pid[{}] {}", LevelName(level), ::getpid(), msg);
  }
  Lines().Output(text, loc);
}

void EmitFatal(std::string_view msg, const SourceLocation& loc) {
  if (Enabled(kFatal)) Emit(kFatal, msg, loc);
  // Flush waits for any line another thread is still writing before std::_Exit ends the process
  // without running destructors.
  Flush();
  std::_Exit(1);
}

void EmitPanic(std::string msg, const SourceLocation& loc) {
  // Unlike EmitFatal, nothing is logged when the level is exactly FATAL; the panic is thrown
  // either way.
  if (GetLevel() > kFatal) Emit(kFatal, msg, loc);
  throw ::zv::Panic(msg);
}

}  // namespace internal

void Write(int level, std::string_view msg, SourceLocation loc) {
  // Level 0 means "nothing is written", also for a caller passing it.
  if (level >= kFatal && Enabled(level)) internal::Emit(level, msg, loc);
}

void Output(std::string_view text, SourceLocation loc) { Lines().Output(text, loc); }

void Flush() { Lines().Flush(); }

Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  ZV_ASSIGN_OR_RETURN(auto file, logfile::New(path, opts));
  Lines().Use(std::move(file), std::nullopt);
  return Status::Ok();
}

Status UseSyslog(const std::string& tag) {
  ZV_ASSIGN_OR_RETURN(auto w, SyslogWriter::Dial(tag));
  // The system log stamps its own time, so the date prefix is turned off. UseLogfile passes
  // nullopt instead and keeps whatever was set.
  Lines().Use(std::move(w), false);
  return Status::Ok();
}

void UseStderr() { Lines().Use(std::monostate(), true); }

void UseCaptureForTest(std::function<void(std::string_view line)> sink) {
  // An empty function falls back to standard error, which also turns the date prefix back on.
  if (!sink) {
    UseStderr();
    return;
  }
  Lines().Use(std::move(sink), std::nullopt);
}

}  // namespace zv::log
