// The kill-point build of POSTCULL: the program exactly as postcull_main.cpp
// makes it, on a host platform that kills its own process with SIGKILL just
// after the write call numbered by the environment variable
// POSTCULL_KILL_AFTER_WRITE (1 for the first write to any file; unset or 0:
// never), as a kill -9 that falls there would. Built with the tests only.
#ifdef _WIN32
#include <windows.h>
#undef DeleteFile  // a macro of windows.h; the platform has a DeleteFile of its own
#else
#include <signal.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/program.h"
#include "platform/host_platform.h"
#include "platform/platform.h"

namespace {

// Ends the process at once, as kill -9 does: no exit chain, no flush.
void KillSelf() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 137);
#else
  raise(SIGKILL);
#endif
}

class KillPointHost : public postcull::HostPlatform {
 public:
  explicit KillPointHost(long kill_after) : kill_after_(kill_after) {}
  postcull::DosError Write(postcull::DosHandle handle, const void* buffer, std::uint16_t count,
                           std::uint16_t& done) override {
    const postcull::DosError error = HostPlatform::Write(handle, buffer, count, done);
    if (kill_after_ > 0 && ++writes_ == kill_after_) KillSelf();
    return error;
  }

 private:
  long kill_after_;
  long writes_ = 0;
};

long KillAfterOfEnvironment() {
  const char* text = std::getenv("POSTCULL_KILL_AFTER_WRITE");
  return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  static KillPointHost host(KillAfterOfEnvironment());
  postcull::SetPlatform(&host);
  postcull::InstallBreakHandlers();
  postcull::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
