// Packed dates: the BBS's three-byte dates, their day numbers and their text.
//
// PackedDate, kPackedDateSize bytes, the same in memory and in the BBS files:
//
//   offset  width  field
//        0      1  year, two digits: the calendar year mod 100 (kPackedYearOffset)
//        1      1  month, 1..12 (kPackedMonthOffset)
//        2      1  day of the month, 1..31 (kPackedDayOffset)
//
// Two-digit years 87..99 are 1987..1999 and 00..86 are 2000..2086: the BBS
// writes the year mod 100 and has been in use since 1987, so a year byte below
// 87 can only be a date of this century. DayNumber counts days from day 1 =
// 1987-01-01 on one continuous scale across the century, so that the age of a
// message of 2026 is measured against today as well as one of 1995.
//
// A month byte outside 1..12 cannot be placed on that scale. Such a date is
// undatable: DayNumber gives kUndatableDay, and DayDifference of an undatable
// date with anything gives kUndatableDifference (INT32_MAX), larger than any
// real difference, so an age test of the form `difference <= -days` never
// selects it: a message we cannot date is kept. Day and year bytes enter the
// formula without a range test, as the BBS computes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace postcull {

inline constexpr std::size_t kPackedDateSize = 3;
inline constexpr std::size_t kPackedYearOffset = 0;
inline constexpr std::size_t kPackedMonthOffset = 1;
inline constexpr std::size_t kPackedDayOffset = 2;

struct PackedDate {
  std::uint8_t year = 0;   // two digits: calendar year mod 100
  std::uint8_t month = 0;  // 1..12 in a datable date
  std::uint8_t day = 0;    // 1..31
};

// Two-digit year of day 1 of the scale: 1st of January 1987.
inline constexpr std::uint8_t kFirstCountedYear = 87;

// Days of a common year before the first of each month, months 1..12.
inline constexpr std::array<std::int16_t, 12> DaysBeforeMonth = {0,   31,  59,  90,  120, 151,
                                                                 181, 212, 243, 273, 304, 334};

// DayNumber of a date whose month byte is outside 1..12. Every datable date
// has a day number of 0 or more, so this value is never a real day.
inline constexpr std::int32_t kUndatableDay = std::numeric_limits<std::int32_t>::min();
// DayDifference when either date is undatable: above every real difference,
// so `DayDifference(message, today) <= -days` is false for every 16-bit days.
inline constexpr std::int32_t kUndatableDifference = std::numeric_limits<std::int32_t>::max();

PackedDate LoadPackedDate(const std::uint8_t* p);
void StorePackedDate(std::uint8_t* p, PackedDate d);

// True when the month byte is 1..12, so the date has a day number.
bool IsDatable(PackedDate d);

// Today's date from DOS (function 2Ah): year mod 100, month, day.
void GetToday(PackedDate& d);

// The day count of the date: k * 365 + DaysBeforeMonth[m] + t +
// (k * 12 + m + 33) div 48, in 32 bits, with k = y - 87 for y >= 87 and
// k = y + 13 for y < 87. Exact for every date of 1987..2086 (1987-01-01 is 1,
// 1999-12-31 is 4748, 2000-01-01 is 4749). kUndatableDay for a month byte
// outside 1..12.
std::int32_t DayNumber(PackedDate d);

// DayNumber(a) - DayNumber(b); the scan passes the message's date as a and
// today as b, so an old message gives a negative value. kUndatableDifference
// when either date is undatable.
std::int32_t DayDifference(PackedDate a, PackedDate b);

// The date as text in the layout that the configuration's DateStyle selects:
// 0 gives month-day-year joined by "-", any other value day/month/year. The
// first field keeps a leading blank below 10, the second and third are
// filled with zeros: " 1-01-87", "29/02/88".
std::string FormatDate(PackedDate d, std::uint8_t DateStyle);

// Every blank of s becomes the digit "0".
void ZeroFill(std::string& s);

}  // namespace postcull
