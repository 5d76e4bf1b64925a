/*
 * Tests a manual clock and the waits that run against it. A thread blocks in WaitUntil, SleepFor
 * or SendUntil, and the test waits until that thread is counted as a waiter. It then advances,
 * steps or notifies and checks the bool result: false when the deadline passed, true on
 * notification. Other tests check that wall steps never touch monotonic time, the MonoDeadline
 * conversion, the two alignment helpers and short waits on the real clock.
 */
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
  // notified starts true, so a false read after join can only come from the wait returning at its
  // deadline.
  std::jthread t([&] { notified = clock.WaitUntil(w, start + 10s); });
  // Advancing before the thread is counted as a waiter could move time past the deadline before
  // the wait begins, so each test blocks on the waiter count first.
  clock.BlockUntilWaiters(1);
  clock.Advance(9s);
  // At 9 s the deadline is still 1 s away, so the thread is still waiting.
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1s);
  t.join();
  EXPECT_FALSE(notified);
  EXPECT_EQ(clock.Now(), start + 10s);

  // The same Waiter is reused with a deadline 100 s out, so only Notify can end this wait, and it
  // returns true.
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
  // A deadline equal to now returns false at once on this thread, with no other thread to advance
  // the clock.
  EXPECT_FALSE(clock.WaitUntil(w, clock.Now()));
  w.Notify();
  // A Notify made before any wait is kept and ends the next wait. The call after it shows that the
  // notification is used up once.
  EXPECT_TRUE(clock.WaitUntil(w, clock.Now() + 1s));  // consumed at once
  EXPECT_FALSE(clock.WaitUntil(w, clock.Now()));
}

TEST(ManualClockTest, SleepForAndSendUntil) {
  ManualClock clock;
  std::jthread sleeper([&] { clock.SleepFor(3s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(3s);
  sleeper.join();

  // Capacity 1 and one value already sent, so SendUntil must block, timed by the clock it is
  // given.
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  bool sent = true;
  std::jthread sender([&] { sent = ch.SendUntil(2, clock, clock.Now() + 1s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  sender.join();
  EXPECT_FALSE(sent);

  // Receiving frees the slot before the 1 s deadline, so this send succeeds and 3 is the next
  // value out.
  std::jthread sender2([&] { sent = ch.SendUntil(3, clock, clock.Now() + 1s); });
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ch.Recv(), 1);
  sender2.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 3);
}

// A wall clock set back or forward while a thread waits: waits run on
// monotonic time, so a step neither ends nor stretches them, and a wait for
// a wall-clock instant is measured from the reading at its start.
TEST(ManualClockTest, WallStepsLeaveWaitsAlone) {
  struct Case {
    const char* name;
    Duration step;
    bool wall_deadline;  // wait for a wall-clock instant rather than a monotonic one
  };
  // Example with a step of -1 h: after 4 s, Now is wall0 + 4 s - 1 h and Monotonic is mono0 + 4 s.
  // Even the wall-deadline wait ends 6 monotonic seconds later, not an hour later.
  const Case cases[] = {
      {"back 5 s", -5s, false},
      {"back 1 h", -1h, false},
      {"forward 5 s", 5s, false},
      {"back 1 h, wall deadline", -1h, true},
      {"forward 5 s, wall deadline", 5s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const TimePoint wall0 = clock.Now();
    const MonoTime mono0 = clock.Monotonic();
    Waiter w;
    bool notified = true;
    std::jthread t([&] {
      notified =
          c.wall_deadline ? clock.WaitUntil(w, wall0 + 10s) : clock.WaitUntil(w, mono0 + 10s);
    });
    clock.BlockUntilWaiters(1);
    clock.Advance(4s);
    clock.StepWall(c.step);
    EXPECT_EQ(clock.Now(), wall0 + 4s + c.step);
    EXPECT_EQ(clock.Monotonic(), mono0 + 4s);
    EXPECT_EQ(clock.Waiters(), 1);
    // One tick short of 10 s leaves the thread waiting, and the final tick ends it, which pins the
    // deadline to the exact tick.
    clock.Advance(6s - Duration(1));
    EXPECT_EQ(clock.Waiters(), 1);
    clock.Advance(Duration(1));
    t.join();
    EXPECT_FALSE(notified);
    EXPECT_EQ(clock.Monotonic(), mono0 + 10s);
    EXPECT_EQ(clock.Now(), wall0 + 10s + c.step);
  }
}

TEST(ManualClockTest, SetAndAdvanceBackwardsStepTheWallOnly) {
  ManualClock clock;
  const TimePoint wall0 = clock.Now();
  const MonoTime mono0 = clock.Monotonic();
  // A forward Set moves monotonic time by the same amount. A backward Set or a negative Advance
  // changes only the wall reading.
  clock.Set(wall0 + 3s);  // time goes on
  EXPECT_EQ(clock.Monotonic(), mono0 + 3s);
  clock.Set(wall0 - 1h);  // the clock is set back
  EXPECT_EQ(clock.Now(), wall0 - 1h);
  EXPECT_EQ(clock.Monotonic(), mono0 + 3s);
  clock.Advance(-2s);
  EXPECT_EQ(clock.Now(), wall0 - 1h - 2s);
  EXPECT_EQ(clock.Monotonic(), mono0 + 3s);
}

TEST(ClockTest, MonoDeadlineAndSleepFor) {
  ManualClock clock;
  clock.StepWall(-1h);
  // A wall instant maps to monotonic time by its offset from Now. A past instant maps to the
  // current monotonic time, and max maps to max, so "never" does not overflow.
  EXPECT_EQ(clock.MonoDeadline(clock.Now() + 5s), clock.Monotonic() + 5s);
  EXPECT_EQ(clock.MonoDeadline(clock.Now() - 5s), clock.Monotonic()) << "already due";
  EXPECT_EQ(clock.MonoDeadline(TimePoint::max()), MonoTime::max());

  const MonoTime start = clock.Monotonic();
  std::jthread sleeper([&] { clock.SleepFor(3s); });
  clock.BlockUntilWaiters(1);
  // The wall is stepped back mid-sleep, yet the sleep still ends after exactly 3 monotonic
  // seconds.
  clock.StepWall(-1h);
  clock.Advance(3s);
  sleeper.join();
  EXPECT_EQ(clock.Monotonic(), start + 3s);
}

TEST(ClockTest, UntilNextAligned) {
  const TimePoint second = TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    TimePoint now;
    Duration period, phase;
    Duration want;
  };
  // Example: now = second + 250 ms with phase 500 ms gives second + 500 ms, so 250 ms. The 29 ms
  // case has now = 29010 ms, 10 ms into a period, leaving 19 ms. At -250 ms the next whole second
  // is 0, 250 ms away.
  const Case cases[] = {
      {second + 250ms, 1s, 1s, 750ms},  // whole seconds
      {second, 1s, 1s, 1s},             // on a whole second: the next one
      {second + 999ms, 1s, 0s, 1ms},    // phase 0 is phase 1 s
      {second + 250ms, 1s, 500ms, 250ms},
      {second + 750ms, 1s, 500ms, 750ms},
      {second + 500ms, 1s, 500ms, 1s},
      {second + 250ms, 1s, 3500ms, 250ms},  // a phase past the period counts modulo it
      {TimePoint(29ms * 1000 + 10ms), 29ms, 0ms, 19ms},
      {TimePoint(-250ms), 1s, 1s, 250ms},  // before 1970
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.time_since_epoch().count() << " " << c.period.count()
                                    << " " << c.phase.count());
    EXPECT_EQ(UntilNextAligned(c.now, c.period, c.phase), c.want);
  }
}

TEST(ClockTest, NextOnGridSkipsWhatIsPastDue) {
  const MonoTime t0(1000s);
  // With grid points t0 + 1 s, t0 + 2 s, and so on, a point equal to the third argument is
  // skipped, and at t0 + 4.5 s the missed points up to t0 + 4 s are dropped.
  EXPECT_EQ(NextOnGrid(t0 + 1s, 1s, t0), t0 + 1s);
  EXPECT_EQ(NextOnGrid(t0 + 1s, 1s, t0 + 1s), t0 + 2s);
  EXPECT_EQ(NextOnGrid(t0 + 1s, 1s, t0 + 4500ms), t0 + 5s);
}

TEST(RealClockTest, ShortWaitTimesOutAndNotifyWakes) {
  Clock& clock = Clock::Real();
  Waiter w;
  EXPECT_FALSE(clock.WaitUntil(w, clock.Now() + 1ms));
  std::jthread t([&] { w.Notify(); });
  // The 60 s deadline is only a bound: the notify from the other thread should end the wait long
  // before it.
  EXPECT_TRUE(clock.WaitUntil(w, clock.Now() + 60s));

  const MonoTime before = clock.Monotonic();
  EXPECT_FALSE(clock.WaitUntil(w, before + 1ms));
  // A timed-out wait on the real clock must not return before its 1 ms has passed on the monotonic
  // clock.
  EXPECT_GE(clock.Monotonic() - before, 1ms);
}

}  // namespace
}  // namespace zv
