#include "msgbase/deletion_recovery.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/change_spans.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "msgbase/recovery_state.h"
#include "msgbase/write_ahead.h"
#include "platform/console.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "recfile/write_stage.h"

namespace postcull {

using recovery::BaseLocks;
using recovery::Finisher;
using recovery::SameName;

std::int32_t UnfinishedDeletion(MessageBase& base) {
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr) return 0;
  if (!journal.Exists() || !journal.OpenExisting()) return 0;
  const JournalContents contents = journal.Read();
  const JournalRecord* record = contents.Unfinished();
  return record == nullptr ? 0 : record->number;
}

std::string DescribeUnfinished(MessageBase& base) {
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr || !base.HeaderFile.open) return kJournalHoldsNothingLine;
  FoundFile found;
  if (!journal.IsOpen() && Os().FindFirst(FileNameOf(file), 0, found) != kDosOk)
    return kJournalHoldsNothingLine;
  if (!journal.OpenExisting()) return kJournalHoldsNothingLine;
  JournalContents contents = journal.Read();
  const std::string where = "The journal " + FileNameOf(file);
  if (contents.old_pending)
    return where +
           " holds an unfinished record of an earlier version of the program (PCJ1): a recovery "
           "would refuse it";
  JournalRecord* record = contents.records.empty() || contents.records.back().Done()
                              ? nullptr
                              : &contents.records.back();
  if (record == nullptr)
    return contents.cut ? where +
                              " holds a record cut short while it was written: a recovery "
                              "would drop it (none of it was made)"
                        : std::string(kJournalHoldsNothingLine);
  const std::string of_batch =
      record->Count() > 1 ? ", the " + std::to_string(record->selected + 1) + " of a batch of " +
                                std::to_string(record->Count()) + " deletions made one by one"
                          : "";
  const std::string what = where + " holds the unfinished deletion of message " +
                           std::to_string(record->number) + of_batch + " (record at offset " +
                           std::to_string(record->position) + "): a recovery would ";
  if (!SameName(record->header_path, FileNameOf(base.HeaderFile.file)) ||
      !SameName(record->base_name, base.Name.str()))
    return what + "refuse it: it is of " + record->header_path + ", not of this base";
  if (record->state == kJournalUndoing)
    return what + "finish undoing a repair that left the base unsound, and refuse it";
  Finisher finisher(base, *record);
  return what + finisher.Describe();
}

bool DiscardUnfinished(MessageBase& base) {
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr || !base.HeaderFile.open || !journal.Exists()) {
    WriteWholeLn(kJournalHoldsNothingLine);
    return true;
  }
  BaseLocks locks;
  if (!locks.Take(base.HeaderFile)) return false;
  if (!journal.OpenExisting()) {
    WriteWholeLn(kJournalHoldsNothingLine);
    return true;
  }
  const JournalContents contents = journal.Read();
  if (!contents.HoldsUnfinished() && !contents.cut) {
    WriteWholeLn(kJournalHoldsNothingLine);
    return true;
  }
  // The end mark at the start: nothing of the journal is read again, and
  // the close removes it.
  journal.EndAt(0);
  const JournalRecord* record = contents.Unfinished();
  WriteWholeLn(record != nullptr
                   ? kDiscardedLine + std::to_string(record->number) + kDiscardedText
                   : std::string("Discarded what the deletion journal held (nothing of it is "
                                 "written)"));
  return true;
}

namespace {

// Finishes the unfinished deletion `record` is about, under the base's three
// locks, and prints the line that says how.
void FinishOne(MessageBase& base, JournalRecord& record, RecoveryResult& result) {
  const SharedFile& file = base.journal.File();
  if (!SameName(record.header_path, FileNameOf(base.HeaderFile.file)) ||
      !SameName(record.base_name, base.Name.str())) {
    AbortDamagedData(file, "its unfinished record is of the deletion of message " +
                               std::to_string(record.number) + " from " + record.header_path +
                               ", not from this base; nothing was written and the record stays; " +
                               kWhatToDo);
  }
  if (record.state == kJournalUndoing) {
    // A repair found unsound was being undone when the program stopped: the
    // undo is made again (the same bytes), the repair's record dropped.
    Undo(base, record);
    base.journal.EndAt(record.position);
    AbortDamagedData(file, "a recovery of the deletion of message " +
                               std::to_string(record.number) +
                               " that left the base unsound was being undone when the program "
                               "stopped; it is undone now, every byte of the base as it was "
                               "before that recovery, and the deletion's record stays; " +
                               kWhatToDo);
  }
  Finisher finisher(base, record);
  result.way = finisher.Finish();
  result.number = record.number;
  ++result.finished;
  // What the scan goes on with: the base header and the member copy as the
  // finish left them, and the message out of what is known of the chains.
  MessageHeader finished;
  finished.bytes = record.header;
  base.Known.Forget(base, record.number, finished.Id(), nullptr);
  ReadBaseHeader(base.HeaderFile, base.Header);
  if (base.CurrentMemberRecord != 0) ReadMember(base, base.CurrentMember, base.CurrentMemberRecord);
  const char* how = result.way == RecoveryWay::kNothingLeft      ? kNothingLeftText
                    : result.way == RecoveryWay::kWrittenForward ? kWrittenForwardText
                                                                 : kWorkedOutText;
  WriteWholeLn(kFinishedLine + std::to_string(record.number) + how);
}

}  // namespace

RecoveryResult RecoverDeletion(MessageBase& base) {
  RecoveryResult result;
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr || !base.HeaderFile.open) return result;
  // No journal, nothing to finish; one that is there is opened under the
  // header file's lock, so that no run removes it meanwhile.
  if (!journal.Exists()) return result;
  BaseLocks locks;
  if (!locks.Take(base.HeaderFile)) {
    result.way = RecoveryWay::kLockRefused;
    return result;
  }
  if (!journal.OpenExisting() || !journal.MayHoldUnfinished()) return result;
  JournalContents contents = journal.Read();
  if (contents.cut) {
    // Cut short while being written: none of its deletion was made. The end
    // mark in its place keeps it from being read again.
    journal.EndAt(contents.cut_at);
    WriteWholeLn(kDroppedLine);
    result.dropped = true;
  }
  if (contents.old_pending)
    AbortDamagedData(file, std::string("it holds an unfinished record in the journal format of an "
                                       "earlier version of the program (PCJ1), which this version "
                                       "does not finish; nothing was written and the record "
                                       "stays; ") +
                               kWhatToDo);
  if (contents.Unfinished() == nullptr) return result;
  if (!locks.Take(base.MemberFile) || !locks.Take(base.TextFile)) {
    result.way = RecoveryWay::kLockRefused;
    return result;
  }
  // A record of one deletion is finished at once; a batch deletion by
  // deletion, from the one at its MadeCount, the journal read again after
  // each (a repair worked out for one lies after the batch's record).
  // The deletions of a batch made before the one at its MadeCount need
  // nothing more; each is named, as the run that made them did not live
  // to report them.
  {
    const JournalRecord& batch = contents.records.back();
    for (std::size_t i = 0; i < batch.selected && i < batch.batch.size(); ++i) {
      MessageHeader made;
      made.bytes = batch.batch[i].header;
      base.Known.Forget(base, batch.batch[i].number, made.Id(), nullptr);
      WriteWholeLn(kFinishedLine + std::to_string(batch.batch[i].number) + kNothingLeftText);
    }
  }
  const std::size_t deletions = contents.records.back().Count();
  for (std::size_t i = 0; contents.Unfinished() != nullptr; ++i) {
    // Each finish marks its deletion finished: one that did not is a fault
    // of the program, which must not loop.
    if (i > deletions) std::abort();
    FinishOne(base, contents.records.back(), result);
    contents = journal.Read();
  }
  return result;
}

}  // namespace postcull
