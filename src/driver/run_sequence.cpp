#include "driver/run_sequence.h"

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "bbsfiles/user_file.h"
#include "driver/command_line.h"
#include "driver/mail_scan.h"
#include "driver/text_color.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr const char* kMailSubboard = "MAIL";

ExitHandler previous_handler = nullptr;  // the handler to run after ours

// What is open is closed by the exit chain.
[[noreturn]] void CannotOpenConfiguration() {
  WriteLn("Could not open your CONFIG.SL2 File!");
  Terminate(kCannotOpenExitCode);
}

}  // namespace

void InitRunSequence() {
  previous_handler = InstallExitHandler(CloseSystemFilesAtExit);
}

void CloseSystemFilesAtExit() {
  ExitProc = previous_handler;
  CloseSystemFiles();
}

void WriteClosingLines() {
  WriteLn();
  SetTextColor(SystemConfig.ClosingColor());
  WriteLn(TitleLine());
}

void RunMaintenance() {
  FileOpenMode = kDenyNoneReadWrite;

  // The configuration and the node file; no colour has been set yet, so a
  // failure is reported in the attribute found at start.
  if (!OpenSystemFiles(kConfigFile | kNodesFile)) CannotOpenConfiguration();
  if (!OpenUserFile()) CannotOpenConfiguration();

  SetTextColor(SystemConfig.LabelColor());
  LoadSubboardList(ListKind::kSubboards);

  DeletedCount = 0;
  bool scanned = false;
  if (OpenMessageBase(kMailSubboard, CurrentBase, kAllBaseFiles)) {
    ScanMail();
    CloseMessageBase(CurrentBase);
    scanned = true;
  } else {
    // Base files that did open are closed by CloseBaseAtExit.
    WriteLn("Error opening MAIL message base!");
  }

  WriteClosingLines();
  CloseUserFile();
  CloseSystemFiles();
  Terminate(scanned ? 0 : kCannotOpenExitCode);
}

}  // namespace postcull
