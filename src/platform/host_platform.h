// The host platform: the DOS, BIOS and multitasker services of platform.h on
// a POSIX system or on Windows, used by the program while BBS nodes (DOS
// programs under dosemu2 or DOSBox-X, or NTVDM) keep the same files open.
// This file and host_platform.cpp hold what both hosts share; host_native.h
// names the calls that differ, made by host_platform_posix.cpp or
// host_platform_win32.cpp (whose header comment gives Windows' mapping where
// it differs from the POSIX one below).
//
// Mapping on POSIX:
//   DOS handle          = the file descriptor; each handle keeps its own file
//                         position (Seek sets it, Read and Write make one
//                         pread/pwrite there and advance it).
//   paths               = DOS paths through TranslateDosPath (dos_path.h).
//   open 3Dh            = access bits of the mode (mode & 3) as O_RDONLY,
//                         O_WRONLY, O_RDWR; the sharing bits have nothing to
//                         map to: POSIX opens are deny-none, which is the mode
//                         the program and the BBS use.
//   create 3Ch          = O_CREAT | O_TRUNC | O_RDWR.
//   extended open 6Ch   = open, then O_CREAT; with kOpenNoFollow O_NOFOLLOW
//                         on both and O_EXCL on the creation, EEXIST opening
//                         what is there (OpenWith). A look that follows no
//                         link (FindNoFollow) is lstat.
//   file length         = fstat, so every handle sees the true length at once.
//   transfers           = on a file of Open or of the extended open (not of
//                         Create) on a local file system, through a
//                         shared mapping of the file (file_map.h), remade at
//                         each length query that finds another length (and
//                         at LengthMayHaveGrown, an fstat): a read is a
//                         copy, a write of at most 16 bytes (32 with AVX) a
//                         single store instruction; any other transfer (or
//                         any, elsewhere) is a pread/pwrite. Commit syncs the
//                         mapping first.
//   find first 4Eh      = stat: a regular file and its size.
//   region lock 5Ch     = an open-file-description write lock (F_OFD_SETLK)
//                         on exactly the DOS range; see LockRegion.
//   delete 41h          = unlink; a symbolic link stays.
//   commit file 68h     = fsync; after a Create, the directory is synced too
//                         (once), so that the new name survives a power cut.
//   boot identity       = /proc/sys/kernel/random/boot_id ("" without it).
//   errors              = errno as DOS error numbers (DosErrorFromErrno).
//   DOS version 30h     = 7.10, a DOS with region locking.
//   current drive 19h   = C:, or the letter in POSTCULL_CURRENT_DRIVE.
//   date and time       = local time; set date 2Bh never changes the clock.
//   timer tick          = ticks since local midnight, 18.2065 a second
//                         (1573040 a day); DOS time is derived from them.
//   Ctrl-Break          = SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT (InstallBreakHandlers);
//                         SIGXFSZ is ignored, so a write past a size limit fails.
//   multitaskers        = none: DoubleDOS and DESQview calls answer "absent".
//   screen              = a TextScreen shown by an ANSI renderer on a terminal
//                         (NO_COLOR unset or empty, TERM not "dumb"), a plain
//                         one otherwise;
//                         its failure lines on standard error (in colour only
//                         when both streams are terminals).
//   diagnostics         = lines on standard error, after standard output is
//                         flushed; on a terminal the screen's colour is reset
//                         first, so they show in the terminal's own colours.
//   the log line        = besides standard error, a log file and the system
//                         log (host_run_log.h).
//   output and locks    = both streams, the screen's and the diagnostics,
//                         pass through one HeldOutput (held_output.h): while
//                         a region lock is held nothing is written to them,
//                         so an output that waits for its reader never holds
//                         a lock that a node waits for. At the end of the
//                         process every file is closed before what is held
//                         is written.
//   open failures       = explained by looking at the host's files: the drive's
//                         variable and directory, the components that exist,
//                         the file's type and permissions (host_open_failure.h).
//
// No clock read spins: a read that would return the same tick as the previous
// clock read (any of ReadTickCount, TickLowByte, GetTime) first sleeps until
// the next tick begins, so a wait that polls the clock costs no processor.
// A file, find or lock call in between ends the polling: the first reading of
// a wait that follows an attempt on a file is returned at once, as DOS would,
// so the wait starts at the next tick edge and not one tick later.
//
// Descriptors 0, 1 and 2 are never BBS files: whichever of them is closed
// when the platform is constructed is opened on /dev/null first.
//
// Every system call the platform makes is counted in its CallLog, and on
// request recorded (call_log.h): one call per transfer (or one mapped copy),
// one per lock or unlock, one fstat per length query, one write per line of
// output.
//
// Use: the entry point constructs one HostPlatform, installs it with
// SetPlatform(&host) and calls InstallBreakHandlers() before anything else.
// The platform does not install itself.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/call_log.h"
#include "platform/file_map.h"
#include "platform/host_run_log.h"
#include "platform/platform.h"
#include "platform/screen_renderers.h"

namespace postcull {

inline constexpr std::uint32_t kTicksPerDay = 1573040;  // 1800B0h, the BIOS's day
inline constexpr std::string_view kCurrentDriveVariable = "POSTCULL_CURRENT_DRIVE";
inline constexpr DosVersionNumber kHostDosVersion{7, 10};

// --- Tick arithmetic (local time of day <-> BIOS ticks) -----------------------
inline constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
// Ticks since midnight at a time of day given in nanoseconds since midnight.
std::uint32_t TicksAtTimeOfDay(std::int64_t nanos_since_midnight);
// The first nanosecond since midnight at which `tick` is the tick count.
std::int64_t TickStart(std::uint32_t tick);
// The DOS time of day of a tick count, as DOS derives it: hundredths change
// only when the tick count does.
DosTime TimeOfTicks(std::uint32_t ticks);

// --- Host errors -> DOS error numbers -------------------------------------------
#ifndef _WIN32
//   ENOENT 2; ENOTDIR, ENAMETOOLONG, ELOOP 3; EMFILE, ENFILE 4;
//   EACCES, EPERM, EROFS, EISDIR, ETXTBSY, EBUSY 5; EBADF 6; ENOMEM 8;
//   ENOLCK 36; anything else (EIO among them) 31, general failure.
// Read and Write refine it: EIO is 30 (read fault) or 29 (write fault), EBADF
// on a handle opened without that access is 5, and a full disk (ENOSPC,
// EDQUOT, EFBIG) is a write of fewer bytes, as DOS reports it.
DosError DosErrorFromErrno(int error);
// For a failed F_OFD_SETLK: a conflicting lock is 33, no locking on this file
// system is 1, out of lock records is 36.
DosError LockErrorFromErrno(int error);
#else
// Windows' error codes of file calls are DOS's own numbers up to 88 and are
// kept; the rest: ERROR_NOT_LOCKED 33; ERROR_INVALID_NAME, ERROR_DIRECTORY,
// ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME,
// ERROR_CANT_RESOLVE_FILENAME 3; ERROR_ALREADY_EXISTS 80; anything else 31.
DosError DosErrorFromWindows(unsigned long error);
#endif

// --- Ctrl-Break -----------------------------------------------------------------
// Makes SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT set the break flag (and
// clears it), and ignores SIGXFSZ. The entry point calls it once; the next screen output then ends
// the program through the exit chain, with exit code 255.
void InstallBreakHandlers();
bool HostBreakPending();
void ClearHostBreak();

// --- The command line ----------------------------------------------------------
// The arguments after the program's name, in UTF-8 (on Windows read again as
// the wide command line, which no code page has narrowed).
std::vector<std::string> HostArguments(int argc, char** argv);

// --- Standard descriptors ------------------------------------------------------
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A program
// started with standard output closed (`postcull ... >&-`, some schedulers)
// would otherwise get descriptor 1 for the first BBS file it opens, and every
// line of the screen would be written into that file. HostPlatform's
// constructor calls it before anything else. Without /dev/null the process
// ends at once with exit code 2, before it has opened anything.
void ReserveStandardDescriptors();

// --- Renderer choice -----------------------------------------------------------
enum class RendererKind { kAuto, kAnsi, kPlain };
// kAnsi when standard output is a terminal, NO_COLOR is unset or empty and
// TERM is not "dumb" (a terminal that says it takes no control codes).
RendererKind ChooseRenderer(bool stdout_is_terminal, const char* no_color,
                            const char* term = nullptr);

// The wall clock: CLOCK_REALTIME. Tests give a scripted one.
using WallClock = std::function<timespec()>;

class HostPlatform : public Platform {
 public:
  explicit HostPlatform(RendererKind renderer = RendererKind::kAuto, WallClock clock = {});
  ~HostPlatform() override;  // closes the handles still open
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  DosError Open(std::string_view path, std::uint8_t mode, DosHandle& handle) override;
  DosError Create(std::string_view path, std::uint16_t attributes, DosHandle& handle) override;
  DosError Close(DosHandle handle) override;
  DosError Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                std::uint32_t& position) override;
  DosError Read(DosHandle handle, void* buffer, std::uint16_t count, std::uint16_t& done) override;
  DosError Write(DosHandle handle, const void* buffer, std::uint16_t count,
                 std::uint16_t& done) override;
  DosError FindFirst(std::string_view path, std::uint16_t attributes, FoundFile& found) override;
  DosError LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                      std::uint32_t length) override;
  DosError DeleteFile(std::string_view path) override;
  DosError CommitFile(DosHandle handle) override;
  DosError OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                    DosHandle& handle) override;
  DosError FindNoFollow(std::string_view path) override;
  bool JoinedWritesPay(DosHandle handle) override;
  void LengthMayHaveGrown(DosHandle handle) override;

  DosVersionNumber GetDosVersion() override { return kHostDosVersion; }
  std::uint8_t GetCurrentDrive() override;
  DosDate GetDate() override;
  std::uint8_t SetDate(const DosDate& date) override;
  DosTime GetTime() override;
  std::optional<std::string> GetEnvironment(std::string_view name) override;

  TickReading ReadTickCount() override;
  std::uint8_t TickLowByte() override;
  void EnableInterrupts() override {}
  TextScreen& Screen() override { return screen_; }
  HeldOutput& Output() override { return output_; }
  bool BreakPending() override { return HostBreakPending(); }

  std::uint8_t MultitaskerInt21(std::uint16_t ax, std::uint16_t cx, std::uint16_t dx) override;
  void Int15(std::uint16_t) override {}

  [[noreturn]] void Exit(int code) override;

  void Diagnostic(std::string_view line) override;
  HostTime ReadHostTime() override;
  OpenFailureExplanation ExplainOpenFailure(std::string_view dos_path, DosError error) override;
  std::string OpenLogFile(std::string_view host_path) override {
    return run_log_.OpenFile(std::string(host_path));
  }
  std::string OpenSystemLog(int facility) override { return run_log_.OpenSystemLog(facility); }
  std::string WriteRunLog(std::string_view line) override { return run_log_.Write(line); }
  std::string BootIdentity() override;
  static std::string ReadBootIdentity();

  // The renderer chosen at construction.
  RendererKind Renderer() const { return renderer_kind_; }
  // Every system call made so far, counted (call_log.h).
  const CallLog& Calls() const { return log_; }
  // Whether files opened from now on may be read and written through a
  // mapping (file_map.h); on unless POSTCULL_MAP_FILES is "0". A simulated
  // BBS node turns it off: the nodes' own DOS programs make calls.
  void SetFileMapping(bool on) { map_files_ = on; }

 private:
  struct Region {
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct OpenFile {
    std::uint32_t position = 0;
    std::vector<Region> regions;  // held through this handle
    std::string path;             // the host path it was opened by
    bool created = false;         // made by Create, and not yet committed
    std::intptr_t native = -1;    // the host's own handle (host_native.h)
    // Opened for reading (and writing, when map_writable): its transfers may
    // go through a mapping (file_map.h), kept at the length last seen.
    bool mappable = false;
    bool map_writable = false;
    std::unique_ptr<FileMap> map;
  };
  struct LocalNow {
    std::int32_t day = 0;           // yyyymmdd, local
    std::int64_t nanos_of_day = 0;  // since local midnight
    int day_of_week = 0;
    int year = 0, month = 0, mday = 0;
  };
  struct ClockReading {
    std::int32_t day = 0;
    std::uint32_t tick = 0;
  };

  // `may_map`: a file of Open or of the extended open, whose transfers may
  // go through a mapping (file_map.h); never one of Create.
  DosError Adopt(std::intptr_t native, const std::string& path, DosHandle& handle,
                 bool created = false, bool may_map = false);
  OpenFile* Find(DosHandle handle);
  // The handle's mapping made, or made again, at the file's `length`, or
  // dropped where none can be made (recorded as kMap when it changes).
  void MapAt(DosHandle handle, OpenFile& file, std::int64_t length);
  void DropMap(DosHandle handle, OpenFile& file);
  void CloseAll();  // every handle still open, with its locks
  LocalNow Now() const;
  // A clock reading that differs from the previous one (sleeping for it).
  ClockReading ReadClock();
  // A DOS call other than a clock read: the next clock read is not a poll.
  void EndClockPolling() { last_clock_.reset(); }

  CallLog log_;         // first: the sink counts its writes into it
  HostRunLog run_log_;  // the log file and the system log of a run
  std::map<int, OpenFile> files_;
  bool map_files_ = true;  // POSTCULL_MAP_FILES is not "0"
  WallClock clock_;
  std::optional<ClockReading> last_clock_;
  std::optional<std::string> boot_identity_;         // read at the first call
  std::optional<std::int32_t> last_tick_count_day_;  // day of the last ReadTickCount
  StdoutSink stdout_;
  StderrSink stderr_;
  HeldOutput output_;
  HeldSink held_stdout_{output_, stdout_};
  HeldSink held_stderr_{output_, stderr_};
  std::unique_ptr<ScreenRenderer> renderer_;
  RendererKind renderer_kind_ = RendererKind::kPlain;
  TextScreen screen_;
};

}  // namespace postcull
