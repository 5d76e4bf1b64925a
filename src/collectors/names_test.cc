/*
 * Table tests that pin how server texts become metric-name components and which characters
 * TrimSpace counts as blanks.
 */
#include "collectors/names.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::collectors {
namespace {

TEST(ScrubMetricNameComponentTest, MakesOneSafeComponent) {
  // 70 bytes, so the 64-byte cut shows. With ten leading dashes the result is still 64 letters,
  // which shows the cut comes after scrubbing has dropped the dashes.
  const std::string long_name(70, 'A');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"wait type", "PAGEIOLATCH_SH", "pageiolatch_sh"},
      {"blanks of nchar padding", "  Databases       ", "databases"},
      {"unicode blanks", "\u00a0\u3000WRITELOG\u2003\n", "writelog"},
      {"only blanks", "   \t ", ""},
      {"only punctuation", "...--//", ""},
      {"punctuation inside", "Sales-DB", "sales_db"},
      {"a blank inside", "sales db", "sales_db"},
      {"trailing punctuation stays one _", "Total%", "total_"},
      {"question marks are kept", "Q?1", "q?1"},
      {"cut to 64 bytes", long_name, std::string(64, 'a')},
      {"cut after scrubbing", std::string(10, '-') + long_name, std::string(64, 'a')},
      {"non-ASCII letters become _", "Umsätze", "ums_tze"},
      {"invalid UTF-8 is not a blank",
       "\xff"
       "ab",
       "ab"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the failing case in the output, since every case shares the one EXPECT
    // below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubMetricNameComponent(c.in), c.want);
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("\u2028 a b \u00a0"), "a b");
  // An empty text takes no loop step and so gives an empty view.
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \u200b "), "\u200b");  // zero width space is no White_Space
  EXPECT_EQ(TrimSpace("\xc2"), "\xc2");        // a cut sequence stays
}

}  // namespace
}  // namespace zv::collectors
