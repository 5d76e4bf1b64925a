#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, WaitEndsAtDeadlineOrNotification) {
  ManualClock clock;
  TimePoint start = clock.Now();
  Waiter w;
  bool notified = true;
  std::jthread t([&] { notified = clock.WaitUntil(w, start + 10s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(9s);
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1s);
  t.join();
  EXPECT_FALSE(notified);
  EXPECT_EQ(clock.Now(), start + 10s);

  std::jthread t2([&] { notified = clock.WaitUntil(w, start + 100s); });
  clock.BlockUntilWaiters(1);
  w.Notify();
  t2.join();
  EXPECT_TRUE(notified);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ManualClockTest, PastDeadlineAndPendingNotification) {
  ManualClock clock;
  Waiter w;
  EXPECT_FALSE(clock.WaitUntil(w, clock.Now()));
  w.Notify();
  EXPECT_TRUE(clock.WaitUntil(w, clock.Now() + 1s));  // consumed at once
  EXPECT_FALSE(clock.WaitUntil(w, clock.Now()));
}

TEST(ManualClockTest, SleepForAndSendUntil) {
  ManualClock clock;
  std::jthread sleeper([&] { clock.SleepFor(3s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(3s);
  sleeper.join();

  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  bool sent = true;
  std::jthread sender([&] { sent = ch.SendUntil(2, clock, clock.Now() + 1s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  sender.join();
  EXPECT_FALSE(sent);

  std::jthread sender2([&] { sent = ch.SendUntil(3, clock, clock.Now() + 1s); });
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ch.Recv(), 1);
  sender2.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 3);
}

TEST(RealClockTest, ShortWaitTimesOutAndNotifyWakes) {
  Clock& clock = Clock::Real();
  Waiter w;
  EXPECT_FALSE(clock.WaitUntil(w, clock.Now() + 1ms));
  std::jthread t([&] { w.Notify(); });
  EXPECT_TRUE(clock.WaitUntil(w, clock.Now() + 60s));
}

}  // namespace
}  // namespace zv
