/*
 * Keeps the latest reading of each metric name under one mutex and turns them into Samples. Update
 * overwrites a name's value, type and time. Sample computes a cutoff of now minus the timeout,
 * copies every entry updated after it and erases the rest, so an expired reading is gone for good.
 */
#include "telemetry/metric_pool.h"

#include <limits>

namespace zv::telemetry {
namespace {

// t - d, held at the ends of the time range instead of overflowing, so that a
// huge (or negative) timeout still means "keep everything" ("keep nothing").
TimePoint SaturatingSub(TimePoint t, Duration d) {
  using Rep = Duration::rep;
  // With Duration::max as timeout and t at second 1700000000, t - d overflows below the range, so
  // out becomes the minimum and every reading is newer than the cutoff.
  Rep out;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    out = d.count() > 0 ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
  }
  return TimePoint(Duration(out));
}

}  // namespace

Pool::Pool(Config config)
    : host_id_(config.HostID),
      metric_timeout_(config.MetricTimeout),
      clock_(config.Clock != nullptr ? *config.Clock : Clock::Real()) {}

void Pool::Update(std::string_view name, uint8_t type, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  const TimePoint now = clock_.Now();
  auto it = metrics_.find(name);
  // The transparent comparator lets find take the string_view without a copy; a std::string key is
  // built only for a new name.
  if (it == metrics_.end()) it = metrics_.emplace(std::string(name), metricData{}).first;
  it->second = metricData{.metricType = type, .value = value, .lastUpdated = now};
}

Sample Pool::Sample() {
  const TimePoint now = clock_.Now();
  const TimePoint cutoff = SaturatingSub(now, metric_timeout_);
  telemetry::Sample out = NewSample(host_id_, Ts::FromTime(now));
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = metrics_.begin(); it != metrics_.end();) {
    const metricData& m = it->second;
    // Strictly newer: a reading exactly MetricTimeout old equals the cutoff and is erased.
    if (m.lastUpdated > cutoff) {
      // Both maps order std::string keys with std::less<>, so each key belongs at the end of out
      // and the hint makes the insertion cheap.
      out.Points.emplace_hint(out.Points.end(), it->first,
                              Specimen{.Name = it->first, .Value = m.value, .Type = m.metricType});
      ++it;
    } else {
      it = metrics_.erase(it);
    }
  }
  return out;
}

}  // namespace zv::telemetry
