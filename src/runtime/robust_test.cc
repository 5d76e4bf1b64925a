#include "runtime/robust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "log/log.h"

namespace zv::runtime::robustly {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class RobustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Give-up messages print local times; make them predictable.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Options that collect every stack line.
  RunOptions Collecting() {
    RunOptions o;
    o.PrintStack = true;
    o.Logger = [this](const std::string& s) { logged_.push_back(s); };
    return o;
  }

  // A function that panics `panics` times, moving the clock by the next gap
  // before each panic, and then returns.
  std::function<void()> PanicAfterGaps(std::vector<Duration> gaps) {
    return [this, gaps = std::move(gaps), n = size_t{0}]() mutable {
      if (n == gaps.size()) return;
      clock_.Advance(gaps[n++]);
      RaisePanic("boom");
    };
  }

  // Runs until GiveUp and answers its message ("" when Run returned).
  std::string GiveUpMessage(const std::function<void()>& f, const RunOptions& o) {
    try {
      (void)robustly::Run(f, o, clock_);
    } catch (const GiveUp& e) {
      return e.what();
    }
    return "";
  }

  ManualClock clock_;  // 2023-11-14 22:13:20 UTC
  std::vector<std::string> logged_;
};

TEST_F(RobustTest, PanicOnceThenReturn) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* value;
  };
  const Case cases[] = {
      {"panic", [] { RaisePanic("boom"); }, "boom"},
      {"std exception", [] { throw std::runtime_error("bad state"); }, "bad state"},
      {"anything else", [] { throw 42; }, "unknown panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged_.clear();
    int calls = 0;
    const int panics = robustly::Run(
        [&] {
          if (calls++ == 0) c.raise();
        },
        Collecting(), clock_);
    EXPECT_EQ(panics, 1);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_THAT(logged_[0], StartsWith(std::string("[robustly] ") + c.value + "\n"));
    // The stack follows the value.
    EXPECT_GT(logged_[0].size(), std::string("[robustly] \n").size() + strlen(c.value));
  }
}

TEST_F(RobustTest, NoStackLinesUnlessAsked) {
  RunOptions o = Collecting();
  o.PrintStack = false;
  EXPECT_EQ(robustly::Run(PanicAfterGaps({Seconds(5), Seconds(5)}), o, clock_), 2);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(RobustTest, DefaultLoggerIsThePlainLogOutput) {
  std::vector<std::string> lines;
  log::UseCaptureForTest([&](std::string_view l) { lines.emplace_back(l); });
  RunOptions o;
  o.PrintStack = true;
  EXPECT_EQ(robustly::Run(PanicAfterGaps({Seconds(5)}), o, clock_), 1);
  log::UseStderr();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" [robustly] boom\n"));
  EXPECT_THAT(lines[0], Not(HasSubstr("[WARN]")));
}

TEST_F(RobustTest, NoOptionsMeansNoLogging) {
  std::vector<std::string> lines;
  log::UseCaptureForTest([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(robustly::Run(PanicAfterGaps({Seconds(5)}), {}, clock_), 1);
  log::UseStderr();
  EXPECT_TRUE(lines.empty());
}

TEST_F(RobustTest, AgentDefaultsGiveUpAfterFiveSecondsAboveOnePerSecond) {
  // Ten panics a second: the first ten are the average's warm-up, the
  // eleventh (t=1.1s) starts the excess, and the first panic 5 s later
  // (t=6.1s, the 61st) gives up.
  RunOptions o = AgentOptions();
  o.Logger = [](const std::string&) {};
  std::vector<Duration> gaps(100, milliseconds(100));
  EXPECT_EQ(GiveUpMessage(PanicAfterGaps(gaps), o),
            "giving up after 61 errors at 10.00/sec since 2023-11-14 22:13:21.1 +0000 UTC");
}

TEST_F(RobustTest, SameInstantPanicsAddNoSample) {
  // A slow panic now and then (0.1/s) never exceeds the limit, even with a
  // burst of panics at one instant in between: they add no sample (no
  // division by zero) and leave the state as it was.
  RunOptions o;
  o.Timeout = Seconds(30);
  std::vector<Duration> gaps = {Seconds(10)};
  gaps.resize(101, Duration::zero());
  gaps.resize(141, Seconds(10));
  EXPECT_EQ(robustly::Run(PanicAfterGaps(gaps), o, clock_), 141);
}

TEST_F(RobustTest, TimeoutThirtyUsesTheSimpleAverage) {
  // Two panics a second. The simple average reports the very first rate, so
  // the excess starts at the first panic (t=0.5s) and the runner gives up at
  // t=30.5s; any other timeout waits for ten warm-up samples first.
  struct Case {
    Duration timeout;
    const char* want;
  };
  const Case cases[] = {
      {Seconds(30), "giving up after 61 errors at 2.00/sec since 2023-11-14 22:13:20.5 +0000 UTC"},
      {Seconds(29), "giving up after 69 errors at 2.00/sec since 2023-11-14 22:13:25.5 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    clock_.Set(ManualClock().Now());
    RunOptions o;
    o.Timeout = c.timeout;
    EXPECT_EQ(GiveUpMessage(PanicAfterGaps(std::vector<Duration>(200, milliseconds(500))), o),
              c.want);
  }
}

TEST_F(RobustTest, RecoveryBeforeTheGraceEndsResetsTheWindow) {
  // Timeout 1 s makes the average the latest rate (after ten warm-up
  // samples): 2/s exceeds, 0.5/s recovers.
  RunOptions o;
  o.Timeout = Seconds(1);
  const Duration fast = milliseconds(500);
  std::vector<Duration> gaps(10, Seconds(2));  // warm-up, until t=20s
  gaps.insert(gaps.end(), {
                              fast, fast,  // exceeding from t=20.5, within grace
                              Seconds(2),  // recovered at t=23
                              fast, fast,  // exceeding anew from t=23.5
                              fast, fast,  // past the grace at t=24.5
                          });
  // Had the first excess not been reset, the 14th panic (t=23.5) would give up.
  EXPECT_EQ(GiveUpMessage(PanicAfterGaps(gaps), o),
            "giving up after 16 errors at 2.00/sec since 2023-11-14 22:13:43.5 +0000 UTC");
}

TEST_F(RobustTest, NonPositiveLimitsMeanTheDefaults) {
  // With RateLimit and Timeout at their defaults (1/s, 1 s, so the average
  // is the latest rate after warm-up), ten warm-up panics at 0.5/s and then
  // steady 0.5/s never give up; a negative limit taken as given would.
  for (double limit : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(limit);
    RunOptions o;
    o.RateLimit = limit;
    o.Timeout = Seconds(-3);
    EXPECT_EQ(GiveUpMessage(PanicAfterGaps(std::vector<Duration>(40, Seconds(2))), o), "");
  }
  // ... while 2/s gives up one second after the excess began (t=21.5s).
  RunOptions o;
  o.RateLimit = -1;
  clock_.Set(ManualClock().Now());
  std::vector<Duration> gaps(10, Seconds(2));
  gaps.resize(20, std::chrono::milliseconds(500));
  EXPECT_EQ(GiveUpMessage(PanicAfterGaps(gaps), o),
            "giving up after 13 errors at 2.00/sec since 2023-11-14 22:13:40.5 +0000 UTC");
}

TEST_F(RobustTest, GiveUpIsNotCaughtByAnOuterRun) {
  int outer_calls = 0;
  RunOptions o;
  o.Timeout = Seconds(30);
  auto inner = PanicAfterGaps(std::vector<Duration>(1000, milliseconds(100)));
  EXPECT_THROW(robustly::Run(
                   [&] {
                     ++outer_calls;
                     (void)robustly::Run(inner, o, clock_);
                   },
                   o, clock_),
               GiveUp);
  EXPECT_EQ(outer_calls, 1);
}

TEST_F(RobustTest, RetryDelayWaitsOnTheClock) {
  RunOptions o;
  o.RetryDelay = Seconds(3);
  const TimePoint start = clock_.Now();
  int panics = -1;
  std::jthread runner([&] {
    panics = robustly::Run(PanicAfterGaps({Duration::zero(), Duration::zero()}), o, clock_);
  });
  for (int i = 0; i < 2; ++i) {
    clock_.BlockUntilWaiters(1);
    clock_.Advance(Seconds(3));
  }
  runner.join();
  EXPECT_EQ(panics, 2);
  EXPECT_EQ(clock_.Now() - start, Seconds(6));
}

TEST_F(RobustTest, GoRobustRunsWithTheAgentOptions) {
  std::vector<std::string> lines;
  log::UseCaptureForTest([&](std::string_view l) { lines.emplace_back(l); });
  int calls = 0;
  {
    std::jthread t = GoRobust(
        [&] {
          if (calls++ == 0) throw std::runtime_error("flaky");
        },
        clock_);
  }
  log::UseStderr();
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] "));
  EXPECT_THAT(lines[0], HasSubstr(" [robustly] flaky\n"));
}

}  // namespace
}  // namespace zv::runtime::robustly
