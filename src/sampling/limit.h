// LimitFilter: caps the important samples per minute, and samples each
// family at most once a minute unless the event is an audit. A last-seen
// sketch keeps the minute each family was last sampled.
#pragma once

#include <cstdint>
#include <memory>

#include "base/lastseen32.h"
#include "base/status.h"
#include "sampling/filter.h"

namespace zv::sampling {

class LimitFilter final : public Filter {
 public:
  // `max` samples per minute, for audits and for the others each.
  LimitFilter(lastseen32::Sketch sampled, uint32_t max);

  Result Check(TimePoint t, const Event& e, Result r) override;

  const lastseen32::Sketch& sampled() const { return sampled_; }

 private:
  lastseen32::Sketch sampled_;
  uint32_t last_ = 0;  // minutes since the epoch
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

namespace limit {

// A LimitFilter of `max` per minute, or a DummyFilter when `max` is below 1.
// Fails with "NewSketch unsupported size" when the sketch cannot have that
// size.
zv::Result<std::shared_ptr<Filter>> New(int64_t max);

}  // namespace limit
}  // namespace zv::sampling
