#include "platform/console.h"

#include <string>

#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace postcull {

void HonourBreak() {
  // Exit handlers may write too; without the Terminating test a pending break would start a second
  // Terminate from inside the chain.
  if (Os().Console().break_holds == 0 && !Terminating() && Os().BreakPending())
    Terminate(kBreakExitCode);
}

std::uint8_t TextAttr() {
  return Os().Console().text_attr;
}
void SetTextAttr(std::uint8_t attr) {
  Os().Console().text_attr = attr;
}

void InitConsole() {
  // The mask drops bit 7, so 9Fh at the cursor becomes 1Fh.
  SetTextAttr(Os().Screen().AttributeAtCursor() & 0x7F);
}

void SetQuiet(bool quiet) {
  Os().Console().quiet = quiet;
}

void Notice(std::string_view line) {
  if (!Os().Console().quiet) Os().Diagnostic(line);
}

namespace {

// True when what is written now is left out: a line of the standard stream
// of a quiet run, or one that is no record where the stream holds only
// records.
bool LeftOut() {
  const ConsoleState& console = Os().Console();
  return (console.quiet || (console.records_only && !console.writing_record)) &&
         Os().Screen().Stream() == OutputStream::kStandard;
}

}  // namespace

void Write(std::string_view text) {
  HonourBreak();
  if (LeftOut()) return;
  Os().Screen().DrawText(text, TextAttr());
}

void WriteLn(std::string_view text) {
  Write(text);
  if (LeftOut()) return;
  TextScreen& screen = Os().Screen();
  screen.Put('\r', TextAttr());
  screen.Put('\n', TextAttr());
}

namespace {

// Puts the screen back to ordinary lines on standard output however a line
// ends (an end of the program inside it, at a pending Ctrl-Break).
struct LineModeGuard {
  TextScreen& screen;
  ~LineModeGuard() {
    screen.SetStream(OutputStream::kStandard);
    screen.SetWholeLines(false);
  }
};

}  // namespace

void WriteWholeLn(std::string_view text) {
  TextScreen& screen = Os().Screen();
  LineModeGuard guard{screen};
  screen.SetWholeLines(true);
  WriteLn(text);
}

void SetRecordsOnly(bool records_only) {
  Os().Console().records_only = records_only;
  if (records_only) UsePlainText();
}

void WriteRecordLn(std::string_view text) {
  ConsoleState& console = Os().Console();
  struct Writing {
    ConsoleState& state;
    ~Writing() { state.writing_record = false; }
  } writing{console};
  console.writing_record = true;
  WriteWholeLn(text);
}

void WriteErrorLn(std::string_view text) {
  TextScreen& screen = Os().Screen();
  // Runs before the stream is switched, so the unfinished row ends in its own stream.
  if (screen.CurrentRowTouched() && screen.CursorRowStream() != OutputStream::kError) WriteLn();
  LineModeGuard guard{screen};
  screen.SetStream(OutputStream::kError);
  screen.SetWholeLines(true);
  WriteLn(text);
}

void WriteNumber(long long value) {
  Write(std::to_string(value));
}

void CursorToColumn(int column) {
  HonourBreak();
  TextScreen& screen = Os().Screen();
  // The screen counts columns from 0, so column 1 becomes 0.
  screen.SetCursor(screen.CursorRow(), column - 1);
}

BreakHold::BreakHold() {
  ++Os().Console().break_holds;
}
BreakHold::~BreakHold() {
  --Os().Console().break_holds;
}

LinesTogether::LinesTogether() {
  Os().Output().Together(true);
}
LinesTogether::~LinesTogether() {
  Os().Output().Together(false);
}

void UsePlainText() {
  Os().Screen().SetPlainText(true);
}

void ClearScreen() {
  HonourBreak();
  Os().Screen().Clear(TextAttr());
}

}  // namespace postcull
