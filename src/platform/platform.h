// The platform seam: every DOS, BIOS and multitasker service the program uses.
//
// The layers above this interface are written exactly as the program expects
// DOS to behave: calls return DOS error numbers (dos_errors.h, 0 for success),
// handles are DOS handles, paths are DOS paths. Two implementations exist: the
// host one (host_platform.h), used by the program, and a scriptable fake used
// by the tests. The program installs its platform once at start-up with
// SetPlatform(); everything else reaches it through Os().
//
// Contracts that both implementations keep:
//  - Read and Write transfer at the handle's file position and advance it;
//    `done` tells how many bytes moved. A short count is not an error here:
//    the shared-file layer turns it into error 100 or 101.
//  - LockRegion locks or unlocks exactly [offset, offset + length); a region
//    held by another process gives 33.
//  - The three clock reads (ReadTickCount, TickLowByte, GetTime) never let a
//    caller spin: on the host, a read that would return the same tick as the
//    previous clock read first sleeps until the next timer tick.
//  - Exit ends the process (the fake throws instead, so tests can look at
//    the state an end left behind). Only Terminate() calls it.
//
// Besides the services, a platform object keeps what the program has for as
// long as the process lives: the exit chain (exit_chain.h) and the console's
// attribute and break holds (console.h). A test that makes a new platform
// starts with both fresh; everything a run has belongs to the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/dos_errors.h"
#include "platform/exit_chain.h"
#include "platform/held_output.h"
#include "platform/text_screen.h"

namespace postcull {

using DosHandle = std::uint16_t;

// Seek origins of function 42h.
inline constexpr std::uint8_t kSeekFromStart = 0;
inline constexpr std::uint8_t kSeekFromCurrent = 1;
inline constexpr std::uint8_t kSeekFromEnd = 2;

// Region-lock modes of function 5Ch.
inline constexpr std::uint8_t kLockRegion = 0;
inline constexpr std::uint8_t kUnlockRegion = 1;

// What OpenWith does (the action of DOS's extended open/create, 6Ch, and two
// options a DOS open has no bits for).
inline constexpr std::uint8_t kOpenExisting = 0x01;  // open the file when it exists
inline constexpr std::uint8_t kCreateAbsent = 0x02;  // create it, empty, when it does not
// A symbolic link under the last name is never followed: the open refuses it
// with kDosSymbolicLink, whether it points at a file or nowhere, and the
// creation is exclusive (O_CREAT | O_EXCL on the host), so that it neither
// reaches through a link nor replaces anything. A name that turns up taken
// between the look and the creation (another process created it) is opened
// as what it is, when kOpenExisting is given; without it, error 80.
inline constexpr std::uint8_t kOpenNoFollow = 0x04;
// A new file of a host path (one without a drive letter) is created under
// exactly the name given; without the option, or on a drive, it takes the
// case of its directory's names, as a new file of Create does (dos_path.h).
inline constexpr std::uint8_t kNameAsGiven = 0x08;

// File attributes of find-first.
inline constexpr std::uint16_t kAttrReadOnly = 0x01;
inline constexpr std::uint16_t kAttrHidden = 0x02;
inline constexpr std::uint16_t kAttrSystem = 0x04;
inline constexpr std::uint16_t kAttrDirectory = 0x10;
inline constexpr std::uint16_t kAttrArchive = 0x20;

struct DosVersionNumber {
  std::uint8_t major = 0;  // AL
  std::uint8_t minor = 0;  // AH: version 3.3 reports 30
};

struct DosDate {
  std::uint16_t year = 0;  // full year, 1980..2099
  std::uint8_t month = 0;  // 1..12
  std::uint8_t day = 0;    // 1..31
  std::uint8_t day_of_week = 0;
};

struct DosTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t hundredths = 0;
};

struct TickReading {
  std::uint32_t ticks = 0;    // CX:DX, ticks since midnight
  std::uint8_t midnight = 0;  // AL: non-zero when midnight passed since the last read
};

struct FoundFile {
  std::uint32_t size = 0;
  std::uint16_t attributes = 0;
  std::string name;
};

// The host's clock as a log line and the report of a long wait need it. Not a
// DOS service (DOS keeps no time zone and no clock that never goes back), and
// reading it is no reading of the DOS clocks: it never waits for a tick.
struct HostTime {
  DosDate date;                         // local
  DosTime time;                         // local
  std::int32_t utc_offset_minutes = 0;  // local time minus UTC
  std::int64_t monotonic_ms = 0;        // since an arbitrary start; never goes back
  std::int64_t monotonic_us = 0;        // the same clock in microseconds, as finely as
                                        // the host counts (a batch's time bound)
};

// Why a file could not be opened, in the host's terms.
struct OpenFailureExplanation {
  std::string host_path;  // where the file was looked for on the host; "" when nowhere
  std::string reason;     // "not found", "permission denied", "is a directory", ...
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- DOS files (INT 21h) ---------------------------------------------------
  virtual DosError Open(std::string_view path, std::uint8_t mode, DosHandle& handle) = 0;  // 3Dh
  virtual DosError Create(std::string_view path, std::uint16_t attributes,
                          DosHandle& handle) = 0;  // 3Ch
  virtual DosError Close(DosHandle handle) = 0;    // 3Eh
  virtual DosError Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                        std::uint32_t& position) = 0;  // 42h
  virtual DosError Read(DosHandle handle, void* buffer, std::uint16_t count,
                        std::uint16_t& done) = 0;  // 3Fh
  virtual DosError Write(DosHandle handle, const void* buffer, std::uint16_t count,
                         std::uint16_t& done) = 0;  // 40h
  virtual DosError FindFirst(std::string_view path, std::uint16_t attributes,
                             FoundFile& found) = 0;  // 4Eh
  virtual DosError LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                              std::uint32_t length) = 0;  // 5Ch
  // 41h. A symbolic link under the name is not removed (kDosSymbolicLink):
  // the program removes only the files it made.
  virtual DosError DeleteFile(std::string_view path) = 0;
  // 68h, commit file: what was written through the handle reaches the disk
  // and survives a power cut (with the name of a file this handle created).
  virtual DosError CommitFile(DosHandle handle) = 0;
  // 6Ch, extended open/create, with `mode` as Open's and `how` as above
  // (kOpenExisting, kCreateAbsent, or both; kOpenNoFollow, kNameAsGiven). A
  // file it creates is new as Create's is (CommitFile syncs its name); a
  // creation never truncates. Errors as Open's, and: kDosSymbolicLink
  // (kOpenNoFollow found a link); 80, file exists (kCreateAbsent alone found
  // the name taken, or with kOpenExisting the name was taken at each creation
  // and gone at each open, twice). Anything but a regular file under the
  // name (a directory, a FIFO, a device) is 5, as for Open.
  virtual DosError OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                            DosHandle& handle) = 0;
  // Looks at the last name of `path` without following a symbolic link and
  // without opening anything: 0 when a regular file holds it; 2 or 3 when
  // nothing does; kDosSymbolicLink for a link (to a file or to nowhere); 5
  // for anything else (a directory, a FIFO, a device). What OpenWith with
  // kOpenNoFollow would meet there.
  virtual DosError FindNoFollow(std::string_view path) = 0;
  // Not of DOS: true when joining separate changes of this handle's file into
  // one write saves calls (the bytes between them written back as they are);
  // false where each change is better written by itself (the host stores it
  // in memory: a transfer is no call). The bytes written are the same either way.
  virtual bool JoinedWritesPay(DosHandle) { return true; }
  // Not of DOS: this handle's writes may have made the file longer, and what
  // follows writes in place within it (a journal after its record): the host
  // may take the file's length afresh for how it makes transfers. Nothing of
  // the file changes.
  virtual void LengthMayHaveGrown(DosHandle) {}

  // --- DOS system (INT 21h) --------------------------------------------------
  virtual DosVersionNumber GetDosVersion() = 0;           // 30h
  virtual std::uint8_t GetCurrentDrive() = 0;             // 19h: 0 = A
  virtual DosDate GetDate() = 0;                          // 2Ah
  virtual std::uint8_t SetDate(const DosDate& date) = 0;  // 2Bh: AL 0 accepted, FFh refused
  virtual DosTime GetTime() = 0;                          // 2Ch
  virtual std::optional<std::string> GetEnvironment(std::string_view name) = 0;

  // --- BIOS ------------------------------------------------------------------
  virtual TickReading ReadTickCount() = 0;  // INT 1Ah function 00h; consumes the midnight flag
  virtual std::uint8_t TickLowByte() = 0;   // byte 0040:006Ch
  virtual void EnableInterrupts() = 0;      // STI
  virtual TextScreen& Screen() = 0;         // INT 10h
  // What the host shows of the screen (and its own lines beside it) passes
  // through here, held while a region lock is held (held_output.h).
  virtual HeldOutput& Output() = 0;
  virtual bool BreakPending() = 0;  // Ctrl-Break (INT 1Bh / 23h) was pressed

  // --- Multitaskers ----------------------------------------------------------
  // INT 21h with AX, CX and DX as given; returns AL. Used only for the
  // DoubleDOS calls (AH = E4h, EAh, EEh) and the DESQview presence check
  // (AX = 2B01h, CX = 4445h, DX = 5351h).
  virtual std::uint8_t MultitaskerInt21(std::uint16_t ax, std::uint16_t cx, std::uint16_t dx) = 0;
  virtual void Int15(std::uint16_t ax) = 0;  // DESQview time-slice release: AX = 1000h

  // --- Process ---------------------------------------------------------------
  [[noreturn]] virtual void Exit(int code) = 0;

  // --- Beside the screen (host services a DOS program does not have) --------
  // One line on standard error that is not part of the screen: what to do
  // about a failure, that the program is waiting, the log line of a run.
  // Everything the screen showed before it is shown first.
  virtual void Diagnostic(std::string_view line) = 0;
  virtual HostTime ReadHostTime() = 0;
  // Where `dos_path`, which an open or find-first refused with `error`, was
  // looked for and why it could not be opened. This one knows only the DOS
  // error; the host looks at its files.
  virtual OpenFailureExplanation ExplainOpenFailure(std::string_view dos_path, DosError error);
  // Where a run's log line goes besides standard error (host_run_log.h): a
  // file opened for appending (a host path), the system log with a facility
  // code. Each open returns "" or why it failed; this one has neither.
  // WriteRunLog writes the line to what is open: "" or why it failed.
  virtual std::string OpenLogFile(std::string_view host_path);
  virtual std::string OpenSystemLog(int facility);
  virtual std::string WriteRunLog(std::string_view line);

  // --- The host's start (no DOS service) --------------------------------------
  // Names the host's current boot: the same text for every process until the
  // machine restarts; "" when the host cannot tell. A deletion journal
  // compares it to know whether the host may have lost what it had not yet
  // written to disk (a power cut) since a run died.
  virtual std::string BootIdentity() = 0;

  // --- What the program keeps for the life of the process ------------------
  ExitChain& Exits() { return exits_; }
  ConsoleState& Console() { return console_; }

 private:
  ExitChain exits_;
  ConsoleState console_;
};

// The platform in use; SetPlatform must have been called first.
Platform& Os();
// Installs `platform` and returns the one installed before (nullptr if none).
Platform* SetPlatform(Platform* platform);

}  // namespace postcull
