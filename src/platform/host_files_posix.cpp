/*
 * Answers questions about host paths and the environment with single system calls and trial opens.
 * The functions keep nothing between calls, so they can be called in any order. A failure comes
 * back as a value: an enum, nullopt or a text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host_files.h"

namespace postcull {

HostLook LookAtHostPath(const std::string& host_path) {
  struct stat st {};
  if (stat(host_path.c_str(), &st) == 0) return HostLook::kExists;
  // For "a/b" where "a" is a plain file, stat fails with ENOTDIR; every other failure, a dangling
  // link or a refused search included, counts as absent.
  return errno == ENOTDIR ? HostLook::kNotADirectory : HostLook::kAbsent;
}

bool IsHostDirectory(const std::string& host_path) {
  struct stat st {};
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> ListHostDirectory(const std::string& dir, bool& denied) {
  denied = false;
  // opendir("") would fail, so an empty name stands for the current directory.
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    denied = errno == EACCES || errno == EPERM;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  return names;
}

std::optional<std::string> HostVariable(std::string_view name) {
  // A view need not end in a NUL, which getenv needs, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string UnmappedDriveRoot(char) {
  return "";
}

std::string HostPathShown(std::string host_path) {
  return host_path;
}

std::string WhyHostFileDoesNotOpen(const std::string& host) {
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // Reading is tried first, so a text about reading and writing means that reading alone worked.
  for (int flags : {O_RDONLY, O_RDWR}) {
    // Without O_CREAT or O_TRUNC the trial leaves the file as it is.
    int fd = open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    const bool writing = flags == O_RDWR;
    switch (errno) {
      case EACCES:
      case EPERM:
        return writing ? "permission denied (it is opened for reading and writing)"
                       : "permission denied";
      case EROFS:
        return "read-only file system (it is opened for reading and writing)";
      default:
        return std::strerror(errno);
    }
  }
  return "";
}

}  // namespace postcull
