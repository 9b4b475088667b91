// Why the host could not open a file: the explanation a failed open or
// find-first of a DOS path gets, found by looking at the host's files.
//
// It owns the walk that tells the reasons apart, in this order:
//   - a drive letter whose POSTCULL_DRIVE_<letter> variable is unset or
//     empty: "drive C: is not mapped (set ... to the host directory of C:)";
//   - a drive whose host directory does not exist;
//   - the longest leading run of the path's components that exists on the
//     host (matched as TranslateDosPath matches them); below a directory that
//     cannot be read, "permission denied (<dir> cannot be read)", else "not
//     found", naming the rest of the path as it was given;
//   - a file that exists: "is a symbolic link" for a link an open that
//     follows none refused (what it points at is not looked at), else its
//     type ("is a directory", "is not a regular file") or what an open for
//     reading, then for reading and writing, says ("permission denied",
//     "read-only file system", ...).
// The host path named is where the file was looked for. The looks change
// nothing on the host.
#pragma once

#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace postcull {

// The explanation of `dos_path`, which an open or find-first refused with
// `error`; nullopt when the file is there and opens both ways, so that the
// host has nothing to add to what the DOS error says.
std::optional<OpenFailureExplanation> ExplainHostOpenFailure(std::string_view dos_path,
                                                             DosError error);

}  // namespace postcull
