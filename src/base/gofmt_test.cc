/*
 * Table tests for the text helpers: each case pairs an input with its expected text, and
 * SCOPED_TRACE names the failing case. They cover quoting of invalid UTF-8 and invisible code
 * points, duration units down to the int64 minimum, shortest float digits with round trips, and
 * list and map forms.
 */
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

// Only letters, marks, numbers, punctuation, symbols and the ASCII space
// stand as they are: anything an operator cannot see, or that could reorder
// the rest of a log line, is escaped.
TEST(GofmtTest, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    const char* in;  // one code point
    const char* what;
    // A null escaped value means the rune must come back unchanged between quotes, as the check
    // below builds it.
    const char* escaped;  // nullptr: kept as it is
  } cases[] = {
      {" ", "U+0020 ASCII space", nullptr},
      {"\u00e9", "U+00E9 letter", nullptr},
      {"\u0301", "U+0301 combining mark", nullptr},
      {"\u0660", "U+0660 Arabic-Indic digit", nullptr},
      {"\u00bf", "U+00BF punctuation", nullptr},
      {"\u20ac", "U+20AC currency symbol", nullptr},
      {"\u4e2d", "U+4E2D ideograph", nullptr},
      {"\ufffd", "U+FFFD replacement character", nullptr},
      {"\U00010000", "U+10000 first supplementary letter", nullptr},
      {"\U0001f600", "U+1F600 emoji", nullptr},
      {"\U00020000", "U+20000 supplementary ideograph", nullptr},
      {"\U000e0100", "U+E0100 variation selector", nullptr},
      {"\u00a0", "U+00A0 no-break space", R"("\u00a0")"},
      {"\u1680", "U+1680 ogham space", R"("\u1680")"},
      {"\u2003", "U+2003 em space", R"("\u2003")"},
      {"\u3000", "U+3000 ideographic space", R"("\u3000")"},
      {"\u2028", "U+2028 line separator", R"("\u2028")"},
      {"\u2029", "U+2029 paragraph separator", R"("\u2029")"},
      {"\u0085", "U+0085 C1 control", R"("\u0085")"},
      {"\u00ad", "U+00AD soft hyphen", R"("\u00ad")"},
      {"\u061c", "U+061C Arabic letter mark", R"("\u061c")"},
      {"\u200b", "U+200B zero-width space", R"("\u200b")"},
      {"\u200d", "U+200D zero-width joiner", R"("\u200d")"},
      {"\u200e", "U+200E left-to-right mark", R"("\u200e")"},
      {"\u202e", "U+202E right-to-left override", R"("\u202e")"},
      {"\u2066", "U+2066 left-to-right isolate", R"("\u2066")"},
      {"\ufeff", "U+FEFF byte order mark", R"("\ufeff")"},
      {"\U000e0001", "U+E0001 language tag", R"("\U000e0001")"},
      {"\ue000", "U+E000 private use", R"("\ue000")"},
      {"\U000f0000", "U+F0000 supplementary private use", R"("\U000f0000")"},
      {"\u0378", "U+0378 unassigned", R"("\u0378")"},
      {"\uffff", "U+FFFF noncharacter", R"("\uffff")"},
      {"\U0002ffff", "U+2FFFF unassigned plane end", R"("\U0002ffff")"},
      {"\U0010ffff", "U+10FFFF last code point", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quote(c.in), c.escaped ? std::string(c.escaped) : "\"" + std::string(c.in) + "\"");
  }
  // The escaped runes must be escaped in place between plain letters, with the letters left as
  // they are.
  EXPECT_EQ(Quote("a\u00a0b\u200bc\u202ed"), R"("a\u00a0b\u200bc\u202ed")");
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
  // With threshold 21, 1e20 (exponent 20) stays in fixed form and 1e21 reaches the threshold.
  EXPECT_EQ(FormatFloatG(1e20, 21), "100000000000000000000");
  EXPECT_EQ(FormatFloatG(1e21, 21), "1e+21");
  // A threshold of 400 is beyond any double's exponent, so all values print in fixed form, and
  // strtod must give back the exact double, including the smallest subnormal and the largest
  // finite value.
  for (double v : {0.1, 1e-300, 5e-324, 1.7976931348623157e308, 123.456, 2.0 / 3}) {
    EXPECT_EQ(std::strtod(FormatFloatG(v, 400).c_str(), nullptr), v);
  }
}

TEST(GofmtTest, ListsAndMaps) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  // Keys come out sorted, host before pass, and the quote inside the value is escaped by Quote.
  EXPECT_EQ(FormatMapLiteral({{"pass", "x\"y"}, {"host", "db"}}),
            R"(map[string]string{"host":"db", "pass":"x\"y"})");
  EXPECT_EQ(FormatMapLiteral({}), "map[string]string{}");
}

}  // namespace
}  // namespace zv
