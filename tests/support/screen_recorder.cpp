/*
 * Turns the recorded rows into text, then adds the cursor's row from the live screen, since that
 * row has not completed and so is not yet in the recorder's vectors.
 */
#include "support/screen_recorder.h"

namespace postcull::testing {

std::vector<std::string> ScreenRecorder::Lines(const TextScreen& screen) const {
  std::vector<std::string> out;
  out.reserve(rows_.size() + 1);
  for (const ScreenRow& r : rows_) out.push_back(TextScreen::RowText(r));
  if (screen.CurrentRowTouched())
    out.push_back(TextScreen::RowText(screen.Row(screen.CursorRow())));
  return out;
}

std::vector<std::string> ScreenRecorder::Lines(const TextScreen& screen,
                                               OutputStream stream) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (streams_[i] == stream) out.push_back(TextScreen::RowText(rows_[i]));
  if (screen.CurrentRowTouched() && screen.CursorRowStream() == stream)
    out.push_back(TextScreen::RowText(screen.Row(screen.CursorRow())));
  return out;
}

std::vector<std::string> ScreenRecorder::WholeLines(const TextScreen& screen,
                                                    OutputStream stream) const {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Skipping leaves the pending text alone, so a wrapped line still joins its continuation when
    // rows of the other stream fall between.
    if (streams_[i] != stream) continue;
    if (!wrapped_[i]) {
      out.push_back(line + TextScreen::RowText(rows_[i]));
      line.clear();
      continue;
    }
    // Copied cell by cell because RowText drops trailing blanks, which would lose spaces at the
    // wrap.
    for (const ScreenCell& cell : rows_[i]) line.push_back(cell.ch);
  }
  if (screen.CurrentRowTouched() && screen.CursorRowStream() == stream)
    line += TextScreen::RowText(screen.Row(screen.CursorRow()));
  // Unlike Lines, a touched but blank cursor row adds no entry here.
  if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace postcull::testing
