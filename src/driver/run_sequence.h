// The run sequence: opens the BBS's files in a fixed order, runs the mail
// scan, prints the closing lines and closes everything in the reverse order.
//
//   open                                     on failure
//   CONFIG.SL2 and NODES.SL2 (BbsPath)       "Could not open your CONFIG.SL2 File!", exit 66
//   USER.SL2 (DataPath)                      "Could not open your CONFIG.SL2 File!", exit 66
//   SUBBOARD.SL2 (DataPath), read and closed (an empty list: MAIL is not found)
//   the log file, the system log             "The log file ... could not be opened", 66
//   MAIL.HDR, MAIL.MSG, MAIL.MBR             "Error opening MAIL message base!", the
//                                            closing lines, exit 66 (75 when a node
//                                            held the header lock for the whole wait)
//   the deletion a run left unfinished       (finished, deletion_recovery.h; the
//                                            base's locks held too long: as above)
//   the archive (--archive FILE)             "The archive ... could not be opened", 66
//   then: ScanMail, close the base, the closing lines, close USER.SL2 and the
//   system files, exit 0 (75 when a message was kept because of a LOCK).
//
// A dry run finishes nothing: it says on standard error that a deletion is
// unfinished and how to finish it. --recover (RunRecovery) opens CONFIG.SL2,
// the subboard directory and the MAIL base, finishes what the journal shows
// unfinished, or says that nothing is, and ends: 0, or 65 when no sound repair
// exists, or 66 as above.
//
// The failure lines go to standard error, each followed by a diagnostic line
// per file that could not be opened (open_failures.h). A dry run opens every
// file read-only. A --verify run checks the base once it is open (base_check.h):
// a damaged base is left as it is, with its problems, exit 65; after the scan
// it is checked again, and a base found damaged then ends with 65 too. From the
// start of the scan on, every end writes the log line (run_log.h).
//
// A run that could not reach the mail base ends with 66, so that a scheduled
// run can tell that nothing was done. Whatever is still open at any end is
// closed by the exit chain, newest handler first: the base files (releasing a
// header lock still held), then USER.SL2, then CONFIG.SL2 and NODES.SL2, whose
// handler the run registers (run.h), since the system-file module has none.
#pragma once

#include "bbsfiles/system_config.h"

namespace postcull {

struct Run;

// Exit code of a run that could not open a BBS file it needs.
inline constexpr int kCannotOpenExitCode = 66;
// Exit code of a run that a node's lock kept from its work, and nothing else
// went wrong (EX_TEMPFAIL, try again later): the MAIL base's header lock held
// for the whole wait when the base was opened, when a deletion cut short was
// to be finished, or when --verify was to check it first (nothing was done);
// or messages kept because a node held a lock they needed (the LOCK lines;
// the rest was done). A scheduler can run it again later; 66 would say that
// a file is missing, 0 that everything was done.
inline constexpr int kTryAgainLaterExitCode = 75;

// True when one of the failures noted by the opens is a header lock that a
// node held for the whole wait.
bool HeaderLockHeld(const Run& run);

// The exit code of a run that reached its end: 65 for a base found damaged
// after the scan; without a scan 75 when the base was busy, 66 otherwise;
// after a scan 75 when a message was kept because of a lock, 0 otherwise.
int RunExitCode(const Run& run, bool scanned, bool damaged, bool busy);

// Exit handler: closes the system files that are still open (CloseSystemFiles
// clears their flags, so after the run's own close it closes nothing).
void CloseSystemFilesAtExit(SystemFiles& sys);

// Needs BbsPath, NUMDAYS and MTREAD set and the start-up steps run. Ends the
// program.
[[noreturn]] void RunMaintenance(Run& run);

// postcull --recover: a deletion cut short finished, and nothing else. Needs
// BbsPath set; ends the program.
[[noreturn]] void RunRecovery(Run& run);

// What --recover says when the journal shows nothing unfinished.
inline constexpr const char* kNothingUnfinishedLine =
    "No deletion of the MAIL base is unfinished: nothing to recover";

// The start of --check and --recover: CONFIG.SL2 opened (a failure ends the
// program with its line, exit 66), the label colour set, the subboard list
// loaded.
void OpenConfigurationAndSubboards(Run& run);

// An empty line, then the title line in ClosingColor.
void WriteClosingLines(const SystemConfigRecord& config);

}  // namespace postcull
