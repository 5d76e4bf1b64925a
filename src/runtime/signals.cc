/*
 * Routes the agent's signals. The handled set is blocked in every thread, and one consumer thread
 * takes each signal with sigwait and hands it to the process-wide Hub. The Hub passes the two
 * real-time signals to the handler from SetRealtimeHandler and sends standard ones into a one-slot
 * channel that HandleStandardSignals drains. Before that channel exists, a standard signal gets
 * the Unhandled action, which by default ends the process. BlockHandledSignals must run before
 * StartConsumer and before other threads start, or a signal may reach a thread that is not waiting
 * for it.
 */
#include "runtime/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/panic.h"
#include "log/log.h"

namespace zv::runtime::signals {
namespace {

// Ends the process the way the signal's default action would.
void DefaultAction(int sig) {
  log::Flush();
  ::signal(sig, SIG_DFL);
  // Every thread has the signal blocked, so raise alone would leave it pending; unblocking it in
  // this thread lets the default action run.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

}  // namespace

std::string Description(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, sig);
  // The real-time range starts above 32 with glibc; 50 and 51 are inside it.
  for (int sig : {kDynSampleTextOff, kDynSampleTextOn}) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) sigaddset(&set, sig);
  }
  return set;
}

Status BlockHandledSignals() {
  sigset_t set = HandledSignals();
  // pthread_sigmask returns the error number instead of setting errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Errorf("blocking signals: {}", std::strerror(rc));
  }
  return Status::Ok();
}

Hub::Hub() : Hub(DefaultAction) {}

Hub::Hub(Unhandled unhandled) : unhandled_(std::move(unhandled)) {}

void Hub::Deliver(int sig) {
  if (sig == kDynSampleTextOff || sig == kDynSampleTextOn) {
    // The handler is copied under the lock and called outside it, so a handler may call
    // SetRealtimeHandler without deadlocking on mu_.
    std::function<void(int)> handler;
    {
      std::lock_guard lock(mu_);
      handler = realtime_;
    }
    if (handler) handler(sig);
    return;
  }
  std::shared_ptr<Channel<int>> queue;
  {
    std::lock_guard lock(mu_);
    queue = queue_;
  }
  // No HandleStandardSignals has run yet, so the signal gets the Unhandled action.
  if (!queue) {
    unhandled_(sig);
    return;
  }
  (void)queue->TrySend(sig);
}

void Hub::HandleStandardSignals(const std::function<void(int)>& handler) {
  std::shared_ptr<Channel<int>> queue;
  {
    std::lock_guard lock(mu_);
    if (queue_) throw Panic("HandleStandardSignals called twice");
    queue_ = std::make_shared<Channel<int>>(1);
    // A Close that came first still makes the loop below end.
    if (closed_) queue_->Close();
    queue = queue_;
  }
  while (auto sig = queue->Recv()) handler(*sig);
}

bool Hub::SelfInterrupt() {
  std::lock_guard lock(mu_);
  return queue_ && queue_->TrySend(SIGINT);
}

void Hub::SetRealtimeHandler(std::function<void(int)> handler) {
  std::lock_guard lock(mu_);
  realtime_ = std::move(handler);
}

void Hub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (queue_) queue_->Close();
}

Hub& Default() {
  static Hub* hub = new Hub();  // never destroyed: the consumer may outlive main
  return *hub;
}

void StartConsumer() {
  // The function-local static starts at most one consumer however often this is called.
  static std::thread* consumer = new std::thread([] {
    const sigset_t set = HandledSignals();
    for (;;) {
      int sig = 0;
      // A failed wait is retried.
      if (sigwait(&set, &sig) != 0) continue;
      Default().Deliver(sig);
    }
  });
  (void)consumer;
}

bool SelfInterrupt() { return Default().SelfInterrupt(); }

}  // namespace zv::runtime::signals
