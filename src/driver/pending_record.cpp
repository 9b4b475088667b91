#include "driver/pending_record.h"

#include <cstdint>

#include "bbsfiles/subboard_list.h"
#include "driver/open_failures.h"
#include "driver/run.h"
#include "driver/run_sequence.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/deletion_recovery.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/counted_string.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr const char* kMailSubboard = "MAIL";

// Whether the MAIL base's journal file is there at all: a base without one
// is opened for nothing. The journal's own look, which follows no link: a
// link, a directory or another odd file under its name ends the program as a
// journal that cannot be opened, as every run does.
bool JournalThere(Run& run) {
  const SubboardEntry* entry = FindSubboard(run.subboards, kMailSubboard);
  if (entry == nullptr) return false;
  const CountedString<8> name(kMailSubboard);
  DeletionJournal look;
  look.Assign(run.sharing, BaseFilePath(*entry, name.str(), kJournalExtension));
  return look.Exists();
}

enum class Discarding : std::uint8_t { kNothingPending, kDropped, kLockRefused };

// Lets the open base's pending record go under the header file's lock: the
// end mark at offset 0, then the journal closed (and removed when no other
// run has it open). A journal with nothing pending is left as it is.
Discarding DiscardPending(MessageBase& base, std::int32_t& number) {
  DeletionJournal& journal = base.journal;
  if (!LockFile(base.HeaderFile)) return Discarding::kLockRefused;
  Discarding result = Discarding::kNothingPending;
  if (journal.OpenExisting()) {
    const JournalContents contents = journal.Read();
    if (const JournalRecord* record = contents.Unfinished(); record != nullptr) {
      number = record->number;
      journal.EndAt(0);
      journal.Close(base.HeaderFile, true);
      result = Discarding::kDropped;
    } else {
      journal.Reset();
    }
  }
  UnlockFile(base.HeaderFile);
  return result;
}

}  // namespace

std::optional<std::string> WhatARecoveryWouldDo(MessageBase& base) {
  // The one place where the recovery's own read-only account of the record
  // (what it would write, or why it would refuse) joins --check's report.
  static_cast<void>(base);
  return std::nullopt;
}

bool ReportPendingRecord(Run& run) {
  if (!JournalThere(run)) return false;
  // Opened as a run opens it, on the run's read-only terms: nothing is
  // locked, no journal is made, and the close removes nothing.
  MessageBase& base = run.CurrentBase;
  base.journal.enabled = false;
  bool pending = false;
  if (OpenMessageBase(run.subboards, run.sharing, kMailSubboard, base, kAllBaseFiles)) {
    if (const std::int32_t number = UnfinishedDeletion(base); number != 0) {
      pending = true;
      WriteWholeLn(FileNameOf(base.journal.File()) + ": the deletion of message " +
                   std::to_string(number) + kPendingText);
      if (const std::optional<std::string> what = WhatARecoveryWouldDo(base)) WriteWholeLn(*what);
      WriteWholeLn("a run or postcull --recover " + run.bbs_argument +
                   " finishes it; postcull --discard-unfinished " + run.bbs_argument +
                   " drops the record and leaves the base as it stands");
    }
  }
  CloseMessageBase(base);
  return pending;
}

void RunDiscard(Run& run) {
  run.sharing.FileOpenMode = kDenyNoneReadWrite;
  OpenConfigurationAndSubboards(run);
  MessageBase& base = run.CurrentBase;
  if (!OpenMessageBase(run.subboards, run.sharing, kMailSubboard, base, kHeaderFileSet)) {
    const bool busy = HeaderLockHeld(run);
    CannotOpenMailBase(run);
    Terminate(busy ? kTryAgainLaterExitCode : kCannotOpenExitCode);
  }
  std::int32_t number = 0;
  const Discarding result =
      JournalThere(run) ? DiscardPending(base, number) : Discarding::kNothingPending;
  if (result == Discarding::kLockRefused) {
    Os().Diagnostic(
        "the journal record could not be dropped: a node held the MAIL base's header for the "
        "whole wait; nothing was done");
    Terminate(kTryAgainLaterExitCode);
  }
  WriteWholeLn(result == Discarding::kDropped
                   ? kDiscardedLine + std::to_string(number) + kDiscardedText
                   : std::string(kNothingToDiscardLine));
  CloseMessageBase(base);
  CloseSystemFiles(run.system);
  Terminate(0);
}

}  // namespace postcull
