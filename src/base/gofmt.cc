/*
 * Formats values as text. Quote walks UTF-8 runes and escapes any rune missing from the sorted
 * printable range tables. FormatDuration builds its text backwards with FracInto and IntInto, then
 * reverses it. ShortestDigits takes shortest round-trip digits from std::to_chars, and
 * FormatFloatG lays them out in fixed or exponent form. The list and map helpers join items with
 * separators.
 */
#include "base/gofmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace zv {
namespace {

// Inclusive code point ranges. IsPrintRune uses the 16-bit table for runes up to U+FFFF.
struct PrintRange16 {
  uint16_t lo, hi;
};
struct PrintRange32 {
  uint32_t lo, hi;
};
#include "base/printable_ranges.inc"

template <typename Range, size_t N>
bool InRanges(const Range (&ranges)[N], uint32_t r) {
  // The ranges must be sorted and non-overlapping. The search finds the first range whose hi is at
  // least r, and r matches only if that range also starts at or below r.
  const Range* it = std::lower_bound(ranges, ranges + N, r,
                                     [](const Range& range, uint32_t v) { return range.hi < v; });
  return it != ranges + N && it->lo <= r;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Other
// spaces, invisible format characters (zero-width, bidi controls) and
// unassigned code points are escaped, so what a log shows is what was given.
bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFFFF) return InRanges(kPrintable16, r);
  return InRanges(kPrintable32, r);
}

// Appends the fraction of v / 10^prec without trailing zeros (and without
// the point when the fraction is 0); returns v / 10^prec.
uint64_t FracInto(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

// Zero still yields "0", so inner fields such as the 0 in "2m0s" are printed.
void IntInto(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(s, i, &rune);
    const auto r = static_cast<int32_t>(rune);
    // DecodeRune returning 0 marks invalid UTF-8. Only that one byte is escaped as \x, and
    // decoding resumes at the next byte, so "trunc\xC3" ends in \xc3.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i += 1;
      continue;
    }
    // Quote and backslash are printable ASCII, so they must be caught before the printable check.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(rune)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // The magnitude is taken in unsigned arithmetic so that the int64 minimum, 2^63 ns, does not
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";
  std::string rev;  // built backwards
  // The unit sets how many low digits form the fraction: 1100000 ns is in the ms range with prec
  // 6, giving "1.1ms".
  if (u < 1'000'000'000ULL) {
    int prec;
    std::string unit;
    if (u < 1'000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3, unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6, unit = "ms";
    }
    rev.assign(unit.rbegin(), unit.rend());
    u = FracInto(rev, u, prec);
    IntInto(rev, u);
  } else {
    // Example 3723500 ms: the fraction gives ".5", 3723 s gives 3 s, 62 min gives 2 m and 1 h
    // remains, so the result is "1h2m3.5s". Hours have no cap.
    rev.push_back('s');
    u = FracInto(rev, u, 9);
    IntInto(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      IntInto(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        IntInto(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

ShortestDecimal ShortestDigits(double v) {
  char buf[64];
  // Scientific to_chars with no precision gives the shortest round-trip digits. 1234567 gives
  // "1.234567e+06", so digits are "1234567" and point is 7. fabs drops the sign, and callers add
  // it back.
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  ShortestDecimal out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  out.point = exp + 1;
  return out;
}

std::string FormatFloatG(double v, int exp_threshold) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out = std::signbit(v) ? "-" : "";
  // Zero never reaches ShortestDigits, and signbit keeps -0.0 as "-0".
  if (v == 0) return out + "0";
  ShortestDecimal d = ShortestDigits(v);
  // exp is the power of ten of the first digit: 0.0001 has exp -4 and stays fixed, while 0.00001
  // has -5 and uses exponent form.
  int exp = d.point - 1;
  if (exp < -4 || exp >= exp_threshold) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    // The exponent is signed and has at least two digits, as in "1e+06" and "2.5e-07".
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  // With digits "1", point -3 gives "0.0001" and point 3 gives "100". Point 1 with digits "15"
  // splits to "1.5".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

std::string FormatFloat(double v) { return FormatFloatG(v, 6); }

std::string FormatList(const std::vector<std::string>& items) {
  // Items are joined as they stand, so an item containing a space cannot be told apart from two
  // items.
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, which is why the output is sorted.
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

std::string FormatMapLiteral(const std::map<std::string, std::string>& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += Quote(k);
    out.push_back(':');
    out += Quote(v);
  }
  out.push_back('}');
  return out;
}

}  // namespace zv
