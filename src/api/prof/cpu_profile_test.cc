/*
 * Tests the CPU profiler through its public calls, running most cases once with the process timer
 * and once with per-thread timers: the kernel-release rule behind kAuto, the one-profile limit,
 * the return of whatever handled SIGPROF before, and that samples land in a thread burning CPU.
 * Each test stops its profile before the next starts, since the profiler is process-wide.
 */
#include "api/prof/cpu_profile.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/prof/cpu_profile_testing.h"

namespace zv::prof {
namespace {

std::atomic<int> custom_handler_calls{0};
void CustomSigprof(int) { custom_handler_calls.fetch_add(1); }

using testing::AwaitSamples;
using testing::Burner;

struct TimerCase {
  const char* name;
  CpuTimer timer;
};
const TimerCase kTimers[] = {
    {"process timer", CpuTimer::kProcess},
    {"per-thread timers", CpuTimer::kPerThread},
};

TEST(CpuProfileTest, AutoTimerFollowsTheKernelRelease) {
  struct Case {
    const char* release;
    CpuTimer want;
  };
  // Only major.minor counts: 6.18 passes 6.4 on the minor number, "6" parses as 6.0, and an empty
  // or non-numeric release parses as 0, all falling back to per-thread timers.
  const Case cases[] = {
      {"6.1.0-18-amd64", CpuTimer::kPerThread},
      {"5.10.0-28-cloud-amd64", CpuTimer::kPerThread},
      {"6.4.0", CpuTimer::kProcess},
      {"6.18.44-fc-v2633", CpuTimer::kProcess},
      {"7.0-rc1", CpuTimer::kProcess},
      {"6", CpuTimer::kPerThread},
      {"", CpuTimer::kPerThread},
      {"linux", CpuTimer::kPerThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(AutoCpuTimer(c.release), c.want);
  }
}

TEST(CpuProfileTest, OneProfileAtATime) {
  auto stop_idle = StopCpuProfileData();
  ASSERT_FALSE(stop_idle.ok());
  EXPECT_EQ(stop_idle.error().message(), "cpu profiling is not running");

  for (const TimerCase& t : kTimers) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(StartCpuProfile(Clock::Real(), t.timer).ok());
    // The second start uses the default kAuto timer and is refused before any timer choice is
    // made.
    Status again = StartCpuProfile();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "cpu profiling already in use");
    ASSERT_TRUE(StopCpuProfileData().ok());
    // Stopped, it can start again.
    ASSERT_TRUE(StartCpuProfile(Clock::Real(), t.timer).ok());
    ASSERT_TRUE(StopCpuProfileData().ok());
  }
}

// Whatever handled SIGPROF before is back afterwards, even the default
// action (which ends the process): a signal raised just before the timers
// were deleted must not reach it.
TEST(CpuProfileTest, PreviousSigprofHandlingIsRestored) {
  struct Case {
    const char* name;
    void (*handler)(int);
  };
  const Case cases[] = {
      {"ignored", SIG_IGN},
      {"own handler", CustomSigprof},
      {"default action", SIG_DFL},
  };
  // One burner serves all cases and is running before each profile starts, so per-thread timers
  // include its thread and samples keep arriving.
  Burner burner;
  for (const TimerCase& t : kTimers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", t.name, c.name));
      struct sigaction sa {
      }, before{};
      sa.sa_handler = c.handler;
      sigemptyset(&sa.sa_mask);
      ASSERT_EQ(sigaction(SIGPROF, &sa, &before), 0);
      custom_handler_calls.store(0);

      ASSERT_TRUE(StartCpuProfile(Clock::Real(), t.timer).ok());
      AwaitSamples(5);
      auto data = StopCpuProfileData();
      ASSERT_TRUE(data.ok()) << data.error().message();
      EXPECT_FALSE(data->stacks.empty());
      // The profiler's handler took every signal while running, so the test's own handler saw
      // none, even from signals raised just before stopping.
      EXPECT_EQ(custom_handler_calls.load(), 0);

      struct sigaction now {};
      ASSERT_EQ(sigaction(SIGPROF, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, c.handler);
      ASSERT_EQ(sigaction(SIGPROF, &before, nullptr), 0);
    }
  }
}

// The samples land on the thread that used the CPU, whichever timer is used.
TEST(CpuProfileTest, SamplesNameTheBusyThreadsFunction) {
  for (const TimerCase& t : kTimers) {
    SCOPED_TRACE(t.name);
    // A manual clock makes start and duration exact: start equals a fresh ManualClock's reading,
    // and duration is the 30 s advanced here, however long sampling took.
    ManualClock clock;
    Burner burner;
    ASSERT_TRUE(StartCpuProfile(clock, t.timer).ok());
    AwaitSamples(30);
    clock.Advance(std::chrono::seconds(30));
    auto data = StopCpuProfileData();
    ASSERT_TRUE(data.ok()) << data.error().message();
    EXPECT_EQ(data->start, ManualClock().Now());
    EXPECT_EQ(data->duration, std::chrono::seconds(30));
    // Period is 1'000'000'000 / 100 ns, that is 10 ms.
    EXPECT_EQ(data->period, std::chrono::milliseconds(10));
    EXPECT_EQ(data->dropped, 0u);

    int64_t total = 0, burning = 0;
    for (size_t i = 0; i < data->stacks.size(); ++i) {
      const StackCount& s = data->stacks[i];
      total += s.count;
      ASSERT_FALSE(s.addresses.empty());
      // Samples are aggregated by stack, so no two entries share an address list.
      for (size_t j = 0; j < i; ++j) EXPECT_NE(s.addresses, data->stacks[j].addresses);
      bool in_burner = false;
      for (uintptr_t a : s.addresses) {
        for (const StackFrame& f : SymbolizePC(a)) {
          in_burner = in_burner || f.function.find("SpinForCpuProfileTest") != std::string::npos;
        }
      }
      if (in_burner) burning += s.count;
    }
    // Every claimed slot held a complete sample, so the counts add up to the samples taken.
    EXPECT_EQ(static_cast<uint64_t>(total), CpuSamplesTaken());
    // Almost all CPU went to the burner; demand a clear majority.
    EXPECT_GE(burning * 2, total) << burning << " of " << total;
  }
}

}  // namespace
}  // namespace zv::prof
