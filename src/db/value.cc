/*
 * Converts driver values, a variant of NULL, int64, double, string, Bytes and Timestamp, into
 * typed destinations through the ScanInto overloads, and converts timestamps to and from a
 * nanosecond TimePoint. Numeric and bool scans fall back to the value's text, so a string column
 * can fill an int. A failure is Unsupported when the kind cannot go to the destination at all, and
 * Convert when the kind fits but the content does not parse or fit.
 */
#include "db/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/civil.h"
#include "base/gofmt.h"

namespace zv::db {
namespace {

// Relies on the order of Value's alternatives; any index past 4 is taken for the timestamp.
const char* KindName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    case 4:
      return "[]byte";
    default:
      return "time.Time";
  }
}

Error Unsupported(const Value& v, std::string_view dest) {
  if (IsNull(v)) return Errorf("converting NULL to {} is unsupported", dest);
  return Errorf("unsupported Scan, storing driver.Value type {} into type {}", KindName(v), dest);
}

Error Convert(const Value& v, std::string_view dest, std::string_view why) {
  return Errorf("converting driver.Value type {} ({}) to a {}: {}", KindName(v),
                Quote(DescribeValue(v)), dest, why);
}

// The text of a number, text or binary value (what a numeric scan parses).
std::optional<std::string> AsText(const Value& v) {
  // NULL and Timestamp have no text, so numeric scans of them are unsupported.
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FormatFloatG(*d, 21);
  return std::nullopt;
}

template <typename Int>
Status ScanInt(const Value& v, Int& out, std::string_view name) {
  // The maximum is compared as uint64 so uint64's own maximum does not turn negative; for int32,
  // 3000000000 is out of range, and for uint64, -1 fails against the minimum 0.
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        (*i > 0 &&
         static_cast<uint64_t>(*i) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
      return Convert(v, name, "value out of range");
    }
    out = static_cast<Int>(*i);
    return Status::Ok();
  }
  auto text = AsText(v);
  if (!text) return Unsupported(v, name);
  Int parsed{};
  // The whole text must be consumed: "12a" is invalid syntax, while "99999999999999999999" into
  // int64 is out of range.
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
  if (ec == std::errc::result_out_of_range) return Convert(v, name, "value out of range");
  if (ec != std::errc() || p != text->data() + text->size() || text->empty()) {
    return Convert(v, name, "invalid syntax");
  }
  out = parsed;
  return Status::Ok();
}

}  // namespace

Timestamp TimestampFromTimePoint(TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  // Floor division, so times before the epoch land on the previous day: -1 ns gives days -1 and
  // rest 86399999999999, that is 23:59:59.999999999.
  int64_t days = ns / 86'400'000'000'000;
  int64_t rest = ns % 86'400'000'000'000;
  if (rest < 0) {
    rest += 86'400'000'000'000;
    --days;
  }
  Timestamp ts;
  const CivilDate date = CivilFromDays(days);
  ts.year = static_cast<int>(date.year);
  ts.month = static_cast<int>(date.month);
  ts.day = static_cast<int>(date.day);
  int64_t secs = rest / 1'000'000'000;
  ts.hour = static_cast<int>(secs / 3600);
  ts.minute = static_cast<int>(secs / 60 % 60);
  ts.second = static_cast<int>(secs % 60);
  ts.nanos = static_cast<int>(rest % 1'000'000'000);
  return ts;
}

Result<TimePoint> TimePointFromTimestamp(const Timestamp& t) {
  // The day is not checked against the month, and second 60 passes.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
      t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60 || t.nanos < 0 ||
      t.nanos > 999'999'999) {
    return Errorf("invalid time stamp {}", FormatTimestamp(t));
  }
  // Nanoseconds from the epoch fit in int64 for about 292 years either side of 1970.
  if (t.year < 1678 || t.year > 2261) {
    return Errorf("time stamp {} is out of the supported range", FormatTimestamp(t));
  }
  int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return TimePoint(Duration(secs * 1'000'000'000 + t.nanos));
}

std::string FormatTimestamp(const Timestamp& t) {
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                              t.minute, t.second);
  // Trailing zeros of the fraction are dropped: 500000000 nanos prints as .5.
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

std::string DescribeValue(const Value& v) {
  struct V {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(const std::string& s) const {
      // Long strings are cut at 64 characters and bytes at 32.
      return s.size() > 64 ? s.substr(0, 64) + "..." : s;
    }
    std::string operator()(const Bytes& b) const {
      std::string s = "0x";
      for (size_t i = 0; i < b.size() && i < 32; ++i) s += fmt::format("{:02x}", b[i]);
      if (b.size() > 32) s += "...";
      return s;
    }
    std::string operator()(const Timestamp& t) const { return FormatTimestamp(t); }
  };
  return std::visit(V{}, v);
}

Status ScanInto(const Value& v, int64_t& out) { return ScanInt(v, out, "int64"); }
Status ScanInto(const Value& v, int32_t& out) { return ScanInt(v, out, "int32"); }
Status ScanInto(const Value& v, uint64_t& out) { return ScanInt(v, out, "uint64"); }

Status ScanInto(const Value& v, double& out) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
    return Status::Ok();
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Integers beyond 2^53 can lose precision.
    out = static_cast<double>(*i);
    return Status::Ok();
  }
  auto text = AsText(v);
  if (!text) return Unsupported(v, "float64");
  double parsed = 0;
  std::string_view s = *text;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Convert(v, "float64", "invalid syntax");
  }
  out = parsed;
  return Status::Ok();
}

Status ScanInto(const Value& v, bool& out) {
  // Only 0 and 1 convert from an integer; 2 fails, as does any text missing from kWords.
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i == 0 || *i == 1) {
      out = *i == 1;
      return Status::Ok();
    }
    return Convert(v, "bool", "invalid syntax");
  }
  auto text = AsText(v);
  if (!text) return Unsupported(v, "bool");
  static const std::pair<const char*, bool> kWords[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (auto [w, b] : kWords) {
    if (*text == w) {
      out = b;
      return Status::Ok();
    }
  }
  return Convert(v, "bool", "invalid syntax");
}

Status ScanInto(const Value& v, std::string& out) {
  // Bytes go through AsText and are copied as raw characters.
  if (auto* t = std::get_if<Timestamp>(&v)) {
    out = FormatTimestamp(*t);
    return Status::Ok();
  }
  auto text = AsText(v);
  if (!text) return Unsupported(v, "string");
  out = std::move(*text);
  return Status::Ok();
}

Status ScanInto(const Value& v, Bytes& out) {
  // Numbers are unsupported here, unlike in the string scan.
  if (auto* b = std::get_if<Bytes>(&v)) {
    out = *b;
    return Status::Ok();
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    out.assign(s->begin(), s->end());
    return Status::Ok();
  }
  return Unsupported(v, "[]uint8");
}

Status ScanInto(const Value& v, Timestamp& out) {
  if (auto* t = std::get_if<Timestamp>(&v)) {
    out = *t;
    return Status::Ok();
  }
  return Unsupported(v, "time.Time");
}

Status ScanInto(const Value& v, TimePoint& out) {
  auto* t = std::get_if<Timestamp>(&v);
  // Also fails for timestamps outside TimePointFromTimestamp's year range.
  if (t == nullptr) return Unsupported(v, "time.Time");
  auto tp = TimePointFromTimestamp(*t);
  if (!tp) return tp.error();
  out = *tp;
  return Status::Ok();
}

Status ScanInto(const Value& v, Value& out) {
  // The only overload here that accepts NULL.
  out = v;
  return Status::Ok();
}

}  // namespace zv::db
