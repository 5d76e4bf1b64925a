// Literal scanners of the SQL digest normaliser: quoted strings and
// identifiers, numbers, and the hexadecimal runs that are folded inside
// names. Each looks at a byte range and answers a length; none writes.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>

namespace zv::digest::internal {

// No alternate quote for skipStringliteral.
inline constexpr int kNoQuote = -1;

struct StringExtent {
  int64_t length = 0;       // bytes from the opening quote on
  bool terminated = false;  // whether the last byte closes the literal
};

// The extent of the quoted literal at p[0] (the opening byte) within
// p[0, n): searched for `quote` from offset 1; a backslash-escaped quote
// does not close it, `doubled` lets '' continue a single-quoted literal,
// and a quote (or `alt`, which then swaps roles with `quote`) after
// whitespace continues it with a new piece. Unterminated: all of n.
StringExtent skipStringliteral(const char* p, int64_t n, uint8_t quote, int alt, bool doubled);

// The length of the number at p[0] within p[0, n), or 0 when the bytes
// are not a number. `prev` is the last byte written to the digest (or -1):
// a bare ".5" right after a name or `?` is a qualifier dot, not a number.
int64_t skipNumberLiteral(const char* p, int64_t n, int prev);

// The run of hexadecimal digits at p[0] within p[0, n).
int64_t skipHexLiteral(const char* p, int64_t n);

// How many bytes at the end of out[0, w) are hexadecimal digits or `?`.
int64_t skipHexLiteralSuffix(const char* out, int64_t w);

// Whether p[0, n) starts with a run of hexadecimal letters ended by a
// decimal digit.
bool hexLookahead(const char* p, int64_t n);

}  // namespace zv::digest::internal
