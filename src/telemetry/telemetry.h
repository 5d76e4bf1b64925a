// The shapes in which metric values travel from a collector to the aggregator
// sender: one-byte metric type codes, Specimen (a named value), Sample (all
// values of one source at one second) and Observation (one value flattened for
// encoding), plus the rule that makes a text safe as one metric-name component.
//
// Thread-safety: plain values with no shared state; a Sample must not be used
// by two threads at once.
//
// Ownership of a Sample: it is a value and owns its Points. It is handed from
// task to task by moving it (e.g. into the aggregator queue); the receiver owns
// the points from then on and may add to them (the sender adds its own count).
// A copy is a deep copy, so a producer that kept one cannot race the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/ts.h"

namespace zv::telemetry {

// Number of events since the previous sample (a per-interval increment).
inline constexpr uint8_t TypeCount = 'c';
// A running total that only grows.
inline constexpr uint8_t TypeDerive = 'd';
// The level at the moment of reading.
inline constexpr uint8_t TypeGauge = 'g';
// A duration in nanoseconds.
inline constexpr uint8_t TypeTimer = 't';

// Whether `type` is one of the four codes the encoders accept.
constexpr bool IsMetricType(uint8_t type) {
  return type == TypeCount || type == TypeDerive || type == TypeGauge || type == TypeTimer;
}

// One named value.
struct Specimen {
  std::string Name;  // full dotted metric name
  double Value = 0;
  uint8_t Type = 0;  // one of the Type* codes

  bool operator==(const Specimen&) const = default;
};

// One value flattened for encoding. Type and Rate are not part of the JSON form.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp;
  double Rate = 0;  // always 0 when made from a Sample

  bool operator==(const Observation&) const = default;
};

// The points of a sample by name; ordered, so walks are reproducible.
using PointMap = std::map<std::string, Specimen, std::less<>>;

// All readings of one source at one second.
struct Sample {
  uint64_t Host = 0;  // the host id the readings belong to
  Ts Timestamp;       // the second the readings describe
  PointMap Points;    // key == value.Name, so a name occurs once

  // Stores `s` under its own name, replacing an earlier one of that name.
  void Add(Specimen s);
  // The number of points.
  size_t GetNumMetrics() const { return Points.size(); }
  // One Observation per point, with Host and Timestamp from the sample and Rate 0.
  std::vector<Observation> GetObservations() const;
};

// A Sample of `host` at `ts` with no points.
Sample NewSample(uint64_t host, Ts ts);

// `text` made into one safe metric-name component: a-z, 0-9 and '?' kept,
// A-Z lower-cased, every run of other bytes one '_' (never a leading '_').
// Apply it to each spliced-in component, never to a whole dotted name.
std::string ScrubMetricNameComponent(std::string_view text);

// JSON form {"host":…, "name":…, "value":…, "ts":…}; a non-finite value
// becomes null.
void to_json(nlohmann::json& j, const Observation& o);
// The JSON text of `o`; bytes of the name that are not UTF-8 become U+FFFD.
// Never throws.
std::string ToJSON(const Observation& o);

}  // namespace zv::telemetry
