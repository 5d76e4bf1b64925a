// The metric pool: keeps the latest reading of each metric whose readings
// arrive at irregular moments (the CloudWatch collectors) and turns them into
// one Sample a second. A reading is repeated in every sample until it is
// updated again or is older than the pool's MetricTimeout, when it is dropped.
//
// Thread-safety: Update and Sample may be called from any threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "telemetry/telemetry.h"

namespace zv::telemetry {

struct Config {
  uint64_t HostID = 0;         // stamped on every sample
  Duration MetricTimeout{};    // readings this old are dropped
  zv::Clock* Clock = nullptr;  // the system clock when null; must outlive the pool
};

class Pool {
 public:
  // An empty pool.
  explicit Pool(Config config);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Records the latest reading of `name`, replacing its value and type.
  void Update(std::string_view name, uint8_t type, double value);

  // A new Sample of every reading updated strictly within MetricTimeout of
  // now, stamped with HostID and now's second; older readings are forgotten.
  ::zv::telemetry::Sample Sample();

 private:
  struct metricData {
    uint8_t metricType = 0;
    double value = 0;
    TimePoint lastUpdated;
  };

  const uint64_t host_id_;
  const Duration metric_timeout_;
  zv::Clock& clock_;

  std::mutex mu_;
  std::map<std::string, metricData, std::less<>> metrics_;  // guarded by mu_
};

}  // namespace zv::telemetry
