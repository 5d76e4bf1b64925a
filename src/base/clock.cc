#include "base/clock.h"

#include <algorithm>

namespace zv {

void Waiter::Notify() {
  std::lock_guard<std::mutex> lk(mu_);
  notified_ = true;
  cv_.notify_all();
}

void Clock::Wait(Waiter& w) {
  std::unique_lock<std::mutex> lk(w.mu_);
  w.cv_.wait(lk, [&] { return w.notified_; });
  w.notified_ = false;
}

void Clock::SleepUntil(TimePoint deadline) {
  Waiter w;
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

bool RealClock::WaitUntil(Waiter& w, TimePoint deadline) {
  // The deadline is turned into a monotonic one once, as a timer would be:
  // a step of the wall clock during the wait neither stretches nor cuts it.
  Duration left = deadline - Now();
  if (left > std::chrono::hours(24 * 365 * 100)) {  // "forever": avoid overflow
    Wait(w);
    return true;
  }
  std::unique_lock<std::mutex> lk(w.mu_);
  auto steady_deadline = std::chrono::steady_clock::now() + left;
  while (!w.notified_) {
    if (w.cv_.wait_until(lk, steady_deadline) == std::cv_status::timeout && !w.notified_) {
      return false;
    }
  }
  w.notified_ = false;
  return true;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

bool ManualClock::WaitUntil(Waiter& w, TimePoint deadline) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    {
      std::lock_guard<std::mutex> wl(w.mu_);
      if (w.notified_) {
        w.notified_ = false;
        return true;
      }
      if (now_ >= deadline) return false;
      w.expired_ = false;
    }
    entries_.push_back({&w, deadline});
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
  if (notified) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.w == &w; });
    waiters_changed_.notify_all();
  }
  return notified;
}

void ManualClock::ExpireLocked() {
  auto it = std::partition(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.deadline > now_; });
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
  now_ += d;
  ExpireLocked();
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = t;
  ExpireLocked();
}

void ManualClock::BlockUntilWaiters(int n) {
  std::unique_lock<std::mutex> lk(mu_);
  waiters_changed_.wait(lk, [&] { return static_cast<int>(entries_.size()) >= n; });
}

int ManualClock::Waiters() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(entries_.size());
}

}  // namespace zv
