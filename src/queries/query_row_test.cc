/*
 * Checks the tick conversion both ways on fixed stamps, how it rejects and clamps bad input, and
 * the byte order of the query hash. Through example texts it also pins what CutParamDeclaration
 * keeps of a parameterised statement.
 */
#include "queries/query_row.h"

#include <gtest/gtest.h>

#include "queries/param_decl.h"

namespace zv::queries {
namespace {

TEST(QueryRowTest, ServerTicksRoundTrip) {
  struct Case {
    db::Timestamp t;
    int64_t ticks;
  };
  // The last case is kMaxTicks itself, so the upper clamp must leave the largest valid count
  // unchanged.
  const Case cases[] = {
      // The same counts as .NET DateTime ticks.
      {{1, 1, 1, 0, 0, 0, 0}, 0},
      {{1, 1, 2, 0, 0, 0, 100}, 864'000'000'001},
      {{2024, 2, 29, 23, 59, 59, 999'999'900}, 638'448'479'999'999'999},
      {{9999, 12, 31, 23, 59, 59, 999'999'900}, 3'155'378'975'999'999'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(db::FormatTimestamp(c.t));
    EXPECT_EQ(ServerTicks(c.t), c.ticks);
    EXPECT_EQ(TimestampFromServerTicks(c.ticks), c.t);
  }
  // Finer than 100 ns is dropped; impossible values give -1.
  EXPECT_EQ(ServerTicks({2024, 1, 1, 0, 0, 0, 199}), ServerTicks({2024, 1, 1, 0, 0, 0, 100}));
  // Month 13, year 0, hour 24 and negative nanoseconds each fail one range check.
  for (const db::Timestamp& bad :
       {db::Timestamp{2024, 13, 1}, db::Timestamp{0, 1, 1}, db::Timestamp{2024, 1, 1, 24},
        db::Timestamp{2024, 1, 1, 0, 0, 0, -1}}) {
    EXPECT_EQ(ServerTicks(bad), -1) << db::FormatTimestamp(bad);
  }
  // A negative count clamps to zero, the first instant of year 1.
  EXPECT_EQ(TimestampFromServerTicks(-5), (db::Timestamp{1, 1, 1, 0, 0, 0, 0}));
}

TEST(QueryRowTest, QueryHashBytes) {
  EXPECT_EQ(QueryHashFromBytes({1, 2, 3, 4, 5, 6, 7, 8}), 0x0807060504030201u);
  EXPECT_EQ(QueryHashFromBytes({1, 2, 3}), 0u);
  EXPECT_EQ(QueryHashFromBytes({}), 0u);
}

TEST(ParamDeclTest, CutsTheDeclarationList) {
  struct Case {
    std::string_view text, want;
  };
  // Text is cut only when it opens with "(@" and a ")" closes that list, with nested brackets such
  // as decimal(5,2) skipped; a space after "(" or text before it leaves the input whole.
  const Case cases[] = {
      {"(@P1 int,@P2 nvarchar(10))SELECT * FROM t WHERE a = @P1", "SELECT * FROM t WHERE a = @P1"},
      {"(@P1 int", "(@P1 int"},  // never closes: whole
      {"(@a decimal(5,2), @b varchar(max)) UPDATE t SET x = (1)", " UPDATE t SET x = (1)"},
      {"(@a)", "(@a)"},  // too short to be a declaration
      {"(@a i)", ""},
      {"SELECT (@a)", "SELECT (@a)"},
      {"( @a int)SELECT 1", "( @a int)SELECT 1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutParamDeclaration(c.text), c.want);
  }
}

}  // namespace
}  // namespace zv::queries
