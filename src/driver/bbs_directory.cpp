/*
 * Settles which separator a directory name carries, judged by its spelling alone.
 */
#include "driver/bbs_directory.h"

namespace postcull {

std::string BbsDirectoryAsShown(std::string directory) {
  const bool drive = directory.size() >= 2 && directory[1] == ':';
  const bool dos = drive || directory.find('\\') != std::string::npos;
  if (dos) {
    for (char& c : directory)
      if (c == '/') c = '\\';
  } else if (directory.find('/') != std::string::npos && directory.back() != '/') {
    // A slash was found, so back() has a character to read; an empty name is returned unchanged.
    directory.push_back('/');
  }
  return directory;
}

}  // namespace postcull
