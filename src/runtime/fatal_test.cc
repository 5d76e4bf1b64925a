/*
 * Death tests for the fatal-exit helpers. Fatalln and Fatalf must log one "[FATAL] pid[...]" line
 * and exit with the code they are given; they must stay silent when logging is disabled and still
 * exit when the logger hangs. CatchPanic must turn a panic, a standard exception or an exception
 * escaping a thread into exit status kPanicExitCode, printing the value and its stack, and
 * otherwise return the body's result. Each EXPECT_EXIT statement runs in a child process, so its
 * changes to logging or clocks do not reach the other tests.
 */
#include "runtime/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/panic.h"
#include "log/log.h"
#include "runtime/robust.h"

namespace zv::runtime {
namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SprintlnTest, JoinsWithBlanksAndEndsTheLine) {
  // With no arguments only the line end remains.
  EXPECT_EQ(internal::Sprintln(), "\n");
  EXPECT_EQ(internal::Sprintln("missing", "API token"), "missing API token\n");
  EXPECT_EQ(internal::Sprintln("", 3, ""), " 3 \n");  // blanks even around empty texts
}

class FatalDeathTest : public ::testing::Test {
 protected:
  // The test process runs threads; re-running the binary for each death
  // test is the safe way to fork it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, FatallnLogsAndExitsWithItsCode) {
  EXPECT_EXIT(Fatalln(3, "missing", "API token"), ExitedWithCode(3),
              AllOf(HasSubstr("[FATAL] pid["), HasSubstr("] missing API token\n")));
}

TEST_F(FatalDeathTest, FatalfFormats) {
  EXPECT_EXIT(
      Fatalf(7, "API configuration unavailable: {}", "timeout"), ExitedWithCode(7),
      AllOf(HasSubstr("[FATAL] pid["), HasSubstr("] API configuration unavailable: timeout\n")));
}

// The level is set inside the death statement, so only the child process loses its logging.
TEST_F(FatalDeathTest, DisabledLoggingExitsSilently) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalln(4, "bad proxy");
      },
      ExitedWithCode(4), Not(HasSubstr("bad proxy")));
}

TEST_F(FatalDeathTest, WatchdogExitsWhenLoggingHangs) {
  EXPECT_EXIT(
      {
        static ManualClock clock;
        log::UseCaptureForTest([](std::string_view) {
          for (;;) pause();  // a logger that never comes back
        });
        std::thread advance([] {
          clock.BlockUntilWaiters(1);  // the watchdog sleeps
          // Five seconds on the manual clock let the watchdog's wait end while the logger is still
          // stuck, so the exit code can only come from the watchdog.
          clock.Advance(std::chrono::seconds(5));
        });
        internal::FatalExitWithClock(6, "stuck", clock);
      },
      ExitedWithCode(6), "");
}

TEST_F(FatalDeathTest, CatchPanicTurnsAPanicIntoStatus125) {
  struct Case {
    const char* name;
    int (*body)();
    const char* want;
  };
  const Case cases[] = {
      {"panic", []() -> int { RaisePanic("boom"); }, "PANIC: boom "},
      {"std exception", []() -> int { throw std::logic_error("broken invariant"); },
       "PANIC: broken invariant "},
      {"escaping a thread",
       [] {
         // An exception leaving a thread's function calls std::terminate, so this case checks the
         // report made on the termination path rather than by a catch around the body.
         std::jthread t([] { throw std::runtime_error("in a task"); });
         return 0;
       },
       "PANIC: in a task "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is followed by the stack ("function\n\tfile:line").
    EXPECT_EXIT(CatchPanic(c.body), ExitedWithCode(kPanicExitCode),
                AllOf(HasSubstr("[FATAL] pid["), HasSubstr(c.want), HasSubstr("\n\t")));
  }
}

TEST_F(FatalDeathTest, RobustTaskGivingUpEndsTheProcess) {
  EXPECT_EXIT(CatchPanic([] {
                // Static so the capture-less lambdas can reach it. Each panic moves it 100 ms, ten
                // panics a second against the agent default of one a second for 5 s, so Run gives
                // up at the 61st panic.
                static ManualClock clock;
                std::jthread task = robustly::GoRobust(
                    [] {
                      clock.Advance(std::chrono::milliseconds(100));
                      RaisePanic("tight loop");
                    },
                    clock);
                // GiveUp escaping the task's thread ends the process while this join waits; the
                // return below is not reached.
                task.join();
                return 0;
              }),
              ExitedWithCode(kPanicExitCode),
              AllOf(HasSubstr("[robustly] tight loop"),
                    HasSubstr("PANIC: giving up after 61 errors at 10.00/sec since ")));
}

TEST(CatchPanicTest, ReturnsTheBodysResult) {
  // The terminate handler is saved and put back, so whatever CatchPanic installs does not stay in
  // force for the tests that follow.
  const std::terminate_handler before = std::get_terminate();
  EXPECT_EQ(CatchPanic([] { return 7; }), 7);
  std::set_terminate(before);
}

}  // namespace
}  // namespace zv::runtime
