// The fault build of POSTCULL: the program exactly as postcull_main.cpp makes
// it, on the host platform seen through a FaultPlatform that fails the call
// the environment names (fault_platform.h). Built with the tests only.
#include <string>
#include <vector>

#include "driver/program.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "support/fault_platform.h"

int main(int argc, char** argv) {
  static postcull::HostPlatform host;
  static postcull::testing::FaultPlatform faults(host,
                                                 postcull::testing::FaultPlanFromEnvironment());
  postcull::SetPlatform(&faults);
  postcull::InstallBreakHandlers();
  postcull::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
