// Clock: the source of time for everything with time logic, so tests can
// advance time instead of sleeping.
//
// Clock::Real() reads the system (wall) clock. ManualClock only moves when a
// test calls Advance/Set, and wakes the threads waiting on it. Both are
// thread-safe. A Waiter is the wake-up slot of one waiting thread; channels
// (channel.h) notify it too, which is how Select waits on channels and a
// deadline at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zv {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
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
  virtual TimePoint Now() const = 0;
  // Blocks until `w` is notified (returns true, consuming the notification)
  // or the clock reaches `deadline` (returns false).
  virtual bool WaitUntil(Waiter& w, TimePoint deadline) = 0;
  // Blocks until `w` is notified, consuming the notification.
  static void Wait(Waiter& w);

  void SleepUntil(TimePoint deadline);
  void SleepFor(Duration d) { SleepUntil(Now() + d); }

  // The process-wide system clock.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool WaitUntil(Waiter& w, TimePoint deadline) override;
};

// A clock that moves only when told to. Waits with a deadline end when
// Advance/Set reaches it; BlockUntilWaiters lets a test wait until a thread
// under test has gone to sleep on the clock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  bool WaitUntil(Waiter& w, TimePoint deadline) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Blocks until at least n threads wait on this clock with a deadline.
  void BlockUntilWaiters(int n);
  int Waiters() const;

 private:
  struct Entry {
    Waiter* w;
    TimePoint deadline;
  };
  void ExpireLocked();

  mutable std::mutex mu_;
  std::condition_variable waiters_changed_;
  TimePoint now_;               // guarded by mu_
  std::vector<Entry> entries_;  // guarded by mu_
};

// Seconds as a Duration, for readable call sites.
constexpr Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace zv
