#include "platform/held_output.h"

#include <algorithm>
#include <utility>

namespace postcull {

void HeldOutput::Release() {
  if (holders_ == 0) return;
  if (--holders_ == 0) WritePieces();
}

void HeldOutput::WriteHeld() {
  WritePieces();
  // The end of the process inside lines written together: their flush too.
  together_ = 0;
  for (TextSink* sink : std::exchange(flush_later_, {})) sink->Flush();
}

void HeldOutput::WritePieces() {
  holders_ = 0;
  // Taken out before the first write, so that nothing is ever written twice.
  std::vector<Piece> pieces = std::exchange(held_, {});
  for (Piece& p : pieces) {
    if (!p.text.empty()) p.sink->Write(p.text);
    if (p.flush) p.sink->Flush();
  }
}

void HeldOutput::Write(TextSink& sink, std::string_view text) {
  if (!Holding()) {
    sink.Write(text);
    return;
  }
  // Bytes for the same sink with no flush between them are one piece.
  if (!held_.empty() && held_.back().sink == &sink && !held_.back().flush) {
    held_.back().text.append(text);
  } else {
    held_.push_back(Piece{&sink, std::string(text), false});
  }
}

void HeldOutput::Flush(TextSink& sink) {
  if (!Holding()) {
    if (together_ > 0) {
      if (std::find(flush_later_.begin(), flush_later_.end(), &sink) == flush_later_.end())
        flush_later_.push_back(&sink);
      return;
    }
    sink.Flush();
    return;
  }
  if (!held_.empty() && held_.back().sink == &sink && !held_.back().flush) {
    held_.back().flush = true;
  } else {
    held_.push_back(Piece{&sink, {}, true});
  }
  WriteWhatGoesNow();
}

void HeldOutput::WriteWhatGoesNow() {
  std::size_t gone = 0;
  for (; gone < held_.size() && held_[gone].flush; ++gone) {
    Piece& p = held_[gone];
    // WriteNow writes to the stream itself: nothing is left to flush.
    const std::size_t done = p.text.empty() ? 0 : p.sink->WriteNow(p.text);
    p.text.erase(0, done);
    if (!p.text.empty()) break;  // the reader is not ready: this and all after it wait
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(gone));
}

void HeldOutput::Together(bool on) {
  together_ += on ? 1 : -1;
  if (together_ > 0) return;
  together_ = 0;
  for (TextSink* sink : std::exchange(flush_later_, {})) Flush(*sink);
}

std::size_t HeldOutput::HeldBytes() const {
  std::size_t n = 0;
  for (const Piece& p : held_) n += p.text.size();
  return n;
}

}  // namespace postcull
