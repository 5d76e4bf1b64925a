/*
 * Converts server time stamps to and from a flat count of 100 ns ticks since 0001-01-01, and reads
 * the 8-byte query hash. The civil-day helpers count days from 1970, so kDaysTo1970 is added on
 * the way in and subtracted on the way out.
 */
#include "queries/query_row.h"

#include <algorithm>

#include "base/civil.h"

namespace zv::queries {
namespace {

// 86'400 seconds times 10'000'000 gives 864'000'000'000 ticks per day.
constexpr int64_t kTicksPerDay = 86'400 * kServerTicksPerSecond;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysTo1970 = 719'162;
// 9999-12-31 23:59:59.9999999.
constexpr int64_t kMaxTicks = 3'652'059 * kTicksPerDay - 1;

}  // namespace

int64_t ServerTicks(const db::Timestamp& t) {
  // One field out of its range rejects the whole stamp.
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 ||
      t.nanos < 0 || t.nanos > 999'999'999) {
    return -1;
  }
  int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
      kDaysTo1970;
  int64_t secs = int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
  // Nanoseconds are cut to whole ticks: 0001-01-02 00:00:00 plus 100 ns is 1 day, or
  // 864'000'000'000 ticks, plus 1 tick, giving 864'000'000'001.
  return days * kTicksPerDay + secs * kServerTicksPerSecond + t.nanos / 100;
}

db::Timestamp TimestampFromServerTicks(int64_t ticks) {
  // Clamping keeps the day count inside years 1..9999, so -5 gives 0001-01-01 00:00:00.
  ticks = std::clamp<int64_t>(ticks, 0, kMaxTicks);
  const CivilDate d = CivilFromDays(ticks / kTicksPerDay - kDaysTo1970);
  int64_t rest = ticks % kTicksPerDay;
  db::Timestamp t;
  t.year = static_cast<int>(d.year);
  t.month = static_cast<int>(d.month);
  t.day = static_cast<int>(d.day);
  int64_t secs = rest / kServerTicksPerSecond;
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  t.nanos = static_cast<int>(rest % kServerTicksPerSecond * 100);
  return t;
}

uint64_t QueryHashFromBytes(const db::Bytes& b) {
  if (b.size() != 8) return 0;
  uint64_t v = 0;
  // Byte 0 ends up as the lowest byte: {1, ..., 8} gives 0x0807060504030201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

}  // namespace zv::queries
