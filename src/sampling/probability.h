// ProbabilityFilter: samples a family with a probability that grows with the
// time since it was last considered, reaching 1 after `sampleInterval`
// seconds, and lets at most five draws per second succeed across all
// families. A last-seen sketch keeps the second each family was last
// considered.
#pragma once

#include <cstdint>
#include <memory>

#include "base/lastseen32.h"
#include "base/status.h"
#include "sampling/filter.h"

namespace zv::sampling {

class ProbabilityFilter final : public Filter {
 public:
  // Successful draws allowed per second.
  static constexpr uint32_t kPerSecond = 5;

  // A null `random` means NewRandomSource().
  ProbabilityFilter(double sampleInterval, lastseen32::Sketch sketch, RandomSource random);

  Result Check(TimePoint t, const Event& e, Result r) override;

  const lastseen32::Sketch& sketch() const { return sketch_; }

 private:
  double sampleInterval_;
  lastseen32::Sketch sketch_;
  RandomSource random_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

// A filter for `slots` families; fails with "NewSketch unsupported size"
// when the sketch cannot have that size. A null `random` means
// NewRandomSource().
zv::Result<std::shared_ptr<ProbabilityFilter>> NewProbabilityFilter(double sampleInterval,
                                                                    int64_t slots,
                                                                    RandomSource random = {});

}  // namespace zv::sampling
