// Byte classes of the SQL digest normaliser, answered from one 256-entry
// table. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zv::digest::internal {

// Each byte's classes are OR-ed bits in one table entry, so any test is one load and one mask.
// Some bits imply others: every digit also carries the alphanumeric, word, hex and terminator
// bits.
enum ByteClassBit : uint8_t {
  kSpaceBit = 1 << 0,       // below 0x21, or 0xA0 (a non-breaking space)
  kWordBit = 1 << 1,        // A-Z a-z 0-9 _
  kAlnumBit = 1 << 2,       // A-Z a-z 0-9
  kHexBit = 1 << 3,         // 0-9 a-f A-F
  kTerminatorBit = 1 << 4,  // a word byte or one of " # * + - / < = > ` % ;
  kDigitBit = 1 << 5,       // 0-9
  kUpperBit = 1 << 6,       // A-Z
  kLowerBit = 1 << 7,       // a-z
};

// Built at compile time by testing each of the 256 byte values against the ranges the bits name.
// Bytes from 0x80 up, other than 0xA0, get no bit at all.
constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t v = 0;
    if (c < 0x21 || c == 0xA0) v |= kSpaceBit;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (upper) v |= kUpperBit;
    if (lower) v |= kLowerBit;
    if (digit) v |= kDigitBit;
    if (upper || lower || digit) v |= kAlnumBit | kWordBit;
    if (c == '_') v |= kWordBit;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHexBit;
    // Any word byte is also a terminator, so a value ends at letters, digits and underscore as
    // well as at the listed punctuation.
    if ((v & kWordBit) || c == '"' || c == '#' || c == '*' || c == '+' || c == '-' || c == '/' ||
        c == '<' || c == '=' || c == '>' || c == '`' || c == '%' || c == ';') {
      v |= kTerminatorBit;
    }
    t[c] = v;
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

inline bool IsSpace(uint8_t c) { return kByteClasses[c] & kSpaceBit; }
inline bool isWordByte(uint8_t c) { return kByteClasses[c] & kWordBit; }
inline bool isAlphanumeric(uint8_t c) { return kByteClasses[c] & kAlnumBit; }
inline bool isValueTerminator(uint8_t c) { return kByteClasses[c] & kTerminatorBit; }
inline bool IsHexDigit(uint8_t c) { return kByteClasses[c] & kHexBit; }
inline bool IsDigit(uint8_t c) { return kByteClasses[c] & kDigitBit; }
inline bool IsUpper(uint8_t c) { return kByteClasses[c] & kUpperBit; }
inline bool IsLower(uint8_t c) { return kByteClasses[c] & kLowerBit; }
inline bool IsLetter(uint8_t c) { return kByteClasses[c] & (kUpperBit | kLowerBit); }
// True only for a-f and A-F: the hex bit must be set while the digit bit is clear.
inline bool IsHexLetter(uint8_t c) { return (kByteClasses[c] & (kHexBit | kDigitBit)) == kHexBit; }
// Lowers ASCII only; bytes outside A-Z, including 0x80 and up, pass through unchanged.
inline char ToLower(uint8_t c) { return static_cast<char>(IsUpper(c) ? c + ('a' - 'A') : c); }

// Whether p[0, n) is `lower` in any letter case.
inline bool EqualsLower(const char* p, int64_t n, std::string_view lower) {
  // The lengths are compared first so the loop never reads past either side. `lower` must already
  // be lower case, because only p is lowered; for example "SeLeCt" with n = 6 matches "select".
  if (n != static_cast<int64_t>(lower.size())) return false;
  for (int64_t i = 0; i < n; ++i) {
    if (ToLower(static_cast<uint8_t>(p[i])) != lower[static_cast<size_t>(i)]) return false;
  }
  return true;
}

}  // namespace zv::digest::internal
