// Option value objects: each one parses (Set) and prints (String) a variable
// that the program owns, plus the text parsers they share (integers with base
// prefixes, floats, booleans and compact durations such as 1h30m).
//
// Values are plain objects without locking: they are filled on one thread
// during start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"

namespace zv::config {

// The error texts the option parser reports for unreadable numbers.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

// Parses an integer of `bits` bits: optional sign, then decimal, 0x/0X hex,
// 0b binary, 0o or leading-0 octal, "_" allowed between digits.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
// Like ParseInt, without a sign.
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
// Decimal or hexadecimal (0x1p-2) float, "inf", "infinity" and "nan" in any
// case, with an optional sign; overflow is a range error.
Result<double> ParseFloat(std::string_view text);
// 1, t, T, TRUE, true, True and their false counterparts.
Result<bool> ParseBool(std::string_view text);
// A signed sequence of decimal numbers with unit suffixes (ns, us, µs, ms,
// s, m, h), e.g. "300ms", "-1.5h", "2h45m"; "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The non-empty pieces of `text` between `sep` characters ("a,,b," is a, b).
std::vector<std::string> SplitNonEmpty(std::string_view text, char sep);

// The interface every option value implements.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` into the variable; on error the variable is unchanged.
  virtual Status Set(std::string_view text) = 0;
  // The variable's printed form.
  virtual std::string String() const = 0;
  // Boolean options may stand on the command line without a value.
  virtual bool IsBoolFlag() const { return false; }
  // List options take several values joined with commas.
  virtual bool IsList() const { return false; }
};

// Binds a plain variable: bool, int, int64_t, unsigned, uint64_t, double,
// std::string or std::chrono::nanoseconds.
template <typename T>
class ScalarValue final : public Value {
 public:
  explicit ScalarValue(T* target) : target_(target) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  T* target_;
};

// A list of texts. Set splits at commas, drops empty pieces and replaces the
// whole list; a text without elements is the error "empty list".
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  Status Set(std::string_view text) override;
  std::string String() const override;  // the elements joined with ","
  bool IsList() const override { return true; }

  const std::vector<std::string>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::string> items_;
};

// A choice among a fixed set of words, each mapped to an integer.
class StringChoose final : public Value {
 public:
  StringChoose() = default;

  Status Set(std::string_view word) override;  // "value not allowed" outside the set
  std::string String() const override { return choice; }
  // The integer of the current choice.
  int Int() const;
  bool Is(std::string_view word) const { return choice == word; }

  std::map<std::string, int, std::less<>> options;
  std::string choice;
};

// The default word and the other words, all mapped to 0, default chosen.
StringChoose NewStringChoose(std::string default_word, const std::vector<std::string>& others);
// The given words with their integers; a default outside the map is a
// programming error (panic).
StringChoose NewStringChooseMap(std::string default_word, std::map<std::string, int> options);

// The program version, printed as is.
struct Version {
  std::string value;
  std::string String() const { return value; }
};

// Two delimiter characters: the separator between a tag's name and value,
// then the terminator between tags. Shorter texts are padded with spaces.
class delimitersFlag final : public Value {
 public:
  delimitersFlag() = default;
  explicit delimitersFlag(std::string_view text) { Set(text).IgnoreError(); }

  // Refuses more than two bytes ("too many delimiters provided") and bytes
  // that are not printable ASCII (the first one goes into every statement
  // the agent sends); pads to two bytes with spaces.
  Status Set(std::string_view text) override;
  std::string String() const override { return value_; }

  char name_value() const { return value_[0]; }
  char terminator() const { return value_[1]; }

 private:
  std::string value_ = "  ";
};

}  // namespace zv::config
