// The host's file system as the path rules (dos_path.h) and the explanation
// of a failed open (host_open_failure.h) look at it: what a name holds, the
// names of a directory, the environment, and why an existing file does not
// open. One of host_files_posix.cpp and host_files_win32.cpp is built; paths
// are UTF-8 on both (wide on Windows underneath).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postcull {

// What a host path names, links followed.
enum class HostLook {
  kExists,         // a file, a directory or anything else
  kNotADirectory,  // a file stands where a directory of the path should
  kAbsent,         // nothing (or nothing that can be reached)
};
HostLook LookAtHostPath(const std::string& host_path);
bool IsHostDirectory(const std::string& host_path);

// The names in a directory, "." and ".." left out; nullopt when it cannot be
// read, with `denied` set when that was for want of permission.
std::optional<std::vector<std::string>> ListHostDirectory(const std::string& dir, bool& denied);

// An environment variable (UTF-8); nullopt when it is unset.
std::optional<std::string> HostVariable(std::string_view name);

// The host directory that stands for `letter`'s drive when no drive variable
// maps it: none on POSIX (""), the Windows drive itself ("C:/") on Windows.
std::string UnmappedDriveRoot(char letter);

// A host path as the host's users write it: as it is on POSIX, with
// backslashes on Windows.
std::string HostPathShown(std::string host_path);

// Why an existing host file cannot be opened for reading and writing (as
// every BBS file is opened, but in a dry run) or at all: "" when it opens
// both ways, else its type ("is a directory", "is not a regular file") or
// what the host said ("permission denied", ...). It changes nothing.
std::string WhyHostFileDoesNotOpen(const std::string& host_path);

}  // namespace postcull
