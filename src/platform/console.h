// Console output: the program's Write and WriteLn onto the text screen.
//
// All text goes to the platform's TextScreen in the current text attribute,
// never to standard output directly (the host renders the screen). Each output
// first honours a pending Ctrl-Break: the program then ends through the exit
// chain with exit code 255, as a DOS program does at its next screen output.
//
// The attribute and the depth of the break holds are the console's state,
// kept by the platform object (Os().Console()) beside the screen it writes.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text_screen.h"

namespace postcull {

inline constexpr int kBreakExitCode = 255;

struct ConsoleState {
  std::uint8_t text_attr = kDefaultAttribute;  // attribute of the next character written
  int break_holds = 0;                         // BreakHold objects alive
  bool quiet = false;                          // only failure lines are shown (SetQuiet)
  bool records_only = false;    // the standard stream holds only records (SetRecordsOnly)
  bool writing_record = false;  // WriteRecordLn is drawing its line
};

// A quiet run shows nothing but its failure lines: every line of the
// standard stream (a heading, a report, a total, the closing lines, a note
// that all is well) is left out, and so is every notice (Notice). The
// output calls still honour Ctrl-Break exactly as they do when shown, so an
// interrupt takes effect at the same places.
void SetQuiet(bool quiet);
// A run whose standard output is a machine-readable report (JSON, CSV) shows
// there only the lines of WriteRecordLn, as plain text: every other line of
// the standard stream is left out, as in a quiet run, while failure lines and
// notices go to standard error as always.
void SetRecordsOnly(bool records_only);
// One line of a machine-readable report on the standard stream, kept whole as
// WriteWholeLn keeps it; left out of a quiet run.
void WriteRecordLn(std::string_view text);
// One line on standard error that reports no failure (that a wait is long):
// a diagnostic, left out of a quiet run.
void Notice(std::string_view line);

// The current text attribute used by Write.
std::uint8_t TextAttr();
void SetTextAttr(std::uint8_t attr);

// Takes the starting attribute from the screen: bits 0..6 of the attribute at
// the cursor.
void InitConsole();

// Draws every byte of `text` as a character (CP437 glyphs): only WriteLn's
// own line end moves the cursor to a new line, so bytes from a BBS file
// cannot forge or overwrite lines of the output.
void Write(std::string_view text);
void WriteLn(std::string_view text = {});
// Writes one line that a log keeps whole, however long: on the screen it
// wraps at column 80, as every line does, but the plain renderer shows it as
// one line (a finding of the base check, which names a file and a record).
void WriteWholeLn(std::string_view text);
// Writes one line that reports a failure (a LOCK, READ or WRITE report, a
// file that could not be opened, damaged data, a refused command line): drawn
// on the screen like every other line, in the current attribute, but on a row
// of its own that belongs to the error stream, which the host shows on
// standard error, kept whole as WriteWholeLn keeps it. A row in progress is
// ended first.
void WriteErrorLn(std::string_view text = {});
// A signed number in decimal, as many characters as it needs.
void WriteNumber(long long value);
// Moves the cursor to column `column` (counted from 1) of the row it is on.
void CursorToColumn(int column);
// Clears the screen in the current attribute.
void ClearScreen();
// What follows is shown as plain text, without colours, even on a terminal.
void UsePlainText();
// Ends the program with kBreakExitCode when Ctrl-Break is pending and no
// BreakHold is alive; every output calls it, and so do the waits between
// attempts and the scan at each number it visits.
void HonourBreak();

// Holds off Ctrl-Break while a change of the BBS's files is under way: a
// deletion that ended between two of its repairs would leave links that name
// a message no longer there. Output inside the hold (a LOCK line) does not end
// the program; the first output after the hold does. Holds nest.
class BreakHold {
 public:
  BreakHold();
  ~BreakHold();
  BreakHold(const BreakHold&) = delete;
  BreakHold& operator=(const BreakHold&) = delete;
};

// The lines written while one lives reach their stream together, in one
// write at its end (held_output.h, Together): the report of a batch.
class LinesTogether {
 public:
  LinesTogether();
  ~LinesTogether();
  LinesTogether(const LinesTogether&) = delete;
  LinesTogether& operator=(const LinesTogether&) = delete;
};

}  // namespace postcull
