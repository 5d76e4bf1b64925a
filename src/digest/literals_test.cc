/*
 * Checks the literal scanners against tables of input text and expected results, tracing each case
 * by its text. The string cases cover escaping, doubling, continued pieces with and without an
 * alternate quote, and unterminated input. The number cases cover signs, hex and binary prefixes,
 * exponents, and how the previous digest byte decides a leading dot.
 */
#include "digest/literals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::digest::internal {
namespace {

TEST(LiteralsTest, Strings) {
  struct Case {
    std::string text;
    uint8_t quote;
    int alt;
    bool doubled;
    int64_t length;
    bool terminated;
  };
  // `'it''s'` measures 7 with doubled off as well, because the quote right after the first closing
  // one begins a new piece at once. `'C:\'` is unterminated because its only later quote is
  // escaped, so all 9 bytes count. In `[a]]b]` only `]` is sought, and the opening `[` is skipped.
  for (const Case& c : std::vector<Case>{
           {"'abc' x", '\'', kNoQuote, false, 5, true},
           {"'it''s' x", '\'', kNoQuote, false, 7, true},
           {"'it''s' x", '\'', kNoQuote, true, 7, true},
           {"'a' 'b' x", '\'', kNoQuote, false, 7, true},
           {"'a' \"b\" x", '\'', '"', false, 7, true},
           {"'a\\'b' x", '\'', kNoQuote, false, 6, true},
           {"'a\\\\' x", '\'', kNoQuote, false, 5, true},
           {"'C:\\' , 1", '\'', kNoQuote, false, 9, false},
           {"'abc", '\'', kNoQuote, false, 4, false},
           {"''", '\'', kNoQuote, false, 2, true},
           {"'", '\'', kNoQuote, false, 1, false},
           {"[a]]b] x", ']', kNoQuote, false, 6, true},
       }) {
    SCOPED_TRACE(c.text);
    const StringExtent e = skipStringliteral(c.text.data(), static_cast<int64_t>(c.text.size()),
                                             c.quote, c.alt, c.doubled);
    EXPECT_EQ(e.length, c.length);
    EXPECT_EQ(e.terminated, c.terminated);
  }
}

TEST(LiteralsTest, Numbers) {
  struct Case {
    std::string text;
    int prev;
    int64_t length;
  };
  // A prev of -1 means nothing was written yet, so a leading `.5` counts as a number.
  for (const Case& c : std::vector<Case>{
           {"123 ", -1, 3}, {"1.5,", -1, 3},  {"-2)", -1, 2},   {"+3", -1, 2},   {"1e-5 ", -1, 4},
           {"1E5", -1, 3},  {"1ex", -1, 0},   {"1abc", -1, 0},  {"12_x", -1, 0}, {"0x1F ", -1, 4},
           {"0xZZ", -1, 0}, {"0x", -1, 2},    {"0b101", -1, 5}, {".5", -1, 2},   {".5", 'a', 0},
           {".5", '?', 0},  {".5", ' ', 2},   {"-.5", 'a', 3},  {".", -1, 0},    {"-", -1, 0},
           {"1.", -1, 2},   {"1.2.3", -1, 3}, {"1e", -1, 2},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skipNumberLiteral(c.text.data(), static_cast<int64_t>(c.text.size()), c.prev),
              c.length);
  }
}

TEST(LiteralsTest, HexRuns) {
  const std::string t = "ab12cdz";
  EXPECT_EQ(skipHexLiteral(t.data(), 7), 6);
  EXPECT_EQ(skipHexLiteralSuffix("tbl_ab?", 7), 3);
  EXPECT_EQ(skipHexLiteralSuffix("xyz", 3), 0);
  EXPECT_EQ(skipHexLiteralSuffix("abc", 3), 3);
  EXPECT_TRUE(hexLookahead("ab1", 3));
  EXPECT_FALSE(hexLookahead("abc", 3));
  EXPECT_FALSE(hexLookahead("1", 1));
  EXPECT_FALSE(hexLookahead("ag1", 3));
}

}  // namespace
}  // namespace zv::digest::internal
