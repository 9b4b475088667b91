// A renderer for tests that keeps every row the screen completes, with its
// attributes, so that a test reads the whole output of a run, rows that
// scrolled off the 25 the screen model keeps included.
#pragma once

#include <string>
#include <vector>

#include "platform/text_screen.h"

namespace postcull::testing {

class ScreenRecorder final : public ScreenRenderer {
 public:
  void Cleared(const TextScreen&) override {}
  void CellWritten(const TextScreen&, int, int, ScreenCell) override {}
  void CursorMoved(const TextScreen&, int, int) override {}
  void RowCompleted(const TextScreen&, const ScreenRow& row, bool) override {
    rows_.push_back(row);
  }
  void Flush(const TextScreen&) override {}

  // Every completed row, oldest first.
  const std::vector<ScreenRow>& Rows() const { return rows_; }
  // The text of each completed row (trailing blanks removed), then the row
  // the cursor is on if it holds anything.
  std::vector<std::string> Lines(const TextScreen& screen) const;

 private:
  std::vector<ScreenRow> rows_;
};

}  // namespace postcull::testing
