#include "driver/run_sequence.h"

#include <optional>
#include <string>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/user_file.h"
#include "driver/base_check.h"
#include "driver/command_line.h"
#include "driver/mail_scan.h"
#include "driver/open_failures.h"
#include "driver/run.h"
#include "driver/run_log.h"
#include "driver/text_color.h"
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
    Terminate(before ? kCannotOpenExitCode : kFatalExitCode);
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

}  // namespace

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
  if (OpenMessageBase(run.subboards, run.sharing, kMailSubboard, run.CurrentBase, kAllBaseFiles)) {
    // A damaged base is not touched: a deletion follows its links and would
    // spread the damage. The exit chain closes what is open.
    if (run.verify && !VerifyBase(run, true)) {
      Os().Diagnostic("the MAIL base is damaged, so nothing was deleted: see postcull --check");
      Terminate(kBaseDamagedExitCode);
    }
    LogAtEveryEnd(run);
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
  Terminate(damaged ? kBaseDamagedExitCode : scanned ? 0 : kCannotOpenExitCode);
}

}  // namespace postcull
