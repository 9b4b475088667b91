// Output held back while the program holds a region lock of a shared file.
//
// A write to standard output or standard error can wait for as long as its
// reader pleases: a pipe nobody reads (`postcull ... | less` not scrolled), a
// stopped terminal. A run that waited there while it held the lock of a
// BBS file would stop every node that needs that file. So while a lock is
// held (Hold, one per region held; record_file.h takes and lets go of them)
// the program's output never waits for its reader:
//   - what the stream takes at once (TextSink::WriteNow: always, for a log
//     file; while there is room, for a pipe or a terminal that is read) is
//     written at once, a line at a time, at each flush, as without a hold,
//     so a log shows a deletion's report before the deletion's first write;
//   - from the first line the stream does not take at once, that line and
//     everything after it, of both streams, are kept here in the order they
//     were given, each flush in its place, and written (waiting for the
//     reader as long as it takes) when the last holder lets go (Release).
// What a terminal or a log shows, and in which order the two streams show
// it, is exactly what it would show without the hold; only the moment of the
// lines a reader was not ready for changes: after the locks are let go.
//
// Invariant: while Holding(), no write of this object waits for a reader.
// The end of the process writes what is held (WriteHeld) after its files are
// closed, so nothing is lost and no lock is held while it is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_renderers.h"

namespace postcull {

class HeldOutput {
 public:
  HeldOutput() = default;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // One holder more.
  void Hold() { ++holders_; }
  // One holder fewer; the last one writes everything held. Does nothing when
  // nothing holds.
  void Release();
  bool Holding() const { return holders_ > 0; }
  // Writes everything held now, whatever holds it, and holds no more (the
  // end of the process).
  void WriteHeld();

  // `text` for `sink`: written at once, or kept while held.
  void Write(TextSink& sink, std::string_view text);
  // A flush of `sink`: made at once; while held, kept in its place, and what
  // is kept written as far as the streams take it without waiting.
  void Flush(TextSink& sink);
  // Bytes kept now.
  std::size_t HeldBytes() const;

  // Lines written together: while a Together is on (they nest) and no lock
  // is held, the flush of each line is kept back and made once for each
  // sink that asked for it when the last one ends, so that many lines (the
  // report of a batch of deletions) reach their stream in one write instead
  // of one a line. What the stream shows, and in which order, is the same.
  void Together(bool on);

 private:
  // Writes everything kept, waiting for the readers (the last holder gone).
  void WritePieces();
  // Writes the kept lines from the first, each whole up to its flush, while
  // their streams take them without waiting.
  void WriteWhatGoesNow();

  struct Piece {
    TextSink* sink;
    std::string text;  // written first
    bool flush;        // then the sink flushed
  };
  std::vector<Piece> held_;
  int holders_ = 0;
  int together_ = 0;
  std::vector<TextSink*> flush_later_;  // the sinks a flush was kept back for
};

// A sink whose bytes and flushes pass through `held` on their way to `sink`.
class HeldSink final : public TextSink {
 public:
  HeldSink(HeldOutput& held, TextSink& sink) : held_(held), sink_(sink) {}
  void Write(std::string_view text) override { held_.Write(sink_, text); }
  void Flush() override { held_.Flush(sink_); }

 private:
  HeldOutput& held_;
  TextSink& sink_;
};

}  // namespace postcull
