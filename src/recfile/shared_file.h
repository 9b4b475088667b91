// Shared file access: the positioned read and write that every BBS file goes
// through, the region-lock primitive, and the error reports and program ends
// that follow from unrecoverable errors.
//
// Owns FileSharing, the terms on which one run shares the BBS's files with the
// nodes: FileOpenMode, MultinodeMode, DosVersion and the multitasker whose
// clock the retries wait on. Each SharedFile names the FileSharing it was
// assigned with. Reads and writes wait RetryDelayTicks and retry while DOS
// reports a sharing conflict (5 or 33), at most 121 failed attempts; a first
// short read earns one stale-length repair and one more attempt. Region locks
// are attempted at most 46 times, each failure followed by a wait. Nothing
// here takes a lock for its own transfers. A wait that has lasted more than
// kLongWaitMs is told once on standard error (Diagnostic), naming the file.
//
// A run whose FileOpenMode gives read-only access (a dry run, a check) opens
// every file for reading, takes no region lock (it changes nothing, and a
// write lock cannot be had through a read-only handle) and makes no
// stale-length repair (which writes). The files a run could not open are
// noted in its FileSharing, so that the run can say why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "multitask/multitask.h"
#include "platform/dos_errors.h"
#include "platform/platform.h"
#include "recfile/read_cache.h"
#include "recfile/write_stage.h"

namespace postcull {

inline constexpr std::uint8_t kDenyNoneReadWrite = 0x42;
inline constexpr std::uint8_t kDenyNoneReadOnly = 0x40;
inline constexpr std::uint8_t kAccessBits = 0x03;  // 0 read, 1 write, 2 read/write
inline constexpr std::int64_t kLongWaitMs = 2000;
inline constexpr std::int16_t RetryDelayTicks = 9;
inline constexpr int kLockAttempts = 46;
inline constexpr int kTransferFailuresAllowed = 120;  // the 121st failure ends the loop
inline constexpr std::size_t kMaxPathName = 79;
inline constexpr int kFatalExitCode = 2;
inline constexpr int kDamagedDataExitCode = 65;

// The operation named in an error report.
enum class FileOperation : std::uint8_t { kLock = 0, kUnlock = 1, kRead = 2, kWrite = 3 };

// A file that could not be opened, or that opened but could not be used.
struct OpenFailure {
  std::string name;         // the file as the BBS names it
  DosError error = kDosOk;  // of the open or find-first; 0 when the file opened
  std::string problem;      // when it opened: what was wrong with it
  bool busy = false;        // a node held its header lock for the whole wait: not broken,
                            // only busy, so a later run may well open it
};

// How one run opens, locks and retries: set at start-up and by the
// configuration loader, read by every file assigned with it.
struct FileSharing {
  std::uint8_t FileOpenMode = 2;  // access and sharing byte of every open
  bool MultinodeMode = false;     // region locks are taken only when on
  DosVersionNumber DosVersion{};  // decides whether region locks are available
  Multitasking Tasker;            // the clock of the waits between attempts
  WriteStage* stage = nullptr;    // the change being worked out, if any (write_stage.h)
  ReadCache* cache = nullptr;     // the reads kept within a hold of the locks (read_cache.h)
  // The emptied stores of the last hold's cache, their room kept, so that the
  // next hold keeps its reads without growing a store afresh.
  std::vector<ByteExtents> CacheRoom;

  // The files that could not be opened, noted by the opens; the run clears them.
  std::vector<OpenFailure> OpenFailures;

  // The regions this run holds locked through LockRegion, each with its
  // handle (a close forgets a handle's). The stale-length repair reads none
  // of them through its second handle: where locks are mandatory (Windows) a
  // region locked through one handle cannot be read through another, even by
  // the same process.
  struct HeldRegion {
    DosHandle handle = 0;
    std::uint32_t offset = 0, length = 0;
  };
  std::vector<HeldRegion> Held;
};

// True when FileOpenMode opens for reading only.
inline bool OpensReadOnly(const FileSharing& sharing) {
  return (sharing.FileOpenMode & kAccessBits) == 0;
}
// Notes a file that could not be opened (or used) in `sharing`.
void NoteOpenFailure(FileSharing& sharing, std::string_view name, DosError error,
                     std::string_view problem = {});

// One open DOS file, addressed by byte position.
struct SharedFile {
  DosHandle handle = 0;  // DOS handle while open
  bool open = false;     // open state
  std::string name;      // path name as set when the file was named (at most 79 characters)
  FileSharing* sharing = nullptr;  // the terms it is shared on; set by AssignFile
};

// Names the file (cut to 79 characters) and the terms it is shared on; the
// file stays closed.
void AssignFile(SharedFile& file, FileSharing& sharing, std::string_view name);
// The terms the file was assigned with (a file never assigned aborts: a fault
// of the program).
FileSharing& SharingOf(const SharedFile& file);
// Opens the named file with FileOpenMode; returns the DOS error (0 on success).
DosError OpenSharedFile(SharedFile& file);
// Creates the named file empty (DOS function 3Ch) and keeps it open.
DosError CreateSharedFile(SharedFile& file);
// Closes the file if open; returns the DOS error of the close.
DosError CloseSharedFile(SharedFile& file);
// The file length as seen through this handle (DOS function 42h to the end
// and back to the position it had). A failed query is not retried: it is the
// fatal I/O stop, naming `location` (the operation that needed the length).
// While a ReadCache is active, asked of DOS once per file and kept.
std::int32_t SharedFileSize(SharedFile& file, std::string_view location = "SharedFileSize");

// Multinode systems need DOS 3.3 or later for region locks: below it, prints
// "DOS 3.3 or higher is required for running multinode systems." and ends
// with exit code 2. Run by LockRegion only, so a single-node system never meets it.
void CheckDosVersion(const FileSharing& sharing);
// Locks (mode kLockRegion) or unlocks (kUnlockRegion) [offset, offset + length)
// of an open file: 0 at once, without any DOS call, when MultinodeMode is
// off or the run opens read-only. Otherwise at most 46 attempts, each failure
// followed by a wait of RetryDelayTicks; errors 1, 6 and 36 end the program
// (ReportShareError). Returns the last error, 0 on success; prints nothing
// else but, once a lock has been waited for longer than kLongWaitMs, the
// diagnostic that `file_name` is held by another node.
DosError LockRegion(FileSharing& sharing, std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                    std::uint32_t length, std::string_view file_name = {});
// For 1, 6 and 36: an empty line, the SHARE diagnostic, exit code 2.
// Returns without output for any other number.
void ReportShareError(DosError error);
// Prints "<LOCK|UNLOCK|READ|WRITE> Error <n> on file <path>" (a failure
// line: standard error on the host); a READ or WRITE report then ends the
// program with exit code 2.
void ReportFileError(const SharedFile& file, FileOperation operation, DosError error);
// The path name exactly as it was set.
std::string FileNameOf(const SharedFile& file);
// Transfers `count` bytes at byte `position`. Returns only on success: a
// sharing conflict (5, 33) is waited out at most 121 times; a short first
// read earns one stale-length repair and one more attempt; anything else
// still failing is the READ or WRITE report and exit code 2 (a short read
// is reported as 100, a short write as 101). No lock is taken. While a
// WriteStage is active on the file's FileSharing, SharedWrite records the
// write there instead, and SharedRead lays the recorded writes over what it
// read. While a ReadCache is active, a read it holds whole is served from
// it, and what is read or written goes through it (read_cache.h). A wait
// between attempts made outside a BreakHold honours a pending Ctrl-Break at
// once: nothing of a change has been written then.
void SharedRead(SharedFile& file, void* buffer, std::int32_t position, std::uint16_t count);
void SharedWrite(SharedFile& file, const void* buffer, std::int32_t position, std::uint16_t count);
// The file's own bytes as SharedRead reads them (through an active
// ReadCache), with no stage laid over and nothing kept by it.
void SharedReadUnstaged(SharedFile& file, void* buffer, std::int32_t position, std::uint16_t count);
// True, with the bytes in `buffer`, when an active ReadCache holds every byte
// of the range for `file`; false, with no call made, otherwise.
bool SharedReadKept(SharedFile& file, void* buffer, std::int32_t position, std::uint16_t count);
// Whether one write of separate changes of the file, the bytes between them
// written back as they are, saves calls (Platform::JoinedWritesPay).
bool JoinedWritesPay(const SharedFile& file);
// Commits what was written through the file to the disk (DOS 68h), so that
// it survives a power cut; a failure is the WRITE report and exit code 2.
void CommitSharedFile(SharedFile& file);
// The stale-length repair of SharedRead and SharedWrite: when a second handle
// sees the file longer than this one does, the missing tail is read through
// it and written back unchanged through this handle (blocks of at most 65535
// bytes), which brings this handle's length up to date. Bytes of the tail
// that this handle holds locked are left out of the copy (they are there
// already; the bytes after them bring the length up). A second handle that
// cannot be opened is given up silently; a failed length query or close of
// it is the fatal I/O stop. Past any ReadCache, which forgets the length it
// kept for the file.
void RefreshFileSize(SharedFile& file);

// Ends the program for damaged data found in `file` (a walk over links that
// loops, a record size the program cannot handle): prints the one line
// "Damaged data in <path>: <problem>" and terminates with exit code 65.
[[noreturn]] void AbortDamagedData(const SharedFile& file, std::string_view problem);

}  // namespace postcull
