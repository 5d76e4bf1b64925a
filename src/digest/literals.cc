/*
 * Measures literals without writing: quoted strings and identifiers, signed decimal, hex and
 * binary numbers, and runs of hexadecimal digits. The scanner calls them on input bytes up to its
 * hard limit and on its own output. It uses the returned lengths to advance its read position or
 * to fold bytes into `?`.
 */
#include "digest/literals.h"

#include <cstring>
#include <utility>

#include "digest/bytes.h"

namespace zv::digest::internal {

StringExtent skipStringliteral(const char* p, int64_t n, uint8_t quote, int alt, bool doubled) {
  // Too short to hold a closing quote after the opening one and a byte.
  if (n < 3) return {n, n >= 2 && static_cast<uint8_t>(p[n - 1]) == quote};
  int q = quote;
  int a = alt;
  int64_t i = 1;
  for (;;) {
    const void* hit = i < n ? std::memchr(p + i, q, static_cast<size_t>(n - i)) : nullptr;
    if (hit == nullptr) return {n, false};
    const int64_t k = static_cast<const char*>(hit) - p;
    if (doubled && q == '\'' && k + 1 < n && p[k + 1] == '\'') {
      i = k + 2;
      continue;
    }
    if (p[k - 1] == '\\') {
      int64_t run = 0;
      for (int64_t j = k - 1; j >= 0 && p[j] == '\\'; --j) ++run;
      // Only an odd run escapes: in `'a\'b'` the inner quote has one backslash and is skipped,
      // while in `'a\\'` the run of two leaves the last quote closing the literal.
      if (run % 2 == 1) {
        i = k + 1;
        continue;
      }
    }
    // The quote closes a piece; an adjacent piece continues the literal.
    int64_t j = k + 1;
    while (j < n && IsSpace(static_cast<uint8_t>(p[j]))) ++j;
    if (j < n) {
      const int next = static_cast<uint8_t>(p[j]);
      if (next == q || (a != kNoQuote && next == a)) {
        // A piece opened by alt must be closed by alt, so the two roles swap.
        if (next != q) std::swap(q, a);
        i = j + 1;
        continue;
      }
    }
    return {k + 1, true};
  }
}

int64_t skipNumberLiteral(const char* p, int64_t n, int prev) {
  auto at = [&](int64_t i) { return static_cast<uint8_t>(p[i]); };
  int64_t i = 0;
  bool sign = false;
  if (n > 0 && (p[0] == '-' || p[0] == '+')) {
    sign = true;
    i = 1;
  }
  if (i + 1 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'b')) {
    int64_t j = i + 2;
    while (j < n && IsHexDigit(at(j))) ++j;
    // A word byte after the digits rejects the number: `0xZZ` gives 0, while a bare `0x` still
    // gives 2.
    if (j < n && isWordByte(at(j))) return 0;
    return j;
  }
  int64_t j = i;
  while (j < n && IsDigit(at(j))) ++j;
  int64_t digits = j - i;
  if (j < n && p[j] == '.') {
    // `.5` after `a` or `?` gives 0, so a qualifier dot stays a dot; after a blank, or as `-.5`,
    // it is a number.
    if (!sign && digits == 0 && prev >= 0 &&
        (prev == '?' || isWordByte(static_cast<uint8_t>(prev)))) {
      return 0;
    }
    ++j;
    const int64_t f = j;
    while (j < n && IsDigit(at(j))) ++j;
    digits += j - f;
  }
  if (digits == 0) return 0;
  // An exponent may be empty: `1e` gives 2, but `1ex` gives 0.
  if (j < n && (p[j] == 'e' || p[j] == 'E')) {
    ++j;
    if (j < n && (p[j] == '-' || p[j] == '+')) ++j;
    while (j < n && IsDigit(at(j))) ++j;
    if (j < n && (IsLetter(at(j)) || p[j] == '_')) return 0;
    return j;
  }
  if (j < n && isWordByte(at(j))) return 0;
  return j;
}

int64_t skipHexLiteral(const char* p, int64_t n) {
  int64_t i = 0;
  while (i < n && IsHexDigit(static_cast<uint8_t>(p[i]))) ++i;
  return i;
}

int64_t skipHexLiteralSuffix(const char* out, int64_t w) {
  int64_t s = 0;
  while (s < w) {
    const uint8_t c = static_cast<uint8_t>(out[w - s - 1]);
    if (!IsHexDigit(c) && c != '?') break;
    ++s;
  }
  return s;
}

bool hexLookahead(const char* p, int64_t n) {
  int64_t i = 0;
  while (i < n && IsHexLetter(static_cast<uint8_t>(p[i]))) ++i;
  return i > 0 && i < n && IsDigit(static_cast<uint8_t>(p[i]));
}

}  // namespace zv::digest::internal
