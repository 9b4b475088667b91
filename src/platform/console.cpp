#include "platform/console.h"

#include <string>

#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace postcull {

namespace {
std::uint8_t text_attr = kDefaultAttribute;
int break_holds = 0;

void HonourBreak() {
  if (break_holds == 0 && !Terminating() && Os().BreakPending()) Terminate(kBreakExitCode);
}
}  // namespace

std::uint8_t TextAttr() {
  return text_attr;
}
void SetTextAttr(std::uint8_t attr) {
  text_attr = attr;
}

void InitConsole() {
  text_attr = Os().Screen().AttributeAtCursor() & 0x7F;
}

void Write(std::string_view text) {
  HonourBreak();
  TextScreen& screen = Os().Screen();
  for (char c : text) screen.Put(c, text_attr);
}

void WriteLn(std::string_view text) {
  Write(text);
  TextScreen& screen = Os().Screen();
  screen.Put('\r', text_attr);
  screen.Put('\n', text_attr);
}

void WriteNumber(long long value) {
  Write(std::to_string(value));
}

void CursorToColumn(int column) {
  HonourBreak();
  TextScreen& screen = Os().Screen();
  screen.SetCursor(screen.CursorRow(), column - 1);
}

BreakHold::BreakHold() {
  ++break_holds;
}
BreakHold::~BreakHold() {
  --break_holds;
}

void ClearScreen() {
  HonourBreak();
  Os().Screen().Clear(text_attr);
}

}  // namespace postcull
