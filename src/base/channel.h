// Channel<T>: a bounded, closable, multi-producer multi-consumer queue, and
// Select: wait on several channels and an optional deadline.
//
// Send blocks while the channel is full and fails once it is closed; Recv
// blocks while it is empty and returns nullopt once it is closed and drained.
// Close is idempotent; receivers still drain what is left. Signal is a
// one-shot event built on a channel: firing closes it. All operations are
// thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace zv {

// The part of a channel that Select needs, independent of the element type.
class ChannelBase {
 public:
  ChannelBase() = default;
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;
  virtual ~ChannelBase() = default;

  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase(waiters_, w);
  }

 protected:
  void NotifyWaitersLocked() {
    for (Waiter* w : waiters_) w->Notify();
  }

  mutable std::mutex mu_;
  std::vector<Waiter*> waiters_;  // guarded by mu_
};

template <typename T>
class Channel : public ChannelBase {
 public:
  explicit Channel(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

  // Blocks while full. Returns false (dropping v) when the channel is closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // As Send, but gives up at `deadline` of `clock` (returns false).
  bool SendUntil(T v, Clock& clock, TimePoint deadline) {
    return SendUntil(std::move(v), clock, clock.MonoDeadline(deadline));
  }
  bool SendUntil(T v, Clock& clock, MonoTime deadline) {
    Waiter w;
    AddWaiter(&w);
    bool sent = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) break;
        if (q_.size() < cap_) {
          PushLocked(std::move(v));
          sent = true;
          break;
        }
      }
      if (!clock.WaitUntil(w, deadline)) break;
    }
    RemoveWaiter(&w);
    return sent;
  }

  // Never blocks: false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Blocks while empty; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  // Never blocks: nullopt when empty (or closed and drained).
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lk(mu_);
    return PopLocked();
  }

  // For Select: takes a value if there is one. Returns true when the channel
  // is ready (a value was taken, or it is closed and drained).
  bool TryRecvOrClosed(std::optional<T>& out) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!q_.empty()) {
      out = PopLocked();
      return true;
    }
    out.reset();
    return closed_;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    NotifyWaitersLocked();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  void PushLocked(T v) {
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    NotifyWaitersLocked();
  }
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    not_full_.notify_one();
    NotifyWaitersLocked();  // a sender in SendUntil may be waiting for room
    return v;
  }

  const size_t cap_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A one-shot event: Fire closes it, and every waiter (also in a Select) wakes.
class Signal : public Channel<std::monostate> {
 public:
  Signal() : Channel<std::monostate>(1) {}
  void Fire() { Close(); }
  bool Fired() const { return Closed(); }
  void Wait() { (void)Recv(); }
};

// Waits for the first of several channels to be ready to receive from.
//
//   std::optional<Tick> tick; std::optional<Item> item;
//   Select sel;
//   sel.Recv(*ticks, tick).Recv(*queue, item);   // cases 0 and 1
//   switch (sel.WaitUntil(clock, deadline)) { ... }
//
// After a case is chosen its optional holds the value received, or is empty
// when that channel is closed and drained. Cases are polled in rotating order
// so that a busy channel cannot starve the others. A Select is used by one
// thread; the channels must outlive it.
class Select {
 public:
  static constexpr int kTimeout = -1;

  template <typename T>
  Select& Recv(Channel<T>& ch, std::optional<T>& out) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, out));
    return *this;
  }

  // Non-blocking: the index of a ready case, or kTimeout.
  int Poll() { return PollOnce(); }
  // Blocks until a case is ready; returns its index.
  int Wait() { return WaitImpl(nullptr, MonoTime::max()); }
  // Blocks until a case is ready or `clock` reaches `deadline` (kTimeout).
  int WaitUntil(Clock& clock, MonoTime deadline) { return WaitImpl(&clock, deadline); }
  // A wall-clock deadline is turned into a monotonic one once, at the call.
  int WaitUntil(Clock& clock, TimePoint deadline) {
    return WaitImpl(&clock, clock.MonoDeadline(deadline));
  }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool TryTake() = 0;
    virtual ChannelBase& channel() = 0;
  };
  template <typename T>
  struct RecvCase : Case {
    RecvCase(Channel<T>& c, std::optional<T>& o) : ch(c), out(o) {}
    bool TryTake() override { return ch.TryRecvOrClosed(out); }
    ChannelBase& channel() override { return ch; }
    Channel<T>& ch;
    std::optional<T>& out;
  };

  int PollOnce() {
    const size_t n = cases_.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start_ + k) % n;
      if (cases_[i]->TryTake()) {
        start_ = (i + 1) % n;
        return static_cast<int>(i);
      }
    }
    return kTimeout;
  }

  int WaitImpl(Clock* clock, MonoTime deadline) {
    int ready = PollOnce();
    if (ready != kTimeout) return ready;
    Waiter w;
    for (auto& c : cases_) c->channel().AddWaiter(&w);
    for (;;) {
      ready = PollOnce();
      if (ready != kTimeout) break;
      if (clock == nullptr) {
        Clock::Wait(w);
      } else if (!clock->WaitUntil(w, deadline)) {
        ready = PollOnce();
        break;
      }
    }
    for (auto& c : cases_) c->channel().RemoveWaiter(&w);
    return ready;
  }

  std::vector<std::unique_ptr<Case>> cases_;
  size_t start_ = 0;
};

}  // namespace zv
