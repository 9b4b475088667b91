// The program as a whole: a run's start-up, the screen, the command line, and
// the hand-over to the run sequence.
//
// RunProgram makes one Run (run.h), runs its start-up steps, then lets the
// console take its attribute from the screen and clear it.
//
// Exit codes of the program:
//   0    the usage text or the version; a run that reached the mail base and
//        kept no message because of a lock
//   1    CONFIG.SL2 of the wrong size or version
//   2    an unrecoverable sharing, read or write error; a DOS too old for locking;
//        an archive that could not be written
//   n    the DOS error number of the fatal I/O stop ("Runtime error ...")
//   64   a NUMDAYS or MTREAD that is missing, not a number or out of range
//   65   damaged data in a BBS file; a deletion cut short that cannot be finished
//        soundly (its journal record stays)
//   66   a BBS file (or the archive, the log file, the system log) could not be
//        opened: nothing was done
//   75   try again later: a node held a lock the run needed for the whole wait
//        (nothing was done, or the messages it held were kept), nothing else failed
//   255  Ctrl-Break (SIGINT, SIGTERM, SIGHUP, SIGPIPE on the host)
// Every end goes through Terminate, so the exit chain closes what is open.
//
// The caller installs the platform first (SetPlatform).
#pragma once

#include <string>
#include <vector>

namespace postcull {

// Runs the program with the arguments (without the program name) and ends it.
[[noreturn]] void RunProgram(const std::vector<std::string>& args);

}  // namespace postcull
