// Multitasker detection, time-slice release and the three wait clocks, run
// against the fake platform's scripted multitaskers and clock readings.
#include "multitask/multitask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace postcull {
namespace {

using testing::FakePlatform;

// Checks multitasker detection, time-slice release and the waits by scripting a fake platform,
// running the code, then comparing the interrupt calls and clock readings the fake recorded. The
// code under test is handed only a Multitasking record, not the fake, so each test constructs the
// fake first. InitMultitasking prepares the record that GiveUpTimeSlice, WaitTicks and AdvanceDate
// are then given. It also resets DelayMethod, so a test that wants another clock sets that field
// after the call. The table-driven tests build a fresh fake and record for each row, which keeps
// counts from carrying over.
std::vector<std::uint16_t> Int21Ax(const FakePlatform& fake) {
  std::vector<std::uint16_t> ax;
  for (const auto& call : fake.Int21Calls()) ax.push_back(call.ax);
  return ax;
}

// --- Detection ---------------------------------------------------------------

struct DetectionCase {
  const char* intent;
  std::uint8_t doubledos_al;  // AL of E4h; 0 is "absent"
  bool desqview;
  std::uint8_t kind;
  // Equals the AL reply in every row, so 0 stands for no DoubleDOS here too.
  std::uint8_t state;
  std::vector<std::uint16_t> int21_ax;  // every INT 21h call of the start-up step, in order
};

// E4h goes out first, and an AL of 0 leads on to the DESQview check, AX = 2B01h. A non-zero AL
// settles on DoubleDOS, skips that check and brings a second E4h call; only state 2 is followed by
// EAh.
TEST(InitMultitasking, DetectsTheMultitaskerAndPreparesDoubleDos) {
  const std::vector<DetectionCase> cases = {
      {"nothing answers: both checks made", 0, false, kNoMultitasker, 0, {0xE400, 0x2B01}},
      {"DESQview alone", 0, true, kDesqview, 0, {0xE400, 0x2B01}},
      {"DoubleDOS wins over DESQview, which is not asked",
       1,
       true,
       kDoubleDos,
       1,
       {0xE400, 0xE400}},
      {"DoubleDOS in state 2 is sent EAh with AL = 2",
       2,
       false,
       kDoubleDos,
       2,
       {0xE400, 0xE400, 0xEA02}},
      {"DoubleDOS in state 3 is not", 3, false, kDoubleDos, 3, {0xE400, 0xE400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    FakePlatform fake;
    Multitasking mt;
    fake.SetDoubleDos(c.doubledos_al);
    fake.SetDesqview(c.desqview);
    // Starts from a value other than kDelayTickCount, so the check below passes only if
    // InitMultitasking sets the field itself.
    mt.DelayMethod = 7;
    InitMultitasking(mt);
    EXPECT_EQ(mt.MultitaskerKind, c.kind);
    EXPECT_EQ(mt.DoubleDosState, c.state);
    EXPECT_EQ(mt.DelayMethod, kDelayTickCount);
    EXPECT_EQ(Int21Ax(fake), c.int21_ax);
    // DESQview is looked for through INT 21h; INT 15h is kept for giving up time slices.
    EXPECT_TRUE(fake.Int15Calls().empty());
  }
}

TEST(InitMultitasking, DesqviewCheckPassesDesqInCxDx) {
  FakePlatform fake;
  Multitasking mt;
  fake.SetDesqview(true);
  InitMultitasking(mt);
  // Stops the test here if a call is absent, because the lines below index the second one. The
  // first is the DoubleDOS check.
  ASSERT_EQ(fake.Int21Calls().size(), 2u);
  // The registers hold ASCII letters, high byte first: 44h 45h is "DE" and 53h 51h is "SQ".
  EXPECT_EQ(fake.Int21Calls()[1].cx, 0x4445);
  EXPECT_EQ(fake.Int21Calls()[1].dx, 0x5351);
}

// --- Time slices -------------------------------------------------------------

TEST(GiveUpTimeSlice, CallsTheMultitaskerPresentThenEnablesInterrupts) {
  struct Case {
    const char* intent;
    std::uint8_t doubledos_al;
    bool desqview;
    std::vector<std::uint16_t> int21_ax;
    std::vector<std::uint16_t> int15_ax;
  };
  const std::vector<Case> cases = {
      {"none: no call at all", 0, false, {}, {}},
      {"DoubleDOS: INT 21h AH = EEh, AL = 1", 1, false, {0xEE01}, {}},
      {"DESQview: INT 15h AX = 1000h", 0, true, {}, {0x1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    FakePlatform fake;
    Multitasking mt;
    fake.SetDoubleDos(c.doubledos_al);
    fake.SetDesqview(c.desqview);
    InitMultitasking(mt);
    // Detection has already made INT 21h calls, two with DESQview for instance. Their number is
    // noted so that they can be cut off the front of the list, leaving only what GiveUpTimeSlice
    // sent.
    std::size_t before = fake.Int21Calls().size();
    GiveUpTimeSlice(mt);
    std::vector<std::uint16_t> ax = Int21Ax(fake);
    ax.erase(ax.begin(), ax.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(ax, c.int21_ax);
    EXPECT_EQ(fake.Int15Calls(), c.int15_ax);
    // One enable for the whole sequence, and it comes even when there is no multitasker to call.
    EXPECT_EQ(fake.EnableInterruptsCalls(), 1);
  }
}

// --- Clock arithmetic ----------------------------------------------------------
//
// Each case queues: a first reading, the edge (the reading after it, which the
// wait starts from), the step under test, then steps of one unit. The count
// asked for is chosen so that the wait must end exactly `reads` readings in:
// a distance taken too small makes the wait read further, one taken too large
// ends it early. Spare readings are queued so an overrun shows.

struct StepCase {
  const char* intent;
  std::uint8_t method;
  // Method 1 turns this count into hundredths. Its rows fit five for each tick plus one for every
  // second tick: 1 gives 5, 2 gives 11 and 9 gives 49.
  std::int16_t ticks;
  // Kept at 32 bits for the low-word row of method 0. From 10000h to 20001h the low words differ
  // by 1, so a count of 2 needs one more reading; a full 32-bit difference would end the wait a
  // reading early.
  std::vector<std::uint32_t> readings;
  int reads;  // clock readings the wait takes in all
};

// Feeds the readings to whichever clock the method uses. The list must not be empty, because the
// eight spares count on from its last value. Only the tick-count clock gets whole values, with the
// midnight flag clear; the other two get the low byte.
void QueueReadings(FakePlatform& fake, std::uint8_t method, const std::vector<std::uint32_t>& r) {
  std::vector<std::uint32_t> spare = r;
  for (int i = 0; i < 8; ++i) spare.push_back(spare.back() + 1);
  if (method == kDelayTickCount) {
    std::vector<TickReading> ticks;
    for (auto v : spare) ticks.push_back(TickReading{v, 0});
    fake.QueueTickReadings(ticks);
  } else {
    std::vector<std::uint8_t> bytes;
    for (auto v : spare) bytes.push_back(static_cast<std::uint8_t>(v));
    if (method == kDelayDosTime)
      fake.QueueHundredths(bytes);
    else
      fake.QueueLowByteReadings(bytes);
  }
}

TEST(WaitTicks, TakesTheDistanceBetweenReadingsAsEachClockCountsIt) {
  // In the row from FEh to 01h, FDh is the first reading and FEh the edge. 01h then adds 3 and 02h
  // adds 1, which reaches the 4 asked for at the fourth reading. Were the wrap counted as 2, a
  // fifth reading would be needed.
  const std::vector<StepCase> cases = {
      {"method 2: FFh to 00h is 1 tick", kDelayBiosTicks, 2, {0xFE, 0xFF, 0x00, 0x01}, 4},
      {"method 2: FEh to 01h is 3 ticks", kDelayBiosTicks, 4, {0xFD, 0xFE, 0x01, 0x02}, 4},
      {"method 2: plain step", kDelayBiosTicks, 3, {0x10, 0x11, 0x13, 0x14}, 4},
      {"method 2: 9 ticks, one tick a reading",
       kDelayBiosTicks,
       9,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       11},
      // 2 ticks are 2 * 5 + 1 = 11 hundredths: 6 for the step, 5 of one each.
      {"method 1: 95 to 1 is 6 hundredths", kDelayDosTime, 2, {94, 95, 1, 2, 3, 4, 5, 6}, 8},
      {"method 1: 99 to 0 is 1 hundredth", kDelayDosTime, 1, {98, 99, 0, 1, 2, 3, 4}, 7},
      {"method 1: 9 ticks are 49 hundredths",
       kDelayDosTime,
       9,
       {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
        34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50},
       51},
      {"method 0: FFFFh to 0000h is 1 tick",
       kDelayTickCount,
       3,
       {0x1FFFE, 0x1FFFF, 0x20000, 0x20001, 0x20002},
       5},
      {"method 0: only the low word counts",
       kDelayTickCount,
       2,
       {0x0FFFF, 0x10000, 0x20001, 0x20002},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    FakePlatform fake;
    Multitasking mt;
    InitMultitasking(mt);
    // Has to come after InitMultitasking, which would put kDelayTickCount back.
    mt.DelayMethod = c.method;
    QueueReadings(fake, c.method, c.readings);
    WaitTicks(mt, c.ticks);
    EXPECT_EQ(fake.ClockReads(), c.reads);
    // The first reading and the edge are taken without giving up the processor.
    EXPECT_EQ(fake.EnableInterruptsCalls(), c.reads - 2);
    EXPECT_EQ(fake.Waits(), 1);
  }
}

// The reading after the edge repeats 6, a distance of 0, and that is enough to end a wait for 0 or
// -4. The count is therefore compared only after a reading has been taken beyond the edge.
TEST(WaitTicks, EdgeFindingSpinsWithoutTimeSlicesAndZeroStillTakesOneMoreReading) {
  struct Case {
    const char* intent;
    std::uint8_t method;
    std::int16_t ticks;
  };
  const std::vector<Case> cases = {
      {"method 2, count 0", kDelayBiosTicks, 0},
      {"method 2, negative count", kDelayBiosTicks, -4},
      {"method 1, count 0", kDelayDosTime, 0},
      {"method 0, count 0", kDelayTickCount, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    FakePlatform fake;
    Multitasking mt;
    InitMultitasking(mt);
    mt.DelayMethod = c.method;
    // The clock stands still for three readings, then moves once and stops.
    QueueReadings(fake, c.method, {5, 5, 5, 6, 6, 6, 6});
    WaitTicks(mt, c.ticks);
    EXPECT_EQ(fake.ClockReads(), 5);  // 5, 5, 5, the edge 6, one more reading
    // The release belongs to the fifth reading; the repeated 5s before the edge bring none.
    EXPECT_EQ(fake.EnableInterruptsCalls(), 1);
  }
}

TEST(WaitTicks, AMethodOutsideTheThreeReturnsAtOnce) {
  for (std::uint8_t method : {std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{0xFF}}) {
    // Widened to int so that the trace shows a number and not a character.
    SCOPED_TRACE(static_cast<int>(method));
    FakePlatform fake;
    Multitasking mt;
    InitMultitasking(mt);
    mt.DelayMethod = method;
    WaitTicks(mt, 9);
    EXPECT_EQ(fake.ClockReads(), 0);
    EXPECT_EQ(fake.EnableInterruptsCalls(), 0);
    EXPECT_EQ(fake.Waits(), 0);
  }
}

// Runs on the tick count, the method InitMultitasking leaves set. With the clock moving one tick a
// reading, 9 ticks take a first reading, the edge and nine more, 11 in all, and each of those nine
// has its own DESQview call.
TEST(WaitTicks, EveryReadingAfterTheEdgeFollowsATimeSliceRelease) {
  FakePlatform fake;
  Multitasking mt;
  fake.SetDesqview(true);
  InitMultitasking(mt);
  fake.SetAutoStep(1);
  WaitTicks(mt, 9);
  EXPECT_EQ(fake.ClockReads(), 11);
  EXPECT_EQ(fake.Int15Calls().size(), 9u);
  EXPECT_EQ(fake.EnableInterruptsCalls(), 9);
}

// --- Midnight ----------------------------------------------------------------

struct MidnightCase {
  const char* intent;
  DosDate before;
  DosDate after;
  std::uint16_t february;
};

TEST(WaitTickCount, MidnightFlagMovesTheDateOnAndTheWaitEndsAtThatReading) {
  const std::vector<MidnightCase> cases = {
      {"28 February of a leap year", {2024, 2, 28}, {2024, 2, 29}, 29},
      {"28 February of another year", {2023, 2, 28}, {2023, 3, 1}, 28},
      {"29 February", {2024, 2, 29}, {2024, 3, 1}, 29},
      {"31 December", {2026, 12, 31}, {2027, 1, 1}, 28},
      {"30 April", {2026, 4, 30}, {2026, 5, 1}, 28},
      {"31 January", {2025, 1, 31}, {2025, 2, 1}, 28},
      {"middle of a month", {2026, 6, 15}, {2026, 6, 16}, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    FakePlatform fake;
    Multitasking mt;
    InitMultitasking(mt);
    fake.SetDate(c.before.year, c.before.month, c.before.day);
    // Just before midnight the count is 1800AEh, 1800AFh; then it restarts at
    // 0 with the flag set: a distance of FF51h, far more than 9.
    fake.QueueTickReadings({{0x1800AE, 0}, {0x1800AF, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
    WaitTicks(mt, 9);
    EXPECT_EQ(fake.ClockReads(), 3);
    EXPECT_EQ(fake.SetDateCalls(), 1);
    EXPECT_EQ(fake.Date().year, c.after.year);
    EXPECT_EQ(fake.Date().month, c.after.month);
    EXPECT_EQ(fake.Date().day, c.after.day);
    // Index 1 is February. The entry follows the year of the date being advanced, even when that
    // date lies in another month, as the 2026 rows show.
    EXPECT_EQ(mt.DaysInMonth[1], c.february);
  }
}

TEST(WaitTickCount, AMidnightFlagDuringEdgeFindingAlsoMovesTheDate) {
  FakePlatform fake;
  Multitasking mt;
  InitMultitasking(mt);
  fake.SetDate(2026, 3, 31);
  // The flag sits on the very first reading, before any edge is found. The edge is then 8, and 9
  // completes the single tick.
  fake.QueueTickReadings({{7, 1}, {8, 0}, {9, 0}});
  WaitTicks(mt, 1);
  EXPECT_EQ(fake.SetDateCalls(), 1);
  EXPECT_EQ(fake.Date().month, 4);
  EXPECT_EQ(fake.Date().day, 1);
}

// The flag is compared with exactly 1, not tested for being non-zero: 2 and FFh leave the date
// alone just as 0 does.
TEST(WaitTickCount, OnlyAFlagOfOneMovesTheDate) {
  for (std::uint8_t flag : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(flag));
    FakePlatform fake;
    Multitasking mt;
    InitMultitasking(mt);
    fake.SetDate(2026, 3, 30);
    fake.QueueTickReadings({{7, flag}, {8, flag}, {9, flag}});
    WaitTicks(mt, 1);
    EXPECT_EQ(fake.SetDateCalls(), 0);
  }
}

// Both dates are in July, so the February entry is not needed to find the next day, yet it is
// rewritten for the year and stays that way after the call. Going from 2024 to 2025 shows that a
// 29 is also taken back to 28.
TEST(AdvanceDate, FebruaryEntryKeepsItsLastValue) {
  FakePlatform fake;
  Multitasking mt;
  InitMultitasking(mt);
  fake.SetDate(2024, 7, 1);
  AdvanceDate(mt);
  EXPECT_EQ(mt.DaysInMonth[1], 29);
  fake.SetDate(2025, 7, 1);
  AdvanceDate(mt);
  EXPECT_EQ(mt.DaysInMonth[1], 28);
  EXPECT_EQ(fake.Date().day, 2);
}

}  // namespace
}  // namespace postcull
