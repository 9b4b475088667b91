// The exit chain and the one way the program ends.
//
// A module that keeps a file open for the whole run installs an exit handler
// at start-up. The chain is a single head pointer, ExitProc: installing a
// handler remembers the previous head (the handler keeps it) and makes the new
// handler the head. When it runs, a handler first puts the remembered handler
// back as the head, then closes its files. Terminate(code) runs the chain from
// the newest handler to the oldest and then ends the process through the
// platform. Every end of the program goes through Terminate.
#pragma once

#include <string_view>

#include "platform/dos_errors.h"

namespace postcull {

using ExitHandler = void (*)();

// Head of the chain: the next handler to run, or nullptr.
extern ExitHandler ExitProc;

// Makes `handler` the head of the chain and returns the previous head, which
// the handler must put back into ExitProc when it runs.
ExitHandler InstallExitHandler(ExitHandler handler);

// Runs the exit chain, newest first, then ends the process with `code`.
[[noreturn]] void Terminate(int code);

// The fatal I/O stop: an I/O failure that is neither retried nor checked.
// Runs the exit chain, then prints "Runtime error NNN at <location>." with the
// error number in three digits, and ends with the error number as exit code.
[[noreturn]] void FatalIoStop(DosError error, std::string_view location);

// True while Terminate is running the chain (output no longer honours Ctrl-Break).
bool Terminating();

// For tests that run several program ends in one process: empties the chain.
void ResetExitChain();

}  // namespace postcull
