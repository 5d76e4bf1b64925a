/*
 * Drives a pool on a manual clock to check the sample stamp, the expiry boundary, the repeating
 * and forgetting of readings, last-write-wins updates, sample ownership, timeout saturation and
 * the real-clock default.
 */
#include "telemetry/metric_pool.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zv::telemetry {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint64_t kHost = 77;
constexpr Duration kTimeout = minutes(6);

class PoolTest : public ::testing::Test {
 protected:
  ManualClock clock_{TimePoint(seconds(1700000000)) + nanoseconds(250)};
  Pool pool_{Config{.HostID = kHost, .MetricTimeout = kTimeout, .Clock = &clock_}};
};

TEST_F(PoolTest, EmptyPoolGivesStampedEmptySample) {
  // 250 ns plus 900 ms stays inside second 1700000000, so any rounding up would show in the stamp.
  clock_.Advance(std::chrono::milliseconds(900));
  Sample s = pool_.Sample();
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, Ts(1700000000));  // the second of now, truncated
  EXPECT_EQ(s.GetNumMetrics(), 0u);
}

TEST_F(PoolTest, ExpiryBoundary) {
  struct Case {
    const char* what;
    Duration age;  // time between the update and the sample
    bool kept;
  } cases[] = {
      {"fresh", Duration(0), true},
      {"1ns short of the timeout", kTimeout - nanoseconds(1), true},
      {"exactly the timeout", kTimeout, false},
      {"past the timeout", kTimeout + seconds(1), false},
  };
  // An update exactly kTimeout old equals the cutoff now - kTimeout, and only strictly newer
  // readings are kept, so it is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own clock and pool, so earlier cases leave nothing behind.
    ManualClock clock(TimePoint(seconds(1700000000)));
    Pool pool(Config{.HostID = kHost, .MetricTimeout = kTimeout, .Clock = &clock});
    pool.Update("aws.rds.cpu.max", TypeGauge, 1);
    clock.Advance(c.age);
    EXPECT_EQ(pool.Sample().GetNumMetrics(), c.kept ? 1u : 0u);
  }
}

TEST_F(PoolTest, SampleRepeatsUntilExpiredThenForgets) {
  pool_.Update("aws.a", TypeGauge, 1);
  clock_.Advance(minutes(3));
  pool_.Update("aws.b", TypeCount, 2);

  Sample s = pool_.Sample();
  ASSERT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Points.at("aws.a"), (Specimen{"aws.a", 1, TypeGauge}));
  EXPECT_EQ(pool_.Sample().GetNumMetrics(), 2u);  // sampling does not reset

  clock_.Advance(minutes(3));  // "aws.a" is now exactly the timeout old
  s = pool_.Sample();
  // aws.b, updated three minutes later, is only three minutes old and stays.
  ASSERT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Points.count("aws.b"), 1u);

  // The expired entry is gone for good, not just hidden: turning the clock
  // back does not bring it back.
  clock_.Set(clock_.Now() - minutes(5));
  // Now is one minute after aws.a's update, which would count as fresh had the entry been kept.
  EXPECT_EQ(pool_.Sample().Points.count("aws.a"), 0u);
}

TEST_F(PoolTest, LatestUpdateWinsValueAndType) {
  pool_.Update("aws.x", TypeGauge, 1);
  pool_.Update("aws.x", TypeDerive, 2);
  Sample s = pool_.Sample();
  ASSERT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Points.at("aws.x"), (Specimen{"aws.x", 2, TypeDerive}));

  // A re-update refreshes the entry's age.
  clock_.Advance(kTimeout - seconds(1));
  pool_.Update("aws.x", TypeDerive, 3);
  clock_.Advance(seconds(2));
  // Measured from the first update the entry is kTimeout + 1 s old, but from the re-update only 2
  // s, so it is kept with the new value.
  EXPECT_EQ(pool_.Sample().Points.at("aws.x").Value, 3);
}

TEST_F(PoolTest, EachSampleOwnsItsPoints) {
  pool_.Update("aws.x", TypeGauge, 1);
  Sample first = pool_.Sample();
  // Adding to the returned Sample and updating the pool afterwards touch neither side: the pool
  // still holds only aws.x.
  first.Add({"agents.sent", 1, TypeCount});
  pool_.Update("aws.x", TypeGauge, 2);
  EXPECT_EQ(first.Points.at("aws.x").Value, 1);
  EXPECT_EQ(pool_.Sample().GetNumMetrics(), 1u);
}

TEST(PoolTimeoutTest, ExtremeTimeoutsDoNotOverflow) {
  ManualClock clock(TimePoint(seconds(1700000000)));
  Pool forever(Config{.MetricTimeout = Duration::max(), .Clock = &clock});
  forever.Update("a", TypeGauge, 1);
  // A 365-day year later the reading is still kept, because the cutoff saturates at the minimum
  // time point.
  clock.Advance(minutes(60 * 24 * 365));
  EXPECT_EQ(forever.Sample().GetNumMetrics(), 1u);

  Pool never(Config{.MetricTimeout = Duration::min(), .Clock = &clock});
  never.Update("a", TypeGauge, 1);
  // now - Duration::min overflows upward, so the cutoff saturates at the maximum and even a fresh
  // reading is dropped.
  EXPECT_EQ(never.Sample().GetNumMetrics(), 0u);
}

TEST(PoolClockTest, DefaultsToSystemClock) {
  Pool pool(Config{.HostID = 1, .MetricTimeout = minutes(6)});
  pool.Update("a", TypeGauge, 1);
  Sample s = pool.Sample();
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  // The stamp comes from the real clock, so it can only be at or before a Ts read later.
  EXPECT_LE(s.Timestamp, Ts::Now(Clock::Real()));
}

}  // namespace
}  // namespace zv::telemetry
