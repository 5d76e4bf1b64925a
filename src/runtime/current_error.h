// currentError: logs an error that keeps repeating once, when it first
// appears, and then at most once per interval (or at debug level), so a task
// failing every second does not flood the log.
//
// Errors are told apart by their code: the server's error number for a
// database error, else Error::code() when it has one, else their text. Log
// lines go to the agent logger: a warning for a new error and for each
// interval repeat, debug for the repeats in between when the interval is 0.
//
// Thread-safety: a currentError normally belongs to one task, but the agent
// also keeps a shared one, so its operations are serialised by a mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/status.h"

namespace zv::runtime {

class currentError {
 public:
  // `prefix` starts every line (a blank is added when it is not empty).
  // `interval` 0 logs repeats at debug level only; `sticky` keeps the last
  // code across successes, so an error that comes back after a recovery is
  // not reported as new. The clock must outlive this object.
  currentError(std::string prefix, Duration interval, bool sticky, Clock& clock = Clock::Real());

  // Records the outcome of one attempt (ok = no error). Returns true when
  // the error is new (its code differs from the last one), which is logged
  // at once.
  bool Update(const Status& err);
  bool Update(const Error& err) { return Update(Status(err)); }

  // Makes `err` the last error without logging it (ok forgets it).
  void Set(const Status& err);
  void Set(const Error& err) { Set(Status(err)); }

 private:
  std::mutex mu_;
  std::string lastErrCode_;           // guarded by mu_
  std::optional<TimePoint> lastLog_;  // guarded by mu_
  std::string prefix_;
  const Duration interval_;
  const bool sticky_;
  Clock& clock_;
};

// A currentError (see the constructor). Returned in place: not copyable.
currentError ErrLogger(std::string prefix, Duration interval, bool sticky,
                       Clock& clock = Clock::Real());

}  // namespace zv::runtime
