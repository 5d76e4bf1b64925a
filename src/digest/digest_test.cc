/*
 * Pins Digest and getVerb to fixed outcomes. Most tests are tables of input, expected digest and,
 * optionally, the expected verb and flags, run through RunCases; others check tags, collected
 * comments, truncation and query identifiers directly. Every test digests through DigestText,
 * which works on an exactly sized copy. Several tests reuse one DigestSettings and change its
 * length or truncation limit between calls, so each expectation holds only under the limit set
 * just before it.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ident.h"
#include "digest/digest_testing.h"

namespace zv::digest {
namespace {

using testing::DigestText;

constexpr SqlDigestFlags kAgent = kDefaultAgentDigestFlags;
// RunCases checks the verb only when a case sets something other than this sentinel, so a case
// whose verb is "" still asserts that no verb was found.
constexpr char kKeep[] = "\x01";  // verb not checked

// A case that gives only the input and digest checks the digest alone, under kAgent.
struct Case {
  std::string in;
  std::string digest;
  std::string verb = kKeep;
  SqlDigestFlags flags = kAgent;
};

void RunCases(const std::vector<Case>& cases, const DigestSettings& settings) {
  for (const Case& c : cases) {
    // The trace prints the input, so a failure names the case within the table.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto out = DigestText(c.in, c.flags, settings);
    EXPECT_EQ(out.digest, c.digest);
    if (c.verb != kKeep) {
      EXPECT_EQ(out.verb, c.verb);
    }
  }
}

// The table shows the main folds: a literal becomes `?`, an IN list or a VALUES list shrinks to
// one `(?)`, and a comma list of equal items keeps two. "= NULL" folds, but "<> NULL" and "IS
// NULL" keep null.
TEST(DigestTest, DocumentedExamples) {
  DigestSettings s;
  RunCases(
      {
          {"SELECT * FROM Orders WHERE id = 42 AND name = N'Bob'",
           "select * from orders where id=? and name=n?", "select"},
          {"  select   1  ", "select ?", "select"},
          {"", "", ""},
          {" \t\r\n ", "", ""},
          {"SELECT a FROM t -- note", "select a from t"},
          {"SELECT/*x*/1", "select?"},
          {"SELECT /*x*/ 1", "select ?"},
          {"INSERT INTO t1 (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t? (a, b) values (?)",
           "insert"},
          {"UPDATE t SET a = -1 WHERE b IN (1,2,3)", "update t set a=? where b in (?)", "update"},
          {"EXEC dbo.proc1 @p = 5", "exec dbo.proc? @p=?", "exec"},
          {"SELECT 'it''s', \"col\"", "select ?, \"col\""},
          {"SELECT [Order ID] FROM [dbo].[Orders]", "select [order id] from [dbo].[orders]"},
          {"SELECT x FROM t WHERE flag = TRUE", "select x from t where flag=?"},
          {"SELECT x FROM t WHERE a IS NULL", "select x from t where a is null"},
          {"SELECT x FROM t WHERE a IS NOT NULL", "select x from t where a is not null"},
          {"SELECT x FROM t WHERE a = NULL", "select x from t where a=?"},
          {"SELECT x FROM t WHERE a <> NULL", "select x from t where a<>null"},
          {"SELECT * FROM tbl_9f3a2b", "select * from tbl_?"},
          {"SELECT * FROM tbl_9f3a2b", "select * from tbl_?f?a?b", kKeep, kAgent | kSpareHex},
          {"tbl_ab12", "tbl_?"},
          {"tbl_ab12", "tbl_ab?", kKeep, kAgent | kSpareHex},
          {"SELECT x FROM t WHERE a IN (SELECT b FROM c)",
           "select x from t where a in (select b from c)"},
          {"select f(?), f(?), f(?), f(?) from t", "select f(?), f(?) from t"},
          {"values (1), (2), (3)", "values (?), (?)", "values"},
          {"select 'C:\\' , 1", "select ?"},
          {"SELECT 1.5, -2, +3, 1e-5, 0xZZ from t", "select ?, ?, ?, ?, ?xzz from t"},
          {"select a from t where b = - 1", "select a from t where b=- ?"},
          {"select a - 1, a-1, a -1, (a)-1, x=-1", "select a - ?, a-?, a ?, (a)?, x=?"},
          {"/*!40101 SET NAMES utf8 */", "/*!? set names utf? */", "", kMysql},
          {"SET NOCOUNT ON; SELECT 1", "set nocount on; select ?", "set"},
          {"(a=? and b=?) or (a=? and b=?) or (a=? and b=?)", "(a=? and b=?) or (a=? and b=?)"},
          {"SELECT a FROM t WHERE a IN (1, 2, 3)", "select a from t where a in (?)"},
          {"SELECT a FROM t WHERE a IN ('a','b')", "select a from t where a in (?)"},
          {"SELECT a FROM t WHERE a IN ()", "select a from t where a in ()"},
          {"SELECT a FROM t WHERE a IN (@p1, @p2)", "select a from t where a in (@p?, @p?)"},
          {"INSERT INTO t VALUES (1,'a'),(2,'b')", "insert into t values (?)"},
          {"INSERT INTO t VALUES (1, NOW()), (2, NOW())", "insert into t values (?)"},
          {"SELECT x FROM [dbo].[Orders2019]", "select x from [dbo].[orders?]"},
      },
      s);
}

// These show the digit folding of words by example: "table1" keeps its 'e', while "table12" folds
// it. "abc123" folds whole by default but keeps "abc" with kSpareHex. A word without digits, such
// as "tbl_abc", is unchanged.
TEST(DigestTest, Words) {
  DigestSettings s;
  RunCases(
      {
          {"table1", "table?"},
          {"table12", "tabl?"},
          {"abc123", "?"},
          {"tbl_deadbeef01", "tbl_?"},
          {"tbl_abc", "tbl_abc"},
          {"2nd", "?nd"},
          {"user_2019", "user_?"},
          {"abc123", "abc?", kKeep, kAgent | kSpareHex},
          {"tbl_deadbeef01", "tbl_deadbeef?", kKeep, kAgent | kSpareHex},
          {"untrue", "un?"},
          {"select falsely", "select falsely"},
          {"select false", "select ?"},
          {"1abc", "?"},
          {"12_x", "?_x"},
          {"SELECT $x FROM t$1", "select $x from t$?"},
          // Hex folding reaches back over the `?` of a literal written just before.
          {"SELECT 'x'abc1", "select ?"},
      },
      s);
}

TEST(DigestTest, QueryIdentifiers) {
  DigestSettings s;
  const auto out = DigestText("SELECT * FROM Orders WHERE id = 42 AND name = N'Bob'", kAgent, s);
  // The identifier is pinned to fixed numbers, so any change to the digest text or to the hash
  // breaks these checks. IDHex gives the same value as 16 lower-case hex digits.
  EXPECT_EQ(IDFromBytes(out.digest), 0xf06b47923112fb6cULL);
  EXPECT_EQ(IDHex(IDFromBytes(out.digest)), "f06b47923112fb6c");
  EXPECT_EQ(IDFromBytes("select ?"), 0x1fe1379fe2a31b8dULL);
  // Statements that differ only in values share one identifier.
  EXPECT_EQ(DigestText("SELECT a FROM t WHERE b = 7 AND c IN (1,2)", kAgent, s).digest,
            DigestText("select  a from t where b=123 and c in ( 4 )", kAgent, s).digest);
}

TEST(DigestTest, TagsFromComments) {
  DigestSettings s;
  auto out = DigestText("/* app=web */ SELECT 1", kAgent, s);
  EXPECT_EQ(out.digest, "select ?");
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"app", "web"}}));

  out = DigestText("SELECT 1 /* app=Web-Shop route=/cart */", kAgent, s);
  // Tag values are lower-cased, '-' becomes '_', and the leading '/' is dropped.
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"app", "web_shop"}, {"route", "cart"}}));

  out = DigestText("SELECT 1 /* a=1,b=2 */", kAgent, s);
  // With the default delimiters ',' does not end a value, so "1,b=2" stays one value, "1_b_2".
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"a", "1_b_2"}}));

  // Per-call delimiters; anything but two bytes is ignored.
  out = DigestText("SELECT 1 /* a:1,b:2 */", kAgent, s, ":,");
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // Three bytes are ignored, so '=' separates as usual.
  out = DigestText("SELECT 1 /* a=1 */", kAgent, s, ":,;");
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"a", "1"}}));

  // Tags of subqueries and later statements follow in order.
  out = DigestText(
      "/* a=1 */ SELECT x FROM t WHERE y IN (SELECT /* b=2 */ z FROM u); /* c=3 */ SELECT 1",
      kAgent, s);
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  struct TagCase {
    std::string comment;
    std::vector<Tag> tags;
  };
  for (const TagCase& c : std::vector<TagCase>{
           {"/*=x a=1 */", {}},                    // a separator at the start stops parsing
           {"/* =x a=1 */", {{"a", "1"}}},         // no name before the first separator
           {"/* x==y a=1 */", {{"a", "1"}}},       // "==" is skipped
           {"/* [app=web] */", {{"app", "web"}}},  // bracketed pair
           {"/* a= b=2 */", {{"b", "2"}}},         // empty value
           {"/* -a=x */", {{"a", "x"}}},           // the name is the word run before "="
           {"/* a-=x */", {}},
           {"/* a=1 */", {{"a", "1"}}},
           {"/*a=1*/", {{"a", "1"}}},
           {"/*a=*/", {}},
           {"/* A=Hello World */", {{"a", "hello"}}},  // the terminator ends the value
       }) {
    SCOPED_TRACE(c.comment);
    // Each comment is put in front of " SELECT 1", so any tag found comes from that comment alone.
    EXPECT_EQ(DigestText(c.comment + " SELECT 1", kAgent, s).tags, c.tags);
  }
}

TEST(DigestTest, TagBlacklist) {
  DigestSettings s;
  s.SetBlacklistedTags({"app", "", "App"});
  const auto out = DigestText("/* app=web App=x user=me */ SELECT 1", kAgent, s);
  // "App" is normalised to "app" before the lookup, so only "app" matches.
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"user", "me"}}));
  // Blacklist entries are not normalised, so an "App" entry no longer matches the tag name "app".
  s.SetBlacklistedTags({"App"});
  EXPECT_EQ(DigestText("/* app=web */ SELECT 1", kAgent, s).tags,
            (std::vector<Tag>{{"app", "web"}}));
}

TEST(DigestTest, CollectComments) {
  DigestSettings s;
  auto out = DigestText("/* a */ SELECT /* b */ 1", kCollectComments, s);
  EXPECT_EQ(out.digest, "select ?");
  EXPECT_EQ(out.comments, "/*  a  b */");
  out = DigestText("SELECT 1 /*x*/ /*y*/", kCollectComments, s);
  EXPECT_EQ(out.comments, "/* x y */");
  out = DigestText("SELECT 1 /**/", kCollectComments, s);
  EXPECT_EQ(out.comments, "");
  out = DigestText("SELECT 1 /* open", kCollectComments, s);
  EXPECT_EQ(out.comments, "/*  open */");
  // Without the flag nothing is collected.
  EXPECT_EQ(DigestText("/* a */ SELECT 1", kAgent, s).comments, "");
}

TEST(DigestTest, LengthLimit) {
  DigestSettings s;
  s.SetLengthLimit(10);
  auto out = DigestText("SELECT abcdefghij FROM t", kAgent, s);
  // The word that crosses byte 10 is dropped whole, leaving only "select".
  EXPECT_EQ(out.digest, "select");
  EXPECT_TRUE(out.truncated);

  // Every limit around the length of a statement.
  const std::string stmt = "SELECT a, b FROM t WHERE c = 12";  // 31 bytes
  struct LimitCase {
    int64_t limit;
    std::string digest;
    bool truncated;
  };
  // Traced on the 31-byte text: with limit 30 the literal 12 starts at byte 29, before the parse
  // end, so it is read whole as `?`; with 29 it starts at the end and is dropped. At 31 or more
  // nothing is cut, and limit 0 returns before truncated is set.
  for (const LimitCase& c : std::vector<LimitCase>{
           {0, "", false},
           {1, "s", true},
           {5, "s", true},
           {6, "select", true},
           {7, "select", true},
           {8, "select a", true},
           {9, "select a,", true},
           {12, "select a, b", true},
           {28, "select a, b from t where c=", true},
           {29, "select a, b from t where c=", true},
           {30, "select a, b from t where c=?", true},
           {31, "select a, b from t where c=?", false},
           {32, "select a, b from t where c=?", false},
       }) {
    SCOPED_TRACE(c.limit);
    s.SetLengthLimit(c.limit);
    out = DigestText(stmt, kAgent, s);
    EXPECT_EQ(out.digest, c.digest);
    EXPECT_EQ(out.truncated, c.truncated);
  }
}

TEST(DigestTest, TwoByteTokenAtTheLengthLimit) {
  // A token that starts on the last byte before the limit is read whole,
  // its second byte included; only a /* comment must open before the limit.
  struct LimitCase {
    int64_t limit;
    std::string in;
    std::string digest;
    std::vector<Tag> tags = {};
    SqlDigestFlags flags = kAgent;
  };
  DigestSettings s;
  // E.g. limit 8 on "select x'41'": the 'x' at byte 7 is the last byte before the end, so the
  // whole hex literal becomes `?`.
  for (const LimitCase& c : std::vector<LimitCase>{
           {8, "select x'41'", "select ?"},
           {8, "select b'01'", "select ?"},
           {8, "select N'x'", "select ?", {}, kMysql},
           {8, "select E'x'", "select ?", {}, kPgsql},
           {10, "select 1 -- c", "select ?"},
           {10, "select 1 -- c", "select ?", {}, kMysql},
           {10, "select 1 --c\nfrom t", "select ?"},
           // The second byte is the text's last: nothing follows "--".
           {10, "select 1 --", "select ?"},
           {10, "select 1 --", "select ? -", {}, kMysql},
           {10, "select a != 1", "select a!"},
           {10, "select a !=", "select a!"},
           {8, "set @a := 1", "set @a:"},
           {10, "select 1 */ x", "select ? */"},
           {13, "where a in (/* t=v */ 1)", "where a in (", {{"t", "v"}}},
           {24, "insert into t values (1/* t=v */)", "insert into t values (?)", {{"t", "v"}}},
           // A comment opened on the last byte is not one.
           {10, "select 1 /* t=v */", "select ? /"},
       }) {
    SCOPED_TRACE(::testing::Message() << c.in << " @" << c.limit);
    s.SetLengthLimit(c.limit);
    const auto out = DigestText(c.in, c.flags, s);
    EXPECT_EQ(out.digest, c.digest);
    EXPECT_EQ(out.tags, c.tags);
    // Every input is longer than its limit, so each case must report truncation.
    EXPECT_TRUE(out.truncated);
  }
}

TEST(DigestTest, TruncationLimit) {
  DigestSettings s;
  s.SetTruncationLimit(8);
  auto out = DigestText("select * from t", kAgent, s);
  // The cut is applied after scanning, so the verb still comes from the whole digest.
  EXPECT_EQ(out.digest, "select *");
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.verb, "select");
  out = DigestText("select *", kAgent, s);
  EXPECT_EQ(out.digest, "select *");
  EXPECT_FALSE(out.truncated);
  // A digest of exactly the cut length is not marked truncated, and 0 turns the cut off.
  s.SetTruncationLimit(0);  // off
  EXPECT_EQ(DigestText("select * from t", kAgent, s).digest, "select * from t");
}

TEST(DigestTest, Verbs) {
  struct VerbCase {
    std::string digest;
    std::string verb;
  };
  for (const VerbCase& c : std::vector<VerbCase>{
           {"select ?", "select"},
           {"  ((select ?", "select"},
           {"/*!? set names utf? */", ""},
           {"/*!? */ set x", "set"},
           {"/*! unterminated", ""},
           {"_x", ""},
           {"start_replication ?", "start_replication"},
           {"select\xc3\xa9 ?", ""},
           {"select?", "select"},
           {"?", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(getVerb(c.digest), c.verb);
  }
}

TEST(DigestTest, Batches) {
  DigestSettings s;
  RunCases(
      {
          {"SET NOCOUNT ON; SELECT 1", "set nocount on; select ?", "set"},
          {"select 1;select 2", "select ?;select ?"},
          {"select 1;  select 2;  ", "select ?; select ?"},
          {"select 1; ", "select ?"},
          {"select 1;;;", "select ?"},
          {";select 1", ";select ?", ""},
          {"BEGIN TRAN; UPDATE t SET a = 1 WHERE id = 2; COMMIT",
           "begin tran; update t set a=? where id=?; commit", "begin"},
          // Each statement of a batch is a top-level statement: `)` does not end it.
          {"SELECT a FROM t WHERE b IN (SELECT c FROM u; SELECT 1) x",
           "select a from t where b in (select c from u; select ?) x"},
      },
      s);
}

TEST(DigestTest, TruncateMultiStatement) {
  DigestSettings s;
  const SqlDigestFlags f = kAgent | kTruncateMultiStmt;
  auto out = DigestText("SELECT 1; SELECT 2", f, s);
  // The rest after the first statement becomes ";..." and counts as a cut.
  EXPECT_EQ(out.digest, "select ?;...");
  EXPECT_TRUE(out.truncated);
  // A rest that holds only a comment is not a second statement, so nothing is cut.
  out = DigestText("SELECT 1 ;  /* a=1 */ ", f, s);
  EXPECT_EQ(out.digest, "select ?");
  EXPECT_FALSE(out.truncated);
  out = DigestText("SELECT 1; /* a=1 */ SELECT 2; /* b=2 */ SELECT 3", f, s);
  EXPECT_EQ(out.digest, "select ?;...");
  // Tags of the dropped statements are still collected.
  EXPECT_EQ(out.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A rest whose first statement is empty still counts when a later one is not.
  out = DigestText("SELECT 1; ; SELECT 2", f, s);
  EXPECT_EQ(out.digest, "select ?;...");
  // Only as much of ";..." as fits before the parse end.
  s.SetLengthLimit(11);
  out = DigestText("select 1; select 2", f, s);
  // "select ?" is 8 bytes, so a parse end of 11 leaves room for only ";..".
  EXPECT_EQ(out.digest, "select ?;..");
  EXPECT_TRUE(out.truncated);

  // A long chain of statements does not recurse.
  std::string batch;
  // 20000 statements make sure the rest is walked without one call frame per statement.
  for (int i = 0; i < 20000; ++i) batch += "select 1;";
  s.SetLengthLimit(DigestSettings::kDefaultLengthLimit);
  out = DigestText(batch, f, s);
  EXPECT_EQ(out.digest, "select ?;...");
}

TEST(DigestTest, UnterminatedAndHostileInput) {
  DigestSettings s;
  RunCases(
      {
          {"SELECT 'abc", "select ?"},
          {"SELECT \"abc", "select \"abc"},
          {"SELECT [abc", "select [abc"},
          {"SELECT [a\\]b] x", "select [a\\]b] x"},
          {"SELECT /* abc", "select"},
          {"SELECT 1 /", "select ? /"},
          {"SELECT 1 /*", "select ?"},
          {"SELECT 1 --", "select ?"},
          {"SELECT 1 -- x\nFROM t", "select ? from t"},
          {"SELECT a--x\nFROM t", "select afrom t"},
          {"SELECT (((a", "select (((a"},
          {"SELECT a)))", "select a)))"},
          {"'", "?"},
          {"[", "["},
          // Bytes above 0x7F are copied; 0xA0 is whitespace; NUL is whitespace.
          {"SELECT caf\xc3\xa9 FROM t", "select caf\xc3\xa9 from t"},
          {"SELECT\xa0\xa0"
           "a\xa0"
           "FROM t",
           "select a from t"},
          {std::string("SELECT\0a\0FROM t", 15), "select a from t"},
          {"\xff\xfe\x80", "\xff\xfe\x80"},
      },
      s);
  // Deeply nested subqueries stay within a bounded depth.
  std::string deep;
  // 5000 open subqueries only have to finish with a digest no longer than the input.
  for (int i = 0; i < 5000; ++i) deep += "(select ";
  const auto out = DigestText(deep, kAgent, s);
  EXPECT_LE(out.digest.size(), deep.size());
}

TEST(DigestTest, EveryLengthLimit) {
  // Around and inside every token of a few statements: never longer than the
  // cut text, and cut exactly when the text is longer than the limit.
  DigestSettings s;
  for (const std::string stmt : {
           "SELECT a, [b c], 'x''y' FROM t WHERE c IN (1, 2) AND d = N'q' -- c\nORDER BY 1",
           "INSERT INTO t (a, b) VALUES (1, 'x'), (2, (SELECT 1)); /* k=v */ UPDATE t SET a = 0x1F",
           "SELECT a FROM t WHERE x IN (SELECT b FROM c WHERE d IN (SELECT e FROM f)) OR (a=1)",
       }) {
    // Every limit from 0 to one past the length puts the parse end inside or beside each token.
    for (int64_t limit = 0; limit <= static_cast<int64_t>(stmt.size()) + 1; ++limit) {
      SCOPED_TRACE(::testing::Message() << stmt << " @" << limit);
      s.SetLengthLimit(limit);
      for (const SqlDigestFlags f :
           {kAgent, kAgent | kStripSelectColumnsOnTruncate | kStripSelectTablesOnTruncate |
                        kStripUpdateColumnsOnTruncate}) {
        const auto out = DigestText(stmt, f, s);
        // Digest lets the hard end reach 63 bytes past the limit, so the digest must stay within
        // that.
        EXPECT_LE(static_cast<int64_t>(out.digest.size()), limit + 63);
        // An empty digest may come with no truncation flag, as when the limit is 0.
        if (limit < static_cast<int64_t>(stmt.size()) && !out.digest.empty()) {
          EXPECT_TRUE(out.truncated);
        }
        if (limit >= static_cast<int64_t>(stmt.size())) {
          EXPECT_FALSE(out.truncated);
        }
      }
    }
  }
}

TEST(DigestTest, ListsAndGroups) {
  DigestSettings s;
  // Lists of literals or placeholders fold to `(?)`, even with a comment inside. A list that is
  // followed by a non-group item such as "x" keeps that item.
  RunCases(
      {
          {"SELECT a FROM t WHERE b IN (1, -2, 3.5, 'x', NULL, ?)",
           "select a from t where b in (?)"},
          {"SELECT a FROM t WHERE b IN (/* k=v */ 1, 2)", "select a from t where b in (?)"},
          // Names in an IN list are copied as written, so SQL Server's N'' prefixes stay.
          {"SELECT a FROM t WHERE b IN (N'x', N'y')", "select a from t where b in (NN?)"},
          {"SELECT a FROM t WHERE b IN (x, y)", "select a from t where b in (xy?)"},
          {"SELECT a FROM t WHERE bin(1)", "select a from t where bin(?)"},
          {"SELECT a FROM t WHERE b NOT IN(1,2)", "select a from t where b not in(?)"},
          {"INSERT INTO t VALUES (1, 'a'), (2, 'b') ON DUPLICATE KEY UPDATE c = 1",
           "insert into t values (?) on duplicate key update c=?"},
          {"INSERT INTO t VALUES ((1), 'a'), (2, 'b'), ", "insert into t values (?)"},
          {"INSERT INTO t VALUES (1), (2), x", "insert into t values (?), x"},
          {"INSERT INTO t VALUES ()", "insert into t values ()"},
          {"SELECT FIELD(a, 1, 2, 3) FROM t", "select field(?) from t"},
          {"SELECT * FROM (VALUES (1), (2)) AS v(a)", "select * from (values (?)) as v(a)"},
          {"select (a), (a), (a), (a) from t", "select (a), (a) from t"},
          {"select f(1)(2)(2)", "select f(?)(?)(?)"},
          {"SELECT a FROM t WHERE (a = 1 OR a = 2) AND (a = 1 OR a = 2)",
           "select a from t where (a=? or a=?) and (a=? or a=?)"},
      },
      s);
}

TEST(DigestTest, Subqueries) {
  DigestSettings s;
  RunCases(
      {
          {"SELECT a FROM (SELECT b FROM c) x", "select a from (select b from c) x"},
          // An IN list that holds a subquery also takes the `)` right after it, so
          // IN lists nested in IN lists gain a parenthesis where the text shrank.
          {"SELECT a FROM t WHERE x IN (SELECT b FROM c WHERE d IN (SELECT e FROM f WHERE g IN "
           "(1,2)))",
           "select a from t where x in (select b from c where d in (select e from f where g in "
           "(?))))"},
          {"SELECT a FROM t WHERE x IN (SELECT b FROM c WHERE d IN (SELECT e FROM f))",
           "select a from t where x in (select b from c where d in (select e from f))"},
          {"SELECT a FROM t WHERE x IN ( SELECT b FROM c )",
           "select a from t where x in (select b from c)"},
          {"SELECT (SELECT 1), (SELECT 1), (SELECT 1)", "select (select ?), (select ?)"},
          {"SELECT a FROM t WHERE x IN (SELECT b FROM c)) y",
           "select a from t where x in (select b from c)) y"},
          {"SELECT a FROM t WHERE x IN (SELECT b FROM c",
           "select a from t where x in (select b from c"},
          {"SELECT a FROM t WHERE x IN (SELECT  b FROM c",
           "select a from t where x in (select b from c)"},
          {"select * from t where a in (select b from c where d in (@p1, @p2))",
           "select * from t where a in (select b from c where d in (@p?, @p?))"},
      },
      s);
  // A subquery that does not fit keeps only its whole words.
  s.SetLengthLimit(30);
  auto out = DigestText("SELECT a FROM (SELECT bbbb, cccc FROM dddd) x", kAgent, s);
  EXPECT_EQ(out.digest, "select a from (select bbbb,");
  EXPECT_TRUE(out.truncated);
  out = DigestText("SELECT a FROM t WHERE x IN (SELECT bbbb FROM dddd)", kAgent, s);
  EXPECT_EQ(out.digest, "select a from t where x in ()");
}

TEST(DigestTest, Dialects) {
  DigestSettings s;
  // kMysql makes double-quoted text a literal and takes charset introducers into it, kPgsql folds
  // E'' and dollar-quoted strings, and kAgent folds b'' and x'' literals.
  RunCases(
      {
          {"SELECT \"a\" 'b' FROM t", "select ? from t", kKeep, kMysql},
          {"SELECT `Col1` FROM t", "select `col?` from t", kKeep, kMysql},
          {"SELECT N'x', _utf8'y', _latin1 \"z\" FROM t", "select ?, ?, ? from t", kKeep, kMysql},
          {"SELECT 1 # comment\nFROM t", "select ? from t", kKeep, kMysql},
          {"SELECT b'0101', X'FF', x'00'", "select ?, ?, ?", kKeep, kAgent},
          {"SELECT E'a\\'b', $$x$$, $tag$ y $tag$", "select ?, ?, ?", kKeep, kPgsql},
          {"SELECT $1, $2", "select $?, $?", kKeep, kPgsql},
          {"SELECT array[1,2,3], array [[1],[2]], array[]", "select array[?], array [?], array[]",
           kKeep, kPgsql},
          {"SELECT a FROM t WHERE b LIKE 'x' ESCAPE '\\'",
           "select a from t where b like ? escape ?", kKeep, kPgsql},
          {"SELECT a FROM t WHERE b IN ($1, $2)", "select a from t where b in (?)", kKeep, kPgsql},
          {"START_REPLICATION slot_name LOGICAL 0/0", "start_replication ? logical ?/?", kKeep,
           kPgsql},
          {"START_REPLICATION SLOT x", "start_replication slot x", kKeep, kPgsql},
          {"START_REPLICATION;x y", "start_replication;x y", kKeep, kPgsql},
          // Without mssql, "--" starts a comment only before whitespace; the comment
          // leaves nothing behind, not even a blank.
          {"SELECT a--b\nFROM t", "select a--b from t", kKeep, kMysql},
          {"SELECT a-- b\nFROM t", "select afrom t", kKeep, kMysql},
      },
      s);
}

TEST(DigestTest, ProtectedNames) {
  DigestSettings s;
  // "*" protects every name from digit folding, while literals still become `?`.
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("*").ok());
  RunCases(
      {
          {"SELECT Col1 FROM tbl_ab12 WHERE x = 5", "select col1 from tbl_ab12 where x=?"},
          {"SELECT [Orders2019] FROM t", "select [orders2019] from t"},
      },
      s);
  // Only names the pattern matches are kept. The check shows that the name "x_tbl_9" still folds
  // although it contains "tbl_9".
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("tbl_[a-z0-9]+").ok());
  RunCases(
      {
          {"SELECT Col1 FROM tbl_ab12 WHERE x = 5", "select col? from tbl_ab12 where x=?"},
          {"SELECT [tbl_ab12] FROM [x_tbl_9]", "select [tbl_ab12] from [x_tbl_?]"},
      },
      s);
}

}  // namespace
}  // namespace zv::digest
