/*
 * Tests the signal layer: the text names of signals, how a Hub routes realtime and standard
 * signals, the single slot for self-interrupts, and, in child processes, what really happens to
 * handled signals. The Hub tests record callbacks into vectors and compare the exact order. The
 * death tests block the handled signals, start the consumer thread, send real signals with kill
 * and judge only by how the child process ends.
 */
#include "runtime/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/panic.h"

namespace zv::runtime::signals {
namespace {

TEST(SignalsTest, Descriptions) {
  EXPECT_EQ(Description(SIGHUP), "hangup");
  EXPECT_EQ(Description(SIGINT), "interrupt");
  EXPECT_EQ(Description(SIGTERM), "terminated");
  // A number with no name of its own comes back as "signal" followed by the number.
  EXPECT_EQ(Description(51), "signal 51");
}

TEST(HubTest, RealtimeSignalsAreConsumedWithOrWithoutAHandler) {
  std::vector<int> unhandled, realtime;
  Hub hub([&](int sig) { unhandled.push_back(sig); });
  // This realtime signal arrives before any realtime handler is set, yet the unhandled callback
  // still must not see it.
  hub.Deliver(kDynSampleTextOn);  // dropped: no handler, and never the default action
  hub.SetRealtimeHandler([&](int sig) { realtime.push_back(sig); });
  hub.Deliver(kDynSampleTextOn);
  hub.Deliver(kDynSampleTextOff);
  EXPECT_TRUE(unhandled.empty());
  EXPECT_EQ(realtime, (std::vector<int>{kDynSampleTextOn, kDynSampleTextOff}));
}

TEST(HubTest, StandardSignalBeforeTheHandlerTakesTheDefaultPath) {
  std::vector<int> unhandled;
  Hub hub([&](int sig) { unhandled.push_back(sig); });
  // SelfInterrupt answers false while no standard-signal handler is installed, so polling it later
  // shows when the handler thread is ready.
  EXPECT_FALSE(hub.SelfInterrupt());  // nothing to interrupt yet
  hub.Deliver(SIGTERM);
  EXPECT_EQ(unhandled, std::vector<int>{SIGTERM});
}

TEST(HubTest, HandlerGetsSignalsOneAtATimeAndSelfInterruptHasOneSlot) {
  Hub hub([](int) { ADD_FAILURE() << "unexpected default action"; });
  Signal first_taken, release;
  std::vector<int> seen;
  std::thread handler([&] {
    hub.HandleStandardSignals([&](int sig) {
      seen.push_back(sig);
      if (seen.size() == 1) {
        first_taken.Fire();
        release.Wait();
      }
    });
  });
  // Wait until the handler is installed.
  while (!hub.SelfInterrupt()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Once the handler is blocked inside its first SIGINT, the next self-interrupt has to be queued
  // instead of handled at once.
  first_taken.Wait();                // it took the interrupt and is busy with it
  EXPECT_TRUE(hub.SelfInterrupt());  // fills the slot
  // Only one self-interrupt can wait; a second one is refused while the first is still queued.
  EXPECT_FALSE(hub.SelfInterrupt());
  // The default callback fails the test if it runs, so the SIGHUP must disappear without reaching
  // the unhandled path.
  hub.Deliver(SIGHUP);  // dropped too: the slot is taken
  release.Fire();
  hub.Close();
  handler.join();
  // Two SIGINTs: the one from the polling loop and the one that waited in the slot.
  EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGINT}));
  // Installing a handler after Close is a programming error and panics.
  EXPECT_THROW(hub.HandleStandardSignals([](int) {}), Panic);
}

class SignalsDeathTest : public ::testing::Test {
 protected:
  // The tests run threads, so each death test runs in a fresh copy of the binary instead of a fork
  // of this multithreaded process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits (briefly) until no handled signal is pending for the process.
void AwaitConsumed() {
  // Gives up after about two seconds (2000 rounds of 1 ms) without failing; the exit status of the
  // caller decides the test.
  for (int i = 0; i < 2000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    const sigset_t handled = HandledSignals();
    bool any = false;
    for (int sig = 1; sig < SIGRTMAX; ++sig) {
      any = any || (sigismember(&handled, sig) == 1 && sigismember(&pending, sig) == 1);
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Exit status 2 means blocking failed, and 0 means both realtime signals were consumed without a
// default action killing the child.
TEST_F(SignalsDeathTest, RealtimeSignalsNeverKillTheProcess) {
  EXPECT_EXIT(
      {
        if (!BlockHandledSignals().ok()) std::_Exit(2);
        StartConsumer();
        kill(getpid(), kDynSampleTextOn);
        kill(getpid(), kDynSampleTextOff);
        AwaitConsumed();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A SIGTERM sent before any handler is installed must end the child by that same signal; pause
// keeps it waiting until that happens.
TEST_F(SignalsDeathTest, TerminationBeforeTheHandlerEndsTheProcessByTheSignal) {
  EXPECT_EXIT(
      {
        if (!BlockHandledSignals().ok()) std::_Exit(2);
        StartConsumer();
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace zv::runtime::signals
