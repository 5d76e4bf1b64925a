/*
 * Implements cancellable waits over a cancel channel and a set of detached-but-joinable threads.
 * CancelWatch latches cancelled_ the first time the channel yields a message or reports closed, so
 * every later check returns at once. BackgroundTasks keeps each thread with a shared done flag.
 * Threads whose flag is set are joined lazily on the next Start, or all at once by JoinAll.
 */
#include "db/connect/cancel.h"

namespace zv::connect {

bool CancelWatch::Cancelled() {
  if (cancelled_) return true;
  if (ch_ == nullptr) return false;
  std::optional<std::monostate> v;
  // This takes the message off the channel, so the latch is what keeps the cancel visible to later
  // calls.
  if (ch_->TryRecvOrClosed(v)) cancelled_ = true;
  return cancelled_;
}

bool CancelWatch::WaitUntil(Clock& clock, TimePoint deadline) {
  if (Cancelled()) return false;
  if (ch_ == nullptr) {
    // With no channel nothing can interrupt the wait, so it sleeps out the whole wait and reports
    // the deadline reached.
    clock.SleepUntil(clock.MonoDeadline(deadline));
    return true;
  }
  std::optional<std::monostate> v;
  Select sel;
  sel.Recv(*ch_, v);
  if (sel.WaitUntil(clock, deadline) == Select::kTimeout) return true;
  cancelled_ = true;
  return false;
}

void BackgroundTasks::Start(std::function<void()> fn) {
  // Finished threads are moved out under the lock and joined after it is released. A thread sets
  // done just before it returns, so its join can still wait briefly.
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.join();
}

void BackgroundTasks::JoinAll() {
  std::vector<Task> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapping the list out lets the joins run without the lock. A task started during the joins
    // is not waited for by this call.
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

size_t BackgroundTasks::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

BackgroundTasks& BackgroundTasks::Default() {
  static BackgroundTasks* tasks = new BackgroundTasks();  // never destroyed, see the header
  return *tasks;
}

}  // namespace zv::connect
