// Cancelling a connection attempt: the start-up hands the connection step a
// cancel channel, and a message on it or its closing abandons the attempt.
// The waits between attempts end at once, and so does a login in progress:
// the driver cannot interrupt a login, so logins run on a thread of their
// own that is left to finish by itself when the attempt is abandoned.
//
// CancelWatch and RunCancellable are used by one thread (the one making the
// attempt); BackgroundTasks is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"

namespace zv::connect {

using CancelChannel = Channel<std::monostate>;

// Watches a cancel channel. Once a message arrived or the channel closed,
// the watch stays cancelled.
class CancelWatch {
 public:
  // Without a channel nothing ever cancels. The channel must outlive the
  // watch.
  explicit CancelWatch(CancelChannel* channel = nullptr) : ch_(channel) {}

  // Whether the attempt is cancelled (never blocks).
  bool Cancelled();
  // Waits until `clock` reaches `deadline`; false when cancelled first.
  bool WaitUntil(Clock& clock, TimePoint deadline);
  // Waits for a value on `ch`; nullopt when cancelled first (or when `ch`
  // closed empty).
  template <typename T>
  std::optional<T> Recv(Channel<T>& ch) {
    if (Cancelled()) return std::nullopt;
    if (ch_ == nullptr) return ch.Recv();
    std::optional<T> value;
    std::optional<std::monostate> cancel;
    Select sel;
    sel.Recv(ch, value).Recv(*ch_, cancel);
    if (sel.Wait() == 1) {
      cancelled_ = true;
      return std::nullopt;
    }
    return value;
  }

 private:
  CancelChannel* ch_;
  bool cancelled_ = false;
};

// Threads that finish on their own after whoever started them has stopped
// waiting (an abandoned login, a check-in sent on the side). Each is joined
// when a later one starts, by JoinAll, or by the destructor.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { JoinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `fn` on a new thread.
  void Start(std::function<void()> fn);
  // Waits until every task has finished.
  void JoinAll();
  // Tasks not yet finished.
  size_t Running() const;

  // The process-wide set. It is never destroyed, so an abandoned login does
  // not hold up the exit of the process.
  static BackgroundTasks& Default();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<Task> tasks_;  // guarded by mu_
};

// Runs `fn` on a thread of `tasks` and waits for its result; nullopt when
// `cancel` fires first, and `fn` then finishes unobserved (its result is
// destroyed by its thread). `fn` must own everything it uses.
template <typename T>
std::optional<T> RunCancellable(BackgroundTasks& tasks, CancelWatch& cancel,
                                std::function<T()> fn) {
  if (cancel.Cancelled()) return std::nullopt;
  auto result = std::make_shared<Channel<T>>(1);
  tasks.Start([result, fn = std::move(fn)] { result->Send(fn()); });
  return cancel.Recv(*result);
}

}  // namespace zv::connect
