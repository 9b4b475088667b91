/*
 * Turns the command line into the settings of one Run and hands that Run to the action asked for.
 * Start-up and the console come first, because even a refusal is written through the console. The
 * actions that need no board directory are dealt with inside the switch; the others leave it and
 * share the settings below.
 */
#include "driver/program.h"

#include "driver/archive_listing.h"
#include "driver/base_check.h"
#include "driver/bbs_directory.h"
#include "driver/command_line.h"
#include "driver/help_text.h"
#include "driver/pending_record.h"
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
      UsePlainText();
      WriteUsage();
      Terminate(0);
    case CommandAction::kHelp:
      UsePlainText();
      WriteHelp();
      Terminate(0);
    case CommandAction::kVersion:
      UsePlainText();
      WriteVersion();
      Terminate(0);
    case CommandAction::kRefuse:
      WriteErrorLn(line.refusal);
      WriteErrorLn(kTryHelpLine);
      Terminate(kBadCommandLineExitCode);
    case CommandAction::kListArchive:
      ListArchive(line.archive);
    case CommandAction::kCheck:
    case CommandAction::kRecover:
    case CommandAction::kDiscard:
    case CommandAction::kRun:
      break;
  }
  // Set only after StartUp, which empties BbsPath.
  run.system.BbsPath = BbsDirectoryAsShown(line.bbs_path);
  // Kept whole beside BbsPath: ExplainOpenFailures measures it to tell whether the directory was
  // cut, and the report of a pending record prints it in the commands it suggests.
  run.bbs_argument = line.bbs_argument;
  run.durable = line.durable;
  if (line.action == CommandAction::kCheck) RunCheck(run);
  if (line.action == CommandAction::kRecover) RunRecovery(run);
  if (line.action == CommandAction::kDiscard) RunDiscard(run);
  run.archive_path = line.archive;
  run.NUMDAYS = line.numdays;
  run.MTREAD = line.mtread;
  run.dry_run = line.dry_run;
  run.verify = line.verify;
  run.quiet = line.quiet;
  run.log_file = line.log_file;
  run.syslog = line.syslog;
  run.policy.unread_days = line.unread_days;
  run.policy.keep_newest = line.keep_newest;
  for (const std::string& name : line.keep_users) run.policy.AddKeepName(name);
  run.policy.keep_files = line.keep_files;
  run.report.summary = line.summary;
  run.report.format = line.format;
  SetQuiet(line.quiet);
  SetRecordsOnly(run.report.Records());
  RunMaintenance(run);
}

}  // namespace postcull
