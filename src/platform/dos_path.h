// DOS paths on the host: the program's paths come from the command line and
// from the BBS's own files (a configured data path, a subboard's directory),
// so they are DOS paths such as C:\SLBBS\DATA\MAIL.HDR. This module turns one
// into the host path of the same file, the way a DOS program running under an
// emulator sees the host directory that stands in for its drive.
//
// Rules, in order:
//  - `\` and `/` both separate components.
//  - A drive prefix `X:` (either case) is replaced by the directory named in
//    the environment variable POSTCULL_DRIVE_X (upper-case letter). `X:NAME`
//    and `X:\NAME` both start at that directory: the current directory of a
//    mapped drive is its root. On Windows a drive without the variable is
//    that Windows drive itself (`C:\SLBBS` is `C:/SLBBS`), with the same
//    rules below. On POSIX an unmapped drive fails with DOS error 15,
//    silently: the caller that reports the failure names the variable to set
//    (host_open_failure.h), so one cause gives one line.
//  - A path rooted without a drive (`\srv\bbs`) is a host absolute path: that
//    is what a sysop types on the command line. The BBS's own files name
//    their drive.
//  - Any other path is relative to the current directory.
//  - On a drive, "." stays and ".." climbs one directory, and at the drive's
//    root ".." stays at the root, as DOS has it: a path from a BBS file
//    (`C:\..\outside\`) cannot reach beyond the directory of the drive. A
//    host path given as such is the user's choice and is taken as it stands.
//  - Each component that does not exist with its exact case is matched
//    case-insensitively (ASCII letters only) in its parent directory: dosemu2
//    creates lower-case names on the host, DOSBox upper-case ones, and the
//    BBS asks for either. When several entries match, the first in byte order
//    is taken, so the choice does not depend on the order of the directory.
//    A component found neither way is looked for once more cut to DOS's 8.3
//    form (PRIVMAILS -> PRIVMAIL, NOTES.TEXT -> NOTES.TEX), as DOS opens it.
//  - A missing directory component fails with DOS error 3 (path not found), a
//    missing last component with error 2 (file not found) unless the path is
//    meant for a file to be created: then the name is given the case that the
//    existing entries of its directory use (all lower-case -> lower-case, all
//    upper-case -> upper-case; entries without letters do not count), and
//    keeps the given case when the directory is empty or mixed. A path for
//    a creation under the given name (kCreateAsGiven) keeps the given case
//    when it is a host path (no drive letter): the user named that file.
//
// Invariant: a successful translation names only components that exist,
// except the last one of a path for creation.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos_errors.h"

namespace postcull {

// What the translated path is for.
enum class PathUse {
  kExisting,       // open or find an existing file or directory
  kCreate,         // create a file: the last component may be new
  kCreateAsGiven,  // the same, and a new last component of a host path keeps its case
};

struct HostPath {
  DosError error = kDosOk;  // 0, or 2, 3, 5, 15
  std::string path;         // the host path when error is 0
};

// The prefix of the drive variables; the drive letter follows.
inline constexpr std::string_view kDriveVariablePrefix = "POSTCULL_DRIVE_";

HostPath TranslateDosPath(std::string_view dos_path, PathUse use = PathUse::kExisting);

// "POSTCULL_DRIVE_C" for 'c' or 'C'.
std::string DriveVariable(char letter);

}  // namespace postcull
