/*
 * Table-driven checks of ScanInto's conversions and of the round trip between Timestamp and
 * TimePoint. Every scan goes through the Scan helper, which turns a Status into either a value or
 * the error message. A case can therefore state both the expected value and a substring of the
 * expected error; an empty error string means only the value is compared. Timestamp cases are
 * checked in both directions: to nanoseconds since the Unix epoch, then back to an equal
 * Timestamp.
 */
#include "db/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::db {
namespace {

using ::testing::HasSubstr;

// Scans `v` into a T and returns the value or the error text.
template <typename T>
std::pair<std::optional<T>, std::string> Scan(const Value& v) {
  // T must be default-constructible. On failure the pair's first member is nullopt, so a partly
  // written `out` never reaches a comparison.
  T out{};
  Status s = ScanInto(v, out);
  if (!s.ok()) return {std::nullopt, s.message()};
  return {out, ""};
}

TEST(ScanTest, Integers) {
  struct Case {
    Value in;
    std::optional<int64_t> want;
    std::string error;
  };
  // Text and bytes parse strictly, so a leading space fails. A double converts only with no
  // fractional part: 3.0 gives 3 and 1.5 fails. Twenty nines exceed INT64_MAX (about 9.22e18) and
  // report out of range.
  const Case cases[] = {
      {int64_t{-7}, -7, ""},
      {std::string("42"), 42, ""},
      {std::string(" 42"), std::nullopt, "invalid syntax"},
      {Bytes{'1', '2'}, 12, ""},
      {3.0, 3, ""},
      {1.5, std::nullopt, "invalid syntax"},
      {std::string("99999999999999999999"), std::nullopt, "value out of range"},
      {Value(), std::nullopt, "converting NULL to int64 is unsupported"},
      {Timestamp{}, std::nullopt, "unsupported Scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DescribeValue(c.in));
    auto [got, err] = Scan<int64_t>(c.in);
    EXPECT_EQ(got, c.want);
    if (!c.error.empty()) {
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
  // Narrow and unsigned targets check their range: 1 << 40 is above INT32_MAX, and -1 is below
  // zero for uint64_t. The full unsigned maximum still parses from text.
  EXPECT_THAT(Scan<int32_t>(int64_t{1} << 40).second, HasSubstr("out of range"));
  EXPECT_THAT(Scan<uint64_t>(int64_t{-1}).second, HasSubstr("out of range"));
  EXPECT_EQ(Scan<uint64_t>(std::string("18446744073709551615")).first, UINT64_MAX);
}

TEST(ScanTest, FloatsTextsAndBytes) {
  EXPECT_EQ(Scan<double>(int64_t{3}).first, 3.0);
  EXPECT_EQ(Scan<double>(std::string("1234.5678")).first, 1234.5678);  // decimals arrive as text
  EXPECT_THAT(Scan<double>(std::string("n/a")).second, HasSubstr("invalid syntax"));
  EXPECT_THAT(Scan<double>(Value()).second, HasSubstr("converting NULL to float64"));

  EXPECT_EQ(Scan<std::string>(int64_t{-5}).first, "-5");
  EXPECT_EQ(Scan<std::string>(0.25).first, "0.25");
  EXPECT_EQ(Scan<std::string>(Bytes{'h', 'i'}).first, "hi");
  EXPECT_EQ(Scan<std::string>(Timestamp{2024, 1, 2, 3, 4, 5, 600'000'000}).first,
            "2024-01-02 03:04:05.6");

  EXPECT_EQ(Scan<Bytes>(std::string("ab")).first, (Bytes{'a', 'b'}));
  EXPECT_THAT(Scan<Bytes>(int64_t{1}).second, HasSubstr("unsupported Scan"));

  // From integers only 0 and 1 convert; 2 is reported as invalid syntax, not as true.
  EXPECT_EQ(Scan<bool>(int64_t{1}).first, true);
  EXPECT_EQ(Scan<bool>(std::string("false")).first, false);
  EXPECT_THAT(Scan<bool>(int64_t{2}).second, HasSubstr("invalid syntax"));
}

TEST(ScanTest, OptionalReadsNullAsEmpty) {
  // Starts out holding a value, so the NULL scan visibly resets it rather than leaving it
  // untouched.
  std::optional<double> d = 1;
  ASSERT_TRUE(ScanInto(Value(), d).ok());
  EXPECT_FALSE(d.has_value());
  ASSERT_TRUE(ScanInto(Value(int64_t{2}), d).ok());
  EXPECT_EQ(d, 2.0);
  std::optional<int64_t> i;
  // An error from the inner scan passes through the optional wrapper unchanged.
  EXPECT_THAT(ScanInto(Value(std::string("x")), i).message(), HasSubstr("invalid syntax"));
}

TEST(TimestampTest, ConvertsToAndFromTimePoints) {
  struct Case {
    Timestamp ts;
    int64_t unix_ns;
  };
  // The 1969 case shows that times before the epoch count back in nanoseconds: half a second
  // before midnight gives -500'000'000.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{2024, 2, 29, 23, 59, 59, 997'000'000}, 1709251199'997'000'000},
      {{1969, 12, 31, 23, 59, 59, 500'000'000}, -500'000'000},
      {{1900, 1, 1, 0, 0, 0, 0}, -2208988800'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatTimestamp(c.ts));
    auto tp = TimePointFromTimestamp(c.ts);
    ASSERT_TRUE(tp.has_value()) << tp.error().message();
    EXPECT_EQ(tp->time_since_epoch().count(), c.unix_ns);
    EXPECT_EQ(TimestampFromTimePoint(*tp), c.ts);
  }
  // Year 1 is a valid date but lies outside TimePoint's range, while month 13 is rejected as
  // invalid, so the two messages differ.
  TimePoint tp;
  EXPECT_THAT(ScanInto(Value(Timestamp{1, 1, 1}), tp).message(),
              HasSubstr("out of the supported range"));
  EXPECT_THAT(ScanInto(Value(Timestamp{2024, 13, 1}), tp).message(),
              HasSubstr("invalid time stamp"));
}

}  // namespace
}  // namespace zv::db
