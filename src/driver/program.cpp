#include "driver/program.h"

#include "bbsfiles/system_config.h"
#include "bbsfiles/user_file.h"
#include "driver/command_line.h"
#include "driver/run_sequence.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "recfile/record_file.h"

namespace postcull {

void StartUp() {
  InitMultitasking();
  InitRecordFiles();
  InitSystemFiles();
  InitRunSequence();
  InitUserFile();
  InitMessageBase();
  InitMembers();
}

void RunProgram(const std::vector<std::string>& args) {
  StartUp();
  InitConsole();
  ClearScreen();

  const CommandLine line = ParseCommandLine(args);
  switch (line.action) {
    case CommandAction::kUsage:
      WriteUsage();
      Terminate(0);
    case CommandAction::kVersion:
      WriteLn(TitleLine());
      Terminate(0);
    case CommandAction::kRefuse:
      WriteLn(line.refusal);
      WriteUsage();
      Terminate(kBadCommandLineExitCode);
    case CommandAction::kRun:
      break;
  }
  BbsPath = line.bbs_path;
  NUMDAYS = line.numdays;
  MTREAD = line.mtread;
  RunMaintenance();
}

}  // namespace postcull
