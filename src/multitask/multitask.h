// Multitasker support and the one wait of the program.
//
// Owns: which multitasker is present (none, DoubleDOS, DESQview), handing time
// slices to it, and WaitTicks, which measures time by the clock that
// DelayMethod selects. Set once by InitMultitasking, the first start-up step;
// DelayMethod is replaced once more by the configuration loader.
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

extern std::uint8_t MultitaskerKind;
extern std::uint8_t DoubleDosState;
extern std::uint8_t DelayMethod;
extern std::array<std::uint16_t, 12> DaysInMonth;

void InitMultitasking();
bool DetectDoubleDos();
bool DetectDesqview();
void PrepareDoubleDos();
void GiveUpTimeSlice();
void WaitTicks(std::int16_t ticks);
void WaitTickCount(std::int16_t ticks);
void WaitDosTime(std::int16_t ticks);
void WaitBiosTicks(std::int16_t ticks);
void AdvanceDate();

}  // namespace postcull
