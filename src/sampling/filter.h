// The sample filters and the chain that runs them. Each filter reads a
// candidate event and the result so far and returns a new result; the chain
// stops at the first DROP. The processlist builds one chain when it starts
// and asks it about every running query that has a query identifier.
//
// Thread-safety: filters and chains keep per-family state without locks and
// belong to the one task that checks events with them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "sampling/event.h"

namespace zv::sampling {

// Uniform draws from [0, 1).
using RandomSource = std::function<double()>;

// A source seeded from the system's entropy; `seed` makes it repeatable.
RandomSource NewRandomSource();
RandomSource NewRandomSource(uint64_t seed);

class Filter {
 public:
  virtual ~Filter() = default;
  // The result after this filter, given the result `r` so far. `t` is the
  // poll's tick time, not the event's own time.
  virtual Result Check(TimePoint t, const Event& e, Result r) = 0;
};

// Filters in order; the first DROP ends the check.
class FilterChain final : public Checker {
 public:
  explicit FilterChain(std::vector<std::shared_ptr<Filter>> filters);

  Result Check(TimePoint t, const Event& e) override;

  size_t size() const { return filters_.size(); }
  const std::vector<std::shared_ptr<Filter>>& filters() const { return filters_; }

 private:
  std::vector<std::shared_ptr<Filter>> filters_;
};

// A chain of `filters` in order, leaving out the null ones and every
// DummyFilter.
std::unique_ptr<FilterChain> NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);

}  // namespace zv::sampling
