#include "platform/platform.h"

#include <cstdlib>
#include <string>

namespace postcull {

namespace {
// Process-wide: the services of the host are the process's, and a DOS-style
// end of the program (Terminate) must reach them from any depth.
Platform* current_platform = nullptr;
}  // namespace

OpenFailureExplanation Platform::ExplainOpenFailure(std::string_view, DosError error) {
  switch (error) {
    case kDosFileNotFound:
    case kDosPathNotFound:
    case kDosNoMoreFiles:
      return {"", "not found"};
    case kDosAccessDenied:
      return {"", "permission denied"};
    case kDosInvalidDrive:
      return {"", "drive not mapped"};
    case kDosSymbolicLink:
      return {"", "is a symbolic link"};
    case kDosFileExists:
      return {"", "already exists"};
    default:
      return {"", "DOS error " + std::to_string(error)};
  }
}

std::string Platform::OpenLogFile(std::string_view) {
  return "no log files here";
}
std::string Platform::OpenSystemLog(int) {
  return "no system log here";
}
std::string Platform::WriteRunLog(std::string_view) {
  return "";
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
