// The host's own calls behind HostPlatform (host_platform.h): what differs
// between a POSIX host (host_platform_posix.cpp) and Windows
// (host_platform_win32.cpp). The build compiles exactly one of the two; the
// common file (host_platform.cpp) keeps every rule both hosts share: the
// handle table, each handle's position and regions, the DOS rules of a lock,
// the clock's ticks, the screen and the end of the process.
//
// A NativeFile is the host's own handle of an open file: a file descriptor on
// POSIX, a HANDLE on Windows. Each transfer is one call at an explicit offset;
// it is counted in the CallLog once per attempt.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "platform/call_log.h"
#include "platform/dos_errors.h"

namespace postcull::host_native {

using NativeFile = std::intptr_t;

// `count` bytes at `position`; fewer at the end of the file (not an error).
DosError ReadAt(NativeFile file, void* buffer, std::uint16_t count, std::uint32_t position,
                std::uint16_t& done, CallLog& log);
// A full disk writes fewer bytes (here none) without an error, as DOS does.
DosError WriteAt(NativeFile file, const void* buffer, std::uint16_t count, std::uint32_t position,
                 std::uint16_t& done, CallLog& log);
DosError LengthOf(NativeFile file, std::int64_t& length);
// An exclusive lock (or its release) of exactly [offset, offset + length),
// failing at once when another handle holds any of it.
DosError LockBytes(NativeFile file, bool lock, std::uint32_t offset, std::uint32_t length,
                   CallLog& log);
void CloseFile(NativeFile file);

// True when stdio holds bytes of standard output or standard error that are
// not written yet: a write straight to a descriptor would pass them.
bool StdioHoldsBytes();
// A write or flush of a standard stream failed: on Windows a closed pipe
// (the reader gone) ends the run as a break, as SIGPIPE does on POSIX,
// where this does nothing.
void NoteOutputFailure();

bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

timespec RealTime();  // the wall clock, since 1970 (UTC)
// The monotonic clock in microseconds: CLOCK_MONOTONIC; on Windows the
// performance counter (its tick count moves only every 10 to 16 ms).
std::int64_t MonotonicUs();
// Sleeps for `nanos`, at least a millisecond; a break ends it early.
void SleepFor(std::int64_t nanos, CallLog& log);

struct LocalFields {
  int year = 0, month = 0, mday = 0, wday = 0;
  int hour = 0, minute = 0, second = 0;
  std::int32_t utc_offset_minutes = 0;
};
LocalFields LocalTimeOf(time_t seconds);

}  // namespace postcull::host_native
