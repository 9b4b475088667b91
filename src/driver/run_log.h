// The log line of a run: one line on standard error at every end of a run
// that got as far as the scan, so that the log of a scheduled run (its
// standard error) says when it ran, on which board, with which values, what
// it did and how long it took, whatever else it printed or left out:
//
//   postcull: 2026-01-05T04:00:02+01:00 C:\SLBBS\ NUMDAYS 30 MTREAD 1:
//             18 scanned, 14 deleted, 0 kept (lock not had), 0.41 s
//
// (one line). The date and time are local, in ISO 8601 with the offset from
// UTC; the directory is BbsPath; "scanned" counts the messages the scan looked
// at, "deleted" those it deleted ("would be deleted" in a dry run, whose
// values are followed by ", dry run"), "kept (lock not had)" those it selected
// but could not delete because a node held the header lock; the time is the
// run's, from its start to the line.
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

// From the start of the scan on, the log line is written at every end of the
// program (it joins the exit chain as the run's log_line).
void LogAtEveryEnd(Run& run);

}  // namespace postcull
