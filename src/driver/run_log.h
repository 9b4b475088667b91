// The log line of a run: one line at every end of a run, so that the log of a
// scheduled run says when it ran, on which board, with which values, what it
// did and how long it took, whatever else it printed or left out:
//
//   postcull: 2026-01-05T04:00:02+01:00 C:\SLBBS\ NUMDAYS 30 MTREAD 1:
//             18 scanned, 14 deleted, 0 kept (lock not had), 0.41 s
//
// (one line). The date and time are local, in ISO 8601 with the offset from
// UTC; the directory is BbsPath; "scanned" counts the messages the scan looked
// at, "deleted" those it deleted ("would be deleted" in a dry run, whose
// values are followed by ", dry run"), "kept (lock not had)" those it selected
// but could not delete because a node held the header lock; the time is the
// run's, from its start to the line. A run that did not end well says how it
// ended after the time: ", interrupted" (exit code 255), ", refused (exit code
// N)" when it ended before its scan, ", ended with exit code N" otherwise.
//
// Where it goes:
//   --log FILE     appended to FILE (host_run_log.h), not to standard error
//   --syslog       to the system log (facility daemon, or the one named), not
//                  to standard error; with --log, to both
//   neither        to standard error, as "postcull: <line>", from the start
//                  of the scan on (an end before it has its own failure
//                  lines there); with --quiet, nowhere
// The file and the system log get the line at every end of the run, also one
// that came before the scan, without the "postcull: " in front. A log that
// cannot be opened ends the run before it opens anything (exit code 66).
#pragma once

#include <string>

#include "platform/platform.h"

namespace postcull {

struct Run;

// The log line of `run` at host time `now` (without the "postcull: " that
// the host puts in front of every diagnostic line).
std::string LogLine(const Run& run, const HostTime& now);

// Writes the log line as a diagnostic.
void WriteLogLine(const Run& run);

// Opens the run's log file and system log, when asked for: a failure ends
// the program with one line and exit code 66 before anything is done. Then
// the log line joins the exit chain (the run's log_line), so it is written at
// every end of the program.
void LogAtEveryEnd(Run& run);

// How the run ended, as the log line says it after the time: "" for exit
// code 0; `scanned` tells whether the scan had begun.
std::string EndOfRun(int exit_code, bool scanned);

}  // namespace postcull
