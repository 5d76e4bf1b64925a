// Rate-limited loggers for errors of periodic work.
//
// errorState (namespace logerr) logs each distinct error at most once per
// interval (60 s): errors are keyed by the CRC-64 of a digest text (an error
// code when there is one, else the error's text), and a last-seen sketch
// remembers the uptime second each key was last logged. A logged message
// can carry a compact call trace of the caller. Thread-safe: the sketch is
// guarded by a mutex; logging happens outside it.
//
// ExpLogger (namespace explogger) logs a recurring failure at growing
// intervals (2, 4, ... seconds, up to 2^maxFailCount) and starts over after
// a success. Not thread-safe: one task owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/lastseen32.h"
#include "base/stacktrace.h"
#include "base/status.h"

namespace zv::log::logerr {

// A logging function; the finished message is its one operand.
using LogFunc = std::function<void(const std::string& msg)>;

// The digest text of an error, and whether it is worth showing in the
// message (an error code is, the error's own text is not: it follows anyway).
struct Digest {
  std::string text;
  bool usable = false;
};
using Digestor = std::function<Digest(const Error& err)>;

// (the error's text, not usable).
Digest digestorPlain(const Error& err);
// (the SQL Server error number in decimal, usable) for an error with a
// number; else (the code, usable) for one with a code; else (the text, not
// usable).
Digest DigestorCode(const Error& err);

class errorState;
// Adjusts an errorState while New builds it.
using Option = std::function<void(errorState&)>;

Option SetErrorDigestor(Digestor f);
// The number of call-trace frames in a message; 0 for no trace.
Option SetMaxFramesToLog(int n);
// Where repeats within the interval go; by default they are dropped.
Option SetDebugLogger(LogFunc f);
// The source of "now" in whole seconds; zv::uptime::Get by default.
Option SetUptimeSource(std::function<uint32_t()> now);

class errorState {
 public:
  static constexpr int kLastErrorSketchSize = 100;
  static constexpr uint32_t kMinWarnIntervalSecs = 60;

  errorState(const errorState&) = delete;
  errorState& operator=(const errorState&) = delete;

  // Logs err ("<prefix>[trace] (<digest>): <error text>") unless the same
  // digest was logged less than a minute ago. An ok status does nothing.
  // The first of `codes`, when given, is the digest text instead of the
  // digestor's (and counts as usable).
  void Update(const Status& err) { update(err, nullptr); }
  template <typename... More>
  void Update(const Status& err, std::string_view code, const More&... /*unused*/) {
    update(err, &code);
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // BasicLockable, for std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  const std::string& prefix() const { return prefix_; }
  int maxFramesToLog() const { return maxFramesToLog_; }

 private:
  friend std::unique_ptr<errorState> NewWithOptions(std::string, LogFunc, std::vector<Option>);
  friend Option SetErrorDigestor(Digestor f);
  friend Option SetMaxFramesToLog(int n);
  friend Option SetDebugLogger(LogFunc f);
  friend Option SetUptimeSource(std::function<uint32_t()> now);

  errorState() = default;
  void update(const Status& err, const std::string_view* code);

  std::string prefix_;
  LogFunc logWarnln_;
  LogFunc logDebugln_;
  Digestor errDigestor_;
  int maxFramesToLog_ = 10;
  std::function<uint32_t()> now_;

  std::mutex mu_;
  // Per digest, the second it was last logged, plus one (0 stays "never",
  // also for second 0).
  std::optional<lastseen32::Sketch> lastError_;  // guarded by mu_
};

// An error-state logger. A non-empty prefix gets a final space when it lacks
// one. Defaults: 10 frames, digestorPlain, 60 s; then the options apply.
std::unique_ptr<errorState> NewWithOptions(std::string prefix, LogFunc logWarnln,
                                           std::vector<Option> options);
template <typename... O>
std::unique_ptr<errorState> New(std::string prefix, LogFunc logWarnln, O&&... options) {
  return NewWithOptions(std::move(prefix), std::move(logWarnln),
                        std::vector<Option>{Option(std::forward<O>(options))...});
}

namespace internal {
// A C++ function name shortened for a trace: no return type, parameters,
// template arguments or anonymous namespaces, and only its last two
// components ("Class::Method", "namespace::Function").
std::string ShortFunctionName(std::string_view demangled);
// Frames of the C++ runtime, the C library or the threading machinery.
bool IsRuntimeFrame(const StackFrame& f);
// Frames of the error-state logger's own sources.
bool IsOwnFrame(const StackFrame& f);
// "[f:file:line ; ...] " from `frames` (innermost first): leading own and
// runtime frames and trailing runtime frames removed, at most max_frames
// kept; empty when nothing is left or max_frames < 1.
std::string FormatTrace(const std::vector<StackFrame>& frames, int max_frames);
}  // namespace internal

}  // namespace zv::log::logerr

namespace zv::log::explogger {

class ExpLogger {
 public:
  virtual ~ExpLogger() = default;
  // Counts a failure at `now` and logs it when it is due.
  virtual void Error(TimePoint now, const ::zv::Error& err) = 0;
  // True (and Reset) when err is ok; else Error and false.
  virtual bool VerifyNoError(TimePoint now, const Status& err) = 0;
  // True (and Reset) when ok; else Error with "operation failed." and false.
  virtual bool VerifySuccess(TimePoint now, bool ok) = 0;
  // True for the very first failure of this logger's life.
  virtual bool IsFirstError() const = 0;
  // Starts the intervals over.
  virtual void Reset() = 0;
};

// A logging function taking two operands: the prefix and the error.
using LogFunc = std::function<void(const std::string& prefix, const ::zv::Error& err)>;

class expLoggerState final : public ExpLogger {
 public:
  expLoggerState(int maxFailCount, std::string logPrefix, LogFunc logger);

  void Error(TimePoint now, const ::zv::Error& err) override;
  bool VerifyNoError(TimePoint now, const Status& err) override;
  bool VerifySuccess(TimePoint now, bool ok) override;
  bool IsFirstError() const override;
  void Reset() override;

  uint64_t totalFailCount() const { return totalFailCount_; }

 private:
  int maxFailCount_;
  int failCount_ = 0;
  uint64_t totalFailCount_ = 0;
  std::optional<TimePoint> tsNextErrorLog_;  // none: the next failure is due
  LogFunc logger_;
  std::string logPrefix_;
};

// A back-off logger; a null logger writes with zv::log::Warnln.
std::unique_ptr<ExpLogger> New(int maxFailCount, std::string logPrefix, LogFunc logger = nullptr);

}  // namespace zv::log::explogger
