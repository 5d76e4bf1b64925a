// Fatal exits of the agent: an exit status per cause, and a top-level panic
// catcher.
//
// Fatalln/Fatalf write one "[FATAL] pid[N] message" line (unless logging is
// DISABLED) and end the process with the given status without running
// static destructors. A watchdog ends the process with the same status 5
// seconds after the call even if writing the line hangs.
//
// CatchPanic runs the entry routine: an exception escaping it, or escaping
// any thread once CatchPanic has started (through std::terminate), becomes
// the fatal line "PANIC: <value> <stack>" and exit status 125. That includes
// a robust task giving up.
//
// Thread-safety: all functions may be called from any thread. When several
// threads fail at once, the first status to reach the exit wins.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace zv::runtime {

// Exit status of an unhandled panic.
inline constexpr int kPanicExitCode = 125;

// Writes the fatal line with `message` and exits with `code`.
[[noreturn]] void FatalExit(int code, std::string_view message);

namespace internal {
// Values formatted with "{}", separated by blanks, then a line break.
template <typename... A>
std::string Sprintln(const A&... values) {
  std::string msg;
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& v) {
    if (!first) msg += ' ';
    first = false;
    fmt::format_to(std::back_inserter(msg), "{}", v);
  };
  (add(values), ...);
  msg += '\n';
  return msg;
}
}  // namespace internal

// Fatal line of the values (as Sprintln joins them), then exit with `code`.
template <typename... A>
[[noreturn]] void Fatalln(int code, const A&... values) {
  FatalExit(code, internal::Sprintln(values...));
}

// Fatal line formatted with fmt, then exit with `code`.
template <typename... A>
[[noreturn]] void Fatalf(int code, fmt::format_string<A...> format, A&&... values) {
  FatalExit(code, fmt::format(format, std::forward<A>(values)...));
}

// Runs the entry routine `body` and returns its result. Installs the
// terminate handler first (see above); an escaping exception ends the
// process with status 125.
int CatchPanic(const std::function<int()>& body);

// Installs only the terminate handler of CatchPanic (for entry routines
// that cannot be wrapped).
void InstallPanicHandler();

namespace internal {
// FatalExit with the watchdog waiting on `clock`, so tests can fire it.
[[noreturn]] void FatalExitWithClock(int code, std::string_view message, Clock& clock);
}  // namespace internal

}  // namespace zv::runtime
