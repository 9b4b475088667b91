#include "platform/platform.h"

#include <cstdlib>

namespace postcull {

namespace {
// Process-wide: the services of the host are the process's, and a DOS-style
// end of the program (Terminate) must reach them from any depth.
Platform* current_platform = nullptr;
}  // namespace

Platform& Os() {
  if (current_platform == nullptr) std::abort();  // a start-up order fault, not a runtime state
  return *current_platform;
}

Platform* SetPlatform(Platform* platform) {
  Platform* previous = current_platform;
  current_platform = platform;
  return previous;
}

}  // namespace postcull
