/*
 * Caps sampled, important results per minute of event time. Check keeps one budget for audit
 * results and one for the rest, and refills both to max_ when the event's minute differs from
 * last_. For non-audit results it also refuses a family whose sketch entry already holds this
 * minute. A refused result loses kSample and gains kRateLimited.
 */
#include "sampling/limit.h"

#include <chrono>
#include <utility>

#include "log/log.h"
#include "sampling/dummy.h"

namespace zv::sampling {

LimitFilter::LimitFilter(lastseen32::Sketch sampled, uint32_t max)
    : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}

Result LimitFilter::Check(TimePoint t, const Event& e, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audit = r.Audit();
  uint32_t& budget = audit ? auditedRemaining_ : remaining_;
  const auto m = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count());
  const Result limited = r.Without(Result::kSample).With(Result::kRateLimited);
  // Any change of minute, even a backwards one, resets both budgets.
  if (m != last_) {
    last_ = m;
    remaining_ = max_;
    auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
    return limited;
  }
  // Audits skip the per-family check and leave the sketch alone.
  if (!audit) {
    // Already sampled in this minute.
    if (sampled_.Lookup(e.QueryID()) == last_) return limited;
    sampled_.Update(e.QueryID(), last_);
  }
  --budget;
  return r;
}

namespace limit {

zv::Result<std::shared_ptr<Filter>> New(int64_t max) {
  if (max < 1) return std::shared_ptr<Filter>(std::make_shared<DummyFilter>());
  auto sketch = lastseen32::NewSketch(max);
  if (!sketch) return sketch.error();
  return std::shared_ptr<Filter>(
      std::make_shared<LimitFilter>(std::move(sketch).value(), static_cast<uint32_t>(max)));
}

}  // namespace limit
}  // namespace zv::sampling
