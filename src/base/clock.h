// Clock: the source of time for everything with time logic, so tests can
// advance time instead of sleeping.
//
// A clock has two readings. The wall reading (Now) is what the system clock
// says: it stamps events and decides the second a sample belongs to, and it
// may be stepped either way at any moment (NTP, a VM resync, an operator).
// The monotonic reading (Monotonic) only ever moves on; every wait, period
// and budget is measured on it, so a step of the wall clock can neither
// stretch nor cut one.
//
// Clock::Real() reads the system clocks. ManualClock only moves when a test
// calls Advance/Set/StepWall, and wakes the threads waiting on it. Both are
// thread-safe. A Waiter is the wake-up slot of one waiting thread; channels
// (channel.h) notify it too, which is how Select waits on channels and a
// deadline at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zv {

// A wall-clock reading.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// A monotonic reading: only differences between two of them mean anything.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The wake-up slot of one waiting thread. Notify may be called from any
// thread; only one thread waits on a Waiter at a time.
class Waiter {
 public:
  void Notify();

 private:
  friend class Clock;
  friend class RealClock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
  bool expired_ = false;   // guarded by mu_; set by ManualClock
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall reading.
  virtual TimePoint Now() const = 0;
  // The monotonic reading.
  virtual MonoTime Monotonic() const = 0;
  // Blocks until `w` is notified (returns true, consuming the notification)
  // or the monotonic reading reaches `deadline` (returns false).
  virtual bool WaitUntil(Waiter& w, MonoTime deadline) = 0;
  // As above for a wall-clock deadline, turned into a monotonic one once, at
  // the call, as a timer would be.
  bool WaitUntil(Waiter& w, TimePoint deadline) { return WaitUntil(w, MonoDeadline(deadline)); }
  // Blocks until `w` is notified, consuming the notification.
  static void Wait(Waiter& w);

  // The monotonic instant at which the wall reading would reach `wall` if
  // the wall clock were not stepped meanwhile; MonoTime::max() for an
  // instant too far away to matter.
  MonoTime MonoDeadline(TimePoint wall) const;

  void SleepUntil(MonoTime deadline);
  void SleepFor(Duration d) { SleepUntil(Monotonic() + d); }

  // The process-wide system clock.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  using Clock::WaitUntil;
  TimePoint Now() const override;
  MonoTime Monotonic() const override;
  bool WaitUntil(Waiter& w, MonoTime deadline) override;
};

// A clock that moves only when told to. Waits end when Advance/Set brings
// the monotonic reading to their deadline; BlockUntilWaiters lets a test wait
// until a thread under test has gone to sleep on the clock. StepWall moves
// the wall reading alone, as a system whose clock is set while time goes on.
class ManualClock final : public Clock {
 public:
  using Clock::WaitUntil;
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  MonoTime Monotonic() const override;
  bool WaitUntil(Waiter& w, MonoTime deadline) override;

  // Time goes on by d: both readings move. A negative d sets the wall clock
  // back while the monotonic reading stands.
  void Advance(Duration d);
  // Moves the wall reading to t: as Advance(t - Now()).
  void Set(TimePoint t);
  // Steps the wall reading by d, either way; the monotonic reading and every
  // wait stay as they were.
  void StepWall(Duration d);
  // Blocks until at least n threads wait on this clock with a deadline.
  void BlockUntilWaiters(int n);
  int Waiters() const;

 private:
  struct Entry {
    Waiter* w;
    MonoTime deadline;
  };
  void ExpireLocked();

  mutable std::mutex mu_;
  std::condition_variable waiters_changed_;
  TimePoint wall_;              // guarded by mu_
  MonoTime mono_;               // guarded by mu_
  std::vector<Entry> entries_;  // guarded by mu_
};

// Seconds as a Duration, for readable call sites.
constexpr Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// The time from `now` to the first instant after it that lies `phase` into
// a period of wall-clock time (counted from 1970): in (0, period]. A phase
// of one period or more counts modulo the period.
Duration UntilNextAligned(TimePoint now, Duration period, Duration phase);

// The first instant of the grid next, next + period, next + 2*period, ...
// that lies after `now`; `next` itself when it is still ahead. Ticks that
// are past due are skipped, never delivered in a burst.
template <typename Instant>
Instant NextOnGrid(Instant next, Duration period, Instant now) {
  if (now < next) return next;
  return next + period * ((now - next) / period + 1);
}

}  // namespace zv
