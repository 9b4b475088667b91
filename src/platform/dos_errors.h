// DOS error numbers the program meets, the two numbers that stand for a
// short transfer, and one for a symbolic link. Every platform call returns one of these (0 for
// success).
#pragma once

#include <cstdint>

namespace postcull {

using DosError = std::uint16_t;

inline constexpr DosError kDosOk = 0;
inline constexpr DosError kDosInvalidFunction = 1;  // also: region locking not available
inline constexpr DosError kDosFileNotFound = 2;
inline constexpr DosError kDosPathNotFound = 3;
inline constexpr DosError kDosTooManyOpenFiles = 4;
inline constexpr DosError kDosAccessDenied = 5;  // sharing conflict on read/write
inline constexpr DosError kDosInvalidHandle = 6;
inline constexpr DosError kDosInvalidData = 13;
inline constexpr DosError kDosInvalidDrive = 15;
inline constexpr DosError kDosNoMoreFiles = 18;
inline constexpr DosError kDosSharingViolation = 32;
inline constexpr DosError kDosLockViolation = 33;
inline constexpr DosError kDosSharingBufferOverflow = 36;
inline constexpr DosError kDosFileExists = 80;   // create new file (5Bh, 6Ch) found the name taken
inline constexpr DosError kDosShortRead = 100;   // a read returned fewer bytes than asked
inline constexpr DosError kDosShortWrite = 101;  // a write wrote fewer bytes than asked
// Not DOS's either: DOS has no links. An open or a look that follows no
// symbolic link found one under the name.
inline constexpr DosError kDosSymbolicLink = 102;

}  // namespace postcull
