// The scan of the SQL digest normaliser: one forward pass over a statement
// that rewrites it in place into its digest. A Scanner is one call over one
// buffer: the top-level statement, a subquery (a nested call that ends at
// its closing parenthesis) or the rest of a batch after `;` (handled inside
// the same Scanner by moving on to the next statement).
//
// Not thread-safe: a Scanner belongs to one Digest call, which owns the
// buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digest/clauses.h"
#include "digest/cursor.h"
#include "digest/digest.h"
#include "digest/position_stack.h"

namespace zv::digest::internal {

// How deep subqueries nest before `(select` is digested in place: bounds
// the recursion on hostile text, far beyond what SQL Server accepts.
inline constexpr int kMaxNesting = 100;

// What every call of one Digest shares.
struct DigestContext {
  uint32_t flags = 0;  // the effective flags
  int64_t length_limit = 0;
  char separator = '=';
  char terminator = ' ';
  bool protect_all = false;
  const re2::RE2* protect = nullptr;
  ClauseExpressions expressions;
  const DigestSettings* settings = nullptr;  // for the tag blacklist
  std::vector<Tag>* tags = nullptr;
  std::string* comments = nullptr;  // set only when collecting comments
};

struct CallResult {
  int64_t length = 0;    // the digest is buf[0, length)
  int64_t consumed = 0;  // input bytes the call read
  bool ended_on_paren = false;
  bool early_stop = false;
  bool truncated = false;
};

class Scanner {
 public:
  // A call over buf[0, n); its parse and hard ends follow from the length
  // limit (a nested call or the rest of a batch).
  Scanner(const DigestContext& ctx, char* buf, int64_t n, bool nested, int level);
  // The top-level call, with the ends already prepared.
  Scanner(const DigestContext& ctx, char* buf, int64_t hard, int64_t end, bool truncated);

  CallResult Run();

 private:
  enum class Stop {
    kNone,         // go on scanning
    kEnd,          // the scan is over: finish
    kParen,        // a nested call met its closing `)`: finish
    kEarly,        // the INSERT collapse ended the call: no finish
    kNestedEarly,  // a nested call stopped early: finish and stop the caller too
    kRest,         // `;` with truncate_multi_stmt: the rest is needed for its tags
  };

  void Start(char* buf, int64_t hard, int64_t end, bool truncated);
  bool Has(uint32_t bit) const { return (ctx_.flags & bit) != 0; }

  Stop Scan();
  Stop Step();
  void Finish();
  CallResult Conclude(Stop s);

  // Main-scan rules.
  void Whitespace();
  void SkipSpaces();
  Stop SlashStar();
  Stop LineComment(int64_t from);
  Stop Letter(uint8_t ch);
  void QuoteString();
  void SkippedString(int64_t at, uint8_t quote, int alt, bool doubled);
  bool CharsetString();
  bool DollarQuote();
  Stop QuotedIdentifier(uint8_t open, uint8_t close);
  bool Number(uint8_t ch);
  Stop Word();
  void NumberRun(int64_t limit);
  Stop AfterWord(int64_t a);
  void ValueKeywords();
  void CutBack();
  void Dot();
  Stop Semicolon();
  void StartNextStatement();
  Stop Other(uint8_t ch);
  void Operator();
  void ArrayLiteral();
  void CopyLowered(int64_t n);

  // skipDashStarComment: consumes the /* */ comment at r and the blanks
  // after it, collecting its text and tags; false when it was unterminated
  // and took the rest of the buffer.
  bool Comment(bool* blank_after = nullptr);

  // Lists, groups and subqueries (lists.cc).
  Stop OpenParen();
  Stop CloseParen();
  Stop InList();
  void ValuesList();
  void GroupClosed();
  bool OpenSubquery(Stop* stop);
  Stop InListSubquery();
  bool RunRestForTags();
  void CompleteRest(bool rest_nonempty);

  const DigestContext& ctx_;
  Cursor c_;
  bool nested_ = false;
  int level_ = 0;
  int64_t depth_ = 0;
  bool version_ = false;  // inside a /*!NNNNN version comment
  bool ended_on_paren_ = false;
  bool truncated_ = false;         // of the current statement
  bool merged_truncated_ = false;  // of the statements before it
  int statement_ = 0;              // statements of a batch begun by this call
  int64_t rest_ = 0;               // with Stop::kRest: where the rest starts
  char* origin_ = nullptr;         // the buffer of the first statement
  int64_t origin_hard_ = 0;
  int64_t length_ = 0;  // the finished digest, from origin_
  PositionStack group_starts_;
  PositionStack group_ends_;
  bool ends_sorted_ = true;
  Clauses clauses_;
};

}  // namespace zv::digest::internal
