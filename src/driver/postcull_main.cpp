// POSTCULL: culls old private mail from a Searchlight BBS 2.x mail base.
//
// The entry point puts the host platform in place (files, locks, clocks and
// the text screen on the host), lets SIGINT, SIGTERM, SIGHUP and SIGPIPE (on
// Windows: Ctrl-C, Ctrl-Break, a closed console and a closed pipe) act as
// Ctrl-Break, and runs the program, which ends through the exit chain.
#include <string>
#include <vector>

#include "driver/program.h"
#include "platform/host_platform.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  static postcull::HostPlatform host;
  postcull::SetPlatform(&host);
  postcull::InstallBreakHandlers();
  postcull::RunProgram(postcull::HostArguments(argc, argv));
}
