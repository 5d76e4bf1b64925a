/*
 * Samples each query family with a chance that grows with the seconds since it was last
 * considered. Check reads that second from the sketch, draws from random_, and records the current
 * second either way. All families share kPerSecond successful draws per second.
 */
#include "sampling/probability.h"

#include <chrono>
#include <utility>

namespace zv::sampling {

ProbabilityFilter::ProbabilityFilter(double sampleInterval, lastseen32::Sketch sketch,
                                     RandomSource random)
    : sampleInterval_(sampleInterval), sketch_(std::move(sketch)), random_(std::move(random)) {
  if (!random_) random_ = NewRandomSource();
}

Result ProbabilityFilter::Check(TimePoint t, const Event& e, Result r) {
  const auto now = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  // Already considered in this second.
  if (last == now) return r;
  // For a family never seen this is the whole epoch time, far above any
  // interval.
  const auto diff = static_cast<double>(static_cast<uint32_t>(now - last));
  // Unimportant results are only drawn for once a full interval has passed.
  if (r.Unimportant() && diff < sampleInterval_) return r;

  const double p = random_();
  // With an interval of 360 and a diff of 90 the ratio is 0.25, so a draw of 0.8 (1 - p = 0.2)
  // samples and a draw of 0.5 does not.
  if (diff / sampleInterval_ >= 1 - p) {
    // The budget refills on the first passing draw of each new second.
    if (rateLimitTime_ != now) {
      rateLimitTime_ = now;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(Result::kSample);
    }
  }
  // The family was considered now, whether it was sampled or not.
  sketch_.Update(id, now);
  return r;
}

zv::Result<std::shared_ptr<ProbabilityFilter>> NewProbabilityFilter(double sampleInterval,
                                                                    int64_t slots,
                                                                    RandomSource random) {
  auto sketch = lastseen32::NewSketch(slots);
  if (!sketch) return sketch.error();
  if (!random) random = NewRandomSource();
  return std::make_shared<ProbabilityFilter>(sampleInterval, std::move(sketch).value(),
                                             std::move(random));
}

}  // namespace zv::sampling
