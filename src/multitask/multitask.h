// Multitasker support and the one wait of the program.
//
// Owns, in a Multitasking object that belongs to one run: which multitasker
// is present (none, DoubleDOS, DESQview), handing time slices to it, and
// WaitTicks, which measures time by the clock that DelayMethod selects. Set
// by InitMultitasking, the first start-up step; DelayMethod is replaced once
// more by the configuration loader.
//
// On the host no multitasker answers; the host's clock reads sleep until the
// next timer tick instead of letting a wait spin (see platform.h).
#pragma once

#include <array>
#include <cstdint>

namespace postcull {

inline constexpr std::uint8_t kNoMultitasker = 0;
inline constexpr std::uint8_t kDoubleDos = 1;
inline constexpr std::uint8_t kDesqview = 2;

inline constexpr std::uint8_t kDelayTickCount = 0;  // BIOS ticks through INT 1Ah
inline constexpr std::uint8_t kDelayDosTime = 1;    // DOS time, hundredths
inline constexpr std::uint8_t kDelayBiosTicks = 2;  // low byte of the BIOS tick counter

struct Multitasking {
  std::uint8_t MultitaskerKind = kNoMultitasker;  // kNoMultitasker, kDoubleDos or kDesqview
  std::uint8_t DoubleDosState = 0;                // AL of DoubleDOS function E4h at start-up
  std::uint8_t DelayMethod = kDelayTickCount;     // the clock of WaitTicks; other values: no wait
  // Days of January..December; February is rewritten (28 or 29) by each AdvanceDate.
  std::array<std::uint16_t, 12> DaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
};

// Start-up: DelayMethod 0, then DoubleDOS is looked for and, only when it is
// absent, DESQview; PrepareDoubleDos last.
void InitMultitasking(Multitasking& mt);
// INT 21h AH = E4h: DoubleDOS answers AL other than 0.
bool DetectDoubleDos();
// INT 21h AX = 2B01h, CX:DX = "DESQ": DESQview answers AL other than FFh.
bool DetectDesqview();
// Under DoubleDOS only: keeps AL of E4h as DoubleDosState; for state 2 sends EAh, AL = 2.
void PrepareDoubleDos(Multitasking& mt);
// Hands the rest of the time slice to the multitasker present (DoubleDOS
// EEh AL = 1, DESQview INT 15h AX = 1000h), then enables interrupts.
void GiveUpTimeSlice(const Multitasking& mt);
// Waits `ticks` clock ticks (about 55 ms each) by the clock DelayMethod
// selects. Each wait starts at a clock edge and ends at the first reading at
// least `ticks` after it; a count of 0 or less still waits for one edge and
// one more reading. Every reading after the edge follows a GiveUpTimeSlice.
void WaitTicks(Multitasking& mt, std::int16_t ticks);
// Method 0: the low word of the BIOS ticks since midnight (INT 1Ah). Each
// reading that reports midnight moves the DOS date on (AdvanceDate).
void WaitTickCount(Multitasking& mt, std::int16_t ticks);
// Method 1: the hundredths of the DOS time; `ticks` * 5 + `ticks` / 2 hundredths.
void WaitDosTime(Multitasking& mt, std::int16_t ticks);
// Method 2: the low byte of the BIOS tick counter at 0040:006Ch.
void WaitBiosTicks(Multitasking& mt, std::int16_t ticks);
// Sets the DOS date to the day after the current one.
void AdvanceDate(Multitasking& mt);

}  // namespace postcull
