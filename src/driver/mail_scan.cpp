#include "driver/mail_scan.h"

#include <optional>

#include "bbsfiles/system_config.h"
#include "dates/packed_date.h"
#include "driver/cull_policy.h"
#include "driver/run.h"
#include "driver/run_report.h"
#include "driver/text_color.h"
#include "msgbase/known_index.h"
#include "msgbase/mail_archive.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "msgbase/message_index.h"
#include "platform/console.h"
#include "recfile/record_file.h"

namespace postcull {

namespace {

// The deletion takes its locks and is worked out whole before the report is
// printed, so the last report of a log is always of a message that was
// deleted, or is followed by its LOCK line.
// Appends the message that `deletion` is about to delete to the run's
// archive: its header and text chain as the deletion found them under its
// locks. An archive that cannot be written ends the run before the deletion's
// first write: this message stays, and so does every one after it.
void KeepInArchive(Run& run, std::int32_t n, const MessageDeletion& deletion) {
  ArchiveEntry entry;
  const HostTime now = Os().ReadHostTime();
  entry.date = now.date;
  entry.time = now.time;
  entry.utc_offset_minutes = static_cast<std::int16_t>(now.utc_offset_minutes);
  entry.board = run.bbs_argument;
  entry.header_path = FileNameOf(run.CurrentBase.HeaderFile.file);
  entry.base_name = run.CurrentBase.Name.str();
  entry.number = n;
  entry.record = deletion.Record();
  entry.header = deletion.Header().bytes;
  entry.blocks = deletion.TextChain().stored;
  DosError error = kDosOk;
  if (run.archive.Append(entry, error)) return;
  WriteErrorLn("The archive " + run.archive.Path() + " could not be written (" +
               ArchiveErrorText(error) + "): message " + std::to_string(n) +
               " and the messages after it were not deleted");
  Terminate(kFatalExitCode);
}

void DeleteSelected(Run& run, std::int32_t n, const MessageHeader& header) {
  const SystemConfigRecord& config = run.system.SystemConfig;
  MessageDeletion deletion(run.CurrentBase, n);
  switch (deletion.Prepare()) {
    case DeletionOutcome::kReady: {
      BreakHold hold;  // the report and the writes, as one
      if (run.archive.IsOpen()) KeepInArchive(run, n, deletion);
      ReportMessage(run, n, header, MessageOutcome::kDeleted);
      SetTextColor(config.LabelColor());
      deletion.Commit();
      ++run.DeletedCount;
      break;
    }
    case DeletionOutcome::kLockRefused: {
      BreakHold hold;
      ReportMessage(run, n, header, MessageOutcome::kKeptByLock);
      SetTextColor(config.LabelColor());
      deletion.ReportRefusal();
      ++run.LockedOutCount;
      break;
    }
    case DeletionOutcome::kNotFound:
      break;  // a node deleted it meanwhile: nothing to report or count
  }
}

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
    // Counts up to last inclusive and stops there, so that a last of
    // INT32_MAX ends the walk instead of stepping past it.
    for (std::int32_t n = visit.value_or(last); visit && n <= last;) {
      // Between two messages the run can end at once: nothing is half done.
      HonourBreak();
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
            DeleteSelected(run, n, header);
          }
        }
      }
      if (n == last) break;
      visit = linear ? known.NextNumber(n) : n + 1;
      if (visit) n = *visit;
    }
  }

  Write(run.dry_run ? "Messages that would be deleted: " : "Total Messages Deleted: ");
  SetTextColor(config.ValueColor());
  WriteNumber(run.DeletedCount);
  WriteLn();
  EndReport(run);
}

}  // namespace postcull
