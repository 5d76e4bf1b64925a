// The server variables store: the latest set of server variables, published
// by the variables task and read by the tasks that depend on the server's
// configuration (the performance-counter collector picks its object prefix
// from the edition). It becomes ready with the first non-empty set and is
// only ever added to.
//
// Thread-safe: one mutex guards the map; the readiness signal may be waited
// on from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"

namespace zv::collectors {

// Server variables by name.
using Vars = std::map<std::string, std::string>;

class VarsStore {
 public:
  // Adds `vars`, replacing values of the same names; an empty set is
  // ignored. The first non-empty set makes the store ready.
  void SetVars(const Vars& vars);
  // Waits until the store is ready and returns a copy.
  Vars GetVars() const;
  // A copy when ready, else nothing; never waits.
  std::optional<Vars> TryGetVars() const;
  // Fires when the store becomes ready.
  Signal& Ready() const { return *ready_; }

 private:
  mutable std::mutex mu_;
  std::optional<Vars> vars_;  // guarded by mu_
  std::shared_ptr<Signal> ready_ = std::make_shared<Signal>();
};

// The agent's store.
VarsStore& DefaultVarsStore();

}  // namespace zv::collectors
