// The main scan: whitespace, comments, strings, quoted identifiers,
// numbers, words, dots, statement separators and the remaining punctuation.
// Lists, groups and subqueries are in lists.cc, clause collapsing in
// clauses.cc, tags in tags.cc.
#include "digest/scanner.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "digest/bytes.h"
#include "digest/literals.h"
#include "digest/tags.h"

namespace zv::digest::internal {
namespace {

constexpr uint32_t kMysqlBit = kMysql.bits();
constexpr uint32_t kPgsqlBit = kPgsql.bits();
constexpr uint32_t kMssqlBit = kMssql.bits();
constexpr uint32_t kAnsiBit = kAnsiQuotes.bits();
constexpr uint32_t kSpareHexBit = kSpareHex.bits();
constexpr uint32_t kMultiStmtBit = kTruncateMultiStmt.bits();

// What a byte at the start of a token may begin.
enum Kind : uint8_t {
  kKindOther,
  kKindSpace,
  kKindLetter,
  kKindDigit,
  kKindSlash,
  kKindStar,
  kKindMinus,
  kKindPlus,
  kKindDot,
  kKindHash,
  kKindQuote,
  kKindDquote,
  kKindBacktick,
  kKindLbracket,
  kKindDollar,
  kKindUnderscore,
  kKindSemicolon,
};

constexpr std::array<uint8_t, 256> MakeKinds() {
  std::array<uint8_t, 256> k{};
  for (int c = 0; c < 256; ++c) {
    uint8_t v = kKindOther;
    if (c < 0x21 || c == 0xA0) v = kKindSpace;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) v = kKindLetter;
    if (c >= '0' && c <= '9') v = kKindDigit;
    k[c] = v;
  }
  k['/'] = kKindSlash;
  k['*'] = kKindStar;
  k['-'] = kKindMinus;
  k['+'] = kKindPlus;
  k['.'] = kKindDot;
  k['#'] = kKindHash;
  k['\''] = kKindQuote;
  k['"'] = kKindDquote;
  k['`'] = kKindBacktick;
  k['['] = kKindLbracket;
  k['$'] = kKindDollar;
  k['_'] = kKindUnderscore;
  k[';'] = kKindSemicolon;
  return k;
}

constexpr std::array<uint8_t, 256> kKinds = MakeKinds();

struct Limits {
  int64_t hard;
  int64_t end;
  bool truncated;
};

// The ends of a call over n bytes: a text longer than the limit is digested
// up to the limit, and a token that straddles it is read on for at most 63
// bytes more.
Limits LimitsFor(int64_t n, int64_t limit) {
  if (limit >= n) return {n, n, false};
  return {std::min(n, limit + 63), limit, true};
}

// The position of "*/" in b[from, to), or -1.
int64_t FindCommentClose(const char* b, int64_t from, int64_t to) {
  while (from + 1 < to) {
    const void* hit = std::memchr(b + from, '*', static_cast<size_t>(to - from - 1));
    if (hit == nullptr) return -1;
    const int64_t k = static_cast<const char*>(hit) - b;
    if (b[k + 1] == '/') return k;
    from = k + 1;
  }
  return -1;
}

}  // namespace

Scanner::Scanner(const DigestContext& ctx, char* buf, int64_t n, bool nested, int level)
    : ctx_(ctx), nested_(nested), level_(level) {
  const Limits l = LimitsFor(n, ctx.length_limit);
  Start(buf, l.hard, l.end, l.truncated);
}

Scanner::Scanner(const DigestContext& ctx, char* buf, int64_t hard, int64_t end, bool truncated)
    : ctx_(ctx) {
  Start(buf, hard, end, truncated);
}

void Scanner::Start(char* buf, int64_t hard, int64_t end, bool truncated) {
  origin_ = buf;
  origin_hard_ = hard;
  c_ = Cursor{buf, 0, 0, end, hard};
  truncated_ = truncated;
  clauses_.Init(ctx_.flags, truncated, ctx_.expressions);
  SkipSpaces();
}

CallResult Scanner::Run() {
  Stop s = Scan();
  if (s == Stop::kRest) {
    CompleteRest(RunRestForTags());
    s = Stop::kEnd;
  }
  return Conclude(s);
}

CallResult Scanner::Conclude(Stop s) {
  CallResult res;
  if (s == Stop::kEarly) {
    // The INSERT collapse ends the call as it stands.
    truncated_ = false;
    length_ = (c_.b - origin_) + c_.w;
    if (statement_ > 0) {
      while (length_ > 0 && (origin_[length_ - 1] == ' ' || origin_[length_ - 1] == ';')) {
        --length_;
      }
    }
    res.early_stop = statement_ == 0;
  } else {
    Finish();
    res.early_stop = s == Stop::kNestedEarly && statement_ == 0;
  }
  res.length = length_;
  // After `;` the rest of the buffer went to the next statement. A caller
  // never reads again what this call has written over.
  res.consumed = statement_ == 0 ? std::max(c_.r, c_.w) : origin_hard_;
  res.ended_on_paren = s == Stop::kParen;
  res.truncated = merged_truncated_ || truncated_;
  return res;
}

void Scanner::Finish() {
  clauses_.ReplaceTables(c_);
  // A subquery ends at its closing parenthesis, as a statement ends at `;`:
  // the finaliser never writes past that byte, so the caller's `)` still
  // lands on text already read.
  const int64_t e = ended_on_paren_ ? c_.r - 1 : c_.end;
  clauses_.Finalise(c_, e, ended_on_paren_);
  int64_t len = (c_.b - origin_) + c_.w;
  while (len > 0 && (origin_[len - 1] == ' ' || origin_[len - 1] == ';')) --len;
  length_ = len;
}

Scanner::Stop Scanner::Scan() {
  while (c_.r < c_.end) {
#ifdef ZV_DIGEST_CHECK_INVARIANTS
    // The digest is written over text already read, never over text to come.
    if (c_.w > c_.r) {
      std::fprintf(stderr, "digest: write position %lld passed read position %lld\n",
                   static_cast<long long>(c_.w), static_cast<long long>(c_.r));
      std::abort();
    }
#endif
    // Blanks are the most common token; take them without the dispatch.
    if (IsSpace(static_cast<uint8_t>(c_.b[c_.r]))) {
      Whitespace();
      continue;
    }
    const Stop s = Step();
    if (s != Stop::kNone) return s;
  }
  return Stop::kEnd;
}

Scanner::Stop Scanner::Step() {
  const char* const b = c_.b;
  const int64_t r = c_.r;
  const uint8_t ch = static_cast<uint8_t>(b[r]);
  // A token begun before the parse end is read to its end, so its second
  // byte may lie past it; only a comment must open before the parse end.
  const uint8_t next = r + 1 < c_.hard ? static_cast<uint8_t>(b[r + 1]) : 0;
  switch (kKinds[ch]) {
    case kKindSpace:
      Whitespace();
      return Stop::kNone;
    case kKindLetter:
      return Letter(ch);
    case kKindDigit:
      if (Number(ch)) return Stop::kNone;
      return Word();
    case kKindSlash:
      if (next == '*' && r + 1 < c_.end) return SlashStar();
      break;
    case kKindStar:
      if (next == '/') {
        c_.Put('*');
        c_.Put('/');
        c_.r += 2;
        version_ = false;
        return Stop::kNone;
      }
      break;
    case kKindMinus:
      if (next == '-') {
        if (r + 2 == c_.end) {
          c_.r = c_.end;  // a trailing "--" is dropped
          return Stop::kEnd;
        }
        if (Has(kMssqlBit) || (r + 2 < c_.hard && IsSpace(static_cast<uint8_t>(b[r + 2])))) {
          return LineComment(r + 2);
        }
      }
      if (Number(ch)) return Stop::kNone;
      break;
    case kKindPlus:
      if (Number(ch)) return Stop::kNone;
      break;
    case kKindDot:
      if (Number(ch)) return Stop::kNone;
      if (!version_) {
        Dot();
        return Stop::kNone;
      }
      break;
    case kKindHash:
      if (Has(kMysqlBit)) return LineComment(r + 1);
      break;
    case kKindQuote:
      QuoteString();
      return Stop::kNone;
    case kKindDquote:
      if (Has(kMysqlBit) && !Has(kAnsiBit)) {
        SkippedString(r, '"', '\'', false);
        return Stop::kNone;
      }
      if (Has(kAnsiBit)) return QuotedIdentifier('"', '"');
      break;
    case kKindBacktick:
      if (Has(kMysqlBit)) return QuotedIdentifier('`', '`');
      break;
    case kKindLbracket:
      if (Has(kMssqlBit)) return QuotedIdentifier('[', ']');
      break;
    case kKindDollar:
      if (Has(kPgsqlBit) && DollarQuote()) return Stop::kNone;
      break;
    case kKindUnderscore:
      if (Has(kMysqlBit) && CharsetString()) return Stop::kNone;
      break;
    case kKindSemicolon:
      return Semicolon();
    default:
      break;
  }
  return Other(ch);
}

void Scanner::SkipSpaces() {
  while (c_.r < c_.hard && IsSpace(static_cast<uint8_t>(c_.b[c_.r]))) ++c_.r;
}

void Scanner::Whitespace() {
  if (c_.w > 0 && c_.b[c_.w - 1] != ' ') c_.Put(' ');
  ++c_.r;
  SkipSpaces();
}

Scanner::Stop Scanner::SlashStar() {
  const char* const b = c_.b;
  const int64_t r = c_.r;
  if (r + 2 == c_.end) {
    c_.r = c_.end;  // a trailing "/*" is dropped
    return Stop::kEnd;
  }
  // MySQL's /*!NNNNN ... */ runs its body on servers of that version or later.
  if (Has(kMysqlBit) && b[r + 2] == '!' && c_.end - (r + 2) > 9 &&
      std::memcmp(b + r + 3, "10000", 5) >= 0 && std::memcmp(b + r + 3, "89999", 5) <= 0 &&
      IsDigit(static_cast<uint8_t>(b[r + 3])) && IsDigit(static_cast<uint8_t>(b[r + 4])) &&
      IsDigit(static_cast<uint8_t>(b[r + 5])) && IsDigit(static_cast<uint8_t>(b[r + 6])) &&
      IsDigit(static_cast<uint8_t>(b[r + 7])) && IsSpace(static_cast<uint8_t>(b[r + 8]))) {
    c_.Put('/');
    c_.Put('*');
    c_.Put('!');
    c_.r += 3;
    version_ = true;
    return Stop::kNone;
  }
  bool blank_after = false;
  if (!Comment(&blank_after)) return Stop::kEnd;
  if (blank_after && c_.w > 0 && c_.b[c_.w - 1] != ' ') c_.Put(' ');
  return Stop::kNone;
}

bool Scanner::Comment(bool* blank_after) {
  char* const b = c_.b;
  const int64_t body = c_.r + 2;
  const int64_t close = FindCommentClose(b, body, c_.hard);
  if (close < 0) {
    // Unterminated: the rest of the buffer is the comment.
    if (ctx_.comments != nullptr && c_.hard - c_.r > 2) {
      CollectComment(b + body, c_.hard - body, ctx_.comments);
    }
    c_.r = c_.hard;
    return false;
  }
  const int64_t d = close - body;
  if (ctx_.comments != nullptr && d > 0) CollectComment(b + body, d, ctx_.comments);
  if (d > 2) {
    ParseTags(b + body, d, ctx_.separator, ctx_.terminator, *ctx_.settings, ctx_.tags);
  }
  c_.r = close + 2;
  if (blank_after != nullptr) {
    *blank_after = c_.r < c_.hard && IsSpace(static_cast<uint8_t>(b[c_.r]));
  }
  SkipSpaces();
  return true;
}

Scanner::Stop Scanner::LineComment(int64_t from) {
  const void* lf = std::memchr(c_.b + from, '\n', static_cast<size_t>(c_.hard - from));
  if (lf == nullptr) {
    // The comment takes the rest of the text.
    c_.r = c_.hard;
    return Stop::kEnd;
  }
  c_.r = static_cast<const char*>(lf) - c_.b;
  SkipSpaces();
  return Stop::kNone;
}

Scanner::Stop Scanner::Letter(uint8_t ch) {
  const int64_t r = c_.r;
  if (r + 1 < c_.hard && c_.b[r + 1] == '\'') {
    // b'0101', X'BEEF', and PostgreSQL's E'...' escape strings.
    if (ch == 'b' || ch == 'B' || ch == 'x' || ch == 'X' ||
        (Has(kPgsqlBit) && (ch == 'e' || ch == 'E'))) {
      SkippedString(r + 1, '\'', kNoQuote, false);
      return Stop::kNone;
    }
    if (Has(kMysqlBit) && (ch == 'n' || ch == 'N')) {
      SkippedString(r + 1, '\'', Has(kAnsiBit) ? kNoQuote : '"', false);
      return Stop::kNone;
    }
  }
  return Word();
}

void Scanner::SkippedString(int64_t at, uint8_t quote, int alt, bool doubled) {
  c_.r = at + skipStringliteral(c_.b + at, c_.hard - at, quote, alt, doubled).length;
  c_.Put('?');
}

void Scanner::QuoteString() {
  const int64_t r = c_.r;
  if (Has(kPgsqlBit) && c_.w > 6 && c_.EndsWith("escape ")) {
    // The escape character of LIKE ... ESCAPE '\' is taken literally.
    const void* q = r + 1 < c_.end
                        ? std::memchr(c_.b + r + 1, '\'', static_cast<size_t>(c_.end - r - 1))
                        : nullptr;
    c_.r = q != nullptr ? static_cast<const char*>(q) - c_.b + 1 : c_.end;
    c_.Put('?');
    return;
  }
  if (Has(kMysqlBit)) {
    SkippedString(r, '\'', Has(kAnsiBit) ? kNoQuote : '"', false);
  } else {
    SkippedString(r, '\'', kNoQuote, Has(kPgsqlBit));
  }
}

bool Scanner::CharsetString() {
  // MySQL's _utf8'text' / _latin1 "text": the introducer leaves nothing.
  const char* const b = c_.b;
  int64_t i = c_.r + 1;
  while (i < c_.hard && isAlphanumeric(static_cast<uint8_t>(b[i]))) ++i;
  if (i == c_.r + 1) return false;
  while (i < c_.hard && IsSpace(static_cast<uint8_t>(b[i]))) ++i;
  if (i >= c_.hard) return false;
  if (b[i] == '\'') {
    SkippedString(i, '\'', Has(kAnsiBit) ? kNoQuote : '"', false);
    return true;
  }
  if (b[i] == '"' && !Has(kAnsiBit)) {
    SkippedString(i, '"', '\'', false);
    return true;
  }
  return false;
}

bool Scanner::DollarQuote() {
  const char* const b = c_.b;
  const int64_t r = c_.r;
  if (r + 1 < c_.end && IsDigit(static_cast<uint8_t>(b[r + 1]))) return false;  // $1 is a parameter
  const void* close =
      r + 1 < c_.end ? std::memchr(b + r + 1, '$', static_cast<size_t>(c_.end - r - 1)) : nullptr;
  if (close == nullptr) {
    c_.r = c_.end;
  } else {
    const int64_t tag_end = static_cast<const char*>(close) - b + 1;
    const std::string_view tag(b + r, static_cast<size_t>(tag_end - r));
    const std::string_view body(b + tag_end, static_cast<size_t>(c_.end - tag_end));
    const size_t at = body.find(tag);
    c_.r = at == std::string_view::npos ? c_.end : tag_end + static_cast<int64_t>(at + tag.size());
  }
  c_.Put('?');
  return true;
}

void Scanner::CopyLowered(int64_t n) {
  for (int64_t i = 0; i < n; ++i) c_.Put(ToLower(static_cast<uint8_t>(c_.b[c_.r++])));
}

namespace {

// The length of a non-empty match of `re` at the very start of text.
int64_t ProtectedPrefix(const re2::RE2& re, const char* p, int64_t n) {
  const re2::StringPiece text(p, static_cast<size_t>(n));
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &m, 1)) return 0;
  return static_cast<int64_t>(m.size());
}

}  // namespace

Scanner::Stop Scanner::QuotedIdentifier(uint8_t open, uint8_t close) {
  char* const b = c_.b;
  const int64_t start = c_.r;
  const StringExtent ext = skipStringliteral(b + start, c_.hard - start, close, kNoQuote, false);
  const int64_t xend = start + ext.length;
  const int64_t content_end = ext.terminated ? xend - 1 : xend;
  const int64_t a = c_.w;
  c_.Put(static_cast<char>(open));
  c_.r = start + 1;
  bool done = false;
  if (ctx_.protect_all) {
    CopyLowered(xend - c_.r);
    done = true;
  } else if (ctx_.protect != nullptr && content_end > c_.r) {
    const int64_t m = ProtectedPrefix(*ctx_.protect, b + c_.r, content_end - c_.r);
    if (m == content_end - c_.r) {
      CopyLowered(xend - c_.r);
      done = true;
    } else if (m > 0) {
      CopyLowered(m);
    }
  }
  if (!done) {
    const bool spare = Has(kSpareHexBit);
    while (c_.r < xend) {
      const uint8_t ch = static_cast<uint8_t>(b[c_.r]);
      if (IsDigit(ch) || (!spare && IsHexLetter(ch) && b[c_.r - 1] == '_' &&
                          hexLookahead(b + c_.r, xend - c_.r))) {
        NumberRun(xend);
        continue;
      }
      c_.Put(ToLower(ch));
      ++c_.r;
    }
  }
  if (c_.w > c_.end) c_.w = a + 1;
  if (!version_) clauses_.OnQuotedIdentifier(c_, a);
  return Stop::kNone;
}

bool Scanner::Number(uint8_t ch) {
  char* const b = c_.b;
  const int64_t k = skipNumberLiteral(b + c_.r, c_.hard - c_.r, c_.Last());
  if (k == 0) return false;
  if ((ch == '-' || ch == '+') && c_.w > 0) {
    // Keep the sign where it is an operator: a-1, x_1+2, ? - 3.
    const uint8_t last = static_cast<uint8_t>(b[c_.w - 1]);
    if (last == '?' || last == '_' || IsLower(last) ||
        (c_.w >= 2 && b[c_.w - 2] == '?' && last == ' ')) {
      c_.Put(static_cast<char>(ch));
    }
  }
  if (c_.w < c_.end) c_.Put('?');
  c_.r += k;
  return true;
}

void Scanner::NumberRun(int64_t limit) {
  char* const b = c_.b;
  const int64_t start = c_.r;
  if (Has(kSpareHexBit)) {
    int64_t r = start;
    while (r < limit && IsDigit(static_cast<uint8_t>(b[r]))) ++r;
    c_.r = r;
  } else {
    c_.r = start + skipHexLiteral(b + start, limit - start);
    // Fold the hex digits already written with the run: tbl_ab12 is tbl_?.
    const int64_t s = skipHexLiteralSuffix(b, c_.w);
    if (s >= 2 || (s == 1 && (c_.r - start > 1 || b[c_.w - 1] == '?'))) c_.w -= s;
  }
  c_.Put('?');
}

Scanner::Stop Scanner::Word() {
  const int64_t a = c_.w;
  if (ctx_.protect_all) {
    // skipWord: the whole name, unfolded.
    int64_t i = c_.r + 1;
    while (i < c_.hard && (isWordByte(static_cast<uint8_t>(c_.b[i])) || c_.b[i] == '$')) ++i;
    CopyLowered(i - c_.r);
  } else if (ctx_.protect != nullptr) {
    const int64_t m = ProtectedPrefix(*ctx_.protect, c_.b + c_.r, c_.hard - c_.r);
    if (m > 0) CopyLowered(m);
  }
  char* const b = c_.b;
  const int64_t hard = c_.hard;
  const bool spare = Has(kSpareHexBit);
  int64_t r = c_.r;
  int64_t w = c_.w;
  // Whether the byte before r is `_`: a hex run right after it is folded.
  bool after_underscore = r > 0 && b[r - 1] == '_';
  while (r < hard) {
    const uint8_t ch = static_cast<uint8_t>(b[r]);
    const uint8_t cls = kByteClasses[ch];
    if (cls & (kUpperBit | kLowerBit)) {
      if (spare || !after_underscore || !(cls & kHexBit) || !hexLookahead(b + r, hard - r)) {
        if (w < hard) b[w++] = static_cast<char>(ch | 0x20);
        after_underscore = false;
        ++r;
        continue;
      }
    } else if (ch == '_' || ch == '$') {
      if (w < hard) b[w++] = static_cast<char>(ch);
      after_underscore = ch == '_';
      ++r;
      continue;
    } else if (!(cls & kDigitBit)) {
      break;
    }
    c_.r = r;
    c_.w = w;
    NumberRun(hard);
    r = c_.r;
    w = c_.w;
    after_underscore = false;
  }
  c_.r = r;
  c_.w = w;
  return AfterWord(a);
}

void Scanner::ValueKeywords() {
  const int64_t n = c_.w;
  if (n <= 5) return;
  const char last = c_.b[n - 1];
  if (last == 'l') {
    if (!c_.EndsWith("null") || (n > 8 && c_.EndsWith("is null")) ||
        (n > 12 && c_.EndsWith("is not null"))) {
      return;
    }
    if (c_.EndsWith("=null") || c_.EndsWith("= null")) {
      c_.w -= 4;
      c_.Put('?');
    }
  } else if (last == 'e') {
    if (c_.EndsWith("true")) {
      c_.w -= 4;
      c_.Put('?');
    } else if (n > 6 && c_.EndsWith("false")) {
      c_.w -= 5;
      c_.Put('?');
    }
  }
}

void Scanner::CutBack() {
  // A word that passes the parse end goes, with the byte before it.
  auto cut = [](uint8_t c) { return c == '?' || c == '_' || IsLower(c); };
  while (c_.w > 1 && cut(static_cast<uint8_t>(c_.b[c_.w - 1]))) --c_.w;
  if (c_.w > 1) --c_.w;
}

Scanner::Stop Scanner::AfterWord(int64_t a) {
  char* const b = c_.b;
  if (c_.w > 5 && (b[c_.w - 1] == 'l' || b[c_.w - 1] == 'e')) ValueKeywords();
  if (Has(kPgsqlBit) && c_.w - a == 17 && std::memcmp(b + a, "start_replication", 17) == 0) {
    // The slot name of START_REPLICATION is a value.
    // Only a token set off by whitespace: " ?" must not overwrite unread text.
    int64_t i = c_.r;
    while (i < c_.end && IsSpace(static_cast<uint8_t>(b[i]))) ++i;
    const int64_t t = i;
    while (i < c_.end && !IsSpace(static_cast<uint8_t>(b[i]))) ++i;
    if (t > c_.r && i > t && !EqualsLower(b + t, i - t, "slot")) {
      c_.Put(' ');
      c_.Put('?');
      c_.r = i;
    }
  }
  if (c_.w > c_.end) CutBack();
  a = std::min(a, c_.w);
  if (c_.w - a == 6 && a >= 1 && b[a - 1] == '(' && std::memcmp(b + a, "select", 6) == 0) {
    Stop stop = Stop::kNone;
    if (OpenSubquery(&stop)) return stop;
  }
  if (!version_ && clauses_.active()) clauses_.OnWord(c_, a, depth_);
  return Stop::kNone;
}

void Scanner::Dot() {
  if (c_.w > 0 && c_.b[c_.w - 1] == ' ') {
    c_.b[c_.w - 1] = '.';
  } else {
    c_.Put('.');
  }
  ++c_.r;
  SkipSpaces();
}

Scanner::Stop Scanner::Semicolon() {
  if (Has(kMultiStmtBit) && !nested_) {
    if (c_.w > 0 && c_.b[c_.w - 1] == ' ') --c_.w;
    if (c_.w < c_.end - 1) {
      rest_ = c_.r + 1;
      return Stop::kRest;
    }
    return Stop::kEnd;
  }
  clauses_.Finalise(c_, c_.r, false);
  c_.Put(';');
  ++c_.r;
  if (c_.r >= c_.end) return Stop::kNone;
  if (IsSpace(static_cast<uint8_t>(c_.b[c_.r])) && c_.end - c_.r > 1) {
    c_.Put(' ');
    ++c_.r;
  }
  StartNextStatement();
  return Stop::kNone;
}

void Scanner::StartNextStatement() {
  // The rest moves down behind the digest so far and is digested as a
  // statement of its own, with its own limits and clause state.
  char* const b = c_.b;
  const int64_t w = c_.w;
  const int64_t r = c_.r;
  const int64_t hard = c_.hard;
  const int64_t shift = r - w;
  if (shift > 0) {
    std::memmove(b + w, b + r, static_cast<size_t>(hard - r));
    std::memset(b + hard - shift, ' ', static_cast<size_t>(shift));
  }
  merged_truncated_ = merged_truncated_ || truncated_;
  ++statement_;
  nested_ = false;
  depth_ = 0;
  version_ = false;
  ended_on_paren_ = false;
  group_starts_.clear();
  group_ends_.clear();
  ends_sorted_ = true;
  const Limits l = LimitsFor(hard - w, ctx_.length_limit);
  c_ = Cursor{b + w, 0, 0, l.end, l.hard};
  truncated_ = l.truncated;
  clauses_.Init(ctx_.flags, truncated_, ctx_.expressions);
  SkipSpaces();
}

Scanner::Stop Scanner::Other(uint8_t ch) {
  c_.Put(static_cast<char>(ch));
  ++c_.r;
  switch (ch) {
    case '(':
      return OpenParen();
    case ')':
      return CloseParen();
    case '<':
    case '=':
    case '>':
      Operator();
      break;
    case '!':
    case ':':
      if (c_.r < c_.hard && c_.b[c_.r] == '=') Operator();
      break;
    case '[':
      if (Has(kPgsqlBit)) ArrayLiteral();
      break;
    default:
      break;
  }
  return Stop::kNone;
}

void Scanner::Operator() {
  // "a = 1" becomes "a=?": the operator takes the place of the blank before it.
  if (c_.w >= 2 && c_.b[c_.w - 2] == ' ') {
    c_.b[c_.w - 2] = c_.b[c_.w - 1];
    --c_.w;
  }
  SkipSpaces();
}

void Scanner::ArrayLiteral() {
  const char* const b = c_.b;
  const int64_t w = c_.w;
  const bool array =
      (w > 6 && c_.EndsWith("array[") && !isWordByte(static_cast<uint8_t>(b[w - 7]))) ||
      (w > 7 && c_.EndsWith("array [") && !isWordByte(static_cast<uint8_t>(b[w - 8])));
  if (!array) return;
  int depth = 1;
  bool value = false;
  int64_t r = c_.r;
  while (r < c_.end) {
    const uint8_t ch = static_cast<uint8_t>(b[r]);
    if (ch == '[') {
      ++depth;
      value = true;
    } else if (ch == ']') {
      if (--depth == 0) break;
    } else if (IsDigit(ch)) {
      value = true;
    }
    ++r;
  }
  c_.r = r;
  if (value) c_.Put('?');
  if (c_.r < c_.end && b[c_.r] == ']') {
    ++c_.r;
    c_.Put(']');
  }
}

}  // namespace zv::digest::internal
