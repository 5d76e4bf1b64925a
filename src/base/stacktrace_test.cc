/*
 * Checks that captured frames name the function, file and line, that a Panic's value and stack
 * survive a catch-all handler, and that other exceptions give their what() or a fixed text.
 */
#include "base/stacktrace.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace zv {
namespace {

// noinline keeps Inner as a frame of its own, so frame 0 can be expected to name it.
[[gnu::noinline]] std::vector<StackFrame> Inner() { return CaptureStack(); }

TEST(StacktraceTest, FramesHaveFunctionFileAndLine) {
  auto frames = Inner();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].function.find("Inner"), std::string::npos) << FormatStack(frames);
  EXPECT_NE(frames[0].file.find("stacktrace_test.cc"), std::string::npos);
  EXPECT_GT(frames[0].line, 0);
}

TEST(StacktraceTest, PanicRecordsWhereItWasRaised) {
  try {
    RaisePanic("boom");
    FAIL();
  } catch (...) {
    auto e = std::current_exception();
    EXPECT_EQ(PanicValue(e), "boom");
    EXPECT_NE(PanicStack(e).find("stacktrace_test.cc"), std::string::npos);
  }
  try {
    throw std::runtime_error("plain");
  } catch (...) {
    EXPECT_EQ(PanicValue(std::current_exception()), "plain");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(PanicValue(std::current_exception()), "unknown panic");
  }
}

}  // namespace
}  // namespace zv
