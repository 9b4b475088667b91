/*
 * Builds a Run with its exit handlers and puts its parts into their starting state.
 */
#include "driver/run.h"

#include "driver/run_sequence.h"
#include "msgbase/members.h"
#include "multitask/multitask.h"
#include "platform/platform.h"

namespace postcull {

// The handlers capture this Run's address, so it must stay in place while they are registered;
// that is why copying is deleted.
Run::Run()
    : close_system_files_(Os().Exits(), [this] { CloseSystemFilesAtExit(system); }),
      close_user_file_(Os().Exits(), [this] { CloseUserFileAtExit(UserFile); }),
      close_base_(Os().Exits(), [this] { CloseBaseAtExit(CurrentBase); }) {
  started_ms = Os().ReadHostTime().monotonic_ms;
}

void StartUp(Run& run) {
  InitMultitasking(run.sharing.Tasker);
  InitRecordFiles(run.sharing);
  InitSystemFiles(run.system, run.sharing);
  InitUserFile(run.UserFile);
  InitMessageBase(run.CurrentBase);
  InitMembers(run.CurrentBase);
}

}  // namespace postcull
