// Text helpers for the log and message formats the agent shares with the
// rest of its suite: %q-style quoting, compact durations (1m30s, 350ms,
// 4.2s), the shortest decimal that reads back as the same double, %v lists
// and maps and %#v literal-like maps. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Double-quoted text with escapes for quotes, backslashes, control bytes and
// bytes that are not valid UTF-8 (as \xNN); printable UTF-8 is kept (%q).
std::string Quote(std::string_view s);

// Compact duration text: "0s", "1.5µs", "350ms", "4.2s", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The digits and decimal exponent of the shortest decimal that reads back as
// v (v finite and positive): v = 0.<digits> * 10^point.
struct ShortestDecimal {
  std::string digits;  // no leading or trailing zeros, at least one digit
  int point = 0;       // position of the decimal point relative to digits
};
ShortestDecimal ShortestDigits(double v);

// %v of a double: shortest round-trip digits, exponent form ("1e+06",
// "1e-05") when the exponent is below -4 or at least 6; "NaN", "+Inf",
// "-Inf".
std::string FormatFloat(double v);
// Like FormatFloat but the exponent form is used when the exponent is below
// -4 or at least `exp_threshold`.
std::string FormatFloatG(double v, int exp_threshold);

// %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// %v of a map of texts: "map[a:1 b:2]" (keys sorted).
std::string FormatMap(const std::map<std::string, std::string>& m);
// %#v of a map of texts: map[string]string{"a":"1", "b":"2"} (keys sorted).
std::string FormatMapLiteral(const std::map<std::string, std::string>& m);

}  // namespace zv
