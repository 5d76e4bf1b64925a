/*
 * Converts digest flag sets to and from text. String() walks kNamedFlags and joins the names of
 * the set bits. ParseSqlDigestFlags splits its input on commas, '|', spaces and tabs, and ORs in
 * each word: a word that starts with a digit is read as a number, any other is looked up by name.
 * The parser accepts bits that have no entry in the table, such as kCollectComments or bits set
 * only by a number, but String() leaves them out.
 */
#include "digest/sql_digest_flags.h"

#include <array>
#include <charconv>
#include <utility>

#include "base/gofmt.h"

namespace zv::digest {
namespace {

struct NamedFlag {
  SqlDigestFlags flag;
  std::string_view name;
};

// The text form lists the bits in this order, which is not bit order.
constexpr std::array<NamedFlag, 14> kNamedFlags = {{
    {kMssql, "mssql"},
    {kMysql, "mysql"},
    {kPgsql, "pgsql"},
    {kAnsiQuotes, "ansi_quotes"},
    {kStripSelectColumns, "strip_select_columns"},
    {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
    {kStripInsertColumns, "strip_insert_columns"},
    {kStripUpdateColumns, "strip_update_columns"},
    {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
    {kStripSelectTablesAlways, "strip_select_tables_always"},
    {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
    {kStripCaseAlways, "strip_case_always"},
    {kTruncateMultiStmt, "truncate_multi_stmt"},
    {kSpareHex, "spare_hex"},
}};

}  // namespace

std::string SqlDigestFlags::String() const {
  std::string out;
  for (const NamedFlag& f : kNamedFlags) {
    // Has tests for any overlapping bit, and each table entry holds a single bit, so this is a
    // plain bit test.
    if (!Has(f.flag)) continue;
    if (!out.empty()) out += " | ";
    out += f.name;
  }
  return out;
}

Result<SqlDigestFlags> ParseSqlDigestFlags(std::string_view text) {
  SqlDigestFlags flags;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ',' || c == '|' || c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != '|' && text[j] != ' ' &&
           text[j] != '\t') {
      ++j;
    }
    const std::string_view word = text.substr(i, j - i);
    i = j;
    // Delimiters are skipped above, so the word is never empty here. Only a leading '0x' on a word
    // longer than two characters switches to base 16, so '0x1A' parses as 0x1A. A bare '0x' stays
    // base 10: from_chars stops after the '0' and the word is rejected.
    if (word[0] >= '0' && word[0] <= '9') {
      int base = 10;
      std::string_view digits = word;
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
      }
      uint32_t v = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      if (ec != std::errc() || p != digits.data() + digits.size()) {
        return Errorf("invalid digest flags value {}", Quote(word));
      }
      flags |= SqlDigestFlags(v);
      continue;
    }
    // collect_comments parses but has no table entry, so String() never prints it.
    if (word == "collect_comments") {
      flags |= kCollectComments;
      continue;
    }
    bool found = false;
    for (const NamedFlag& f : kNamedFlags) {
      if (f.name == word) {
        flags |= f.flag;
        found = true;
        break;
      }
    }
    if (!found) return Errorf("unknown digest flag {}", Quote(word));
  }
  return flags;
}

}  // namespace zv::digest
