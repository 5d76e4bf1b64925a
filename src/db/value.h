// Values of the SQL access layer: what a result cell or a statement
// parameter holds, and the typed, nullable scanning of cells into C++
// variables (int64_t, double, std::string, Bytes, TimePoint, ... and
// std::optional of each, which reads NULL as nullopt).
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace zv::db {

using Bytes = std::vector<uint8_t>;

// A date and time without time zone, as SQL Server keeps it (read as UTC).
struct Timestamp {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

// NULL, an integer (every integer width and bit), a float, UTF-8 text
// (also decimals, GUIDs, sql_variant and xml), binary, or a time stamp.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes, Timestamp>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A time stamp parameter from a point in time (UTC).
Timestamp TimestampFromTimePoint(TimePoint t);
// The point in time of a time stamp read as UTC; fails outside the range of
// TimePoint (years 1678 to 2261).
Result<TimePoint> TimePointFromTimestamp(const Timestamp& t);
// "YYYY-MM-DD hh:mm:ss.fffffffff" without trailing zeros in the fraction.
std::string FormatTimestamp(const Timestamp& t);
// A short form of a value for error messages.
std::string DescribeValue(const Value& v);

// Scans one value into a destination, converting like a database/sql
// driver would: numbers from text parse, text from numbers formats, NULL
// only into std::optional (or Value).
Status ScanInto(const Value& v, int64_t& out);
Status ScanInto(const Value& v, int32_t& out);
Status ScanInto(const Value& v, uint64_t& out);
Status ScanInto(const Value& v, double& out);
Status ScanInto(const Value& v, bool& out);
Status ScanInto(const Value& v, std::string& out);
Status ScanInto(const Value& v, Bytes& out);
Status ScanInto(const Value& v, Timestamp& out);
Status ScanInto(const Value& v, TimePoint& out);
Status ScanInto(const Value& v, Value& out);

template <typename T>
Status ScanInto(const Value& v, std::optional<T>& out) {
  if (IsNull(v)) {
    out.reset();
    return Status::Ok();
  }
  T tmp{};
  Status s = ScanInto(v, tmp);
  if (!s.ok()) return s;
  out = std::move(tmp);
  return Status::Ok();
}

}  // namespace zv::db
