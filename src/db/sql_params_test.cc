/*
 * Checks TranslateParameters against a table of statements with their expected text and bind
 * lists, and checks the ways it fails.
 */
#include "db/sql_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::db {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(TranslateParametersTest, ReplacesParameterNamesOnly) {
  struct Case {
    const char* in;
    size_t args;
    const char* out;
    std::vector<size_t> bind;
  };
  // Each case gives the input, the argument count, the expected text and, for each ? in order, the
  // argument index it binds.
  const Case cases[] = {
      {"SELECT 1", 0, "SELECT 1", {}},
      {"/*zvopts=sampleexplain*/ SELECT a FROM t WHERE x > @p1",
       1,
       "/*zvopts=sampleexplain*/ SELECT a FROM t WHERE x > ?",
       {0}},
      {"f(@p1,@p2,@p3)", 3, "f(?,?,?)", {0, 1, 2}},
      {"@P2 = @p1 OR @p2 = 1", 2, "? = ? OR ? = 1", {1, 0, 1}},
      {"@p1", 1, "?", {0}},
      // Literals, quoted names and comments are left alone.
      {"'@p1' + N'it''s @p1' + @p1", 1, "'@p1' + N'it''s @p1' + ?", {0}},
      {"[@p1]] x] \"@p1\" @p1", 1, "[@p1]] x] \"@p1\" ?", {0}},
      {"-- @p1\n@p1 /* @p1 /* nested @p1 */ @p1 */ @p1",
       1,
       "-- @p1\n? /* @p1 /* nested @p1 */ @p1 */ ?",
       {0, 0}},
      {"/*? in a comment*/ '?' @p1", 1, "/*? in a comment*/ '?' ?", {0}},
      // Other variables and system functions are not parameters.
      {"@@p1 @param @p1x @p_1 x@p1 @p10", 10, "@@p1 @param @p1x @p_1 x@p1 ?", {9}},
      // An unterminated literal runs to the end.
      {"SELECT 'open @p1", 1, "SELECT 'open @p1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = TranslateParameters(c.in, c.args);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->text, c.out);
    EXPECT_THAT(t->bind, ElementsAreArray(c.bind));
  }
}

TEST(TranslateParametersTest, Errors) {
  // @p2 needs two arguments; the message reports how many were given.
  EXPECT_THAT(TranslateParameters("x = @p2", 1).error().message(),
              HasSubstr("uses @p2 but 1 arguments were given"));
  // Numbers start at 1, so @p0 is out of range whatever args is.
  EXPECT_THAT(TranslateParameters("x = @p0", 1).error().message(), HasSubstr("@p0"));
  // A ? outside literals and comments fails even when the statement has no parameters.
  EXPECT_THAT(TranslateParameters("x = ?", 0).error().message(), HasSubstr("holds a ?"));
}

}  // namespace
}  // namespace zv::db
