// The program as a whole: the start-up steps of the modules, the screen, the
// command line, and the hand-over to the run sequence.
//
// Start-up order (each step resets state that a later one sets again):
//   InitMultitasking   delay method 0, multitasker detection
//   InitRecordFiles    DOS version recorded, MultinodeMode off
//   InitSystemFiles    FileOpenMode 42h, BbsPath empty, SystemConfig zero-filled
//   InitRunSequence    the system files' exit handler installed (runs last)
//   InitUserFile       USER.SL2 closed, its exit handler installed
//   InitMessageBase    the MAIL base closed, its exit handler installed (runs first)
//   InitMembers        no current member
// then the console takes its attribute from the screen and clears it.
//
// Exit codes of the program:
//   0    the usage text or the version; a run that reached the mail base
//   1    CONFIG.SL2 of the wrong size or version
//   2    an unrecoverable sharing, read or write error; a DOS too old for locking
//   n    the DOS error number of the fatal I/O stop ("Runtime error ...")
//   64   a NUMDAYS or MTREAD that is missing, not a number or out of range
//   65   damaged data in a BBS file
//   66   a BBS file could not be opened: nothing was done
//   255  Ctrl-Break (SIGINT, SIGTERM, SIGHUP on the host)
// Every end goes through Terminate, so the exit chain closes what is open.
//
// The caller installs the platform first (SetPlatform).
#pragma once

#include <string>
#include <vector>

namespace postcull {

// The start-up steps, in the order above.
void StartUp();

// Runs the program with the arguments (without the program name) and ends it.
[[noreturn]] void RunProgram(const std::vector<std::string>& args);

}  // namespace postcull
