/*
 * Checks DaysFromCivil and CivilFromDays in both directions against fixed day numbers, and day by
 * day against std::chrono's calendar from 1800 to 2200.
 */
#include "base/civil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zv {
namespace {

// The cases include the leap day of 2000 (a multiple of 400), March 1900 (not a leap year), and
// the first and last days of years 1 and 9999.
TEST(CivilTest, KnownDays) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1}, {2000, 2, 29, 11016},    {2000, 3, 1, 11017},
      {1900, 3, 1, -25508}, {1, 1, 1, -719162}, {9999, 12, 31, 2932896}, {2024, 12, 31, 20088},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
}

TEST(CivilTest, AgreesWithTheStandardCalendarOverFourCenturies) {
  using namespace std::chrono;
  for (int64_t z = DaysFromCivil(1800, 1, 1); z < DaysFromCivil(2200, 1, 1); ++z) {
    year_month_day ymd{sys_days{days{z}}};
    CivilDate c = CivilFromDays(z);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << z;
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month())) << z;
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day())) << z;
    // The round trip must give back the day number it started from.
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), z);
  }
}

}  // namespace
}  // namespace zv
