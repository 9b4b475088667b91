// A renderer for tests that keeps every row the screen completes, with its
// attributes and the stream it belongs to, so that a test reads the whole
// output of a run, rows that scrolled off the 25 the screen model keeps
// included.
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
  void RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) override {
    rows_.push_back(row);
    streams_.push_back(screen.CursorRowStream());
    wrapped_.push_back(wrapped);
  }
  void Flush(const TextScreen&) override {}

  // Every completed row, oldest first.
  const std::vector<ScreenRow>& Rows() const { return rows_; }
  // The text of each completed row (trailing blanks removed), then the row
  // the cursor is on if it holds anything.
  std::vector<std::string> Lines(const TextScreen& screen) const;
  // The same, only the rows of one stream.
  std::vector<std::string> Lines(const TextScreen& screen, OutputStream stream) const;
  // The lines of one stream as a plain log shows them: a row that wrapped
  // past column 80 joined, all its 80 characters, to the next.
  std::vector<std::string> WholeLines(const TextScreen& screen, OutputStream stream) const;

 private:
  std::vector<ScreenRow> rows_;
  std::vector<OutputStream> streams_;  // of each row of rows_
  std::vector<bool> wrapped_;          // each row of rows_ ended by a wrap
};

}  // namespace postcull::testing
