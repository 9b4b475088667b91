// Text colours of the report and the closing lines.
//
// The configuration gives a colour as one byte (LabelColor, ValueColor,
// ClosingColor). SetTextColor applies it to the console's current attribute:
// the background (bits 4..6) stays as it was, the foreground (bits 0..3) and
// the blink bit (bit 7) are replaced. A colour byte with any of bits 4..7 set
// stands for its low four bits, blinking, as the BBS's own colour setting does.
#pragma once

#include <cstdint>

namespace postcull {

inline constexpr std::uint8_t kBackgroundBits = 0x70;
inline constexpr std::uint8_t kForegroundBits = 0x0F;
inline constexpr std::uint8_t kBlinkBit = 0x80;

// The colour that the byte `b` stands for: b itself, or (b & 0Fh) | 80h when
// any of bits 4..7 is set.
std::uint8_t ColourOf(std::uint8_t b);

// Current attribute := (attribute & 70h) | ColourOf(b).
void SetTextColor(std::uint8_t b);

}  // namespace postcull
