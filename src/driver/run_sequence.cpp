#include "driver/run_sequence.h"

#include <optional>
#include <string>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/user_file.h"
#include "driver/base_check.h"
#include "driver/command_line.h"
#include "driver/cull_policy.h"
#include "driver/mail_scan.h"
#include "driver/open_failures.h"
#include "driver/run.h"
#include "driver/run_log.h"
#include "driver/text_color.h"
#include "msgbase/deletion_recovery.h"
#include "msgbase/mail_archive.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr const char* kMailSubboard = "MAIL";

// The check of a --verify run, before or after the scan. True when the base
// is sound; false, the problems and the verdict printed as failure lines,
// when it is not. Ends the program when the header lock could not be had.
bool VerifyBase(Run& run, bool before) {
  const char* when = before ? "before" : "after";
  std::optional<checker::CheckReport> report = CheckOpenBase(run.CurrentBase);
  if (!report) {
    // LockFile has printed the LOCK line.
    Os().Diagnostic(std::string("the MAIL base could not be checked ") + when +
                    " the run: a node held its header for the whole wait" +
                    (before ? "; nothing was deleted" : ""));
    WriteClosingLines(run.system.SystemConfig);
    Terminate(before ? kTryAgainLaterExitCode : kFatalExitCode);
  }
  const std::string verdict = "MAIL base " + std::string(when) + " the run: " + Verdict(*report);
  if (report->Sound()) {
    WriteWholeLn(verdict);
    return true;
  }
  for (const std::string& line : ProblemLines(*report)) WriteErrorLn(line);
  WriteErrorLn(verdict);
  return false;
}

// A deletion that a run did not live to finish is finished before anything
// else is done to the base (deletion_recovery.h). A dry run, which writes
// nothing, only says that there is one. False when a lock of the base could
// not be had (the LOCK line is printed).
bool FinishUnfinishedDeletion(Run& run) {
  MessageBase& base = run.CurrentBase;
  if (run.dry_run) {
    base.journal.enabled = false;
    if (const std::int32_t number = UnfinishedDeletion(base); number != 0) {
      Os().Diagnostic("the deletion of message " + std::to_string(number) +
                      " was cut short by an earlier run and is not finished: postcull --recover " +
                      run.bbs_argument + " finishes it; this dry run shows the base as it is");
    }
    return true;
  }
  if (RecoverDeletion(base).way != RecoveryWay::kLockRefused) return true;
  Os().Diagnostic(
      "a deletion cut short by an earlier run could not be finished: a node held a lock of the "
      "MAIL base for the whole wait; nothing was done");
  return false;
}

// The archive of a run that keeps one, opened before anything is deleted.
void OpenArchive(Run& run) {
  if (run.archive_path.empty()) return;
  DosError error = kDosOk;
  if (run.archive.Open(run.archive_path, error)) return;
  WriteErrorLn("The archive " + run.archive_path + " could not be opened (" +
               ArchiveFailure(run.archive_path, error) + "): nothing was deleted");
  Terminate(kCannotOpenExitCode);
}

}  // namespace

bool HeaderLockHeld(const Run& run) {
  for (const OpenFailure& f : run.sharing.OpenFailures)
    if (f.busy) return true;
  return false;
}

int RunExitCode(const Run& run, bool scanned, bool damaged, bool busy) {
  if (damaged) return kBaseDamagedExitCode;
  if (!scanned) return busy ? kTryAgainLaterExitCode : kCannotOpenExitCode;
  return run.LockedOutCount > 0 ? kTryAgainLaterExitCode : 0;
}

void CloseSystemFilesAtExit(SystemFiles& sys) {
  CloseSystemFiles(sys);
}

void WriteClosingLines(const SystemConfigRecord& config) {
  WriteLn();
  SetTextColor(config.ClosingColor());
  WriteLn(TitleLine());
}

void RunMaintenance(Run& run) {
  // A dry run opens every file for reading only: it can change nothing, and
  // it takes no lock (shared_file.h).
  run.sharing.FileOpenMode = run.dry_run ? kDenyNoneReadOnly : kDenyNoneReadWrite;
  const SystemConfigRecord& config = run.system.SystemConfig;
  LogAtEveryEnd(run);
  LoadKeepFiles(run);

  // The configuration and the node file; no colour has been set yet, so a
  // failure is reported in the attribute found at start.
  ForgetOpenFailures(run);
  if (!OpenSystemFiles(run.system, kConfigFile | kNodesFile)) CannotOpenConfiguration(run);
  ForgetOpenFailures(run);
  if (!OpenUserFile(run.UserFile, run.system)) CannotOpenConfiguration(run);

  SetTextColor(config.LabelColor());
  ForgetOpenFailures(run);
  LoadSubboardList(run.subboards, ListKind::kSubboards, run.system);

  run.DeletedCount = 0;
  bool scanned = false;
  bool damaged = false;
  run.CurrentBase.journal.durable = run.durable;
  // A recovery that works around a node's changes has the whole base checked
  // before it lets its record go.
  run.CurrentBase.check_after_recovery = CheckWholeBase;
  const bool opened =
      OpenMessageBase(run.subboards, run.sharing, kMailSubboard, run.CurrentBase, kAllBaseFiles);
  // A node's lock kept the base from being opened, or its unfinished
  // deletion from being finished: the base is busy, not broken.
  const bool busy = opened ? !FinishUnfinishedDeletion(run) : HeaderLockHeld(run);
  if (opened && !busy) {
    // A damaged base is not touched: a deletion follows its links and would
    // spread the damage. The exit chain closes what is open.
    if (run.verify && !VerifyBase(run, true)) {
      Os().Diagnostic("the MAIL base is damaged, so nothing was deleted: see postcull --check");
      Terminate(kBaseDamagedExitCode);
    }
    OpenArchive(run);
    run.scan_started = true;
    ScanMail(run);
    if (run.verify) damaged = !VerifyBase(run, false);
    CloseMessageBase(run.CurrentBase);
    scanned = true;
  } else {
    // Base files that did open are closed by CloseBaseAtExit.
    CannotOpenMailBase(run);
  }

  WriteClosingLines(config);
  CloseUserFile(run.UserFile);
  CloseSystemFiles(run.system);
  Terminate(RunExitCode(run, scanned, damaged, busy));
}

void OpenConfigurationAndSubboards(Run& run) {
  ForgetOpenFailures(run);
  if (!OpenSystemFiles(run.system, kConfigFile)) CannotOpenConfiguration(run);
  SetTextColor(run.system.SystemConfig.LabelColor());
  ForgetOpenFailures(run);
  LoadSubboardList(run.subboards, ListKind::kSubboards, run.system);
}

void RunRecovery(Run& run) {
  run.sharing.FileOpenMode = kDenyNoneReadWrite;
  OpenConfigurationAndSubboards(run);
  run.CurrentBase.journal.durable = run.durable;
  run.CurrentBase.check_after_recovery = CheckWholeBase;
  if (!OpenMessageBase(run.subboards, run.sharing, kMailSubboard, run.CurrentBase, kAllBaseFiles)) {
    const bool busy = HeaderLockHeld(run);
    CannotOpenMailBase(run);
    Terminate(busy ? kTryAgainLaterExitCode : kCannotOpenExitCode);
  }
  const RecoveryResult result = RecoverDeletion(run.CurrentBase);
  if (result.way == RecoveryWay::kLockRefused) {
    Os().Diagnostic(
        "the unfinished deletion could not be finished: a node held a lock of the "
        "MAIL base for the whole wait; nothing was done");
    Terminate(kTryAgainLaterExitCode);
  }
  if (result.way == RecoveryWay::kNone) WriteLn(kNothingUnfinishedLine);
  CloseMessageBase(run.CurrentBase);
  CloseSystemFiles(run.system);
  Terminate(0);
}

}  // namespace postcull
