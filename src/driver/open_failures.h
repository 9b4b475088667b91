// What a run says when it cannot open the files it needs: the BBS's own
// failure line ("Could not open your CONFIG.SL2 File!", "Error opening MAIL
// message base!"), a failure line on standard error, and after it one
// diagnostic line per file that could not be opened, noted by the opens in
// the run's FileSharing:
//
//   postcull: C:\SLBBS\USER.SL2 (/srv/dos/c/slbbs/USER.SL2): permission denied
//
// the file as the BBS names it, the host path it was looked for at and the
// reason (platform.h, ExplainOpenFailure); a file that opened but could not be
// used is named with what is wrong with it. When CONFIG.SL2 is not found and
// the directory argument was longer than the 60 characters kept, one more
// line names the cut and what to do instead. When the subboard directory has
// no MAIL subboard, a line says so.
#pragma once

#include <string>

#include "platform/dos_errors.h"

namespace postcull {

struct Run;

// Forgets the failures noted so far: the run calls it before each step that
// opens, so that a failure is explained by the notes of its own step.
void ForgetOpenFailures(Run& run);

// One diagnostic line per noted failure, then forgets them.
void ExplainOpenFailures(Run& run);

// "Could not open your CONFIG.SL2 File!", the explanation, exit code 66 (75
// when a node held USER.SL2's header lock for the whole wait).
[[noreturn]] void CannotOpenConfiguration(Run& run);

// "Error opening MAIL message base!" and the explanation; the caller goes on.
void CannotOpenMailBase(Run& run);

// Why the archive `path` could not be opened, read or written, for the line
// that says so: the archive's own words (ArchiveErrorText), and for a drive
// that is not mapped the variable to set.
std::string ArchiveFailure(const std::string& path, DosError error);

}  // namespace postcull
