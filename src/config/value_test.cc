#include "config/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "base/panic.h"

namespace zv::config {
namespace {

using std::chrono::nanoseconds;

TEST(ParseIntTest, AcceptsGoIntegerSyntaxAndRejectsTheRest) {
  struct Case {
    const char* text;
    int bits;
    std::optional<int64_t> want;  // nullopt: error
    const char* error;
  };
  const Case cases[] = {
      {"0", 64, 0, ""},
      {"42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"+7", 64, 7, ""},
      {"0x1F", 64, 31, ""},
      {"0b101", 64, 5, ""},
      {"0o17", 64, 15, ""},
      {"017", 64, 15, ""},
      {"1_000", 64, 1000, ""},
      {"0x_1f", 64, 31, ""},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"9223372036854775808", 64, std::nullopt, "value out of range"},
      {"-9223372036854775809", 64, std::nullopt, "value out of range"},
      {"2147483648", 32, std::nullopt, "value out of range"},
      {"", 64, std::nullopt, "parse error"},
      {"-", 64, std::nullopt, "parse error"},
      {"_1", 64, std::nullopt, "parse error"},
      {"1__0", 64, std::nullopt, "parse error"},
      {"1_", 64, std::nullopt, "parse error"},
      {"08", 64, std::nullopt, "parse error"},
      {"1e3", 64, std::nullopt, "parse error"},
      {" 1", 64, std::nullopt, "parse error"},
      {"5000000000000000000000000", 64, std::nullopt, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt(c.text, c.bits);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseUintTest, RejectsSignsAndOverflow) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*ParseUint("0xff"), 255u);
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(), "value out of range");
  EXPECT_EQ(ParseUint("4294967296", 32).error().message(), "value out of range");
  EXPECT_EQ(ParseUint("-1").error().message(), "parse error");
  EXPECT_EQ(ParseUint("+1").error().message(), "parse error");
}

TEST(ParseFloatTest, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
    const char* error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0.25", 0.25, ""},
      {"1e6", 1e6, ""},
      {"-1.5", -1.5, ""},
      {"+2", 2, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1_000.5", 1000.5, ""},
      {"0x1p-2", 0.25, ""},
      {"inf", inf, ""},
      {"-Infinity", -inf, ""},
      {"1e-400", 0, ""},
      {"1e400", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"1e", std::nullopt, "parse error"},
      {"1.2.3", std::nullopt, "parse error"},
      {"abc", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"0x1", std::nullopt, "parse error"},  // a hex mantissa needs an exponent
      {"nan(1)", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseFloat(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseBoolTest, AcceptsTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(*ParseBool(t));
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(*ParseBool(f));
  }
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseBool(bad).error().message(), "parse error");
  }
}

TEST(ParseDurationTest, Table) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
    const char* error;
  };
  const Case cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"5s", 5s, ""},
      {"1h0m0s", 1h, ""},
      {"1.5h", 90min, ""},
      {"2h45m", 165min, ""},
      {"300ms", 300ms, ""},
      {"-2m", -2min, ""},
      {"1us", 1us, ""},
      {"1\xC2\xB5s", 1us, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max()), ""},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min()), ""},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"s", std::nullopt, "time: invalid duration \"s\""},
      {".s", std::nullopt, "time: invalid duration \".s\""},
      {"1", std::nullopt, "time: missing unit in duration \"1\""},
      {"1x", std::nullopt, "time: unknown unit \"x\" in duration \"1x\""},
      {"1 s", std::nullopt, "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", std::nullopt, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", std::nullopt, "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->count(), c.want->count());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ScalarValueTest, PrintsInTheUsualForms) {
  double d = 360;
  EXPECT_EQ(ScalarValue<double>(&d).String(), "360");
  d = 0.25;
  EXPECT_EQ(ScalarValue<double>(&d).String(), "0.25");
  nanoseconds dur = std::chrono::hours(1);
  EXPECT_EQ(ScalarValue<nanoseconds>(&dur).String(), "1h0m0s");
  uint64_t u = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(ScalarValue<uint64_t>(&u).String(), "18446744073709551615");
  bool b = true;
  EXPECT_EQ(ScalarValue<bool>(&b).String(), "true");
  EXPECT_TRUE(ScalarValue<bool>(&b).IsBoolFlag());
  EXPECT_FALSE(ScalarValue<uint64_t>(&u).IsBoolFlag());
}

TEST(ScalarValueTest, FailedSetLeavesTheVariable) {
  int i = 7;
  ScalarValue<int> v(&i);
  EXPECT_EQ(v.Set("3000000000").message(), "value out of range");
  EXPECT_EQ(v.Set("x").message(), "parse error");
  EXPECT_EQ(i, 7);
  ASSERT_TRUE(v.Set("-0x10").ok());
  EXPECT_EQ(i, -16);
}

TEST(StringSliceTest, SplitsAtCommasAndRefusesEmptyLists) {
  StringSlice s{"x"};
  ASSERT_TRUE(s.Set("a,,b,").ok());
  EXPECT_EQ(s.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  ASSERT_TRUE(s.Set(" c").ok());
  EXPECT_EQ(s.items(), (std::vector<std::string>{" c"}));
  for (const char* empty : {"", ",", ",,,"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(s.Set(empty).message(), "empty list");
    EXPECT_EQ(s.String(), " c");
  }
}

TEST(StringChooseTest, AcceptsOnlyItsWords) {
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  EXPECT_TRUE(c.Is("auto"));
  EXPECT_EQ(c.Int(), 0);
  EXPECT_EQ(c.Set("maybe").message(), "value not allowed");
  EXPECT_EQ(c.Set("TRUE").message(), "value not allowed");
  EXPECT_EQ(c.String(), "auto");
  ASSERT_TRUE(c.Set("true").ok());
  EXPECT_TRUE(c.Is("true"));

  StringChoose m = NewStringChooseMap("b", {{"a", 1}, {"b", 2}});
  EXPECT_EQ(m.Int(), 2);
  ASSERT_TRUE(m.Set("a").ok());
  EXPECT_EQ(m.Int(), 1);
}

TEST(StringChooseTest, DefaultOutsideTheMapIsAProgrammingError) {
  try {
    (void)NewStringChooseMap("c", {{"a", 1}});
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid StringChoose map default option [c]");
  }
}

TEST(DelimitersFlagTest, PadsToTwoBytesAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: error
    const char* error;
  };
  const Case cases[] = {
      {"=", "= ", ""},
      {"", "  ", ""},
      {":,", ":,", ""},
      {"=\t", "=\t", ""},
      {"abc", nullptr, "too many delimiters provided"},
      {"\xC3\xA9", nullptr, "delimiters must be printable ASCII characters"},
      {"\n", nullptr, "delimiters must be printable ASCII characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    delimitersFlag d("= ");
    Status s = d.Set(c.text);
    if (c.want) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(d.String(), c.want);
    } else {
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(d.String(), "= ");
    }
  }
  delimitersFlag d(":,");
  EXPECT_EQ(d.name_value(), ':');
  EXPECT_EQ(d.terminator(), ',');
}

}  // namespace
}  // namespace zv::config
