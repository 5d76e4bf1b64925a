// The agent's termination: one signal (or a self-interrupt) starts a
// bounded shutdown. The shutdown event goes to the API while the exit
// function drains the tasks; both get at most 5.5 seconds together. The
// final line tells what completed:
//
//   <name> version <version> exiting on <signal> <event marker> <extra marker>
//
// with the event marker "[event:sent]" or "[event:timeout]" and the extra
// marker "[extra:clean]", "[extra:dirty]", "[extra:panic]" or
// "[extra:timeout:<the stage the exit function was waiting for>]".
//
// Thread-safety: a Terminator handles one signal, from one thread; its two
// helper threads report through its own locked state. ProgressSlot may be
// written and read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"

namespace zv::runtime {

// The stage the exit function is at (written before each of its waits).
class ProgressSlot {
 public:
  void Set(std::string label);
  std::string Get() const;

 private:
  mutable std::mutex mu_;
  std::string label_;  // guarded by mu_
};

// Drains the process; answers true when everything ended cleanly.
using ExitFunction = std::function<bool(ProgressSlot& progress)>;

inline constexpr Duration kTerminationBound = std::chrono::milliseconds(5500);

struct TerminationOptions {
  std::string agent_name;
  std::string version;
  // Sends the shutdown event with this message; may block (it is not waited
  // for beyond the bound).
  std::function<void(const std::string& message)> send_event;
  // Null: nothing to drain.
  ExitFunction exit;
  Clock* clock = nullptr;  // null: the real clock
  Duration bound = kTerminationBound;
};

class Terminator {
 public:
  explicit Terminator(TerminationOptions options);
  // Joins the helper threads: only for tests, whose steps end eventually.
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  // Runs the shutdown for `sig` and returns the final line (without a line
  // feed). Returns within the bound however the helpers behave.
  std::string Run(int sig);

  // Whether the exit function has finished (for inspection).
  bool ExitDone() const;
  // Whether the shutdown event has been handed over (for inspection).
  bool EventDone() const;

 private:
  struct Shared;
  TerminationOptions options_;
  std::shared_ptr<Shared> shared_;
  std::thread event_thread_;
  std::thread exit_thread_;
};

// The agent's handler for one signal: runs the shutdown, logs the final
// line, flushes the log and ends the process with status 0 without running
// static destructors (tasks may still be alive). A watchdog ends the
// process with status 0 if the logging itself hangs.
[[noreturn]] void TerminateProcess(const TerminationOptions& options, int sig);

}  // namespace zv::runtime
