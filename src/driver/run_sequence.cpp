#include "driver/run_sequence.h"

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/user_file.h"
#include "driver/command_line.h"
#include "driver/mail_scan.h"
#include "driver/run.h"
#include "driver/text_color.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr const char* kMailSubboard = "MAIL";

// What is open is closed by the exit chain.
[[noreturn]] void CannotOpenConfiguration() {
  WriteLn("Could not open your CONFIG.SL2 File!");
  Terminate(kCannotOpenExitCode);
}

}  // namespace

void CloseSystemFilesAtExit(SystemFiles& sys) {
  CloseSystemFiles(sys);
}

void WriteClosingLines(const SystemConfigRecord& config) {
  WriteLn();
  SetTextColor(config.ClosingColor());
  WriteLn(TitleLine());
}

void RunMaintenance(Run& run) {
  run.sharing.FileOpenMode = kDenyNoneReadWrite;
  const SystemConfigRecord& config = run.system.SystemConfig;

  // The configuration and the node file; no colour has been set yet, so a
  // failure is reported in the attribute found at start.
  if (!OpenSystemFiles(run.system, kConfigFile | kNodesFile)) CannotOpenConfiguration();
  if (!OpenUserFile(run.UserFile, run.system)) CannotOpenConfiguration();

  SetTextColor(config.LabelColor());
  LoadSubboardList(run.subboards, ListKind::kSubboards, run.system);

  run.DeletedCount = 0;
  bool scanned = false;
  if (OpenMessageBase(run.subboards, run.sharing, kMailSubboard, run.CurrentBase, kAllBaseFiles)) {
    ScanMail(run);
    CloseMessageBase(run.CurrentBase);
    scanned = true;
  } else {
    // Base files that did open are closed by CloseBaseAtExit.
    WriteLn("Error opening MAIL message base!");
  }

  WriteClosingLines(config);
  CloseUserFile(run.UserFile);
  CloseSystemFiles(run.system);
  Terminate(scanned ? 0 : kCannotOpenExitCode);
}

}  // namespace postcull
