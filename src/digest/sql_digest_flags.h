// SqlDigestFlags: the bit set that selects the rules of the SQL digest
// normaliser (lexing dialect, clause collapsing, comment collection), with
// its text form. A plain value type, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zv::digest {

class SqlDigestFlags {
 public:
  constexpr SqlDigestFlags() = default;
  constexpr explicit SqlDigestFlags(uint32_t bits) : bits_(bits) {}

  constexpr uint32_t bits() const { return bits_; }
  // Whether any bit of `f` is set.
  constexpr bool Has(SqlDigestFlags f) const { return (bits_ & f.bits_) != 0; }

  // The names of the set bits that have one, in a fixed order, joined by
  // " | "; empty when none is set.
  std::string String() const;

  friend constexpr SqlDigestFlags operator|(SqlDigestFlags a, SqlDigestFlags b) {
    return SqlDigestFlags(a.bits_ | b.bits_);
  }
  friend constexpr SqlDigestFlags operator&(SqlDigestFlags a, SqlDigestFlags b) {
    return SqlDigestFlags(a.bits_ & b.bits_);
  }
  SqlDigestFlags& operator|=(SqlDigestFlags o) {
    bits_ |= o.bits_;
    return *this;
  }
  friend constexpr bool operator==(SqlDigestFlags, SqlDigestFlags) = default;

 private:
  uint32_t bits_ = 0;
};

inline constexpr SqlDigestFlags kMysql{0x2};
inline constexpr SqlDigestFlags kPgsql{0x4};
inline constexpr SqlDigestFlags kMssql{0x8};
inline constexpr SqlDigestFlags kAnsiQuotes{0x10};
inline constexpr SqlDigestFlags kStripSelectColumns{0x20};
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate{0x40};
inline constexpr SqlDigestFlags kStripUpdateColumns{0x80};
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate{0x100};
inline constexpr SqlDigestFlags kStripInsertColumns{0x200};
inline constexpr SqlDigestFlags kCollectComments{0x1000};
inline constexpr SqlDigestFlags kSpareHex{0x8000};
inline constexpr SqlDigestFlags kTruncateMultiStmt{0x20000};
inline constexpr SqlDigestFlags kStripSelectTablesAlways{0x40000};
inline constexpr SqlDigestFlags kStripSelectTablesOnTruncate{0x80000};
inline constexpr SqlDigestFlags kStripCaseAlways{0x400000};

// The digest flags of the agent before start-up adjusts them.
inline constexpr SqlDigestFlags kDefaultAgentDigestFlags = kMssql | kAnsiQuotes;

// Parses flag names ("mssql", "collect_comments", ...) separated by
// commas, "|" or blanks, or a number (decimal or 0x-hexadecimal).
Result<SqlDigestFlags> ParseSqlDigestFlags(std::string_view text);

}  // namespace zv::digest
