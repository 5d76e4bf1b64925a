#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/panic.h"
#include "log/syslog_writer.h"

namespace zv::log {
namespace {

std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source_prefix{false};
std::mutex g_set_level_mu;  // serialises SetLevel's two stores

constexpr const char* kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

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
  void Output(std::string_view text, const SourceLocation& loc) {
    std::string line;
    line.reserve(text.size() + 64);
    std::lock_guard<std::mutex> lk(mu_);
    if (date_prefix_) AppendLocalTime(line);
    if (g_source_prefix.load(std::memory_order_relaxed)) {
      fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc.file_name()), loc.line());
    }
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    switch (dest_) {
      case Dest::kStderr:
        WriteAll(STDERR_FILENO, line);
        break;
      case Dest::kFile:
        // A failed write drops the line; the next one tries the file again.
        (void)file_->Write(line);
        break;
      case Dest::kSyslog:
        (void)syslog_->Write(line);
        break;
      case Dest::kCapture:
        sink_(line);
        break;
    }
  }

  void Flush() { std::lock_guard<std::mutex> lk(mu_); }

  void UseFile(std::unique_ptr<logfile::logFileWriter> file) {
    std::unique_ptr<logfile::logFileWriter> old_file;
    std::unique_ptr<SyslogWriter> old_syslog;
    std::lock_guard<std::mutex> lk(mu_);
    old_file = std::exchange(file_, std::move(file));
    old_syslog = std::move(syslog_);
    dest_ = Dest::kFile;
  }

  void UseSyslog(std::unique_ptr<SyslogWriter> w) {
    std::unique_ptr<logfile::logFileWriter> old_file;
    std::unique_ptr<SyslogWriter> old_syslog;
    std::lock_guard<std::mutex> lk(mu_);
    old_file = std::move(file_);
    old_syslog = std::exchange(syslog_, std::move(w));
    dest_ = Dest::kSyslog;
    date_prefix_ = false;
  }

  void UseStderr() {
    std::unique_ptr<logfile::logFileWriter> old_file;
    std::unique_ptr<SyslogWriter> old_syslog;
    std::lock_guard<std::mutex> lk(mu_);
    old_file = std::move(file_);
    old_syslog = std::move(syslog_);
    dest_ = Dest::kStderr;
    date_prefix_ = true;
  }

  void UseCapture(std::function<void(std::string_view)> sink) {
    std::unique_ptr<logfile::logFileWriter> old_file;
    std::unique_ptr<SyslogWriter> old_syslog;
    std::lock_guard<std::mutex> lk(mu_);
    old_file = std::move(file_);
    old_syslog = std::move(syslog_);
    sink_ = std::move(sink);
    dest_ = Dest::kCapture;
  }

 private:
  enum class Dest { kStderr, kFile, kSyslog, kCapture };

  std::mutex mu_;
  Dest dest_ = Dest::kStderr;                     // guarded by mu_
  bool date_prefix_ = true;                       // guarded by mu_
  std::unique_ptr<logfile::logFileWriter> file_;  // guarded by mu_
  std::unique_ptr<SyslogWriter> syslog_;          // guarded by mu_
  std::function<void(std::string_view)> sink_;    // guarded by mu_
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
  if (GetLevel() < kInfo) {
    text = fmt::format("[{}] {}", LevelName(level), msg);
  } else {
    text = fmt::format("[{}] pid[{}] {}", LevelName(level), ::getpid(), msg);
  }
  Lines().Output(text, loc);
}

void EmitFatal(std::string_view msg, const SourceLocation& loc) {
  if (Enabled(kFatal)) Emit(kFatal, msg, loc);
  Flush();
  std::_Exit(1);
}

void EmitPanic(std::string msg, const SourceLocation& loc) {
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
  Lines().UseFile(std::move(file));
  return Status::Ok();
}

Status UseSyslog(const std::string& tag) {
  ZV_ASSIGN_OR_RETURN(auto w, SyslogWriter::Dial(tag));
  Lines().UseSyslog(std::move(w));
  return Status::Ok();
}

void UseStderr() { Lines().UseStderr(); }

void UseCaptureForTest(std::function<void(std::string_view line)> sink) {
  if (!sink) {
    UseStderr();
    return;
  }
  Lines().UseCapture(std::move(sink));
}

}  // namespace zv::log
