#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv {
namespace {

using std::chrono::nanoseconds;

TEST(GofmtTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnl\ncr\r\a\b\f\v", R"("tab\tnl\ncr\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"trunc\xC3", R"("trunc\xc3")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(GofmtTest, FormatDuration) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {350ms, "350ms"},
      {1100us, "1.1ms"},
      {4200ms, "4.2s"},
      {5s, "5s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(GofmtTest, FormatFloatIsShortestAndRoundTrips) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
  EXPECT_EQ(FormatFloatG(1e20, 21), "100000000000000000000");
  EXPECT_EQ(FormatFloatG(1e21, 21), "1e+21");
  for (double v : {0.1, 1e-300, 5e-324, 1.7976931348623157e308, 123.456, 2.0 / 3}) {
    EXPECT_EQ(std::strtod(FormatFloatG(v, 400).c_str(), nullptr), v);
  }
}

TEST(GofmtTest, ListsAndMaps) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatMapLiteral({{"pass", "x\"y"}, {"host", "db"}}),
            R"(map[string]string{"host":"db", "pass":"x\"y"})");
  EXPECT_EQ(FormatMapLiteral({}), "map[string]string{}");
}

}  // namespace
}  // namespace zv
