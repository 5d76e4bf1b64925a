/*
 * Rate-limits logging of a repeating error. Under a mutex, Update compares each failure's code
 * with the last one. It logs a new code at once, and logs a repeat only when the interval has
 * passed since the last logged line. Set seeds that state without logging.
 */
#include "runtime/current_error.h"

#include <utility>

#include "log/log.h"

namespace zv::runtime {
namespace {

// What tells one error from another: the server's number for a database
// error (its code, the SQLSTATE, is shared by many different errors), else
// the code, else the text.
std::string CodeOf(const Error& e) {
  // A server number wins even when the code and text differ, so two errors numbered 1205 with
  // different texts count as the same.
  if (e.number().has_value()) return std::to_string(*e.number());
  return e.code().empty() ? e.message() : e.code();
}

}  // namespace

currentError::currentError(std::string prefix, Duration interval, bool sticky, Clock& clock)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {
  if (!prefix_.empty()) prefix_ += ' ';
}

bool currentError::Update(const Status& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (err.ok()) {
    if (!sticky_) {
      // Only a non-sticky logger forgets on success, so its next failure is new even when the code
      // is the old one.
      lastErrCode_.clear();
      lastLog_.reset();
    }
    return false;
  }
  std::string code = CodeOf(err.error());
  if (code != lastErrCode_) {
    lastErrCode_ = std::move(code);
    lastLog_ = clock_.Now();
    log::Warnf("{}{}", prefix_, err.error().message());
    return true;
  }
  if (interval_ == Duration::zero()) {
    log::Debugf("{}{}", prefix_, err.error().message());
  } else {
    const TimePoint now = clock_.Now();
    // An empty lastLog_ logs at once. The interval runs from the last logged warning, not from the
    // last failure.
    if (!lastLog_.has_value() || now - *lastLog_ >= interval_) {
      lastLog_ = now;
      log::Warnf("{}{}", prefix_, err.error().message());
    }
  }
  return false;
}

void currentError::Set(const Status& err) {
  std::lock_guard<std::mutex> lk(mu_);
  lastErrCode_ = err.ok() ? std::string() : CodeOf(err.error());
  if (lastErrCode_.empty()) {
    lastLog_.reset();
  } else {
    lastLog_ = clock_.Now();
  }
}

currentError ErrLogger(std::string prefix, Duration interval, bool sticky, Clock& clock) {
  return currentError(std::move(prefix), interval, sticky, clock);
}

}  // namespace zv::runtime
