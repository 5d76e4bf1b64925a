/*
 * Tests flag formatting and parsing, the option helpers and each DigestSettings setter. Most cases
 * use a private DigestSettings object, so one test's settings cannot reach another. Several cases
 * check the effect through DigestText, which digests a statement with the given flags and settings
 * and yields its digest, tags and comments. The last test touches the process-wide settings and
 * agent flags and restores both before it ends, so later tests still see the defaults.
 */
#include "digest/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/digest_testing.h"

namespace zv::digest {
namespace {

using testing::DigestText;

constexpr SqlDigestFlags kAgent = kDefaultAgentDigestFlags;

TEST(SqlDigestFlagsTest, String) {
  EXPECT_EQ(SqlDigestFlags().String(), "");
  // The agent default prints as exactly these two names, joined by " | ".
  EXPECT_EQ(kAgent.String(), "mssql | ansi_quotes");
  EXPECT_EQ(SqlDigestFlags(0x8018).String(), "mssql | ansi_quotes | spare_hex");
  // kCollectComments has no printed name, so String() of it alone is empty.
  EXPECT_EQ(kCollectComments.String(), "");
  // With every bit set, only the named flags appear, in this fixed order.
  EXPECT_EQ(SqlDigestFlags(0xffffffff).String(),
            "mssql | mysql | pgsql | ansi_quotes | strip_select_columns | "
            "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
            "strip_update_columns_ontruncate | strip_select_tables_always | "
            "strip_select_tables_ontruncate | strip_case_always | truncate_multi_stmt | spare_hex");
}

TEST(SqlDigestFlagsTest, Parse) {
  EXPECT_EQ(ParseSqlDigestFlags("mssql,ansi_quotes").value(), kAgent);
  // Names may be separated by commas, bars or blanks, and may be mixed with names String() does
  // not print.
  EXPECT_EQ(ParseSqlDigestFlags("mssql | spare_hex collect_comments").value(),
            kMssql | kSpareHex | kCollectComments);
  EXPECT_EQ(ParseSqlDigestFlags("0x8018").value(), SqlDigestFlags(0x8018));
  // A plain decimal number parses as raw bits, just as the hex form does.
  EXPECT_EQ(ParseSqlDigestFlags("24").value(), kAgent);
  EXPECT_EQ(ParseSqlDigestFlags("").value(), SqlDigestFlags());
  // One unknown name fails the whole parse, and the message quotes that name.
  EXPECT_EQ(ParseSqlDigestFlags("mssql,bogus").error().message(), "unknown digest flag \"bogus\"");
  EXPECT_FALSE(ParseSqlDigestFlags("0xzz").has_value());
}

TEST(SettingsTest, MaxDigestLength) {
  // Each pair is an input and the expected limit; the bounds 1 and 65000 themselves pass through
  // unchanged.
  for (const auto& [in, out] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 65000}, {0, 65000}, {70000, 65000}, {1, 1}, {2048, 2048}, {65000, 65000}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ClampMaxDigestLength(in), out);
  }
}

TEST(SettingsTest, TriggerFlagChoices) {
  EXPECT_EQ(TriggerFlagsFromChoice("collapse-columns").value(), SqlDigestFlags(0x2A0));
  EXPECT_EQ(TriggerFlagsFromChoice("collapse-tables").value(), SqlDigestFlags(0x40000));
  // "both" yields the bitwise union of the two single choices above.
  EXPECT_EQ(TriggerFlagsFromChoice("both").value(), SqlDigestFlags(0x402A0));
  EXPECT_EQ(TriggerFlagsFromChoice("all").error().message(), "value not allowed");
}

TEST(SettingsTest, NormalizeTriggerText) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"FOO  Bar", "foo bar"},
           {"  a\t\n\xa0 B  ", " a b "},
           {"", ""},
           {"x\xc3\xa9Y", "x\xc3\xa9y"},
       }) {
    std::string buf = in;
    const std::span<char> n = normalizeTriggerText(std::span<char>(buf));
    // The result starts at the buffer's own data, which shows the rewrite happens in place.
    EXPECT_EQ(n.data(), buf.data());
    EXPECT_EQ(std::string(n.data(), n.size()), out);
  }
}

TEST(SettingsTest, Triggers) {
  DigestSettings s;
  s.SetDigestFlagTriggers(TriggerFlagsFromChoice("collapse-columns").value(), {"FOO  Bar"});
  ASSERT_NE(s.Triggers(), nullptr);
  EXPECT_EQ(s.Triggers()->texts, (std::vector<std::string>{"foo bar"}));
  // The trigger text may appear anywhere, in any case and spacing.
  EXPECT_EQ(DigestText("SELECT a, b, c, d FROM t /* Foo \n BAR */", kAgent, s).digest,
            "select <columns> from t");
  EXPECT_EQ(DigestText("SELECT a, b, c, d FROM t", kAgent, s).digest, "select a, b, c, d from t");
  // With triggers the text is normalised first: a -- comment runs to the end.
  EXPECT_EQ(DigestText("SELECT 1 -- c\nFROM t", kAgent, s).digest, "select ?");
  // With triggers set, collected comments also come from the lowered text.
  EXPECT_EQ(DigestText("/* Hello */ SELECT 1", kCollectComments, s).comments, "/*  hello */");

  DigestSettings plain;
  // Without triggers, the line break ends the -- comment, so "from t" stays in the digest.
  EXPECT_EQ(DigestText("SELECT 1 -- c\nFROM t", kAgent, plain).digest, "select ? from t");

  // Triggers that normalise to nothing, or no flags, leave triggers off.
  s.SetDigestFlagTriggers(kStripSelectColumns, {"", ""});
  EXPECT_EQ(s.Triggers(), nullptr);
  s.SetDigestFlagTriggers(SqlDigestFlags(), {"foo"});
  EXPECT_EQ(s.Triggers(), nullptr);
}

TEST(SettingsTest, ColumnStripRegexp) {
  DigestSettings s;
  EXPECT_TRUE(s.SetColumnStripRegexp("a+").ok());
  EXPECT_NE(s.InsertColumnsRegexp(), nullptr);
  EXPECT_NE(s.SelectColumnsRegexp(), nullptr);
  EXPECT_NE(s.UpdateColumnsRegexp(), nullptr);
  // Clearing one verb leaves the other two set.
  EXPECT_TRUE(s.SetColumnStripRegexp("", {"select"}).ok());
  EXPECT_EQ(s.SelectColumnsRegexp(), nullptr);
  EXPECT_NE(s.UpdateColumnsRegexp(), nullptr);

  // Earlier verbs keep what was set; the failing one is cleared.
  EXPECT_TRUE(s.SetColumnStripRegexp("").ok());
  Status st = s.SetColumnStripRegexp("b", {"insert", "delete", "update"});
  EXPECT_EQ(st.message(), "unsupported verb: delete");
  EXPECT_NE(s.InsertColumnsRegexp(), nullptr);
  // update comes after the failing verb, so it is never reached and stays as the clear above left
  // it.
  EXPECT_EQ(s.UpdateColumnsRegexp(), nullptr);

  // A failed compile clears insert's expression, even though "b" was set just before.
  st = s.SetColumnStripRegexp("(", {"insert"});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("error parsing regexp: ", 0), 0u) << st.message();
  EXPECT_EQ(s.InsertColumnsRegexp(), nullptr);
}

TEST(SettingsTest, PreserveLiteralRegexp) {
  DigestSettings s;
  EXPECT_TRUE(s.SetPreserveLiteralRegexp("*").ok());
  EXPECT_TRUE(s.ProtectAll());
  // "*" sets the flag without compiling anything, so no expression is published.
  EXPECT_EQ(s.ProtectRegexp(), nullptr);
  EXPECT_TRUE(s.SetPreserveLiteralRegexp("tbl_[0-9]+").ok());
  EXPECT_FALSE(s.ProtectAll());
  EXPECT_NE(s.ProtectRegexp(), nullptr);
  // A pattern that does not compile fails and drops the expression set before it.
  EXPECT_FALSE(s.SetPreserveLiteralRegexp("[").ok());
  EXPECT_EQ(s.ProtectRegexp(), nullptr);
  EXPECT_TRUE(s.SetPreserveLiteralRegexp("").ok());
  EXPECT_FALSE(s.ProtectAll());
}

TEST(SettingsTest, TagDelimiters) {
  DigestSettings s;
  // The defaults are '=' and a blank terminator.
  EXPECT_EQ(s.TagDelimiters(), "= ");
  ASSERT_TRUE(s.SetTagDelimiters(":").ok());
  EXPECT_EQ(s.TagDelimiters(), ": ");
  // With the default blank terminator, tags split on blanks and pairs split on ':'.
  EXPECT_EQ(DigestText("/* a:1 b:2 */ SELECT 1", kAgent, s).tags,
            (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(s.SetTagDelimiters(":,").ok());
  EXPECT_EQ(DigestText("/* a:1,b:2 */ SELECT 1", kAgent, s).tags,
            (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A refused value leaves the previous delimiters in place.
  EXPECT_EQ(s.SetTagDelimiters(":,;").message(), "too many delimiters provided");
  EXPECT_EQ(s.TagDelimiters(), ":,");
  ASSERT_TRUE(s.SetTagDelimiters("").ok());
  // Empty text pads both delimiters to blanks.
  EXPECT_EQ(s.TagDelimiters(), "  ");
}

TEST(SettingsTest, ProcessWideSettingsAndAgentFlags) {
  // The process-wide flags start at the agent default.
  EXPECT_EQ(AgentDigestFlags().load(), 0x18u);
  EXPECT_EQ(ProcessDigestSettings().LengthLimit(), DigestSettings::kDefaultLengthLimit);
  EXPECT_EQ(ProcessDigestSettings().TruncationLimit(), -1);
  // Every call returns the same instance.
  EXPECT_EQ(&ProcessDigestSettings(), &ProcessDigestSettings());

  // A limit of 8 cuts this digest to "select *", its first 8 bytes; it is reset to -1 right after
  // so later tests see no limit.
  SetTruncationLimit(8);
  std::string q = "select * from t";
  const DigestResult r = Digest(std::span<char>(q), SqlDigestFlags(AgentDigestFlags().load()));
  EXPECT_EQ(r.digest, "select *");
  SetTruncationLimit(-1);

  // exchange returns the old value, so this pair checks the default and then restores it.
  EXPECT_EQ(AgentDigestFlags().exchange(0x8018), 0x18u);
  EXPECT_EQ(AgentDigestFlags().exchange(0x18), 0x8018u);
}

}  // namespace
}  // namespace zv::digest
