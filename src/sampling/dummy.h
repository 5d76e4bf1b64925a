// DummyFilter: passes every result on unchanged. It stands for a filter
// that is turned off; NewFilterChain leaves it out.
#pragma once

#include "sampling/filter.h"

namespace zv::sampling {

class DummyFilter final : public Filter {
 public:
  Result Check(TimePoint, const Event&, Result r) override { return r; }
};

}  // namespace zv::sampling
