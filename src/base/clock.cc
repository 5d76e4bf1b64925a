/*
 * Implements the clocks declared in clock.h. A waiting thread sleeps on its Waiter's condition
 * variable. Either a Notify, for example from a channel, or the clock's deadline wakes it, and the
 * flags it finds tell WaitUntil which one it was. RealClock uses timed waits on the system's
 * steady clock. ManualClock instead keeps a list of waiters and their deadlines, and Advance and
 * Set expire that list. ManualClock always takes its own mutex before a waiter's and never the
 * other way round.
 */
#include "base/clock.h"

#include <algorithm>

namespace zv {
namespace {

// Longer than any wait of the agent: a deadline this far away is "never".
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

// The monotonic reading that ManualClock starts at. Any value would do; one
// far from the wall reading keeps the two from being mistaken for each other.
constexpr MonoTime kManualMonoStart = MonoTime(std::chrono::hours(1000));

}  // namespace

void Waiter::Notify() {
  std::lock_guard<std::mutex> lk(mu_);
  notified_ = true;
  cv_.notify_all();
}

void Clock::Wait(Waiter& w) {
  std::unique_lock<std::mutex> lk(w.mu_);
  w.cv_.wait(lk, [&] { return w.notified_; });
  // Consuming the notification makes the next wait block until a new Notify.
  w.notified_ = false;
}

MonoTime Clock::MonoDeadline(TimePoint wall) const {
  // The wall reading first: the time between the two readings can only make
  // the deadline late, never early.
  const TimePoint now = Now();
  const MonoTime mono = Monotonic();
  // For example, a wall deadline 3 s ahead gives the monotonic reading plus 3 s. A deadline
  // already past gives the current monotonic reading, so a wait on it ends at once.
  if (wall <= now) return mono;
  if (wall == TimePoint::max() || wall - now > kForever) return MonoTime::max();
  return mono + (wall - now);
}

void Clock::SleepUntil(MonoTime deadline) {
  Waiter w;
  // No other code can reach w to notify it, so the wait ends only at the deadline. If WaitUntil
  // ever returns true, the loop simply waits again.
  while (WaitUntil(w, deadline)) {
  }
}

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: used until exit
  return *clock;
}

TimePoint RealClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

MonoTime RealClock::Monotonic() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool RealClock::WaitUntil(Waiter& w, MonoTime deadline) {
  if (deadline == MonoTime::max() || deadline - Monotonic() > kForever) {
    Wait(w);  // "forever": spares the timed wait an overflow
    return true;
  }
  std::unique_lock<std::mutex> lk(w.mu_);
  while (!w.notified_) {
    // A timeout that races with a Notify still counts as a notification when notified_ is set. The
    // loop also absorbs spurious wake-ups.
    if (w.cv_.wait_until(lk, deadline) == std::cv_status::timeout && !w.notified_) {
      return false;
    }
  }
  w.notified_ = false;
  return true;
}

ManualClock::ManualClock(TimePoint start) : wall_(start), mono_(kManualMonoStart) {}

TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wall_;
}

MonoTime ManualClock::Monotonic() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mono_;
}

bool ManualClock::WaitUntil(Waiter& w, MonoTime deadline) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    {
      std::lock_guard<std::mutex> wl(w.mu_);
      if (w.notified_) {
        w.notified_ = false;
        return true;
      }
      // A deadline already reached returns without adding an entry, so nothing is left in
      // entries_. Clearing expired_ keeps a stale expiry from ending this wait.
      if (mono_ >= deadline) return false;
      w.expired_ = false;
    }
    entries_.push_back({&w, deadline});
    // Wakes BlockUntilWaiters so it can see the new entry.
    waiters_changed_.notify_all();
  }
  bool notified;
  {
    std::unique_lock<std::mutex> wl(w.mu_);
    w.cv_.wait(wl, [&] { return w.notified_ || w.expired_; });
    notified = w.notified_;
    w.notified_ = false;
    w.expired_ = false;
  }
  // An expiry has already removed the entry. After a notification the entry is still listed and
  // would keep counting for Waiters and BlockUntilWaiters.
  if (notified) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.w == &w; });
    waiters_changed_.notify_all();
  }
  return notified;
}

void ManualClock::ExpireLocked() {
  // Moves entries whose deadline is at or before mono_ to the back. For example, a 5 s deadline
  // expires once mono_ reaches 5 s.
  auto it = std::partition(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.deadline > mono_; });
  for (auto e = it; e != entries_.end(); ++e) {
    std::lock_guard<std::mutex> wl(e->w->mu_);
    e->w->expired_ = true;
    e->w->cv_.notify_all();
  }
  entries_.erase(it, entries_.end());
  waiters_changed_.notify_all();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only a forward move reaches the monotonic reading, so it never goes back.
  if (d > Duration::zero()) mono_ += d;
  wall_ += d;
  ExpireLocked();
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lk(mu_);
  // Moving the wall reading forward 3 s advances the monotonic reading 3 s. Moving it back leaves
  // the monotonic reading where it is.
  if (t > wall_) mono_ += t - wall_;
  wall_ = t;
  ExpireLocked();
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  // No expiry here: waits are measured on the monotonic reading, which this call leaves unchanged.
  wall_ += d;
}

void ManualClock::BlockUntilWaiters(int n) {
  std::unique_lock<std::mutex> lk(mu_);
  waiters_changed_.wait(lk, [&] { return static_cast<int>(entries_.size()) >= n; });
}

int ManualClock::Waiters() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(entries_.size());
}

Duration UntilNextAligned(TimePoint now, Duration period, Duration phase) {
  const int64_t p = period.count();
  int64_t c = now.time_since_epoch().count() % p;
  // C's % keeps the sign of a time before 1970. Adding p brings the remainder into [0, p).
  if (c < 0) c += p;
  int64_t ph = phase.count() % p;
  if (ph < 0) ph += p;
  int64_t d = ph - c;
  // With a 10 s period and a 3 s phase, a time 27 s past the epoch gives 3 - 7 = -4, then 6 s. A
  // time exactly on the phase gives 0, then a full period, so the result is never zero.
  if (d <= 0) d += p;
  return Duration(d);
}

}  // namespace zv
