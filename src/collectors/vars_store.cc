/*
 * Merges server variable sets under one mutex; the first non-empty set creates the map and fires
 * readiness, which GetVars waits on.
 */
#include "collectors/vars_store.h"

namespace zv::collectors {

void VarsStore::SetVars(const Vars& vars) {
  if (vars.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (!vars_) {
    vars_.emplace();
    // Fired while mu_ is still held, so a woken GetVars blocks on mu_ until this first set has
    // been inserted.
    ready_->Fire();
  }
  for (const auto& [k, v] : vars) (*vars_)[k] = v;
}

Vars VarsStore::GetVars() const {
  ready_->Wait();
  std::lock_guard<std::mutex> lk(mu_);
  return *vars_;
}

std::optional<Vars> VarsStore::TryGetVars() const {
  std::lock_guard<std::mutex> lk(mu_);
  return vars_;
}

VarsStore& DefaultVarsStore() {
  static VarsStore* store = new VarsStore();  // lives as long as the process
  return *store;
}

}  // namespace zv::collectors
