/*
 * Runs four writer threads of 2000 updates each against one pool while another thread samples in a
 * loop, then checks that every name and its last value survive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/metric_pool.h"

namespace zv::telemetry {
namespace {

// Collector threads update while another thread samples; every sample must
// be a consistent snapshot and the last updates must all be visible.
TEST(PoolConcurrencyTest, UpdatesWhileSampling) {
  ManualClock clock;
  Pool pool(Config{.HostID = 1, .MetricTimeout = std::chrono::minutes(6), .Clock = &clock});
  constexpr int kWriters = 4;
  constexpr int kUpdates = 2000;

  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      Sample s = pool.Sample();
      for (const auto& [name, sp] : s.Points) {
        ASSERT_EQ(name, sp.Name);
        ASSERT_EQ(sp.Type, TypeGauge);
      }
      // Each sample moves the manual clock on by only 1 µs against a six-minute timeout.
      clock.Advance(std::chrono::microseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kUpdates; ++i) {
        // Each writer cycles over 16 names; its last update, i = 1999, lands on m15 because 1999 %
        // 16 = 15.
        pool.Update("aws.w" + std::to_string(w) + ".m" + std::to_string(i % 16), TypeGauge, i);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  sampler.join();

  Sample s = pool.Sample();
  // 4 writers × 16 names = 64 entries.
  ASSERT_EQ(s.GetNumMetrics(), size_t{kWriters * 16});
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(s.Points.at("aws.w" + std::to_string(w) + ".m15").Value, kUpdates - 1);
  }
}

}  // namespace
}  // namespace zv::telemetry
