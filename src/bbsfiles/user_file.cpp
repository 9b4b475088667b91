#include "bbsfiles/user_file.h"

#include <string>

#include "bbsfiles/system_config.h"
#include "platform/exit_chain.h"

namespace postcull {

RecordFile UserFile;

namespace {

constexpr char kUserFileName[] = "USER.SL2";

// The head of the exit chain before CloseUserFileAtExit was installed.
ExitHandler previous_exit_handler = nullptr;

}  // namespace

void InitUserFile() {
  UserFile = ClosedRecordFile;
  // Installed once: a second start-up step in a row must not make the
  // handler its own predecessor, which would run it for ever.
  if (ExitProc == CloseUserFileAtExit) return;
  previous_exit_handler = InstallExitHandler(CloseUserFileAtExit);
}

bool OpenUserFile() {
  AssignRecordFile(UserFile, SystemConfig.DataPath() + kUserFileName);
  return OpenRecordFile(UserFile);
}

void CloseUserFile() {
  CloseRecordFile(UserFile);
}

void CloseUserFileAtExit() {
  ExitProc = previous_exit_handler;
  if (UserFile.open) CloseUserFile();
}

}  // namespace postcull
