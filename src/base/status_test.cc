/*
 * Exercises Error's accessors and Wrap, the two propagation macros, and a Result holding a
 * move-only value.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

Result<int> Half(int x) {
  if (x % 2 != 0) return Errorf("odd value {}", x);
  return x / 2;
}

Result<int> Quarter(int x) {
  // Quarter(6) returns on the second step: Half(6) gives 3, and Half(3) fails with "odd value 3",
  // which becomes the Result's error.
  ZV_ASSIGN_OR_RETURN(int h, Half(x));
  ZV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int x) {
  // The macro accepts a Result as well as a Status, and its Error converts to the Status return
  // type.
  ZV_RETURN_IF_ERROR(Half(x));
  return Status::Ok();
}

TEST(StatusTest, ErrorCarriesTypeCodeAndNumber) {
  Error e = Error("odbc.Error", "deadlock victim").WithNumber(1205);
  EXPECT_EQ(e.type(), "odbc.Error");
  EXPECT_EQ(e.message(), "deadlock victim");
  EXPECT_EQ(e.code(), "");
  EXPECT_EQ(e.number(), 1205);
  Error w = e.Wrap("GetQueryMetrics");
  EXPECT_EQ(w.message(), "GetQueryMetrics: deadlock victim");
  EXPECT_EQ(w.type(), "odbc.Error");
  EXPECT_EQ(w.number(), 1205);
  EXPECT_EQ(fmt::format("{}", w), "GetQueryMetrics: deadlock victim");
}

TEST(StatusTest, MacrosPropagateTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "odd value 3");
  EXPECT_TRUE(CheckEven(4).ok());
  Status s = CheckEven(5);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "odd value 5");
  EXPECT_EQ(s.error().type(), "errors.errorString");
}

TEST(StatusTest, ResultHoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  ASSERT_TRUE(r);
  // The rvalue value() overload moves the pointer out, which the lvalue overload cannot do for a
  // unique_ptr.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace zv
