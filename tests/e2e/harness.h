// A small harness for end-to-end tests: starts real binaries with their
// output in files, waits for conditions on files with a deadline, and
// cleans up whatever is still running.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::e2e {

class Process {
 public:
  // Starts `argv` with the environment `env` (only these variables), its
  // standard output and error in `out_path` and `err_path`.
  Process(std::vector<std::string> argv, std::vector<std::string> env, std::string out_path,
          std::string err_path);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The exit status (128 + signal when killed by one), or none when it still
  // runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string Slurp(const std::string& path);
// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// The last non-empty line of a text.
std::string LastLine(const std::string& text);

}  // namespace zv::e2e
