// LongRunningFilter: a query that has run longer than the threshold is
// sampled as important; one without a measured duration is unimportant.
#pragma once

#include "sampling/filter.h"

namespace zv::sampling {

class LongRunningFilter final : public Filter {
 public:
  // `threshold` in seconds.
  explicit LongRunningFilter(double threshold) : threshold_(threshold) {}

  Result Check(TimePoint t, const Event& e, Result r) override;

 private:
  double threshold_;
};

}  // namespace zv::sampling
