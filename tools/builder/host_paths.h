// Where the files of a sample BBS land on the host.
//
// The BBS names its files by DOS paths (DataPath, a subboard's Path, ChatPath). On the host
// the program maps a drive letter to a directory (POSTCULL_DRIVE_X), turns "\" into "/",
// takes a path without a drive as relative to its current directory, and matches each
// component case-insensitively. HostPaths does the same mapping in the other direction for
// the builder: a DOS path becomes a key relative to the output root. Components that come
// from DOS paths are spelled in the chosen NameCase, except where a directory of the same
// name (in any case) is already known, whose spelling is then reused, as an emulator would
// find it.
#pragma once

#include <map>
#include <set>
#include <string>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

class HostPaths {
 public:
  HostPaths(const std::map<char, std::string>& drives, const std::string& current_dir,
            NameCase name_case);

  // Registers a host directory (relative to the root, kept as spelled).
  void AddKnownDirectory(const std::string& dir);
  // The key of a DOS path naming a file (e.g. "C:\SLBBS\DATA\NODES.SL2"). Throws
  // std::invalid_argument for an unmapped drive or a path rooted without a drive.
  std::string ResolveFile(const std::string& dos_path);
  // The key of a file `name` in host directory `dir` (relative to the root).
  std::string InDirectory(const std::string& dir, const std::string& name) const;

 private:
  std::string Spell(const std::string& parent, const std::string& component) const;

  std::map<char, std::string> drives_;
  std::string current_dir_;
  NameCase case_;
  std::set<std::string> known_dirs_;
};

// Joins two "/"-separated relative paths ("" is the root).
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace postcull::builder
