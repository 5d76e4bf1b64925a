// EligibleFilter: only queries and executions can be sampled, never cursor
// operations and never the agent's own statements. An event without text
// stays eligible but counts as unimportant.
#pragma once

#include <string>

#include "sampling/filter.h"

namespace zv::sampling {

class EligibleFilter final : public Filter {
 public:
  // `marker` is the SQL marker comment the agent puts in front of its own
  // statements; a text that holds it is dropped even when the marker tag
  // did not survive (a tag blacklist may remove it). Empty: tags only.
  explicit EligibleFilter(std::string marker = {});

  Result Check(TimePoint t, const Event& e, Result r) override;

 private:
  std::string marker_;
};

}  // namespace zv::sampling
