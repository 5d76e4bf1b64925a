// Lists, groups and subqueries: IN lists and VALUES lists shrink to one
// element, a group repeated right after itself is dropped, and `(select`
// opens a nested call for the subquery.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "digest/bytes.h"
#include "digest/literals.h"
#include "digest/scanner.h"

namespace zv::digest::internal {
namespace {

// Folds the parenthesised parts of a digest while the main scan writes it: the members of an IN
// list become one `?`, the tuples of a VALUES or `field(` list one group, and a closed group that
// repeats the bytes just before it is cut. OpenParen picks the case once the `(` is already
// written, and the group starts and ends it records as output positions let GroupClosed find
// repeats. A `(select` runs a nested Scanner in place on the same buffer, and its digest is moved
// down to the write position.
constexpr uint32_t kPgsqlBit = kPgsql.bits();
constexpr uint32_t kAnsiBit = kAnsiQuotes.bits();

// Bytes with a rule of their own inside a VALUES list.
constexpr std::array<bool, 256> MakeValuesSpecial() {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("'\"(),/")) t[static_cast<uint8_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kValuesSpecial = MakeValuesSpecial();

}  // namespace

Scanner::Stop Scanner::OpenParen() {
  if (clauses_.active() && clauses_.OnOpenParen(c_)) return Stop::kEarly;
  const char* const b = c_.b;
  const int64_t w = c_.w;
  // `len` bytes of keyword end the output with a non-word byte before them.
  auto after_keyword = [&](std::string_view kw, int64_t more_than) {
    const int64_t len = static_cast<int64_t>(kw.size());
    return w > more_than && c_.EndsWith(kw) && !isWordByte(static_cast<uint8_t>(b[w - len - 1]));
  };
  // The byte before the keyword must not be a word byte: `join(` ends in `in(`, but its `o` keeps
  // it an ordinary group.
  if (after_keyword("in(", 4) || after_keyword("in (", 5)) return InList();
  if (after_keyword("value(", 6) || after_keyword("values(", 7) || after_keyword("value (", 7) ||
      after_keyword("values (", 8) || (w > 6 && c_.EndsWith("field(")) ||
      (w > 7 && c_.EndsWith("field ("))) {
    ValuesList();
    return Stop::kNone;
  }
  // An ordinary group: its `(` at w-1 is kept for GroupClosed, and depth_ lets a nested scan
  // recognise the `)` that ends it.
  group_starts_.push_back(w - 1);
  SkipSpaces();
  ++depth_;
  return Stop::kNone;
}

Scanner::Stop Scanner::CloseParen() {
  if (c_.w >= 2 && c_.b[c_.w - 2] == ' ') {
    c_.b[c_.w - 2] = ')';
    --c_.w;
  }
  if (nested_ && depth_ == 0) {
    // The subquery's own closing parenthesis; the caller writes it.
    --c_.w;
    ended_on_paren_ = true;
    return Stop::kParen;
  }
  --depth_;
  GroupClosed();
  return Stop::kNone;
}

// Runs after a `)` is written. An earlier group end p is a repeat point when the w-p bytes after
// it equal the w-p bytes just before it, and the output is then cut back to p. Example:
// `x,(?),(?)` has w=9 and an end at p=5, and both b[5,9) and b[1,5) read `,(?)`, so w becomes 5.
// Ends and starts are paired from the latest, and checking goes on with the shortened output.
void Scanner::GroupClosed() {
  const char* const b = c_.b;
  int64_t ei = group_ends_.size() - 1;
  int64_t si = group_starts_.size() - 1;
  for (; ei >= 0 && si >= 0; --ei, --si) {
    const int64_t p = group_ends_[ei];
    const int64_t w = c_.w;
    if (2 * p < w) {
      // With ascending ends, no earlier group can repeat into the output.
      if (ends_sorted_) break;
      continue;
    }
    if (p < group_starts_[si] && p + 1 < w &&
        std::memcmp(b + p, b + 2 * p - w, static_cast<size_t>(w - p)) == 0) {
      c_.w = p;
      group_ends_.resize_down(ei + 1);
      group_starts_.resize_down(si + 1);
    }
  }
  // A cut can leave a new end below the last one, after which the early break above no longer
  // holds.
  if (!group_ends_.empty() && c_.w < group_ends_.back()) ends_sorted_ = false;
  group_ends_.push_back(c_.w);
}

// Reads the members straight from the input. Names are copied as written, while numbers, strings,
// `?`, commas, NULL and PostgreSQL `$n` placeholders leave one `?` in all, so `in (1, 'a', ?)`
// becomes `in (?)`. At the first other byte it stops and the main scan takes over, and the list's
// `)` is taken only when it comes next.
Scanner::Stop Scanner::InList() {
  char* const b = c_.b;
  group_starts_.push_back(c_.w - 1);
  const bool pgsql = Has(kPgsqlBit);
  bool value = false;
  while (c_.r < c_.end) {
    SkipSpaces();
    if (c_.r >= c_.end) break;
    const int64_t r = c_.r;
    const uint8_t ch = static_cast<uint8_t>(b[r]);
    if (ch == '/' && r + 1 < c_.hard && b[r + 1] == '*') {
      Comment();
      continue;
    }
    if (IsLetter(ch)) {
      int64_t i = r + 1;
      while (i < c_.hard && isWordByte(static_cast<uint8_t>(b[i]))) ++i;
      const int64_t len = i - r;
      // Only as the first token, and only while one more nesting level is allowed.
      if (!value && level_ + 1 < kMaxNesting && EqualsLower(b + r, len, "select")) {
        return InListSubquery();
      }
      if (EqualsLower(b + r, len, "null")) {
        value = true;
        c_.r = i;
        continue;
      }
      // Any other name is kept as it is written.
      while (c_.r < i) c_.Put(b[c_.r++]);
      continue;
    }
    if (const int64_t k = skipNumberLiteral(b + r, c_.hard - r, c_.Last()); k > 0) {
      value = true;
      c_.r += k;
      continue;
    }
    if (ch == '\'' || (ch == '"' && !Has(kAnsiBit))) {
      c_.r += skipStringliteral(b + r, c_.hard - r, ch, kNoQuote, pgsql).length;
      value = true;
      continue;
    }
    if (ch == '?' || ch == ',') {
      value = true;
      ++c_.r;
      continue;
    }
    if (pgsql) {
      // $1 and ( $1 ) placeholders.
      int64_t i = r;
      const bool paren = b[i] == '(';
      if (paren) {
        ++i;
        while (i < c_.end && IsSpace(static_cast<uint8_t>(b[i]))) ++i;
      }
      if (i + 1 < c_.end && b[i] == '$' && IsDigit(static_cast<uint8_t>(b[i + 1]))) {
        ++i;
        while (i < c_.end && IsDigit(static_cast<uint8_t>(b[i]))) ++i;
        bool ok = true;
        if (paren) {
          while (i < c_.end && IsSpace(static_cast<uint8_t>(b[i]))) ++i;
          ok = i < c_.end && b[i] == ')';
          ++i;
        }
        if (ok) {
          value = true;
          c_.r = i;
          continue;
        }
      }
    }
    break;
  }
  if (value && c_.w < c_.end) c_.Put('?');
  if (c_.r < c_.end && b[c_.r] == ')') {
    ++c_.r;
    if (c_.w < c_.end) {
      c_.Put(')');
      GroupClosed();
    }
  }
  return Stop::kNone;
}

// Skips every tuple from the `(` already written, counting depth from 1, and bytes outside
// kValuesSpecial are passed in runs. It writes `?` if anything but blanks was seen, then `)`, plus
// `,` when the last top-level byte was a comma that no tuple followed. It stops at a `)` that no
// tuple opened, at a value terminator or `!=` between tuples, or at the parse end.
void Scanner::ValuesList() {
  char* const b = c_.b;
  group_starts_.push_back(c_.w - 1);
  const bool pgsql = Has(kPgsqlBit);
  int depth = 1;
  bool value = false;
  bool comma = false;
  while (c_.r < c_.end) {
    const int64_t r = c_.r;
    const uint8_t ch = static_cast<uint8_t>(b[r]);
    if (depth > 0 && !kValuesSpecial[ch]) {
      // Inside the parentheses every other byte only marks a value.
      int64_t i = r;
      const int64_t end = c_.end;
      bool blank_only = true;
      do {
        blank_only = blank_only && IsSpace(static_cast<uint8_t>(b[i]));
        ++i;
      } while (i < end && !kValuesSpecial[static_cast<uint8_t>(b[i])]);
      value = value || !blank_only;
      c_.r = i;
      continue;
    }
    if (ch == '\'' || (ch == '"' && !Has(kAnsiBit))) {
      c_.r += skipStringliteral(b + r, c_.hard - r, ch, kNoQuote, pgsql).length;
      value = true;
      continue;
    }
    if (ch == '(') {
      ++depth;
      comma = false;
    } else if (ch == ')') {
      if (depth == 0) break;  // not ours: the main scan takes it
      --depth;
    } else if (ch == ',' && depth == 0) {
      comma = true;
    } else if (ch == '/') {
      if (r + 1 < c_.hard && b[r + 1] == '*') {
        Comment();
        continue;
      }
    } else if (depth == 0) {
      if (isValueTerminator(ch) || (ch == '!' && r + 1 < c_.hard && b[r + 1] == '=')) break;
    } else if (!IsSpace(ch)) {
      value = true;
    }
    ++c_.r;
  }
  if (c_.w < c_.end) {
    if (value) c_.Put('?');
    if (c_.w < c_.end) {
      c_.Put(')');
      GroupClosed();
    }
    if (comma && c_.r < c_.end && c_.w < c_.end) c_.Put(',');
  }
  if (c_.r < c_.end && IsSpace(static_cast<uint8_t>(b[c_.r - 1]))) c_.Put(' ');
}

// Called from AfterWord when `select` was just written after `(`. The nested scanner digests in
// place from the keyword's input position, and its result then moves down to the write position.
// If it doesn't fit, only whole words are kept. Returns false at the nesting limit, which leaves
// `select` an ordinary word.
bool Scanner::OpenSubquery(Stop* stop) {
  if (level_ + 1 >= kMaxNesting) return false;
  char* const b = c_.b;
  // "select" was read from b[r-6, r); the nested call starts there.
  c_.w -= 6;
  const int64_t s = c_.r - 6;
  std::memcpy(b + s, "select", 6);
  Scanner sub(ctx_, b + s, c_.hard - s, /*nested=*/true, level_ + 1);
  const CallResult res = sub.Run();
  clauses_.OnSubquery();
  bool closed = false;
  if (c_.w + res.length <= c_.end) {
    std::memmove(b + c_.w, b + s, static_cast<size_t>(res.length));
    c_.w += res.length;
    if (res.ended_on_paren && c_.w < c_.end) {
      c_.Put(')');
      closed = true;
    }
  } else {
    // Only whole words of a subquery that does not fit.
    int64_t k = std::min({res.length, c_.end - c_.w + 1, c_.hard - c_.w});
    while (k > 0 && b[s + k - 1] != ' ') --k;
    if (k > 0) {
      std::memmove(b + c_.w, b + s, static_cast<size_t>(k));
      c_.w += k;
    }
  }
  c_.r = s + res.consumed;
  truncated_ = truncated_ || res.truncated;
  // The nested scan read the `)` of the group OpenParen counted, so that level is closed here.
  if (res.ended_on_paren) {
    --depth_;
    if (closed) GroupClosed();
  }
  *stop = res.early_stop ? Stop::kNestedEarly : Stop::kNone;
  return true;
}

// Works like OpenSubquery, but `select` is still unread: it is lowercased at the read position and
// the nested scan starts there. The `)` written afterwards closes the IN list's group, and one
// more `)` right after it is taken as well.
Scanner::Stop Scanner::InListSubquery() {
  char* const b = c_.b;
  const int64_t s = c_.r;
  std::memcpy(b + s, "select", 6);
  Scanner sub(ctx_, b + s, c_.hard - s, /*nested=*/true, level_ + 1);
  const CallResult res = sub.Run();
  clauses_.OnSubquery();
  if (c_.w + res.length <= c_.end) {
    std::memmove(b + c_.w, b + s, static_cast<size_t>(res.length));
    c_.w += res.length;
  }
  if (c_.w < c_.end) {
    c_.Put(')');
    GroupClosed();
  }
  c_.r = s + res.consumed;
  truncated_ = truncated_ || res.truncated;
  if (res.early_stop) return Stop::kNestedEarly;
  if (c_.r < c_.end && b[c_.r] == ')') {
    ++c_.r;
    if (c_.w < c_.end) {
      c_.Put(')');
      GroupClosed();
    }
  }
  return Stop::kNone;
}

// Scanners in the chain start at their predecessor's rest_. They are concluded from the last
// statement back to the first, so each one knows whether the statement after it is nonempty and
// can append `;...`. The answer for the first later statement is returned.
bool Scanner::RunRestForTags() {
  // Each later statement of the batch is digested only for its tags and to
  // learn whether it is empty; a batch of many statements is a chain,
  // walked here without recursion.
  std::vector<std::unique_ptr<Scanner>> pending;
  auto cur = std::make_unique<Scanner>(ctx_, c_.b + rest_, c_.hard - rest_, false, level_ + 1);
  for (;;) {
    const Stop s = cur->Scan();
    if (s != Stop::kRest) {
      cur->Conclude(s);
      break;
    }
    auto next = std::make_unique<Scanner>(ctx_, cur->c_.b + cur->rest_, cur->c_.hard - cur->rest_,
                                          false, level_ + 1);
    pending.push_back(std::move(cur));
    cur = std::move(next);
  }
  bool nonempty = cur->length_ > 0;
  while (!pending.empty()) {
    cur = std::move(pending.back());
    pending.pop_back();
    cur->CompleteRest(nonempty);
    cur->Conclude(Stop::kEnd);
    nonempty = cur->length_ > 0;
  }
  return nonempty;
}

// `;...` is appended only as far as the parse end allows, and the digest counts as truncated even
// when none of it fits.
void Scanner::CompleteRest(bool rest_nonempty) {
  if (!rest_nonempty) return;
  for (const char ch : std::string_view(";...")) {
    if (c_.w < c_.end) c_.Put(ch);
  }
  truncated_ = true;
}

}  // namespace zv::digest::internal
