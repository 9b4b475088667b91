// Renderers of the text screen: how the host shows the BIOS screen model on
// standard output.
//
//  - AnsiRenderer, for a terminal: every cell as it is written, in its DOS
//    colours as ANSI SGR codes, cursor moves within a row as CSI n G, a clear
//    as CSI 2J + CSI H; at the end the attributes are reset.
//  - PlainRenderer, for a log or a pipe: each row is printed once it is
//    complete, as it then stands on the screen (trailing blanks trimmed), so a
//    cursor moved right leaves blanks and a cursor moved left overwrites. The
//    row in progress is printed at the end if it holds anything. No control
//    codes at all.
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

#include "platform/text_screen.h"

namespace postcull {

class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void Write(std::string_view text) = 0;
  // Makes everything written so far visible (stdio buffers emptied).
  virtual void Flush() = 0;
};

class CallLog;

// Standard output through stdio, fully buffered and flushed by Flush, so that
// each flush of a line is one write; each is counted (and recorded) in the
// log it is given.
class StdoutSink final : public TextSink {
 public:
  explicit StdoutSink(CallLog* log = nullptr) : log_(log) {}
  void Write(std::string_view text) override;
  void Flush() override;

 private:
  CallLog* log_;
  std::size_t pending_ = 0;  // bytes written since the last flush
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

// The ANSI colour number (0..7) of a DOS colour (0..7).
int AnsiColorOf(int dos_color);
// The full SGR sequence that selects a DOS attribute, starting from a reset:
// "\x1b[0;<fg>;<bg>[;5]m".
std::string AnsiAttributeSequence(std::uint8_t attr);

class AnsiRenderer final : public ScreenRenderer {
 public:
  explicit AnsiRenderer(TextSink& sink) : sink_(sink) {}

  void Cleared(const TextScreen& screen) override;
  void CellWritten(const TextScreen& screen, int row, int col, ScreenCell cell) override;
  void CursorMoved(const TextScreen& screen, int row, int col) override;
  void RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) override;
  void Flush(const TextScreen& screen) override;

 private:
  void SelectAttribute(std::uint8_t attr);
  void MoveTo(int row, int col);

  TextSink& sink_;
  std::optional<std::uint8_t> attr_;  // attribute the terminal is set to; none after a reset
  int row_ = 0;                       // where the terminal's cursor is, in screen cells
  int col_ = 0;
};

class PlainRenderer final : public ScreenRenderer {
 public:
  explicit PlainRenderer(TextSink& sink) : sink_(sink) {}

  void Cleared(const TextScreen& screen) override;
  void CellWritten(const TextScreen&, int, int, ScreenCell) override {}
  void CursorMoved(const TextScreen&, int, int) override {}
  void RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) override;
  void Flush(const TextScreen& screen) override;

 private:
  TextSink& sink_;
  // The row in progress as an earlier Flush printed it, so that a second
  // Flush, or the completion of an unchanged row, does not print it again.
  std::optional<std::string> flushed_;
};

}  // namespace postcull
