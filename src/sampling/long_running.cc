#include "sampling/long_running.h"

#include <chrono>

namespace zv::sampling {

Result LongRunningFilter::Check(TimePoint, const Event& e, Result r) {
  const Duration d = e.EventDuration();
  if (std::chrono::duration<double>(d).count() > threshold_) {
    return r.With(Result::kSample | Result::kImportant);
  }
  // 1 µs is what the processlist reports when it measured no positive
  // duration.
  if (d == Duration::zero() || d == std::chrono::microseconds(1)) {
    return r.With(Result::kUnimportant);
  }
  return r;
}

}  // namespace zv::sampling
