#include "telemetry/ewma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zv::telemetry {
namespace {

TEST(SimpleEWMATest, FirstValueIsTakenAsIs) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(0);  // 0 is "no history", so the next value still starts the average
  e.Add(5);
  EXPECT_EQ(e.Value(), 5);
}

TEST(SimpleEWMATest, WeighsNewValuesByTwoThirtyFirsts) {
  SimpleEWMA e;
  e.Add(31);
  e.Add(62);
  EXPECT_DOUBLE_EQ(e.Value(), 31 + 2);  // 2/31 * 62 + 29/31 * 31
  e.Set(-1);
  e.Add(30);
  EXPECT_DOUBLE_EQ(e.Value(), (2 * 30.0 - 29) / 31);
}

// The weights are the two fractions themselves: 1 - 2/31 rounds to a
// different double than 29/31, which shows in the last digits of most steps.
TEST(SimpleEWMATest, StepsUseTheExactWeights) {
  SimpleEWMA e;
  e.Set(1);
  e.Add(0);
  EXPECT_EQ(e.Value(), 29.0 / 31);

  // A long stream of run times in nanoseconds, each step exactly as the rule
  // computes it.
  SimpleEWMA stream;
  double want = 0;
  uint64_t x = 88172645463325252ULL;  // xorshift, so the values vary
  for (int i = 0; i < 1000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double v = static_cast<double>(x % 5'000'000'000ULL) + 1;
    stream.Add(v);
    want = want == 0 ? v : (2.0 / 31) * v + (29.0 / 31) * want;
    ASSERT_EQ(stream.Value(), want) << "step " << i;
  }
}

TEST(VariableEWMATest, WarmUpThenDecay) {
  VariableEWMA e(0.5);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after " << i << " samples";
  }
  e.Add(20);  // warm-up mean 5.5 seeds the average
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * 0.5 + 20 * 0.5);
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), (5.5 * 0.5 + 20 * 0.5) * 0.5);
}

TEST(VariableEWMATest, SetEndsWarmUp) {
  VariableEWMA e(0.25);
  e.Add(100);
  e.Set(8);
  EXPECT_EQ(e.Value(), 8);
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), 6);
  e.Set(1);  // after warm-up it only replaces the value
  EXPECT_EQ(e.Value(), 1);
}

TEST(VariableEWMATest, DecayIsKeptAProperWeight) {
  struct Case {
    double decay, want_after_step;  // value after warm-up at 0, then one 10
  } cases[] = {
      {1, 10},
      {2, 10},  // a decay above 1 would overshoot to 20
      {-1, 0},  // a negative decay would push the average away, to -10
      {std::numeric_limits<double>::infinity(), 10},
      {std::numeric_limits<double>::quiet_NaN(), 10 * kDecay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decay);
    VariableEWMA e(c.decay);
    e.Set(0);
    e.Add(10);
    EXPECT_DOUBLE_EQ(e.Value(), c.want_after_step);
  }
}

// Tells the kinds apart by behaviour: SimpleEWMA reports from the first
// value, VariableEWMA only after its warm-up.
TEST(NewMovingAverageTest, ChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(std::nan("")).get()), nullptr);

  auto five = NewMovingAverage(5);  // decay 1/3
  ASSERT_NE(dynamic_cast<VariableEWMA*>(five.get()), nullptr);
  five->Set(0);
  five->Add(3);
  EXPECT_DOUBLE_EQ(five->Value(), 1);

  auto zero = NewMovingAverage(0);  // 2/(0+1) = 2 is held at 1
  zero->Set(0);
  zero->Add(3);
  EXPECT_DOUBLE_EQ(zero->Value(), 3);
}

}  // namespace
}  // namespace zv::telemetry
