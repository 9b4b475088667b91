// The check of the MAIL base, with the base checker's library (one checker:
// the program reads, the checker judges): for "--check", and before and after
// the scan of a "--verify" run.
//
// The three files of the run's open base are read whole through the
// platform, so they are found by the program's own DOS paths (drives, case,
// the data path) exactly as a run finds them, and read under the header
// file's lock: the nodes change a base only while they hold it, so the check
// sees no change half made. The lock is released before the bytes are
// checked. On a single-node board, and in a run that opens read-only, there
// is no lock (shared_file.h). Reading the whole base takes time on a large
// board; the nodes wait for the header lock meanwhile.
//
// Report lines: one per problem, "<file>: <what the checker found>", the file
// as the BBS names it (C:\SLBBS\MAIL\MAIL.HDR), the finding naming the
// message number or record; then the verdict, for example
//   MAIL: sound, 18 messages, 6 members, 19 text blocks
//   MAIL: 2 problems, 18 messages, 6 members, 19 text blocks
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/checker/base_checker.h"

namespace postcull {

struct MessageBase;
struct Run;

// Exit code of a base found damaged (the same as for damaged data).
inline constexpr int kBaseDamagedExitCode = 65;

// Reads the open base whole under its header lock and checks it. nullopt
// when the lock could not be had (LockFile has printed the LOCK line).
std::optional<checker::CheckReport> CheckOpenBase(MessageBase& base);

// The whole open base checked as it stands, for a caller that already holds
// the locks it needs (a recovery, under the base's three locks): takes and
// releases no lock. nullopt when the base is sound; otherwise its first
// problem line, naming its file. Linear in the size of the base (reads the
// three files whole once).
std::optional<std::string> CheckWholeBase(MessageBase& base);

// One line per problem, each naming its file.
std::vector<std::string> ProblemLines(const checker::CheckReport& report);
// "sound, 18 messages, ..." or "<n> problems, 18 messages, ...".
std::string Verdict(const checker::CheckReport& report);

// postcull --check: opens CONFIG.SL2 and the subboard directory read-only,
// finds the MAIL base's three files as a run finds them (BaseFilePath), opens
// them read-only as plain files (so that a header the run would refuse is
// the checker's finding too), checks them, prints the problems and the
// verdict, then what the base's journal holds unfinished (pending_record.h),
// read-only too. It writes, creates and removes nothing, and takes no lock;
// an unfinished deletion is reported, never finished. Exit code 0 for a sound
// base with nothing unfinished; 65 for a damaged one, or one with a pending
// journal record (a run would change it before anything else); 66 (1 for a
// CONFIG.SL2 of another version) when a file could not be opened. Needs
// BbsPath set; ends the program.
[[noreturn]] void RunCheck(Run& run);

}  // namespace postcull
