// Process signals of the agent: the standard termination signals (SIGHUP,
// SIGINT, SIGTERM) and the two real-time signals that switch dynamic sample
// text off (50) and on (51).
//
// The entry routine blocks all of them before any thread exists, so every
// thread inherits the mask, and starts one consumer thread that takes each
// signal synchronously and hands it to the process-wide Hub. The Hub queues
// a standard signal for the termination handler (one slot: a signal that
// finds the slot taken is dropped, as is a second request while the first
// is being handled), and passes a real-time signal to its handler, or drops
// it when there is none: their default action would kill the process.
//
// Thread-safety: every Hub operation may be called from any thread. One
// mutex guards the installation of the handlers and every SelfInterrupt.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/status.h"

namespace zv::runtime::signals {

// The real-time signals of the dynamic sample-text switch.
inline constexpr int kDynSampleTextOff = 50;
inline constexpr int kDynSampleTextOn = 51;

// The signal's description as the final log line shows it: "hangup",
// "interrupt", "terminated", or "signal N" for any other.
std::string Description(int sig);

// The signal set the agent handles: the standard ones and the two
// real-time ones.
sigset_t HandledSignals();

// Blocks the handled signals in the calling thread and every thread it
// starts afterwards. Call it first thing in main.
Status BlockHandledSignals();

class Hub {
 public:
  // What happens to a standard signal that arrives before a handler is
  // installed; by default the process ends as the signal's default action
  // would end it.
  using Unhandled = std::function<void(int sig)>;

  Hub();
  explicit Hub(Unhandled unhandled);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Routes one received signal (called by the consumer thread).
  void Deliver(int sig);

  // Installs `handler` and runs it for every standard signal, one at a
  // time. Does not return while the hub is open; calling it a second time is
  // a programming error and panics with "HandleStandardSignals called twice".
  void HandleStandardSignals(const std::function<void(int sig)>& handler);

  // Offers an interrupt (as SIGINT delivers) to the standard-signal queue
  // without waiting; false when the slot is taken or no handler runs.
  bool SelfInterrupt();

  // The handler of the real-time signals; null drops them.
  void SetRealtimeHandler(std::function<void(int sig)> handler);

  // Closes the standard-signal queue, so HandleStandardSignals returns
  // (tests).
  void Close();

 private:
  Unhandled unhandled_;
  std::mutex mu_;
  std::shared_ptr<Channel<int>> queue_;    // guarded by mu_
  std::function<void(int sig)> realtime_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

// The process-wide hub.
Hub& Default();

// Starts the consumer thread, which waits for the handled signals (they
// must be blocked) and delivers each to Default(). It lives as long as the
// process. Call once, from main.
void StartConsumer();

// Default().SelfInterrupt().
bool SelfInterrupt();

}  // namespace zv::runtime::signals
