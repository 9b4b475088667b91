#include "dates/packed_date.h"

#include "platform/platform.h"

namespace postcull {

namespace {

// Year bytes 87..99 stand for 1987..1999, 00..86 for 2000..2086: k counts the
// years since 1987 either way.
constexpr std::int32_t kYearsFrom1987To2000 = 13;
constexpr std::int32_t kDaysInCommonYear = 365;
// (k * 12 + m + 33) div 48 first reaches 1 at March 1988 and rises every 48
// months after that: one leap day per four years, 2000 included.
constexpr std::int32_t kLeapMonthBias = 33;
constexpr std::int32_t kMonthsPerLeapCycle = 48;

// The decimal value right-aligned in a field of 2; a value of 100 or more is
// written in full.
std::string Field2(unsigned value) {
  std::string s = std::to_string(value);
  if (s.size() < 2) s.insert(0, 2 - s.size(), ' ');
  return s;
}

}  // namespace

PackedDate LoadPackedDate(const std::uint8_t* p) {
  return PackedDate{p[kPackedYearOffset], p[kPackedMonthOffset], p[kPackedDayOffset]};
}

void StorePackedDate(std::uint8_t* p, PackedDate d) {
  p[kPackedYearOffset] = d.year;
  p[kPackedMonthOffset] = d.month;
  p[kPackedDayOffset] = d.day;
}

bool IsDatable(PackedDate d) {
  return d.month >= 1 && d.month <= 12;
}

void GetToday(PackedDate& d) {
  DosDate today = Os().GetDate();
  d.year = static_cast<std::uint8_t>(today.year % 100);
  d.month = today.month;
  d.day = today.day;
}

std::int32_t DayNumber(PackedDate d) {
  // A month byte outside 1..12 has no place on the day scale; the date is
  // undatable and the age test keeps its message (see DayDifference).
  if (!IsDatable(d)) return kUndatableDay;
  std::int32_t y = d.year;
  std::int32_t m = d.month;
  std::int32_t k = y >= kFirstCountedYear ? y - kFirstCountedYear : y + kYearsFrom1987To2000;
  return k * kDaysInCommonYear + DaysBeforeMonth[static_cast<std::size_t>(m - 1)] + d.day +
         (k * 12 + m + kLeapMonthBias) / kMonthsPerLeapCycle;
}

std::int32_t DayDifference(PackedDate a, PackedDate b) {
  // An undatable date is never old enough: the difference is above every
  // real one, so `difference <= -days` does not hold for any days >= 0 nor
  // for any negative 16-bit days.
  if (!IsDatable(a) || !IsDatable(b)) return kUndatableDifference;
  return DayNumber(a) - DayNumber(b);
}

std::string FormatDate(PackedDate d, std::uint8_t DateStyle) {
  std::string month = Field2(d.month);
  std::string day = Field2(d.day);
  std::string text;
  if (DateStyle == 0) {
    ZeroFill(day);
    text = month + "-" + day + "-";
  } else {
    ZeroFill(month);
    text = day + "/" + month + "/";
  }
  std::string year = Field2(d.year);
  ZeroFill(year);
  return text + year;
}

void ZeroFill(std::string& s) {
  for (char& c : s)
    if (c == ' ') c = '0';
}

}  // namespace postcull
