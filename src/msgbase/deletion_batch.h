// A batch of deletions: consecutive deletions worked out and made under one
// hold of the base's locks, so that a cull takes the locks, journals and
// writes once for many messages instead of once for each.
//
// The hold. Begin takes the header file's lock, then the member file's, then
// the text file's (none on a single-node board), opens the journal and
// finishes what another run left unfinished (deletion_recovery.h), as one
// deletion does. Until Release, nodes change nothing of the base's structure
// (they do so only under those locks), so what the batch reads is served
// from memory after its first read (read_cache.h), and everything is read
// afresh after the release.
//
// Worked out one after the other. Each Add works one deletion out whole
// with the batch's WriteStage active (message_deletion.h has the steps), on
// the base as the deletions before it in the batch leave it: their writes
// are sealed in the stage (write_stage.h), laid over every read and not part
// of the next one's change. Each deletion's spans (change_spans.h) are
// therefore its own, their Before bytes what the ones before it leave.
//
// Made in order. Commit writes one journal record for the whole batch and
// makes the deletions one after the other, each's spans followed by the
// batch's MadeCount (write_ahead.h): a kill leaves every deletion before the
// count made and none after the one at it begun, which a recovery finishes in
// turn. The order of the writes differs from single deletions only in that
// the journal record and its done mark come once; every byte a node can see
// is written under the locks, so no node sees any order at all, and the files
// after the batch are byte for byte those of the same deletions made one by
// one.
//
// Whole or not at all, per deletion. Ctrl-Break waits for the end of the
// batch once its locks are had (a BreakHold from then on); while a lock is
// waited for, it ends the run at once, nothing of the batch written. Damaged data met while a
// deletion is worked out ends the program (exit 65) after the deletions before it in the batch are
// made, with nothing of that one written: the batch is on the exit chain for that end. A lock that
// cannot be had at Begin leaves every message as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "msgbase/change_spans.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/message_deletion.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "recfile/record_file.h"
#include "recfile/write_stage.h"

namespace postcull {

class ReadCache;

// How large a batch grows: at most `count` deletions, and no more once its
// hold of the locks, the writes it has still to make counted, has lasted
// `us` microseconds (0: no time bound). The writes are counted as long as
// the deletions of the batches before took to make (HoldPace): a deletion's
// writes take about as long as working it out, so a bound on the working
// out alone held the locks about twice as long. 1.5 ms a hold: a node, which
// retries a refused lock about every half second, does not see it. A
// single-node board takes no locks and has no node to keep waiting: there
// the default is the count alone, and fewer, larger batches read less (each
// batch reads what it needs afresh).
struct BatchBounds {
  std::size_t count = 512;
  std::int64_t us = 1500;
};
inline constexpr const char* kBatchCountVariable = "POSTCULL_BATCH";
inline constexpr const char* kBatchMsVariable = "POSTCULL_BATCH_MS";
// The bounds, from POSTCULL_BATCH (deletions a hold, at least 1) and
// POSTCULL_BATCH_MS (milliseconds a hold) where they are set; unset, the
// time bound is none unless `multinode`.
BatchBounds BatchBoundsOfEnvironment(bool multinode = true);

// What the batches of one run learn of how long a deletion's writes take:
// the time their commits took, over the deletions they made. A batch counts
// its deletions' writes at this pace before they are made.
struct HoldPace {
  std::int64_t commit_us = 0;
  std::int64_t deletions = 0;
  std::int64_t UsPerDeletion(std::size_t count) const {
    return deletions == 0 ? 0 : commit_us * static_cast<std::int64_t>(count) / deletions;
  }
};

// One deletion of a batch, worked out.
struct PreparedDeletion {
  std::int32_t number = 0;
  RecordNumber record = 0;
  HeaderBytes header{};  // as found under the locks
  TextChainCopy chain;
  JournalDeletion journal;  // its identity and spans
};

class DeletionBatch {
 public:
  // `pace`, when given, is what the run's batches before this one took to
  // make their deletions; this one adds its own to it.
  explicit DeletionBatch(MessageBase& base, BatchBounds bounds = {}, HoldPace* pace = nullptr);
  // Releases the locks when still held; deletions not committed are dropped
  // (nothing of them was written).
  ~DeletionBatch();
  DeletionBatch(const DeletionBatch&) = delete;
  DeletionBatch& operator=(const DeletionBatch&) = delete;

  // Takes the locks and finishes an unfinished deletion: kReady, or
  // kLockRefused (nothing was read to be changed; ReportRefusal prints why).
  DeletionOutcome Begin();
  void ReportRefusal() const;

  // Works the deletion of the message with this Number out on the base as
  // the batch leaves it: kReady (added), kNotFound (the base holds no such
  // message, or no more).
  DeletionOutcome Add(std::int32_t number);
  // True when the bounds say no more deletions go into this batch.
  bool Full() const;

  std::size_t Size() const { return prepared_.size(); }
  const PreparedDeletion& At(std::size_t i) const { return prepared_[i]; }

  // The deletion added last is not made (nothing of it was written); only
  // Commit may follow, as the deletions after it would work on its writes.
  void DropLast() {
    if (!prepared_.empty()) prepared_.pop_back();
    dropped_ = true;
  }

  // Makes every deletion added (one journal record), then lets the locks go.
  void Commit();
  // Called for every deletion a damaged-data end commits, after its writes
  // and the release (the report of the messages deleted).
  void OnEndCommitted(std::function<void(const PreparedDeletion&)> report) {
    end_report_ = std::move(report);
  }

 private:
  bool Take(RecordFile& rf);
  void Write();
  void Release();
  void AtEnd();

  MessageBase& base_;
  BatchBounds bounds_;
  HoldPace* pace_ = nullptr;
  std::optional<BreakHold> break_hold_;  // from the locks had to the end of the batch
  std::vector<RecordFile*> locked_;      // in the order taken
  const SharedFile* refused_ = nullptr;
  DosError refused_error_ = kDosOk;
  std::unique_ptr<ReadCache> cache_;
  std::unique_ptr<WriteStage> stage_;
  SpanRoom span_room_;  // where each deletion's spans are worked out
  std::vector<PreparedDeletion> prepared_;
  bool committed_ = false;
  bool dropped_ = false;         // DropLast was called: no Add may follow
  std::int64_t started_us_ = 0;  // the host's monotonic clock at the locks had
  std::function<void(const PreparedDeletion&)> end_report_;
  std::optional<ExitRegistration> at_end_;
};

}  // namespace postcull
