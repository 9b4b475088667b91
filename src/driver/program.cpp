#include "driver/program.h"

#include "driver/command_line.h"
#include "driver/run.h"
#include "driver/run_sequence.h"
#include "platform/console.h"
#include "platform/exit_chain.h"

namespace postcull {

void RunProgram(const std::vector<std::string>& args) {
  Run run;
  StartUp(run);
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
  run.system.BbsPath = line.bbs_path;
  run.NUMDAYS = line.numdays;
  run.MTREAD = line.mtread;
  RunMaintenance(run);
}

}  // namespace postcull
