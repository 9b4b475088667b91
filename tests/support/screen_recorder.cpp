/*
 * Turns the recorded rows into text and adds the unfinished row straight from the screen passed
 * in, so that must be the screen recorded.
 */
#include "support/screen_recorder.h"

namespace postcull::testing {

std::vector<std::string> ScreenRecorder::Lines(const TextScreen& screen) const {
  std::vector<std::string> out;
  out.reserve(rows_.size() + 1);
  for (const ScreenRow& r : rows_) out.push_back(TextScreen::RowText(r));
  // Without this, a last line still being written would be missing from the result.
  if (screen.CurrentRowTouched())
    out.push_back(TextScreen::RowText(screen.Row(screen.CursorRow())));
  return out;
}

std::vector<std::string> ScreenRecorder::Lines(const TextScreen& screen,
                                               OutputStream stream) const {
  std::vector<std::string> out;
  // RowCompleted appends to both vectors together, so index i means the same row in each.
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (streams_[i] == stream) out.push_back(TextScreen::RowText(rows_[i]));
  if (screen.CurrentRowTouched() && screen.CursorRowStream() == stream)
    out.push_back(TextScreen::RowText(screen.Row(screen.CursorRow())));
  return out;
}

}  // namespace postcull::testing
