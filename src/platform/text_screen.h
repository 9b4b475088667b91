// The BIOS text screen: 80 x 25 character cells with attributes and a cursor.
//
// Every line the program prints goes through this model, as a DOS program's
// output goes through the BIOS video services: write a character with an
// attribute at the cursor, move the cursor, clear, scroll, read the attribute
// at the cursor. Teletype output wraps at column 80 and scrolls at row 25.
//
// An attribute byte is background in bits 4..6, foreground in bits 0..3 and
// blink in bit 7. The model keeps the 25 rows it shows and nothing else: a
// row that scrolls away is gone from it, so a long run's memory does not grow
// with its output. Whoever needs the rows that scrolled away (a log, a test)
// reads them from what its renderer was given.
//
// Each row also carries the stream it belongs to: a row that holds a failure
// line (written while the screen's stream is kError) is the host's standard
// error, every other row its standard output. The model draws both alike; a
// renderer sends each row to the stream it belongs to (CursorRowStream, when
// the row is completed).
//
// A renderer observes the model and shows it somewhere (a terminal, a log).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace postcull {

struct ScreenCell {
  char ch = ' ';
  std::uint8_t attr = 0x07;
  bool operator==(const ScreenCell&) const = default;
};

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;
inline constexpr std::uint8_t kDefaultAttribute = 0x07;  // light grey on black

// Where the host shows a row.
enum class OutputStream : std::uint8_t { kStandard, kError };

using ScreenRow = std::array<ScreenCell, kScreenColumns>;

class TextScreen;

// Told about each change of the model, in order.
class ScreenRenderer {
 public:
  virtual ~ScreenRenderer() = default;
  virtual void Cleared(const TextScreen& screen) = 0;
  // A character was written at (row, col) with attr; the cursor has not moved yet.
  virtual void CellWritten(const TextScreen& screen, int row, int col, ScreenCell cell) = 0;
  // The cursor moved to (row, col) by an explicit move (not by writing).
  virtual void CursorMoved(const TextScreen& screen, int row, int col) = 0;
  // The row the cursor was on is complete: a line feed, or a wrap past column 80.
  virtual void RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) = 0;
  // The program ends: show whatever is pending.
  virtual void Flush(const TextScreen& screen) = 0;
  // A line that is not part of the screen follows on the host's output (a
  // diagnostic): what it shows must be in the host's own colours.
  virtual void ResetColour() {}
  // False when CellWritten does nothing: the screen then need not call it.
  virtual bool WatchesCells() const { return true; }
};

class TextScreen {
 public:
  TextScreen();

  void SetRenderer(ScreenRenderer* r) { renderer_ = r; }

  // The stream of the characters written from now on. A row written on
  // while the stream is kError belongs to standard error.
  void SetStream(OutputStream stream) { stream_ = stream; }
  OutputStream Stream() const { return stream_; }
  // The stream of the row the cursor is on.
  OutputStream CursorRowStream() const { return row_stream_; }
  // Asks the renderers to show what follows as plain text, without colours
  // or cursor codes, even on a terminal (the help and version texts).
  void SetPlainText(bool plain) { plain_text_ = plain; }
  bool PlainText() const { return plain_text_; }
  // While on, a row that wraps continues a line that a log keeps whole: the
  // plain renderer joins it to the next row instead of ending the line.
  void SetWholeLines(bool whole) { whole_lines_ = whole; }
  bool WholeLines() const { return whole_lines_; }

  // Fills every cell with a blank in attr and puts the cursor at the top left.
  void Clear(std::uint8_t attr);
  // Writes one character at the cursor in attr and advances, teletype style:
  // '\r' returns to column 0, '\n' goes to the next row (scrolling at the
  // bottom), any other byte is stored and the cursor moves right, wrapping.
  void Put(char ch, std::uint8_t attr);
  // Writes one byte at the cursor in attr as a character, whatever its value
  // (a CR or LF in a name from a BBS file is drawn, as the BIOS's character
  // write draws every byte), and advances, wrapping.
  void Draw(char ch, std::uint8_t attr);
  // Draw of each byte of `text` in turn.
  void DrawText(std::string_view text, std::uint8_t attr);
  // Moves the cursor; row and col counted from 0 and clamped to the screen.
  void SetCursor(int row, int col);
  int CursorRow() const { return row_; }
  int CursorColumn() const { return col_; }
  std::uint8_t AttributeAtCursor() const { return RowAt(row_)[col_].attr; }
  const ScreenCell& At(int row, int col) const { return RowAt(row)[col]; }
  const ScreenRow& Row(int row) const { return RowAt(row); }

  // The text of a row with its trailing blanks removed.
  static std::string RowText(const ScreenRow& row);
  static void RowTextInto(const ScreenRow& row, std::string& out);  // the same, into `out`

  // True when the row the cursor is on has received a character since it began.
  bool CurrentRowTouched() const { return row_touched_; }
  void Flush();

 private:
  void LineFeed(bool wrapped);
  // The rows are kept as a ring: screen row `row` is cells_[(top_ + row) %
  // kScreenRows], so that a scroll moves no cell.
  ScreenRow& RowAt(int row) { return cells_[static_cast<std::size_t>((top_ + row) % kScreenRows)]; }
  const ScreenRow& RowAt(int row) const {
    return cells_[static_cast<std::size_t>((top_ + row) % kScreenRows)];
  }

  std::array<ScreenRow, kScreenRows> cells_;
  int top_ = 0;
  int row_ = 0;
  int col_ = 0;
  bool row_touched_ = false;                       // the current row received output since it began
  OutputStream stream_ = OutputStream::kStandard;  // of the next character written
  OutputStream row_stream_ = OutputStream::kStandard;  // of the row the cursor is on
  bool plain_text_ = false;
  bool whole_lines_ = false;
  ScreenRenderer* renderer_ = nullptr;
};

}  // namespace postcull
