/*
 * Table-tests the strict and lenient parses side by side, then Set's keep-on-error rule, padding
 * widths and the three Compare results.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(VersionTest, StrictAndLenientParses) {
  struct Case {
    std::string in;
    std::string strict;   // empty: rejected
    std::string generic;  // empty: rejected
  } cases[] = {
      {"5.4.0", "5.4.0", "5.4.0"},
      {"05.04.00", "5.4.0", "5.4.0"},
      {"5.4.0-42-generic", "", "5.4.0"},
      {"4.9", "", "4.9.0"},
      {"7", "", "7.0.0"},
      {"1.2.3.4", "", "1.2.3"},
      {"1.2.10000", "", ""},
      {"1..2", "", ""},
      {"", "", ""},
      {"9999.9999.9999", "9999.9999.9999", "9999.9999.9999"},
      {"-1.2.3", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = Version::New(c.in);
    // A rejected parse is shown as empty text, matching the table's marker for rejection.
    EXPECT_EQ(s.has_value() ? s->String() : "", c.strict);
    auto g = Version::NewGeneric(c.in);
    EXPECT_EQ(g.has_value() ? g->String() : "", c.generic);
  }
  EXPECT_EQ(Version::New("1.2.10000").error().message(), "invalid version string '1.2.10000'");
  EXPECT_EQ(Version::NewGeneric("1.x").error().message(), "invalid version string '1.'");
}

TEST(VersionTest, SetPaddedCompare) {
  Version v;
  EXPECT_TRUE(v.Set("4.14.0").ok());
  // The failed Set leaves the 4.14.0 from the line before in place, and the checks that follow
  // rely on it.
  EXPECT_FALSE(v.Set("bad").ok());
  EXPECT_EQ(v.String(), "4.14.0");
  EXPECT_EQ(v.Padded(), "0004.0014.0000");
  EXPECT_EQ(v.Padded(0), "0004.0014.0000");
  EXPECT_EQ(v.Padded(2), "04.14.00");
  Version a = *Version::New("4.9.0");
  // 4.9.0 is below 4.14.0 even though "9" sorts after "14" as plain text; the padding settles the
  // order.
  EXPECT_EQ(Version::Compare(a, v), -1);
  EXPECT_EQ(Version::Compare(v, a), 1);
  EXPECT_EQ(Version::Compare(a, a), 0);
}

}  // namespace
}  // namespace zv
