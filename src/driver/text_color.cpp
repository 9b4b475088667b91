/*
 * Applies a configured colour byte to the console attribute, keeping the background: 1Eh over 17h
 * gives 9Eh.
 */
#include "driver/text_color.h"

#include "platform/console.h"

namespace postcull {

std::uint8_t ColourOf(std::uint8_t b) {
  if ((b & 0xF0) != 0) return static_cast<std::uint8_t>((b & kForegroundBits) | kBlinkBit);
  return b;
}

void SetTextColor(std::uint8_t b) {
  SetTextAttr(static_cast<std::uint8_t>((TextAttr() & kBackgroundBits) | ColourOf(b)));
}

}  // namespace postcull
