/*
 * Models the text screen as a ring of rows with a cursor. Put acts on CR and LF itself and passes
 * other bytes through Draw to DrawText, which stores them cell by cell. A newline and a wrap both
 * end in LineFeed, which reports the finished row, then resets the per-row state and steps down or
 * scrolls. Without a renderer the model works the same and reports nothing.
 */
#include "platform/text_screen.h"

#include <algorithm>

namespace postcull {

TextScreen::TextScreen() {
  for (auto& r : cells_) r.fill(ScreenCell{});
}

void TextScreen::Clear(std::uint8_t attr) {
  for (auto& r : cells_) r.fill(ScreenCell{' ', attr});
  top_ = 0;
  row_ = 0;
  col_ = 0;
  row_touched_ = false;
  row_stream_ = OutputStream::kStandard;
  if (renderer_) renderer_->Cleared(*this);
}

void TextScreen::LineFeed(bool wrapped) {
  // Must come first: row_ still names the finished row and row_stream_ still holds its stream.
  if (renderer_) renderer_->RowCompleted(*this, RowAt(row_), wrapped);
  row_touched_ = false;
  row_stream_ = OutputStream::kStandard;
  if (row_ + 1 < kScreenRows) {
    ++row_;
  } else {
    // Scroll up one row; the new bottom row takes the attribute of the old one's
    // last cell, as the BIOS scroll fills with the attribute at the cursor.
    std::uint8_t fill = RowAt(row_)[kScreenColumns - 1].attr;
    // With top_ 0, top_ becomes 1 and screen row 24 maps to cells_[(1 + 24) % 25], the old top
    // row, which is then blanked for reuse.
    top_ = (top_ + 1) % kScreenRows;
    RowAt(row_).fill(ScreenCell{' ', fill});
  }
}

void TextScreen::Put(char ch, std::uint8_t attr) {
  if (ch == '\r') {
    col_ = 0;
    return;
  }
  if (ch == '\n') {
    if (stream_ == OutputStream::kError) row_stream_ = OutputStream::kError;  // an empty error line
    LineFeed(false);
    return;
  }
  Draw(ch, attr);
}

void TextScreen::Draw(char ch, std::uint8_t attr) {
  DrawText(std::string_view(&ch, 1), attr);
}

void TextScreen::DrawText(std::string_view text, std::uint8_t attr) {
  const bool watched = renderer_ != nullptr && renderer_->WatchesCells();
  while (!text.empty()) {
    // The characters that fit the cursor's row, then the wrap.
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(kScreenColumns - col_));
    ScreenRow& row = RowAt(row_);
    row_touched_ = true;
    // Set on each pass, since LineFeed puts row_stream_ back to kStandard after a wrap.
    if (stream_ == OutputStream::kError) row_stream_ = OutputStream::kError;
    for (std::size_t i = 0; i < n; ++i) {
      row[static_cast<std::size_t>(col_)] = ScreenCell{text[i], attr};
      if (watched) renderer_->CellWritten(*this, row_, col_, row[static_cast<std::size_t>(col_)]);
      ++col_;
    }
    text.remove_prefix(n);
    // Wraps as soon as column 79 is filled, so col_ stays below 80 between calls and n is at least
    // 1.
    if (col_ >= kScreenColumns) {
      col_ = 0;
      LineFeed(true);
    }
  }
}

void TextScreen::SetCursor(int row, int col) {
  // SetCursor(30, -1) lands on row 24, column 0.
  row_ = std::clamp(row, 0, kScreenRows - 1);
  col_ = std::clamp(col, 0, kScreenColumns - 1);
  if (renderer_) renderer_->CursorMoved(*this, row_, col_);
}

std::string TextScreen::RowText(const ScreenRow& row) {
  std::string s;
  RowTextInto(row, s);
  return s;
}

void TextScreen::RowTextInto(const ScreenRow& row, std::string& out) {
  std::size_t length = row.size();
  while (length > 0 && row[length - 1].ch == ' ') --length;
  out.resize(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = row[i].ch;
}

void TextScreen::Flush() {
  if (renderer_) renderer_->Flush(*this);
}

}  // namespace postcull
