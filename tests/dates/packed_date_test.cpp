/*
 * Checks the three-byte dates: their day numbers, differences, text forms, byte order and the
 * reading of today's date. Day 1 is 1 January 1987, and a two-digit year below 87 belongs to the
 * 2000s, so the span runs to the end of 2086. Expected values are worked by hand or counted
 * separately with std::chrono. A date whose month is out of range gets a marker instead of a day
 * number, and the age test relies on that marker.
 */
#include "dates/packed_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/fake_platform.h"

namespace postcull {
namespace {

using testing::FakePlatform;

// Narrows each value to a byte without a check, so tests can pass months such as 13 or 255 and a
// year of 100.
PackedDate D(int y, int m, int t) {
  return PackedDate{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(m),
                    static_cast<std::uint8_t>(t)};
}

// An independent count: days since 1986-12-31 by the civil calendar.
std::int32_t CivilDays(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  // The base is the day before 1 January 1987, which makes that date day 1.
  sys_days base{std::chrono::year{1986} / December / 31};
  return static_cast<std::int32_t>((d - base).count());
}

// Style 0 puts the month first with dashes; 1 and 255 both put the day first with slashes, so a
// nonzero style need not be exactly 1. 88-02-29 is 365 + 31 + 29 = 425.
TEST(PackedDate, WorkedValuesOfTheNineties) {
  struct Case {
    PackedDate date;
    std::int32_t day_number;
    const char* month_first;
    const char* day_first;
  } cases[] = {
      {D(87, 1, 1), 1, " 1-01-87", " 1/01/87"},      {D(88, 2, 29), 425, " 2-29-88", "29/02/88"},
      {D(88, 3, 1), 426, " 3-01-88", " 1/03/88"},    {D(91, 12, 31), 1826, "12-31-91", "31/12/91"},
      {D(92, 1, 1), 1827, " 1-01-92", " 1/01/92"},   {D(92, 3, 15), 1901, " 3-15-92", "15/03/92"},
      {D(99, 12, 31), 4748, "12-31-99", "31/12/99"}, {D(0, 7, 4), 4934, " 7-04-00", " 4/07/00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayNumber(c.date), c.day_number) << c.month_first;
    EXPECT_EQ(FormatDate(c.date, 0), c.month_first);
    EXPECT_EQ(FormatDate(c.date, 1), c.day_first);
    EXPECT_EQ(FormatDate(c.date, 255), c.day_first);
  }
}

// The 13 years from 1987 to 1999 hold 13 * 365 + 3 leap days = 4748 days, so 00-01-01 is 4749. The
// full hundred years have 25 leap days, giving 36525.
TEST(PackedDate, YearsBelow87AreThisCentury) {
  struct Case {
    PackedDate date;
    std::int32_t day_number;
  } cases[] = {
      {D(0, 1, 1), 4749},  // the day after 99-12-31
      {D(0, 7, 4), 4934},
      {D(26, 12, 22), CivilDays(2026, 12, 22)},
      {D(86, 12, 31), 36525},  // the last two-digit year: 2086
      {D(86, 5, 5), CivilDays(2086, 5, 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(DayNumber(c.date), c.day_number);
}

// The range covers each two-digit year once, so year % 100 loses nothing.
TEST(PackedDate, EveryDateOf1987To2086CountsCivilDays) {
  using namespace std::chrono;
  sys_days end{std::chrono::year{2086} / December / 31};
  for (sys_days d{std::chrono::year{1987} / January / 1}; d <= end; d += days{1}) {
    year_month_day ymd{d};
    int year = static_cast<int>(ymd.year());
    unsigned month = static_cast<unsigned>(ymd.month());
    unsigned day = static_cast<unsigned>(ymd.day());
    PackedDate p = D(year % 100, static_cast<int>(month), static_cast<int>(day));
    ASSERT_EQ(DayNumber(p), CivilDays(year, month, day)) << year << "-" << month << "-" << day;
  }
}

// 2000 is a leap year because 400 divides it: 4748 + 31 + 29 = 4808.
TEST(PackedDate, LeapDaysOf1988_1996_2000And2024) {
  struct Case {
    int y;
    std::int32_t feb29;
  } cases[] = {{88, 425}, {96, 3347}, {0, 4808}, {24, CivilDays(2024, 2, 29)}};
  for (const Case& c : cases) {
    EXPECT_EQ(DayNumber(D(c.y, 2, 29)), c.feb29) << c.y;
    EXPECT_EQ(DayNumber(D(c.y, 2, 28)), c.feb29 - 1) << c.y;
    EXPECT_EQ(DayNumber(D(c.y, 3, 1)), c.feb29 + 1) << c.y;
  }
  // A common year has no 29th of February between its 28th and March.
  EXPECT_EQ(DayNumber(D(23, 3, 1)) - DayNumber(D(23, 2, 28)), 1);
}

// The result is the first date minus the second, so an older first date gives a negative number.
TEST(PackedDate, DayDifferenceIsSignedAndSpansTheCentury) {
  EXPECT_EQ(DayDifference(D(91, 12, 31), D(92, 1, 1)), -1);
  EXPECT_EQ(DayDifference(D(92, 1, 10), D(92, 3, 15)), -65);
  EXPECT_EQ(DayDifference(D(99, 12, 31), D(0, 1, 1)), -1);
  EXPECT_EQ(DayDifference(D(26, 6, 4), D(26, 5, 5)), 30);
  // Far beyond a 16-bit difference: 87-01-01 against 86-12-31 (2086).
  EXPECT_EQ(DayDifference(D(87, 1, 1), D(86, 12, 31)), -36524);
}

TEST(PackedDate, AnUndatableMonthIsNeverOldEnough) {
  for (int month : {0, 13, 255}) {
    PackedDate bad = D(95, month, 1);
    EXPECT_FALSE(IsDatable(bad));
    EXPECT_EQ(DayNumber(bad), kUndatableDay) << month;
    EXPECT_EQ(DayDifference(bad, D(26, 12, 22)), kUndatableDifference) << month;
    EXPECT_EQ(DayDifference(D(26, 12, 22), bad), kUndatableDifference) << month;
    EXPECT_EQ(DayDifference(bad, bad), kUndatableDifference) << month;
    // The scan's age test, for every kind of 16-bit NUMDAYS.
    for (std::int32_t numdays : {-32768, -1, 0, 1, 30, 32767})
      EXPECT_FALSE(DayDifference(bad, D(26, 12, 22)) <= -numdays) << month << " " << numdays;
  }
  // Every real day number lies above the marker.
  EXPECT_LT(kUndatableDay, DayNumber(D(87, 1, 0)));
}

TEST(PackedDate, DayAndYearBytesEnterWithoutARangeTest) {
  EXPECT_EQ(DayNumber(D(87, 1, 0)), 0);
  EXPECT_EQ(DayNumber(D(87, 2, 31)), 31 + 31);  // "31st of February" = 3rd of March
  // Year byte 100 counts as 13 years after 87: 4745 + 1 + 190 / 48, which is 3 in whole numbers,
  // gives 4749, the same day as 00-01-01.
  EXPECT_EQ(DayNumber(D(100, 1, 1)), 13 * 365 + 1 + (13 * 12 + 1 + 33) / 48);
}

TEST(PackedDate, GetTodayTakesTheYearModulo100) {
  FakePlatform fake;
  fake.SetDate(2000, 7, 4);
  PackedDate today;
  GetToday(today);
  EXPECT_EQ(today.year, 0);
  EXPECT_EQ(today.month, 7);
  EXPECT_EQ(today.day, 4);
  EXPECT_EQ(DayNumber(today), 4934);
  fake.SetDate(2026, 12, 22);
  GetToday(today);
  EXPECT_EQ(DayNumber(today), CivilDays(2026, 12, 22));
  fake.SetDate(1999, 12, 31);
  GetToday(today);
  EXPECT_EQ(today.year, 99);
}

TEST(PackedDate, LoadAndStoreKeepTheByteOrder) {
  // The 0xEE bytes on both sides would show a load or store that strays outside its three bytes.
  std::uint8_t bytes[5] = {0xEE, 26, 12, 22, 0xEE};
  PackedDate d = LoadPackedDate(bytes + 1);
  EXPECT_EQ(d.year, 26);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 22);
  StorePackedDate(bytes + 1, D(87, 2, 3));
  EXPECT_EQ(bytes[0], 0xEE);
  EXPECT_EQ(bytes[1], 87);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(bytes[4], 0xEE);
}

// The first field is padded with a blank and the other two with a zero, whichever of day and month
// comes first.
TEST(PackedDate, FormatDateFillsOnlyTheSecondAndThirdFields) {
  EXPECT_EQ(FormatDate(D(5, 1, 2), 0), " 1-02-05");
  EXPECT_EQ(FormatDate(D(26, 10, 9), 0), "10-09-26");
  EXPECT_EQ(FormatDate(D(100, 1, 2), 0), " 1-02-100");  // a three-digit value in full
  EXPECT_EQ(FormatDate(D(5, 1, 2), 1), " 2/01/05");
  EXPECT_EQ(FormatDate(D(26, 10, 9), 1), " 9/10/26");
}

// Works in place and keeps the length; leading, inner and trailing blanks are replaced alike.
TEST(PackedDate, ZeroFillTurnsEveryBlankIntoAZero) {
  std::string s = " 1 2 ";
  ZeroFill(s);
  EXPECT_EQ(s, "01020");
  std::string empty;
  ZeroFill(empty);
  EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace postcull
