#include "multitask/multitask.h"

#include "platform/platform.h"

namespace postcull {

namespace {

// DoubleDOS: INT 21h AH = E4h reports its status in AL (0 when absent), EAh
// with AL = 2 is sent when that status is 2, EEh with AL = 1 gives up the
// time slice.
constexpr std::uint16_t kDoubleDosStatus = 0xE400;
constexpr std::uint16_t kDoubleDosPrepare = 0xEA02;
constexpr std::uint16_t kDoubleDosGiveUp = 0xEE01;
constexpr std::uint8_t kDoubleDosStateToPrepare = 2;

// DESQview: INT 21h AX = 2B01h with CX:DX = "DESQ" answers AL other than FFh
// when present; INT 15h AX = 1000h gives up the time slice.
constexpr std::uint16_t kDesqviewCheck = 0x2B01;
constexpr std::uint16_t kDesqviewCheckCx = 0x4445;  // 'D', 'E'
constexpr std::uint16_t kDesqviewCheckDx = 0x5351;  // 'S', 'Q'
constexpr std::uint8_t kDesqviewAbsent = 0xFF;
constexpr std::uint16_t kDesqviewGiveUp = 0x1000;

constexpr std::uint8_t kMidnightPassed = 1;

// INT 1Ah function 00h consumes the BIOS's midnight flag, so whoever reads it
// must move the DOS date on; every reading of this clock goes through here.
std::uint16_t ReadTickWord(Multitasking& mt) {
  TickReading reading = Os().ReadTickCount();
  if (reading.midnight == kMidnightPassed) AdvanceDate(mt);
  return static_cast<std::uint16_t>(reading.ticks & 0xFFFF);
}

std::uint8_t ReadHundredths() {
  return Os().GetTime().hundredths;
}

// The pattern of the three clocks: spin (without giving up the processor,
// at most one clock step) until the clock changes, so the wait starts at an
// edge; then give up a time slice before each further reading and take off
// the distance the clock moved, until nothing of the count remains. The loop
// runs at least once, so a count of 0 or less still waits for one edge and
// one further reading. `remaining` is kept in 32 bits: a step across
// midnight of the tick word counts as a very large distance and ends the wait.
template <typename Reading, typename Read, typename Distance>
void WaitOnClock(const Multitasking& mt, std::int32_t remaining, Read read, Distance distance) {
  Reading start = read();
  Reading previous = read();
  while (previous == start) previous = read();
  do {
    GiveUpTimeSlice(mt);
    Reading current = read();
    remaining -= distance(previous, current);
    previous = current;
  } while (remaining > 0);
}

}  // namespace

void InitMultitasking(Multitasking& mt) {
  mt.DelayMethod = kDelayTickCount;
  mt.DoubleDosState = 0;
  mt.DaysInMonth[1] = 28;
  if (DetectDoubleDos()) {
    mt.MultitaskerKind = kDoubleDos;
  } else if (DetectDesqview()) {
    mt.MultitaskerKind = kDesqview;
  } else {
    mt.MultitaskerKind = kNoMultitasker;
  }
  PrepareDoubleDos(mt);
}

bool DetectDoubleDos() {
  return Os().MultitaskerInt21(kDoubleDosStatus, 0, 0) != 0;
}

bool DetectDesqview() {
  return Os().MultitaskerInt21(kDesqviewCheck, kDesqviewCheckCx, kDesqviewCheckDx) !=
         kDesqviewAbsent;
}

void PrepareDoubleDos(Multitasking& mt) {
  if (mt.MultitaskerKind != kDoubleDos) return;
  mt.DoubleDosState = Os().MultitaskerInt21(kDoubleDosStatus, 0, 0);
  if (mt.DoubleDosState == kDoubleDosStateToPrepare) Os().MultitaskerInt21(kDoubleDosPrepare, 0, 0);
}

void GiveUpTimeSlice(const Multitasking& mt) {
  if (mt.MultitaskerKind == kDoubleDos) {
    Os().MultitaskerInt21(kDoubleDosGiveUp, 0, 0);
  } else if (mt.MultitaskerKind == kDesqview) {
    Os().Int15(kDesqviewGiveUp);
  }
  Os().EnableInterrupts();
}

void WaitTicks(Multitasking& mt, std::int16_t ticks) {
  switch (mt.DelayMethod) {
    case kDelayTickCount:
      WaitTickCount(mt, ticks);
      break;
    case kDelayDosTime:
      WaitDosTime(mt, ticks);
      break;
    case kDelayBiosTicks:
      WaitBiosTicks(mt, ticks);
      break;
    default:
      break;  // no clock configured: retries follow each other at once
  }
}

void WaitTickCount(Multitasking& mt, std::int16_t ticks) {
  // The low word of the ticks since midnight; the distance is taken modulo 65536.
  WaitOnClock<std::uint16_t>(
      mt, ticks, [&mt] { return ReadTickWord(mt); },
      [](std::uint16_t p, std::uint16_t c) {
        return static_cast<std::int32_t>(static_cast<std::uint16_t>(c - p));
      });
}

void WaitDosTime(Multitasking& mt, std::int16_t ticks) {
  // 18.2 ticks a second: a tick is about 5.5 hundredths (9 ticks are 49).
  std::int32_t hundredths = std::int32_t{ticks} * 5 + std::int32_t{ticks} / 2;
  WaitOnClock<std::uint8_t>(mt, hundredths, ReadHundredths, [](std::uint8_t p, std::uint8_t c) {
    return c >= p ? std::int32_t{c} - p : 100 - std::int32_t{p} + c;
  });
}

void WaitBiosTicks(Multitasking& mt, std::int16_t ticks) {
  // The low byte of the BIOS tick counter at 0040:006Ch.
  WaitOnClock<std::uint8_t>(
      mt, ticks, [] { return Os().TickLowByte(); },
      [](std::uint8_t p, std::uint8_t c) {
        return c >= p ? std::int32_t{c} - p : 256 - std::int32_t{p} + c;
      });
}

void AdvanceDate(Multitasking& mt) {
  DosDate date = Os().GetDate();
  mt.DaysInMonth[1] = date.year % 4 == 0 ? 29 : 28;
  ++date.day;
  // DOS never reports a month outside 1..12; should it, the day is not held
  // against a table entry that does not exist.
  std::uint16_t days = date.month >= 1 && date.month <= 12 ? mt.DaysInMonth[date.month - 1] : 31;
  if (date.day > days) {
    date.day = 1;
    ++date.month;
  }
  if (date.month > 12) {
    date.month = 1;
    ++date.year;
  }
  Os().SetDate(date);
}

}  // namespace postcull
