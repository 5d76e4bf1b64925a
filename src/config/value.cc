/*
 * Parses option text into typed values and prints them back, with number, boolean and duration
 * syntax that accepts base prefixes, digit-separating underscores and unit suffixes such as
 * "1h30m". Number helpers report failures through the shared kParseError and kRangeError messages,
 * while durations build messages quoting the input. SetScalar and PrintScalar pick a parser and
 * printer by target type at compile time and back ScalarValue. StringSlice, StringChoose and
 * delimitersFlag validate before storing, so a failed Set leaves the prior value in place.
 */
#include "config/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/gofmt.h"
#include "base/panic.h"

namespace zv::config {
namespace {

Error ParseErr() { return MakeError(std::string(kParseError)); }
Error RangeErr() { return MakeError(std::string(kRangeError)); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // '^' marks the start, '0' a digit, '_' an underscore and '!' anything else; an underscore is
  // accepted only right after a digit, and the text may not end on one. "1_000" passes; "_1",
  // "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // Setting saw to '0' lets an underscore follow the prefix directly, as in "0x_ff".
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character straight after an underscore is rejected, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// Unsigned parse with base prefixes; `max` is the largest allowed value.
NumErr ParseUintBase0(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return NumErr::kSyntax;
  std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 with b, o or x and at least one more character picks that base; any other leading
  // 0 means octal, so "017" is 15 and "0" alone is 0. "0x" with nothing after takes the octal
  // branch and fails on 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Any letter gets a digit value, so letters beyond the base fail the check below as syntax
      // errors.
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    // Comparing against (max - d) / base before multiplying keeps n*base+d from wrapping; on
    // overflow out is set to max and kRange returned.
    if (d > max || n > (max - d) / base) {
      *out = max;
      return NumErr::kRange;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(whole)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

bool HasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

// Consumes leading decimal digits; fails when the value passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // These guards keep v*10 within 64 bits; the value may reach 2^63 exactly so that a negative
    // duration can hit the int64 minimum.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes leading fraction digits; digits beyond what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once a digit no longer fits, the rest are consumed but ignored and scale stops growing, so
    // f/scale still equals the kept leading digits.
    if (overflow) continue;
    if (v > ((uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The two escaped spellings map to 1000 like "us". An unknown unit returns 0, which the caller
  // treats as an error.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  // A shift by 64 would be undefined, so 64 or more bits uses the full range; bits 8 gives max
  // 255.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  switch (ParseUintBase0(text, max, &v)) {
    case NumErr::kNone:
      return v;
    case NumErr::kRange:
      return RangeErr();
    case NumErr::kSyntax:
      break;
  }
  return ParseErr();
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return ParseErr();
  bool neg = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative limit is one larger than the positive one: for bits 8, "-128" is allowed but
  // "128" is a range error.
  uint64_t cutoff = uint64_t{1} << (bits - 1);  // magnitude of the minimum
  uint64_t max = neg ? cutoff : cutoff - 1;
  uint64_t v = 0;
  switch (ParseUintBase0(s, max, &v)) {
    case NumErr::kNone:
      break;
    case NumErr::kRange:
      return RangeErr();
    case NumErr::kSyntax:
      return ParseErr();
  }
  // Negating v-1 and subtracting one avoids forming +2^63 in int64; for v = 2^63 this yields the
  // int64 minimum.
  if (neg) return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
  return static_cast<int64_t>(v);
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseErr();
  const double sign = neg ? -1.0 : 1.0;
  // Infinity words match case-insensitively and only as the whole text; nan ignores any sign.
  if (s.size() == 3 && HasPrefixFold(s, "inf")) return sign * HUGE_VAL;
  if (s.size() == 8 && HasPrefixFold(s, "infinity")) return sign * HUGE_VAL;
  if (s.size() == 3 && HasPrefixFold(s, "nan")) return std::nan("");

  // Digits are copied without underscores and, for hex, without the 0x prefix, which
  // std::from_chars in hex format does not accept.
  bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  std::string digits;
  digits.reserve(s.size());
  bool underscores = false;
  bool saw_digit = false;
  bool saw_exp = false;
  for (size_t i = hex ? 2 : 0; i < s.size(); ++i) {
    char c = s[i];
    bool exp_char = hex ? Lower(c) == 'p' : Lower(c) == 'e';
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (exp_char) {
      saw_exp = true;
    } else if (c >= '0' && c <= '9') {
      saw_digit = true;
    } else if (hex && !saw_exp && Lower(c) >= 'a' && Lower(c) <= 'f') {
      saw_digit = true;
    } else if (c != '.' && !((c == '+' || c == '-') && saw_exp)) {
      return ParseErr();
    }
    digits.push_back(c);
  }
  // A hex float must carry a p exponent, so "0x1" is rejected while "0x1p0" is 1.
  if (!saw_digit || (hex && !saw_exp)) return ParseErr();
  if (underscores && !UnderscoreOK(s)) return ParseErr();

  double v = 0;
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] =
      std::from_chars(begin, end, v, hex ? std::chars_format::hex : std::chars_format::general);
  // ptr must reach the end: leftover text, such as a second exponent, fails the parse rather than
  // being ignored.
  if (ptr != end) return ParseErr();
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as the nearest tiny value or 0.
    std::string copy = hex ? "0x" + digits : digits;
    errno = 0;
    double w = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(w)) return RangeErr();
    v = w;
  } else if (ec != std::errc()) {
    return ParseErr();
  }
  return sign * v;
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return ParseErr();
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string invalid = "time: invalid duration " + Quote(text);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only input allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return MakeError(invalid);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return MakeError(invalid);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return MakeError(invalid);
    // pre and post record whether digits appeared on either side of the dot, so "1.s" and ".5s"
    // are accepted but ".s" is not.
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return MakeError(invalid);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return MakeError("time: missing unit in duration " + Quote(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return MakeError("time: unknown unit " + Quote(u) + " in duration " + Quote(text));
    }
    if (v > kLimit / unit) return MakeError(invalid);
    v *= unit;
    if (f > 0) {
      // The fraction adds f*unit/scale nanoseconds, truncated: "1.5h" gives 3600e9 + 5*(3600e9/10)
      // = 5400e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return MakeError(invalid);
    }
    d += v;
    // The total may equal 2^63 here; it survives only for negative input, where it becomes the
    // int64 minimum.
    if (d > kLimit) return MakeError(invalid);
  }
  if (neg) {
    return std::chrono::nanoseconds(d == kLimit ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(d));
  }
  if (d > kLimit - 1) return MakeError(invalid);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::vector<std::string> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= lets the piece after the last separator be read; for ",/a,," only "/a" is kept.
  while (start <= text.size()) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) at = text.size();
    if (at > start) out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// ScalarValue ---------------------------------------------------------------

namespace {

template <typename T>
Status SetScalar(T* target, std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    auto r = ParseBool(text);
    if (!r) return r.error();
    *target = *r;
  } else if constexpr (std::is_same_v<T, std::string>) {
    target->assign(text);
  } else if constexpr (std::is_same_v<T, double>) {
    auto r = ParseFloat(text);
    if (!r) return r.error();
    *target = *r;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    auto r = ParseDuration(text);
    if (!r) return r.error();
    *target = *r;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // The bit width comes from the target type, so the parsed value fits T before the cast.
    auto r = ParseInt(text, static_cast<int>(sizeof(T) * 8));
    if (!r) return r.error();
    *target = static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = ParseUint(text, static_cast<int>(sizeof(T) * 8));
    if (!r) return r.error();
    *target = static_cast<T>(*r);
  } else {
    // The condition depends on T, so the assertion fires only when an unsupported type is
    // instantiated.
    static_assert(sizeof(T) == 0, "variable type not supported for option");
  }
  return Status::Ok();
}

template <typename T>
std::string PrintScalar(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    return FormatFloat(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return FormatDuration(v);
  } else {
    return std::to_string(v);
  }
}

}  // namespace

template <typename T>
Status ScalarValue<T>::Set(std::string_view text) {
  return SetScalar(target_, text);
}

template <typename T>
std::string ScalarValue<T>::String() const {
  return PrintScalar(*target_);
}

// Set and String are defined only in this file, so each supported type is instantiated here to be
// usable elsewhere.
template class ScalarValue<bool>;
template class ScalarValue<int>;
template class ScalarValue<int64_t>;
template class ScalarValue<unsigned>;
template class ScalarValue<uint64_t>;
template class ScalarValue<double>;
template class ScalarValue<std::string>;
template class ScalarValue<std::chrono::nanoseconds>;

// StringSlice ---------------------------------------------------------------

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items = SplitNonEmpty(text, ',');
  // Text with only commas, or none, is an error and leaves the previous items untouched.
  if (items.empty()) return MakeError("empty list");
  items_ = std::move(items);
  return Status::Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items_[i];
  }
  return out;
}

// StringChoose --------------------------------------------------------------

Status StringChoose::Set(std::string_view word) {
  if (options.find(word) == options.end()) return MakeError("value not allowed");
  choice.assign(word);
  return Status::Ok();
}

int StringChoose::Int() const {
  auto it = options.find(choice);
  // A choice missing from options reads as 0.
  return it == options.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string default_word, const std::vector<std::string>& others) {
  StringChoose c;
  // Every word maps to 0, and a default repeated among others collapses into one entry.
  c.options[default_word] = 0;
  for (const auto& w : others) c.options[w] = 0;
  c.choice = std::move(default_word);
  return c;
}

StringChoose NewStringChooseMap(std::string default_word, std::map<std::string, int> options) {
  // The default must be one of the keys; otherwise this panics rather than returning an error.
  if (options.find(default_word) == options.end()) {
    RaisePanic("Invalid StringChoose map default option [" + default_word + "]");
  }
  StringChoose c;
  c.options.insert(options.begin(), options.end());
  c.choice = std::move(default_word);
  return c;
}

// delimitersFlag ------------------------------------------------------------

Status delimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return MakeError("too many delimiters provided");
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the only control character allowed; bytes above 0x7E, including any UTF-8 sequence,
    // are rejected.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) {
      return MakeError("delimiters must be printable ASCII characters");
    }
  }
  std::string v(text);
  // Shorter input is padded with spaces to exactly two characters: "," becomes ", " and empty text
  // two spaces.
  v.resize(2, ' ');
  value_ = std::move(v);
  return Status::Ok();
}

}  // namespace zv::config
