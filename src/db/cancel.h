// StatementCanceller: lets another thread cancel the statements that are in
// flight, so that a stopping agent does not wait for slow statements to end
// or time out. A statement registers how to cancel itself while it runs (the
// ODBC layer registers SQLCancel on its statement handle) and unregisters
// when its rows are closed; Cancel() calls every registered function once
// and makes every later statement fail at once.
//
// Thread-safe. Unregister waits while a cancel function of that statement is
// running, so a statement handle is never freed under a concurrent cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/status.h"

namespace zv::db {

class StatementCanceller {
 public:
  // Remembers `cancel` until Unregister; returns its id, or 0 (and keeps
  // nothing) when Cancel() has already run.
  uint64_t Register(std::function<void()> cancel);
  // Forgets a registration; id 0 does nothing. After it returns, the
  // function of that id is neither running nor called again.
  void Unregister(uint64_t id);
  // Calls every registered function once; later registrations fail.
  // Idempotent.
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;                          // guarded by mu_
  uint64_t next_id_ = 1;                            // guarded by mu_
  std::map<uint64_t, std::function<void()>> live_;  // guarded by mu_
};

// The error of a statement refused or stopped because the agent is stopping.
Error CancelledError();
// Whether `e` is that error (or the driver's "operation cancelled", HY008).
bool IsCancelled(const Error& e);

}  // namespace zv::db
