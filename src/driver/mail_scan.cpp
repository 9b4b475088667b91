#include "driver/mail_scan.h"

#include <memory>
#include <optional>

#include "bbsfiles/system_config.h"
#include "dates/packed_date.h"
#include "driver/cull_policy.h"
#include "driver/run.h"
#include "driver/run_report.h"
#include "driver/text_color.h"
#include "msgbase/deletion_batch.h"
#include "msgbase/known_index.h"
#include "msgbase/mail_archive.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "msgbase/message_index.h"
#include "platform/console.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

// Appends the message that a batch is about to delete to the run's archive:
// its header and text chain as the deletion found them under the batch's
// locks. False when the archive cannot be written; `error` says why.
bool KeepInArchive(Run& run, const PreparedDeletion& deletion, DosError& error) {
  ArchiveEntry entry;
  const HostTime now = Os().ReadHostTime();
  entry.date = now.date;
  entry.time = now.time;
  entry.utc_offset_minutes = static_cast<std::int16_t>(now.utc_offset_minutes);
  entry.board = run.bbs_argument;
  entry.header_path = FileNameOf(run.CurrentBase.HeaderFile.file);
  entry.base_name = run.CurrentBase.Name.str();
  entry.number = deletion.number;
  entry.record = deletion.record;
  entry.header = deletion.header;
  entry.blocks = deletion.chain.stored;
  return run.archive.Append(entry, error);
}

// The report of a message deleted, as the deletion found it under its locks.
void ReportDeleted(Run& run, const PreparedDeletion& deletion) {
  const SystemConfigRecord& config = run.system.SystemConfig;
  MessageHeader header;
  header.bytes = deletion.header;
  ReportMessage(run, deletion.number, header, MessageOutcome::kDeleted);
  SetTextColor(config.LabelColor());
  ++run.DeletedCount;
}

// The deletions of the scan, made in batches (deletion_batch.h): each batch
// takes the locks once, works out the selected messages that follow one
// another in the scan, and is made and let go when it is full or the scan
// ends. The report of a batch's messages comes after its writes are made and
// its locks let go, so the last report of a log is always of a message that
// was deleted, or is followed by its LOCK line.
class BatchedDeletions {
 public:
  explicit BatchedDeletions(Run& run)
      : run_(run),
        bounds_(
            BatchBoundsOfEnvironment(SharingOf(run.CurrentBase.HeaderFile.file).MultinodeMode)) {}

  bool Open() const { return batch_ != nullptr; }

  void Delete(std::int32_t n, const MessageHeader& header) {
    if (!batch_) {
      batch_ = std::make_unique<DeletionBatch>(run_.CurrentBase, bounds_, &pace_);
      if (batch_->Begin() == DeletionOutcome::kLockRefused) {
        const SystemConfigRecord& config = run_.system.SystemConfig;
        BreakHold hold;  // the report and its LOCK line, as one
        ReportMessage(run_, n, header, MessageOutcome::kKeptByLock);
        SetTextColor(config.LabelColor());
        batch_->ReportRefusal();
        ++run_.LockedOutCount;
        batch_.reset();
        return;
      }
      batch_->OnEndCommitted([this](const PreparedDeletion& p) { ReportDeleted(run_, p); });
    }
    if (batch_->Add(n) == DeletionOutcome::kReady && run_.archive.IsOpen()) {
      DosError error = kDosOk;
      if (!KeepInArchive(run_, batch_->At(batch_->Size() - 1), error)) {
        // An archive that cannot be written ends the run: the messages of
        // the batch kept in it before are deleted, this one and every one
        // after it stay.
        batch_->DropLast();
        Close();
        WriteErrorLn("The archive " + run_.archive.Path() + " could not be written (" +
                     ArchiveErrorText(error) + "): message " + std::to_string(n) +
                     " and the messages after it were not deleted");
        Terminate(kFatalExitCode);
      }
    }
    if (batch_->Full()) Close();
  }

  // Makes the open batch, lets its locks go, and reports its messages.
  void Close() {
    if (!batch_) return;
    batch_->Commit();
    {
      LinesTogether together;  // the batch's report in one write
      for (std::size_t i = 0; i < batch_->Size(); ++i) ReportDeleted(run_, batch_->At(i));
    }
    batch_.reset();  // an interrupt pending takes effect after this
  }

 private:
  Run& run_;
  BatchBounds bounds_;
  HoldPace pace_;  // what the batches' writes have taken so far
  std::unique_ptr<DeletionBatch> batch_;
};

}  // namespace

void ScanMail(Run& run) {
  MessageBase& base = run.CurrentBase;
  const SystemConfigRecord& config = run.system.SystemConfig;
  WriteLn("Scanning MAIL subboard, please wait......");
  WriteLn();

  const std::int32_t first = base.Header.FirstMessage();
  const std::int32_t last = base.Header.LastMessage();
  LearnNewest(run, first, last);
  if (first <= last) {
    // The chains are learned once (known_index.h): the scan then visits only
    // the Numbers the walk found, in rising order, each looked up with its
    // known record as the hint. New messages get Numbers above the last one,
    // which the scan never visits. Without the picture (the reference walk, or
    // chains that are not sound) every Number of the range is looked up from
    // the head of its chain.
    KnownIndex& known = base.Known;
    const bool linear =
        ChainWalkOfEnvironment() == ChainWalk::kFromKnownPlaces && known.Learn(base);
    std::optional<std::int32_t> visit = linear ? known.FirstNumber(first) : first;
    MessageHeader header;
    BatchedDeletions deletions(run);
    // Counts up to last inclusive and stops there, so that a last of
    // INT32_MAX ends the walk instead of stepping past it.
    for (std::int32_t n = visit.value_or(last); visit && n <= last;) {
      // Between two batches the run can end at once: nothing is half done.
      // Inside one, Ctrl-Break waits for its end.
      if (!deletions.Open()) HonourBreak();
      const RecordNumber hint = linear ? known.RecordOf(IndexKind::kByNumber, n) : 0;
      if (FindLearnedHeader(base, header, IndexKind::kByNumber, n, hint) != 0) {
        ++run.ScannedCount;
        PackedDate today;
        GetToday(today);
        if (SelectForCull(run, n, header, today)) {
          if (run.dry_run) {
            // Nothing is locked or deleted; the message stays where it is, so
            // the lookups that follow find what they would find after its
            // deletion: every other message.
            ReportMessage(run, n, header, MessageOutcome::kDeleted);
            SetTextColor(config.LabelColor());
            ++run.DeletedCount;
          } else {
            deletions.Delete(n, header);
          }
        }
      }
      if (n == last) break;
      visit = linear ? known.NextNumber(n) : n + 1;
      if (visit) n = *visit;
    }
    deletions.Close();
  }

  Write(run.dry_run ? "Messages that would be deleted: " : "Total Messages Deleted: ");
  SetTextColor(config.ValueColor());
  WriteNumber(run.DeletedCount);
  WriteLn();
  EndReport(run);
}

}  // namespace postcull
