// Renderers of the text screen: how the host shows the BIOS screen model on
// standard output and standard error.
//
//  - AnsiRenderer, for a terminal: every cell of a standard row as it is
//    written, in its DOS colours as ANSI SGR codes, cursor moves within a row
//    as CSI n G; at the end the attributes are reset. It draws on the
//    terminal as it stands: a clear of the model does not clear the user's
//    screen, and the DOS default colours (light grey on black) are the
//    terminal's own, so no black background is painted over it.
//  - PlainRenderer, for a log or a pipe: each row is printed once it is
//    complete, as it then stands on the screen (trailing blanks trimmed), so a
//    cursor moved right leaves blanks and a cursor moved left overwrites. The
//    row in progress is printed at the end if it holds anything. No control
//    codes at all. A row that wraps while the screen keeps whole lines is
//    joined to the next, so such a line stays one line however long.
//
// Rows of the error stream (failure lines, text_screen.h) go to the error
// sink, whole, when they are complete: in colour when the ANSI renderer's
// error sink is a terminal too, as plain lines otherwise. The model never
// mixes the two streams on one row, so each sink receives whole lines, and
// each line is flushed as it is written, so a terminal or a log that takes
// both streams shows them in order. A screen set to plain text is shown by
// the ANSI renderer as the plain one shows it.
//
// DOS attribute byte: bits 0..3 foreground (8..15 bright), bits 4..6
// background, bit 7 blink. DOS numbers its colours black, blue, green, cyan,
// red, magenta, brown, light grey; ANSI black, red, green, yellow, blue,
// magenta, cyan, white. Bright foregrounds use 90..97; the background has only
// the eight dark colours (bit 7 is blink, SGR 5, as on the DOS screen).
//
// Both renderers show the screen's bytes through ToHostText, and write
// through a TextSink, so that tests can read what would have gone to
// standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/no_wait_writer.h"
#include "platform/text_screen.h"

namespace postcull {

class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void Write(std::string_view text) = 0;
  // Makes everything written so far visible (stdio buffers emptied).
  virtual void Flush() = 0;
  // Writes at once as much of `text` as the stream takes without waiting for
  // its reader, behind everything written before, and returns how much that
  // was: 0 when nothing can be written so, or when the sink cannot tell.
  virtual std::size_t WriteNow(std::string_view) { return 0; }
};

class CallLog;

// Standard output through stdio, fully buffered and flushed by Flush, so that
// each flush of a line is one write; each is counted (and recorded) in the
// log it is given.
// WriteNow writes straight to the descriptor (no_wait_writer.h), and only
// while stdio holds nothing of standard output or standard error.
class StdoutSink final : public TextSink {
 public:
  explicit StdoutSink(CallLog* log = nullptr) : log_(log), now_(1) {}
  void Write(std::string_view text) override;
  void Flush() override;
  std::size_t WriteNow(std::string_view text) override;

 private:
  CallLog* log_;
  std::size_t pending_ = 0;  // bytes written since the last flush
  NoWaitWriter now_;
};

// Standard error through stdio; standard output is flushed before each write,
// so that what both show keeps its order.
class StderrSink final : public TextSink {
 public:
  StderrSink() : now_(2) {}
  void Write(std::string_view text) override;
  void Flush() override;
  std::size_t WriteNow(std::string_view text) override;

 private:
  NoWaitWriter now_;
};

// Keeps the text in memory.
class StringSink final : public TextSink {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  void Flush() override { ++flushes_; }
  const std::string& Text() const { return text_; }
  int Flushes() const { return flushes_; }

 private:
  std::string text_;
  int flushes_ = 0;
};

// Screen bytes as the host shows them: ASCII stays, every other byte becomes
// its CP437 glyph in UTF-8, so that a control byte in the BBS's data (an
// escape in a user name) cannot drive the terminal or break a log line.
std::string ToHostText(std::string_view screen_bytes);
// The same, appended to `out`.
void AppendHostText(std::string& out, std::string_view screen_bytes);

// The ANSI colour number (0..7) of a DOS colour (0..7).
int AnsiColorOf(int dos_color);
// The full SGR sequence that selects a DOS attribute, starting from a reset:
// "\x1b[0[;<fg>][;<bg>][;5]m". Light grey (7) is the terminal's own
// foreground and black its own background, so neither is named: the DOS
// default attribute 07h is a plain reset, "\x1b[0m".
std::string AnsiAttributeSequence(std::uint8_t attr);
// A whole row as a terminal line: its text up to the last non-blank, each
// change of attribute as its SGR sequence, then a reset (no codes at all
// when every cell has the default attribute).
std::string AnsiRowText(const ScreenRow& row);

class AnsiRenderer final : public ScreenRenderer {
 public:
  // Error rows go to `sink` too.
  explicit AnsiRenderer(TextSink& sink) : sink_(sink), error_sink_(sink) {}
  // Error rows go to `error_sink`, in colour when `error_colour`.
  AnsiRenderer(TextSink& sink, TextSink& error_sink, bool error_colour)
      : sink_(sink), error_sink_(error_sink), error_colour_(error_colour) {}

  void Cleared(const TextScreen& screen) override;
  void CellWritten(const TextScreen& screen, int row, int col, ScreenCell cell) override;
  void CursorMoved(const TextScreen& screen, int row, int col) override;
  void RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) override;
  void Flush(const TextScreen& screen) override;
  // Resets the terminal's attributes when a colour is set, so that a line
  // written beside the screen (the log line after the closing title) comes
  // out in the terminal's own colours; the next cell selects its own again.
  void ResetColour() override;

 private:
  void SelectAttribute(std::uint8_t attr);
  void MoveTo(int col);
  // A row shown whole at its completion: an error row, or any row of a
  // screen set to plain text.
  bool Composed(const TextScreen& screen) const;
  void WriteComposed(const TextScreen& screen, const ScreenRow& row, bool wrapped);

  TextSink& sink_;
  TextSink& error_sink_;
  bool error_colour_ = true;
  // Attribute the terminal is set to; none after a reset, when it shows its
  // own colours (as it does before the first output).
  std::optional<std::uint8_t> attr_;
  int col_ = 0;           // the terminal cursor's column on the row being drawn, in cells
  bool joining_ = false;  // a composed row that wrapped waits for its continuation
};

class PlainRenderer final : public ScreenRenderer {
 public:
  // Error rows go to `sink` too.
  explicit PlainRenderer(TextSink& sink) : sink_(sink), error_sink_(sink) {}
  PlainRenderer(TextSink& sink, TextSink& error_sink) : sink_(sink), error_sink_(error_sink) {}

  void Cleared(const TextScreen& screen) override;
  void CellWritten(const TextScreen&, int, int, ScreenCell) override {}
  bool WatchesCells() const override { return false; }
  void CursorMoved(const TextScreen&, int, int) override {}
  void RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) override;
  void Flush(const TextScreen& screen) override;

 private:
  TextSink& SinkOf(const TextScreen& screen) const {
    return screen.CursorRowStream() == OutputStream::kError ? error_sink_ : sink_;
  }

  TextSink& sink_;
  TextSink& error_sink_;
  // The row in progress as an earlier Flush printed it, so that a second
  // Flush, or the completion of an unchanged row, does not print it again.
  std::optional<std::string> flushed_;
  // A completed row's text, and its line as the host shows it: kept, so
  // that a row written allocates nothing.
  std::string text_, line_;
};

}  // namespace postcull
