/*
 * Runs the bounded shutdown. Run starts one thread that sends the shutdown event and, when an exit
 * function is given, a second thread that drains. Each thread sets its done flags in Shared under
 * the shared mutex and wakes the waiter. Run checks those flags until both are done or the
 * deadline passes, then builds the final line from what it saw. TerminateProcess wraps Run with a
 * watchdog thread, writes and flushes the line and ends the process with _Exit.
 */
#include "runtime/termination.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "base/panic.h"
#include "log/log.h"
#include "runtime/signals.h"

namespace zv::runtime {

void ProgressSlot::Set(std::string label) {
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}

std::string ProgressSlot::Get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a caller never holds the lock while it uses the label.
  return label_;
}

// What the helper threads report; shared so that a helper still running
// after the Terminator is gone (in production the process ends first) only
// touches memory it co-owns.
struct Terminator::Shared {
  ProgressSlot progress;
  Waiter waiter;
  std::mutex mu;
  // Set once send_event has returned or thrown; a throwing sender still counts as sent.
  bool event_done = false;  // guarded by mu
  bool exit_done = false;   // guarded by mu
  bool exit_clean = false;  // guarded by mu
  bool exit_panic = false;  // guarded by mu
};

Terminator::Terminator(TerminationOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

// Blocks for as long as a helper hangs; only tests destroy a Terminator.
Terminator::~Terminator() {
  if (event_thread_.joinable()) event_thread_.join();
  if (exit_thread_.joinable()) exit_thread_.join();
}

bool Terminator::ExitDone() const {
  std::lock_guard lock(shared_->mu);
  return shared_->exit_done;
}

bool Terminator::EventDone() const {
  std::lock_guard lock(shared_->mu);
  return shared_->event_done;
}

std::string Terminator::Run(int sig) {
  Clock& clock = options_.clock != nullptr ? *options_.clock : Clock::Real();
  // The deadline is taken once, before the helpers start, so the event and the drain share one
  // bound (5.5 s by default) rather than getting one each.
  const TimePoint deadline = clock.Now() + options_.bound;
  const std::string description = signals::Description(sig);

  const std::string message = fmt::format("{} {} stopped: signal received ({})",
                                          options_.agent_name, options_.version, description);
  // The lambda captures its own shared_ptr to Shared, so the state stays valid even after the
  // Terminator is gone.
  event_thread_ = std::thread([shared = shared_, send = options_.send_event, message] {
    try {
      if (send) send(message);
    } catch (...) {
      log::Warnf("shutdown event: {}", PanicValue(std::current_exception()));
    }
    {
      std::lock_guard lock(shared->mu);
      shared->event_done = true;
    }
    shared->waiter.Notify();
  });

  const bool has_exit = static_cast<bool>(options_.exit);
  if (has_exit) {
    exit_thread_ = std::thread([shared = shared_, exit = options_.exit] {
      bool clean = false, panicked = false;
      try {
        // The exit function gets the progress slot, and Run reads it back if the drain is still
        // running at the deadline.
        clean = exit(shared->progress);
      } catch (...) {
        std::exception_ptr e = std::current_exception();
        log::Printf("EXIT CLEANUP PANIC: {}\n{}", PanicValue(e), PanicStack(e));
        panicked = true;
      }
      {
        std::lock_guard lock(shared->mu);
        shared->exit_done = true;
        shared->exit_clean = clean;
        shared->exit_panic = panicked;
      }
      shared->waiter.Notify();
    });
  }

  // Stays a timeout unless the event thread is seen done before Run stops waiting.
  std::string event = "[event:timeout]";
  std::string extra;
  for (;;) {
    bool event_done = false, exit_done = false;
    {
      std::lock_guard lock(shared_->mu);
      event_done = shared_->event_done;
      // Without an exit function only the event is waited for, and extra stays empty, so the line
      // has no extra marker.
      exit_done = shared_->exit_done || !has_exit;
      if (shared_->exit_done) {
        extra = shared_->exit_panic   ? "[extra:panic]"
                : shared_->exit_clean ? "[extra:clean]"
                                      : "[extra:dirty]";
      }
    }
    if (event_done) event = "[event:sent]";
    if (event_done && exit_done) break;
    // When the wait reaches the deadline, the flags are read one last time, so a helper that
    // finished at the very end still gets its real marker.
    if (!clock.WaitUntil(shared_->waiter, deadline)) {
      std::lock_guard lock(shared_->mu);
      if (shared_->event_done) event = "[event:sent]";
      if (has_exit && !shared_->exit_done) {
        // Names the stage the drain is stuck in, for example "[extra:timeout:sendToAggrExited]".
        extra = "[extra:timeout:" + shared_->progress.Get() + "]";
      } else if (shared_->exit_done) {
        extra = shared_->exit_panic   ? "[extra:panic]"
                : shared_->exit_clean ? "[extra:clean]"
                                      : "[extra:dirty]";
      }
      break;
    }
  }
  std::string line = fmt::format("{} version {} exiting on {} {}", options_.agent_name,
                                 options_.version, description, event);
  if (!extra.empty()) line += " " + extra;
  return line;
}

void TerminateProcess(const TerminationOptions& options, int sig) {
  // The hard watchdog: even if the drain or the log write hangs, the
  // process is gone shortly after the bound.
  static std::thread* watchdog = new std::thread([bound = options.bound] {
    Clock::Real().SleepFor(bound + std::chrono::seconds(2));
    std::_Exit(0);
  });
  (void)watchdog;
  // Never destroyed: helpers may still be running when the process ends.
  auto* terminator = new Terminator(options);
  const std::string line = terminator->Run(sig);
  // _Exit skips atexit handlers and static destructors, so the log and both standard streams are
  // flushed here first, or the final line could be lost.
  log::Output(line);
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace zv::runtime
