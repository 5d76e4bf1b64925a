/*
 * End-to-end cases for clause collapsing. Each input is digested through DigestText with a set of
 * flags and DigestSettings, and the whole digest string is compared. buildTablesText is also
 * checked on its own for sorting, the subquery entry and the empty list. The cases fix the
 * thresholds: a column or SET list of fewer than twelve output bytes stays as written, and a table
 * marker must be shorter than the list it replaces. They also show that CASE collapsing happens
 * only when no other mode is on.
 */
#include "digest/clauses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/digest_testing.h"

namespace zv::digest {
namespace {

using testing::DigestText;

constexpr SqlDigestFlags kAgent = kDefaultAgentDigestFlags;
// Every column strip flag on top of the agent flags, so SELECT, UPDATE and INSERT lists all
// collapse.
constexpr SqlDigestFlags kColumns =
    kAgent | kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns;
constexpr SqlDigestFlags kTables = kAgent | kStripSelectTablesAlways;

struct Case {
  std::string in;
  std::string digest;
  SqlDigestFlags flags;
};

void RunCases(const std::vector<Case>& cases, const DigestSettings& settings) {
  for (const Case& c : cases) {
    // PrintToString quotes the input, so a failing case names its statement.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(DigestText(c.in, c.flags, settings).digest, c.digest);
  }
}

TEST(BuildTablesTextTest, Markers) {
  using internal::buildTablesText;
  // Names come out in byte order; "..." is placed last however often it occurs, while repeated
  // real names stay repeated.
  EXPECT_EQ(buildTablesText({"orders", "customers"}), " <tables: customers, orders> ");
  EXPECT_EQ(buildTablesText({"orders", "..."}), " <tables: orders, ...> ");
  EXPECT_EQ(buildTablesText({"...", "..."}), " <tables: ...> ");
  EXPECT_EQ(buildTablesText({}), " <tables> ");
  EXPECT_EQ(buildTablesText({"b", "a", "b"}), " <tables: a, b, b> ");
}

TEST(ClausesTest, SelectColumns) {
  DigestSettings s;
  // Twelve bytes between the end of SELECT and FROM is the cut-off: "a, b, c, d" collapses and "a,
  // b, c" does not. A FROM inside CAST or a subquery sits at a deeper paren depth and does not end
  // the list. A SELECT after INSERT or WITH stays, because the first word switched the mode off.
  RunCases(
      {
          {"SELECT a, b, c, d FROM t WHERE x = 1", "select <columns> from t where x=?", kColumns},
          {"SELECT a, b, c FROM t", "select a, b, c from t", kColumns},
          {"EXPLAIN SELECT a, b, c, d FROM t", "explain select <columns> from t", kColumns},
          {"SELECT x, y", "select", kColumns},
          {"SELECT x, y, zzzzzzzzzz", "select <columns>", kColumns},
          {"SELECT @@VERSION, GETDATE()", "select <columns>", kColumns},
          {"SELECT a, CAST(x FROM y), d, e FROM t", "select <columns> from t", kColumns},
          {"SELECT a, (SELECT b FROM c) AS x, d FROM t", "select <columns> from t", kColumns},
          // A subquery whose comment runs to the end: its marker is not read again.
          {"(SELECT --xxxxxxxxxxxxxxxxxxxxxxxxxx", "(select <columns>", kColumns},
          {"(SELECT x /* abcdefghijklmnopqrstuvwxyz", "(select <columns>", kColumns},
          {"WITH x AS (SELECT 1) SELECT a, b, c, d FROM x",
           "with x as (select ?) select a, b, c, d from x", kColumns},
          {"SELECT a, b, c, d FROM t; SELECT e, f, g, h FROM u",
           "select <columns> from t; select <columns> from u", kColumns},
          {"INSERT INTO t SELECT a, b, c, d FROM u", "insert into t select a, b, c, d from u",
           kColumns},
          // Only when the text was cut, for the on-truncate flag.
          {"SELECT a, b, c, d FROM t", "select a, b, c, d from t",
           kAgent | kStripSelectColumnsOnTruncate},
      },
      s);
}

TEST(ClausesTest, OnTruncateFlagsNeedACutText) {
  DigestSettings s;
  // The 30-byte limit cuts the input, which is what lets the on-truncate flag apply; the WHERE
  // part is lost to the cut.
  s.SetLengthLimit(30);
  EXPECT_EQ(DigestText("SELECT aaaa, bbbb, cccc FROM t WHERE x = 1 AND y = 2",
                       kAgent | kStripSelectColumnsOnTruncate, s)
                .digest,
            "select <columns> from t");
}

TEST(ClausesTest, UpdateAndInsertColumns) {
  DigestSettings s;
  // A SET list collapses only from twelve bytes up. INSERT and REPLACE keep text up to the first
  // '(' and add "...)" only when four input bytes remain, which is why "VALUES (1)" ends at the
  // bare paren.
  RunCases(
      {
          {"UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", "update t set <columns> where id=?",
           kColumns},
          {"UPDATE t SET a = 1, b = 2, c = 3", "update t set <columns>", kColumns},
          {"UPDATE t SET a = 1 WHERE id = 4", "update t set a=? where id=?", kColumns},
          {"INSERT INTO t1 (a, b) VALUES (1, 2)", "insert into t? (...)", kColumns},
          {"INSERT INTO t VALUES (1, 2, 3)", "insert into t values (...)", kColumns},
          {"INSERT INTO t VALUES (1)", "insert into t values (", kColumns},
          {"INSERT INTO t SET a = 1, b = 2", "insert into t set <columns>", kColumns},
          {"REPLACE INTO t (a) VALUES (1)", "replace into t (...)", kColumns},
      },
      s);
}

TEST(ClausesTest, Tables) {
  DigestSettings s;
  // Only the first word after FROM or JOIN is kept, so "dbo.Orders" records "dbo" and a
  // comma-separated second table adds nothing. " a join b " is 10 bytes, shorter than its 16-byte
  // marker, so it stays. Without WHERE the range runs to the end.
  RunCases(
      {
          {"SELECT * FROM orders o JOIN customers c ON o.cid = c.id WHERE o.id = 5",
           "select * from <tables: customers, orders> where o.id=?", kTables},
          {"SELECT * FROM a JOIN b WHERE a.x = 1", "select * from a join b where a.x=?", kTables},
          {"SELECT * FROM dbo.Orders o, dbo.Items i WHERE o.id = i.oid",
           "select * from <tables: dbo> where o.id=i.oid", kTables},
          {"SELECT * FROM [dbo].[Orders] o JOIN [dbo].[Items] i ON o.id = i.oid WHERE o.x = 1",
           "select * from <tables: [dbo], [dbo]> where o.x=?", kTables},
          {"SELECT * FROM orders o JOIN (SELECT * FROM items) i ON o.id = i.oid WHERE o.x = 1",
           "select * from <tables: orders, ...> where o.x=?", kTables},
          {"SELECT * FROM orders_long_name o JOIN customers_long_name c ON o.cid = c.id",
           "select * from <tables: customers_long_name, orders_long_name>", kTables},
      },
      s);
}

TEST(ClausesTest, Case) {
  DigestSettings s;
  const SqlDigestFlags f = kAgent | kStripCaseAlways;
  // Nested CASE and END pairs are counted, so only the outer END writes "~end". A space before the
  // closing paren leaves input past the word, so the body is marked "~".
  RunCases(
      {
          {"SELECT CASE WHEN a=1 THEN 'x' ELSE 'y' END FROM t", "select case~end from t", f},
          {"SELECT CASE WHEN a=1 THEN 'x' ELSE 'y' FROM t", "select case~", f},
          {"SELECT CASE WHEN a=1 THEN CASE b WHEN 2 THEN 3 END ELSE 'y' END, z FROM t",
           "select case~end, z from t", f},
          // A subquery ends at its `)` as a statement ends at its last byte or
          // `;`: a CASE right before it has no body to mark, and what follows
          // the subquery is digested as it stands.
          {"SELECT case", "select case", f},
          {"SELECT case; SELECT 1", "select case; select ?", f},
          {"(SELECT case)M", "(select case)m", f},
          {"SELECT (SELECT case) FROM t WHERE x = 1", "select (select case) from t where x=?", f},
          {"SELECT  (SELECT case) FROM t", "select (select case) from t", f},
          {"SELECT (SELECT case ) FROM t", "select (select case~) from t", f},
          {"SELECT (SELECT CASE WHEN a=1 THEN 'x') FROM t WHERE x = 1",
           "select (select case~) from t where x=?", f},
          {"SELECT (SELECT CASE WHEN a=1 THEN 'x' END) FROM t", "select (select case~end) from t",
           f},
          {"SELECT a FROM t WHERE x IN (SELECT case) AND y = 1",
           "select a from t where x in (select case) and y=?", f},
          {"SELECT a FROM t WHERE x IN ((SELECT case)) AND y = 1",
           "select a from t where x in ((select case)) and y=?", f},
          {"SELECT ((SELECT (SELECT case)x)y) FROM t", "select ((select (select case)x)y) from t",
           f},
          // Any other mode switches the case mode off.
          {"SELECT CASE WHEN a=1 THEN 'x' ELSE 'y' END FROM t",
           "select case when a=? then ? else ? end from t", f | kStripSelectTablesAlways},
      },
      s);
}

TEST(ClausesTest, ColumnStripExpressions) {
  DigestSettings s;
  // The expression matches "orders" and is limited to SELECT, so UPDATE and INSERT on orders keep
  // their text, as does the SELECT on items.
  ASSERT_TRUE(s.SetColumnStripRegexp("orders", {"select"}).ok());
  RunCases(
      {
          {"SELECT a, b, c, d FROM orders", "select <columns> from orders", kAgent},
          {"SELECT a, b, c, d FROM items", "select a, b, c, d from items", kAgent},
          {"UPDATE orders SET a = 1, b = 2, c = 3 WHERE id = 4",
           "update orders set a=?, b=?, c=? where id=?", kAgent},
          {"INSERT INTO orders (a, b) VALUES (1, 2)", "insert into orders (a, b) values (?)",
           kAgent},
      },
      s);
  // Set again with no clause list, UPDATE and INSERT on orders collapse as well, while items is
  // untouched.
  ASSERT_TRUE(s.SetColumnStripRegexp("orders").ok());
  RunCases(
      {
          {"UPDATE orders SET a = 1, b = 2, c = 3 WHERE id = 4",
           "update orders set <columns> where id=?", kAgent},
          {"INSERT INTO orders (a, b) VALUES (1, 2)", "insert into orders (...)", kAgent},
          {"INSERT INTO items (a, b) VALUES (1, 2)", "insert into items (a, b) values (?)", kAgent},
      },
      s);
}

}  // namespace
}  // namespace zv::digest
