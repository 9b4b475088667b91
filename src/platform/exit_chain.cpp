#include "platform/exit_chain.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace postcull {

ExitHandler ExitProc = nullptr;

namespace {
bool terminating = false;

void RunChain() {
  while (ExitProc != nullptr) {
    ExitHandler handler = ExitProc;
    ExitProc = nullptr;  // the handler puts its predecessor back
    handler();
  }
}

[[noreturn]] void EndProcess(int code) {
  Os().Screen().Flush();
  terminating = false;
  Os().Exit(code);
  std::abort();  // Exit does not return
}
}  // namespace

ExitHandler InstallExitHandler(ExitHandler handler) {
  ExitHandler previous = ExitProc;
  ExitProc = handler;
  return previous;
}

bool Terminating() {
  return terminating;
}

void Terminate(int code) {
  terminating = true;
  RunChain();
  EndProcess(code);
}

void FatalIoStop(DosError error, std::string_view location) {
  terminating = true;
  RunChain();
  char number[8];
  std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(error));
  WriteLn("Runtime error " + std::string(number) + " at " + std::string(location) + ".");
  EndProcess(error);
}

void ResetExitChain() {
  ExitProc = nullptr;
  terminating = false;
}

}  // namespace postcull
