#include "platform/platform.h"

#include <cstdlib>

namespace postcull {

namespace {
Platform* current_platform = nullptr;
}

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
