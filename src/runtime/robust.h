// The robust runner: runs a task function again each time it panics, so an
// occasional crash inside a long-running task does not take the agent down,
// while a task that crashes in a tight loop is given up on instead of
// spinning forever.
//
// The panic rate is smoothed with a moving average; once it has stayed above
// RateLimit for longer than Timeout, Run raises GiveUp, which Run itself
// never catches: in a robust task it escapes the thread and ends the process
// (see fatal.h). A "panic" is any exception thrown by the function.
//
// Thread-safety: Run is called from one task per function and keeps no
// shared state. SetAgentOptions/AgentOptions may be called from any thread
// (the options are written once during start-up).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"

namespace zv::runtime::robustly {

struct RunOptions {
  // Panics per second tolerated on average; 0 (or negative) means 1.
  double RateLimit = 0;
  // How long the average may stay above RateLimit before Run gives up; also
  // the age (in seconds) of the moving average. 0 (or negative) means 1 s.
  Duration Timeout{0};
  // Pause before running the function again after a panic.
  Duration RetryDelay{0};
  // Log every caught panic with its stack through Logger.
  bool PrintStack = false;
  // Where caught panics are logged; unset means the plain logger output.
  std::function<void(const std::string&)> Logger;
};

// Raised by Run when the panic rate stayed too high for too long. Run
// rethrows it even from a nested Run, so it always reaches the top.
class GiveUp : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `function` until it returns normally, running it again after each
// panic; returns the number of panics caught. Throws GiveUp (see above).
int Run(const std::function<void()>& function, const RunOptions& options = {},
        Clock& clock = Clock::Real());

// The options of the agent's robust tasks. Until set: RateLimit 1, Timeout
// 5 s, no RetryDelay, PrintStack on, Logger = warnings of the agent logger.
RunOptions AgentOptions();
void SetAgentOptions(RunOptions options);

// Starts a task that runs Run(function, AgentOptions(), clock). The caller
// owns the thread (joined when it is destroyed).
[[nodiscard]] std::jthread GoRobust(std::function<void()> function, Clock& clock = Clock::Real());

}  // namespace zv::runtime::robustly
