// The host's clocks, date and the DOS system services it answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_platform.h"

namespace postcull {
namespace {

// A local wall-clock time as CLOCK_REALTIME would give it.
timespec LocalTime(int year, int month, int day, int hour, int minute, int second, long nanos) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return timespec{mktime(&t), nanos};
}

// Returns the scripted times in order; `calls` counts the readings taken.
struct ScriptedClock {
  std::vector<timespec> times;
  std::size_t calls = 0;
  WallClock Clock() {
    return [this] {
      timespec t = times[std::min(calls, times.size() - 1)];
      if (calls >= times.size()) t.tv_sec += static_cast<time_t>(calls);  // never stands still
      ++calls;
      return t;
    };
  }
};

TEST(HostTicks, TickArithmeticFollowsTheBiosDay) {
  EXPECT_EQ(TicksAtTimeOfDay(0), 0u);
  EXPECT_EQ(TicksAtTimeOfDay(1'000'000'000), 18u);  // 18.2065 a second
  EXPECT_EQ(TicksAtTimeOfDay(3600LL * 1'000'000'000), 65543u);
  EXPECT_EQ(TicksAtTimeOfDay(kNanosPerDay - 1), kTicksPerDay - 1);
  EXPECT_EQ(TickStart(0), 0);
  EXPECT_EQ(TickStart(kTicksPerDay), kNanosPerDay);
  // TickStart is the first nanosecond of its tick
  for (std::uint32_t k : {1u, 2u, 17u, 18u, 65535u, 65536u, 786520u, kTicksPerDay - 1}) {
    EXPECT_EQ(TicksAtTimeOfDay(TickStart(k)), k) << k;
    EXPECT_EQ(TicksAtTimeOfDay(TickStart(k) - 1), k - 1) << k;
  }
}

TEST(HostTicks, DosTimeComesFromTheTickCountAndMovesAtEveryTick) {
  auto same = [](DosTime a, DosTime b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
           a.hundredths == b.hundredths;
  };
  EXPECT_TRUE(same(TimeOfTicks(0), DosTime{0, 0, 0, 0}));
  EXPECT_TRUE(same(TimeOfTicks(18), DosTime{0, 0, 0, 98}));
  EXPECT_TRUE(same(TimeOfTicks(65536), DosTime{0, 59, 59, 59}));
  EXPECT_TRUE(same(TimeOfTicks(kTicksPerDay - 1), DosTime{23, 59, 59, 94}));
  // hundredths step by 5 or 6 at each tick and never stand still
  for (std::uint32_t k = 1; k < 4000; ++k) {
    int step = (TimeOfTicks(k).hundredths - TimeOfTicks(k - 1).hundredths + 100) % 100;
    ASSERT_TRUE(step == 5 || step == 6) << k;
  }
}

TEST(HostClock, MidnightFlagIsReportedOnceWhenTheDayChanged) {
  ScriptedClock script;
  script.times = {LocalTime(2024, 2, 28, 23, 59, 59, 990'000'000),
                  LocalTime(2024, 2, 29, 0, 0, 0, 100'000'000),
                  LocalTime(2024, 2, 29, 0, 0, 0, 300'000'000)};
  HostPlatform host(RendererKind::kPlain, script.Clock());
  TickReading before = host.ReadTickCount();
  TickReading after = host.ReadTickCount();
  TickReading later = host.ReadTickCount();
  EXPECT_EQ(before.ticks, kTicksPerDay - 1);
  EXPECT_EQ(before.midnight, 0);
  EXPECT_EQ(after.ticks, 1u);
  EXPECT_EQ(after.midnight, 1);
  EXPECT_EQ(later.ticks, 5u);
  EXPECT_EQ(later.midnight, 0);  // consumed by the reading that saw it
  DosDate date = host.GetDate();
  EXPECT_EQ(date.year, 2024);
  EXPECT_EQ(date.month, 2);
  EXPECT_EQ(date.day, 29);
  EXPECT_EQ(date.day_of_week, 4);  // a Thursday
}

TEST(HostClock, AReadingEqualToThePreviousOneWaitsForTheNextTick) {
  ScriptedClock script;
  // 10:00:00.000 is inside tick 655433; 10 ms later is the same tick, 60 ms later the next
  script.times = {LocalTime(2025, 6, 1, 10, 0, 0, 0), LocalTime(2025, 6, 1, 10, 0, 0, 10'000'000),
                  LocalTime(2025, 6, 1, 10, 0, 0, 60'000'000)};
  HostPlatform host(RendererKind::kPlain, script.Clock());
  std::uint8_t first = host.TickLowByte();
  std::uint8_t second = host.TickLowByte();  // sees the same tick, sleeps, reads again
  EXPECT_EQ(script.calls, 3u);
  EXPECT_EQ(static_cast<std::uint8_t>(second - first), 1);
  // the same rule across the three clocks: GetTime after TickLowByte
  script.times.push_back(script.times.back());
  script.times.push_back(LocalTime(2025, 6, 1, 10, 0, 0, 120'000'000));
  DosTime t = host.GetTime();
  EXPECT_EQ(script.calls, 5u);
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.second, 0);
}

TEST(HostClock, AFileCallInBetweenEndsThePolling) {
  // A wait's first reading after an attempt on a file is not a poll: it comes
  // back at once, even in the tick of the reading before the attempt.
  ScriptedClock script;
  script.times = {LocalTime(2025, 6, 1, 10, 0, 0, 0), LocalTime(2025, 6, 1, 10, 0, 0, 10'000'000),
                  LocalTime(2025, 6, 1, 10, 0, 0, 20'000'000),
                  LocalTime(2025, 6, 1, 10, 0, 0, 60'000'000)};
  HostPlatform host(RendererKind::kPlain, script.Clock());
  std::uint8_t first = host.TickLowByte();
  FoundFile found;
  host.FindFirst("/nonexistent-postcull-dir/NONE.DAT", 0x21, found);
  EXPECT_EQ(host.TickLowByte(), first);
  EXPECT_EQ(script.calls, 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(host.TickLowByte() - first), 1);  // now a poll: waits
  EXPECT_EQ(script.calls, 4u);
}

TEST(HostClock, RealClockReadingsNeverRepeat) {
  HostPlatform host(RendererKind::kPlain);
  TickReading a = host.ReadTickCount();
  std::uint8_t b = host.TickLowByte();
  DosTime c = host.GetTime();
  EXPECT_NE(static_cast<std::uint8_t>(a.ticks), b);
  DosTime at_a = TimeOfTicks(a.ticks);
  EXPECT_FALSE(at_a.hundredths == c.hundredths && at_a.second == c.second);
}

TEST(HostSystem, AnswersAsADosWithLockingAndNoMultitasker) {
  HostPlatform host(RendererKind::kPlain);
  EXPECT_EQ(host.GetDosVersion().major, 7);
  EXPECT_EQ(host.GetDosVersion().minor, 10);
  EXPECT_EQ(host.MultitaskerInt21(0xE400, 0, 0), 0);  // DoubleDOS absent
  EXPECT_EQ(host.MultitaskerInt21(0xEA02, 0, 0), 0);
  EXPECT_EQ(host.MultitaskerInt21(0xEE01, 0, 0), 0);
  EXPECT_EQ(host.MultitaskerInt21(0x2B01, 0x4445, 0x5351), 0xFF);  // DESQview absent
}

TEST(HostSystem, SetDateNeverChangesTheDate) {
  ScriptedClock script;
  script.times = {LocalTime(2025, 12, 31, 12, 0, 0, 0)};
  HostPlatform host(RendererKind::kPlain, script.Clock());
  EXPECT_EQ(host.SetDate(DosDate{2026, 1, 1, 0}), 0);
  EXPECT_EQ(host.SetDate(DosDate{2023, 2, 29, 0}), 0xFF);  // DOS refuses an impossible date
  EXPECT_EQ(host.SetDate(DosDate{2024, 2, 29, 0}), 0);
  EXPECT_EQ(host.SetDate(DosDate{2024, 13, 1, 0}), 0xFF);
  DosDate d = host.GetDate();
  EXPECT_EQ(d.year, 2025);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 31);
}

TEST(HostSystem, CurrentDriveAndEnvironment) {
  HostPlatform host(RendererKind::kPlain);
  const struct {
    const char* value;
    std::uint8_t drive;
  } cases[] = {{nullptr, 2}, {"D", 3}, {"e:", 4}, {"a", 0}, {"", 2}, {"CD", 2}, {"1", 2}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("POSTCULL_CURRENT_DRIVE", c.value, 1);
    } else {
      unsetenv("POSTCULL_CURRENT_DRIVE");
    }
    EXPECT_EQ(host.GetCurrentDrive(), c.drive) << (c.value ? c.value : "(unset)");
  }
  unsetenv("POSTCULL_CURRENT_DRIVE");
  setenv("POSTCULL_TEST_SLBBS", "C:\\SLBBS\\", 1);
  EXPECT_EQ(host.GetEnvironment("POSTCULL_TEST_SLBBS"), std::optional<std::string>("C:\\SLBBS\\"));
  unsetenv("POSTCULL_TEST_SLBBS");
  EXPECT_EQ(host.GetEnvironment("POSTCULL_TEST_SLBBS"), std::nullopt);
}

}  // namespace
}  // namespace postcull
