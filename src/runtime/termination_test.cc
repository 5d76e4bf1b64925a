/*
 * Tests the Terminator against a ManualClock, so the bound passes only when a test advances the
 * clock. The cases cover each marker from steps that finish, a drain that hangs past the bound, an
 * event that is never delivered, and a step that ends just inside the bound. Signal pairs keep
 * helper threads parked at known points and release them after Run returns, so the Terminator
 * destructor can join them. A death test checks the real TerminateProcess line on stderr and its
 * exit status.
 */
#include "runtime/termination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/channel.h"

namespace zv::runtime {
namespace {

using ::testing::EndsWith;

TerminationOptions Options(ManualClock& clock) {
  TerminationOptions o;
  o.agent_name = "zv-mssql-metrics";
  o.version = "1.8.284";
  o.clock = &clock;
  return o;
}

TEST(TerminatorTest, FinishedStepsGiveTheirMarkers) {
  struct Case {
    const char* name;
    int sig;
    bool with_exit;
    ExitFunction exit;
    std::string line;
  };
  const Case cases[] = {
      {"clean", SIGTERM, true, [](ProgressSlot&) { return true; },
       "zv-mssql-metrics version 1.8.284 exiting on terminated [event:sent] [extra:clean]"},
      {"dirty", SIGHUP, true, [](ProgressSlot&) { return false; },
       "zv-mssql-metrics version 1.8.284 exiting on hangup [event:sent] [extra:dirty]"},
      {"panic", SIGINT, true, [](ProgressSlot&) -> bool { throw std::runtime_error("queue gone"); },
       "zv-mssql-metrics version 1.8.284 exiting on interrupt [event:sent] [extra:panic]"},
      {"no exit function", SIGTERM, false, nullptr,
       "zv-mssql-metrics version 1.8.284 exiting on terminated [event:sent]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh clock and Terminator; the destructor at the end of the iteration
    // joins helpers that have all returned.
    ManualClock clock;
    std::string sent;
    TerminationOptions o = Options(clock);
    o.send_event = [&sent](const std::string& m) { sent = m; };
    if (c.with_exit) o.exit = c.exit;
    Terminator t(o);
    EXPECT_EQ(t.Run(c.sig), c.line);
    // The event message leaves out the word "version" that the final line has.
    EXPECT_THAT(sent, ::testing::StartsWith("zv-mssql-metrics 1.8.284 stopped: signal received ("));
  }
}

TEST(TerminatorTest, HungExitStepIsNamedAfterTheBound) {
  ManualClock clock;
  Signal reached, release;
  TerminationOptions o = Options(clock);
  o.send_event = [](const std::string&) {};
  o.exit = [&](ProgressSlot& progress) {
    progress.Set("handleSamples");
    // Only the most recent label counts, so the timeout names the second stage and not the first.
    progress.Set("sendToAggrExited");
    reached.Fire();
    release.Wait();
    return true;
  };
  Terminator t(o);
  std::string line;
  std::thread runner([&] { line = t.Run(SIGTERM); });
  reached.Wait();
  while (!t.EventDone()) std::this_thread::yield();  // the event went out in time
  // Waits until Run is blocked on the clock, so the Advance below is sure to wake that wait rather
  // than come before it.
  clock.BlockUntilWaiters(1);
  // Advancing by the whole bound reaches the deadline set when Run started, while the drain is
  // still parked.
  clock.Advance(kTerminationBound);
  runner.join();
  EXPECT_EQ(line,
            "zv-mssql-metrics version 1.8.284 exiting on terminated [event:sent] "
            "[extra:timeout:sendToAggrExited]");
  // Unblocks the parked drain so the Terminator destructor can join its thread.
  release.Fire();
}

TEST(TerminatorTest, UndeliveredEventIsMarkedAndDoesNotHoldTheExit) {
  ManualClock clock;
  Signal reached, release;
  TerminationOptions o = Options(clock);
  o.send_event = [&](const std::string&) {
    reached.Fire();
    release.Wait();
  };
  o.exit = [](ProgressSlot&) { return true; };
  Terminator t(o);
  std::string line;
  std::thread runner([&] { line = t.Run(SIGTERM); });
  reached.Wait();
  while (!t.ExitDone()) std::this_thread::yield();  // the drain finished in time
  clock.Advance(kTerminationBound);
  runner.join();
  EXPECT_EQ(line,
            "zv-mssql-metrics version 1.8.284 exiting on terminated [event:timeout] "
            "[extra:clean]");
  // The parked sender is released only after the line is checked, so the event thread can end and
  // be joined.
  release.Fire();
}

TEST(TerminatorTest, StepsThatEndBeforeTheBoundAreNotTimedOut) {
  ManualClock clock;
  Signal reached, release;
  TerminationOptions o = Options(clock);
  o.send_event = [](const std::string&) {};
  o.exit = [&](ProgressSlot& progress) {
    progress.Set("ticker");
    reached.Fire();
    release.Wait();
    return true;
  };
  Terminator t(o);
  std::string line;
  std::thread runner([&] { line = t.Run(SIGTERM); });
  reached.Wait();
  clock.BlockUntilWaiters(1);
  // One millisecond short of the deadline, so the wait must still be running.
  clock.Advance(kTerminationBound - std::chrono::milliseconds(1));
  // The drain finishes while Run is still waiting, and its wake-up makes Run see both steps done.
  release.Fire();  // the step ends just inside the bound
  runner.join();
  EXPECT_THAT(line, EndsWith("[event:sent] [extra:clean]"));
}

class TerminateProcessDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminateProcessDeathTest, LogsTheFinalLineAndExitsZero) {
  TerminationOptions o;
  o.agent_name = "zv-mssql-metrics";
  o.version = "1.8.284";
  o.send_event = [](const std::string&) {};
  o.exit = [](ProgressSlot&) { return true; };
  // No clock is set, so this uses the real clock. The brackets are escaped for the stderr regex,
  // and the line must end with a line feed.
  EXPECT_EXIT(TerminateProcess(o, SIGTERM), ::testing::ExitedWithCode(0),
              "zv-mssql-metrics version 1.8.284 exiting on terminated \\[event:sent\\] "
              "\\[extra:clean\\]\n");
}

}  // namespace
}  // namespace zv::runtime
