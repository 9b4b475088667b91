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

}  // namespace

std::optional<std::string> WhatARecoveryWouldDo(MessageBase& base) {
  // The recovery's own read-only account of the record: what it would
  // write, or why it would refuse.
  return DescribeUnfinished(base);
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
  // The record is let go by the journal's owner (deletion_recovery.h), which
  // says which message's it was.
  if (!DiscardUnfinished(base)) {
    Os().Diagnostic(
        "the journal record could not be dropped: a node held the MAIL base's header for the "
        "whole wait; nothing was done");
    Terminate(kTryAgainLaterExitCode);
  }
  CloseMessageBase(base);
  CloseSystemFiles(run.system);
  Terminate(0);
}

}  // namespace postcull
