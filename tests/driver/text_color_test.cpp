// SetTextColor: foreground and blink from the colour byte, background kept.
#include "driver/text_color.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/fake_platform.h"

namespace postcull {
namespace {

struct ColourCase {
  std::uint8_t attribute;  // before
  std::uint8_t colour;     // the configuration's byte
  std::uint8_t expected;   // after
};

TEST(SetTextColor, ReplacesForegroundAndBlinkAndKeepsTheBackground) {
  testing::FakePlatform fake;
  const ColourCase cases[] = {
      {0x07, 0x1E, 0x8E},                      // a background nibble in the byte means: blinking
      {0x07, 0x0E, 0x0E}, {0x17, 0x0E, 0x1E},  // blue background stays
      {0x17, 0x1E, 0x9E}, {0x9F, 0x02, 0x12},  // blink of the old attribute goes
      {0x70, 0xF0, 0xF0},                      // colour 0, blinking, on light grey
      {0x47, 0x80, 0xC0},                      // bit 7 alone also counts as "any of bits 4..7"
      {0x00, 0x00, 0x00},
  };
  for (const ColourCase& c : cases) {
    SetTextAttr(c.attribute);
    SetTextColor(c.colour);
    EXPECT_EQ(TextAttr(), c.expected) << std::hex << int(c.attribute) << " " << int(c.colour);
  }
}

}  // namespace
}  // namespace postcull
