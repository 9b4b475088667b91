/*
 * Turns the open failures noted in the run's FileSharing into diagnostic lines, and picks the exit
 * code when the configuration cannot be opened. ExplainOpenFailures clears the notes once they are
 * told, so whatever depends on them has to be looked at earlier. For a MAIL base that fails to
 * open only the lines are written; the caller chooses how to end.
 */
#include "driver/open_failures.h"

#include <algorithm>
#include <string>
#include <vector>

#include "bbsfiles/subboard_list.h"
#include "driver/run.h"
#include "driver/run_sequence.h"
#include "msgbase/mail_archive.h"
#include "platform/console.h"
#include "platform/dos_path.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace postcull {

namespace {

constexpr const char* kMailSubboard = "MAIL";
constexpr const char* kConfigFileName = "CONFIG.SL2";

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for an s shorter than
  // tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void ForgetOpenFailures(Run& run) {
  run.sharing.OpenFailures.clear();
}

void ExplainOpenFailures(Run& run) {
  std::vector<std::string> told;  // a file looked for twice in one place is named once
  for (const OpenFailure& f : run.sharing.OpenFailures) {
    if (std::find(told.begin(), told.end(), f.name) != told.end()) continue;
    told.push_back(f.name);
    if (f.error == kDosOk) {
      Os().Diagnostic(f.name + ": " + f.problem);
      continue;
    }
    const OpenFailureExplanation why = Os().ExplainOpenFailure(f.name, f.error);
    std::string where = why.host_path.empty() ? "" : " (" + why.host_path + ")";
    Os().Diagnostic(f.name + where + ": " + why.reason);
    // An argument of exactly kBbsPathGiven characters was not cut and gets no such line.
    if (EndsWith(f.name, kConfigFileName) && run.bbs_argument.size() > kBbsPathGiven) {
      Os().Diagnostic("the directory was cut to its first " + std::to_string(kBbsPathGiven) +
                      " characters, as on DOS: map a drive to a directory above the board "
                      "(POSTCULL_DRIVE_C=...) and give the short DOS path (C:\\...)");
    }
  }
  ForgetOpenFailures(run);
}

void CannotOpenConfiguration(Run& run) {
  const bool busy = HeaderLockHeld(run);
  WriteErrorLn("Could not open your CONFIG.SL2 File!");
  ExplainOpenFailures(run);
  Terminate(busy ? kTryAgainLaterExitCode : kCannotOpenExitCode);
}

void CannotOpenMailBase(Run& run) {
  WriteErrorLn("Error opening MAIL message base!");
  // Tested before ExplainOpenFailures empties the list; when a failure is noted, that file is
  // named and the subboard is not looked up.
  if (run.sharing.OpenFailures.empty() && FindSubboard(run.subboards, kMailSubboard) == nullptr) {
    Os().Diagnostic("the subboard directory " + run.system.SystemConfig.DataPath() +
                    "SUBBOARD.SL2 has no subboard named " + kMailSubboard);
  }
  ExplainOpenFailures(run);
}

std::string ArchiveFailure(const std::string& path, DosError error) {
  if (error == kDosInvalidDrive && path.size() >= 2 && path[1] == ':') {
    // The drive letter is the variable's last character: for C:\OLD.ARC the variable is
    // POSTCULL_DRIVE_C, and the text names drive C: as not mapped.
    const std::string variable = DriveVariable(path[0]);
    return "its drive " + variable.substr(variable.size() - 1) + ": is not mapped; set " +
           variable + " to its host directory";
  }
  return ArchiveErrorText(error);
}

}  // namespace postcull
