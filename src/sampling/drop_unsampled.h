// DropUnsampledFilter: ends the chain for an event no earlier filter chose
// to sample, so that the filters after it only see samples.
#pragma once

#include "sampling/filter.h"

namespace zv::sampling {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(TimePoint, const Event&, Result r) override {
    return r.Sample() ? r : r.With(Result::kDrop);
  }
};

}  // namespace zv::sampling
