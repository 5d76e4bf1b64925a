#include "base/uptime.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(UptimeTest, StartsAtZeroAndStopsCleanly) {
  uptime::SetForTest(0);
  uptime::Start();
  uptime::Start();  // a second start is harmless
  // The first two seconds read 0: the first tick is not counted.
  EXPECT_EQ(uptime::Get(), 0u);
  uptime::Stop();
  uptime::SetForTest(42);
  EXPECT_EQ(uptime::Get(), 42u);
  uptime::SetForTest(0);
}

}  // namespace
}  // namespace zv
