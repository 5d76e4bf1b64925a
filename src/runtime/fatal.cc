#include "runtime/fatal.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "base/panic.h"
#include "base/stacktrace.h"
#include "log/log.h"

namespace zv::runtime {
namespace {

constexpr Duration kWatchdogDelay = std::chrono::seconds(5);

void StartWatchdog(int code, Clock& clock) {
  // One watchdog is enough: whichever fatal call started it, the process
  // ends within 5 seconds. The thread is never joined: the process ends
  // either through it or right after the fatal line is written.
  static std::once_flag once;
  std::call_once(once, [code, &clock] {
    static std::thread* watchdog = new std::thread([code, &clock] {
      clock.SleepFor(kWatchdogDelay);
      std::_Exit(code);
    });
    (void)watchdog;
  });
}

std::string PanicMessage(const std::exception_ptr& e) {
  std::string stack = e ? PanicStack(e) : CurrentStack(1);
  while (!stack.empty() && stack.back() == '\n') stack.pop_back();
  const std::string value = e ? PanicValue(e) : "terminate called without an active exception";
  return internal::Sprintln("PANIC:", value, stack);
}

[[noreturn]] void OnTerminate() {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) {
    // Another thread (or a failure while logging the first one) is already
    // on its way out; its watchdog ends the process.
    for (;;) pause();
  }
  FatalExit(kPanicExitCode, PanicMessage(std::current_exception()));
}

}  // namespace

namespace internal {

void FatalExitWithClock(int code, std::string_view message, Clock& clock) {
  StartWatchdog(code, clock);
  if (log::GetLevel() != log::kDisabled) {
    log::Output(fmt::format("[{}] pid[{}] {}", log::LevelName(log::kFatal), getpid(), message));
    log::Flush();
  }
  std::_Exit(code);
}

}  // namespace internal

void FatalExit(int code, std::string_view message) {
  internal::FatalExitWithClock(code, message, Clock::Real());
}

void InstallPanicHandler() { std::set_terminate(OnTerminate); }

int CatchPanic(const std::function<int()>& body) {
  InstallPanicHandler();
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    FatalExit(kPanicExitCode, PanicMessage(std::current_exception()));
  }
}

}  // namespace zv::runtime
