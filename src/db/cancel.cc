#include "db/cancel.h"

#include <utility>
#include <vector>

namespace zv::db {

uint64_t StatementCanceller::Register(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_) return 0;
  uint64_t id = next_id_++;
  live_.emplace(id, std::move(cancel));
  return id;
}

void StatementCanceller::Unregister(uint64_t id) {
  if (id == 0) return;
  // Cancel() holds the mutex while it calls the functions, so taking it here
  // waits for a cancel of this statement that is under way.
  std::lock_guard<std::mutex> lk(mu_);
  live_.erase(id);
}

void StatementCanceller::Cancel() {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, f] : live_) {
    if (f) f();
  }
  live_.clear();
}

bool StatementCanceller::Cancelled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cancelled_;
}

Error CancelledError() { return Error("sql.Cancelled", "sql: statement cancelled", "HY008"); }

bool IsCancelled(const Error& e) { return e.code() == "HY008"; }

}  // namespace zv::db
