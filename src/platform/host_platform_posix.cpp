// The POSIX side of the host platform (host_platform.h, host_native.h).
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/dos_path.h"
#include "platform/host_native.h"
#include "platform/host_platform.h"

namespace postcull {

namespace {

// DOS error numbers that only the host layer produces.
constexpr DosError kDosInvalidAccessCode = 12;  // open mode with access bits 3
constexpr DosError kDosNotEnoughMemory = 8;
constexpr DosError kDosWriteFault = 29;
constexpr DosError kDosReadFault = 30;
constexpr DosError kDosGeneralFailure = 31;  // any errno without a closer DOS meaning

constexpr std::uint8_t kAccessMask = 0x03;
// O_NONBLOCK only so that a FIFO under a BBS file's name cannot hang the open;
// Adopt refuses anything but a regular file and clears it again.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

constexpr std::int64_t kMinimumSleep = 1000000;  // 1 ms

// Exit code when a closed standard descriptor cannot be put on /dev/null.
constexpr int kUnusableStandardStreams = 2;

// Process-wide: a signal handler can reach nothing but a flag of this kind.
volatile std::sig_atomic_t break_flag = 0;

extern "C" void OnBreakSignal(int) {
  break_flag = 1;
}

}  // namespace

namespace host_native {

timespec RealTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

std::int64_t MonotonicUs() {
  timespec steady{};
  clock_gettime(CLOCK_MONOTONIC, &steady);
  return std::int64_t{steady.tv_sec} * 1000000 + steady.tv_nsec / 1000;
}

LocalFields LocalTimeOf(time_t seconds) {
  tm local{};
  localtime_r(&seconds, &local);
  LocalFields f;
  f.year = local.tm_year + 1900;
  f.month = local.tm_mon + 1;
  f.mday = local.tm_mday;
  f.wday = local.tm_wday;
  f.hour = local.tm_hour;
  f.minute = local.tm_min;
  f.second = local.tm_sec;
  f.utc_offset_minutes = static_cast<std::int32_t>(local.tm_gmtoff / 60);
  return f;
}

// Sleeps for `nanos`, at least a millisecond: whatever the wall clock does (a
// leap second held at the last tick of the day), polling it cannot spin. An
// interrupting signal ends the sleep early only when it was a break: the
// program must reach its next screen output promptly.
void SleepFor(std::int64_t nanos, CallLog& log) {
  nanos = std::max<std::int64_t>(nanos, kMinimumSleep);
  std::fflush(stdout);  // what the screen shows should be visible while we wait
  timespec request{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  timespec remaining{};
  log.Count(HostCall::kSleep);
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) {
    log.Count(HostCall::kSleep);
    if (HostBreakPending()) return;
    request = remaining;
  }
}

bool StdioHoldsBytes() {
  return __fpending(stdout) > 0 || __fpending(stderr) > 0;
}

void NoteOutputFailure() {
  // SIGPIPE has raised the break already; a full disk is the caller's to see.
}

bool StandardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

DosError ReadAt(NativeFile file, void* buffer, std::uint16_t count, std::uint32_t position,
                std::uint16_t& done, CallLog& log) {
  const int fd = static_cast<int>(file);
  ssize_t n = -1;
  do {
    log.Count(HostCall::kRead);
    n = pread(fd, buffer, count, static_cast<off_t>(position));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EBADF) return kDosAccessDenied;  // a handle opened for writing only
    if (errno == EIO) return kDosReadFault;
    return DosErrorFromErrno(errno);
  }
  done = static_cast<std::uint16_t>(n);
  return kDosOk;
}

DosError WriteAt(NativeFile file, const void* buffer, std::uint16_t count, std::uint32_t position,
                 std::uint16_t& done, CallLog& log) {
  const int fd = static_cast<int>(file);
  ssize_t n = -1;
  do {
    log.Count(HostCall::kWrite);
    n = pwrite(fd, buffer, count, static_cast<off_t>(position));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    switch (errno) {
      case ENOSPC:
      case EDQUOT:
      case EFBIG:
        return kDosOk;  // a full disk: DOS writes fewer bytes (here none) without an error
      case EBADF:
        return kDosAccessDenied;  // a handle opened for reading only
      case EIO:
        return kDosWriteFault;
      default:
        return DosErrorFromErrno(errno);
    }
  }
  done = static_cast<std::uint16_t>(n);
  return kDosOk;
}

DosError LengthOf(NativeFile file, std::int64_t& length) {
  struct stat st {};
  if (fstat(static_cast<int>(file), &st) != 0) return DosErrorFromErrno(errno);
  length = st.st_size;
  return kDosOk;
}

DosError LockBytes(NativeFile file, bool lock, std::uint32_t offset, std::uint32_t length,
                   CallLog& log) {
  // An open-file-description lock: it belongs to this open file only, and
  // conflicts with the locks of every other open file, in this process or
  // another (see HostPlatform::LockRegion).
  struct flock request {};
  request.l_type = lock ? F_WRLCK : F_UNLCK;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required for open-file-description locks
  int result = -1;
  do {
    log.Count(lock ? HostCall::kLock : HostCall::kUnlock);
    result = fcntl(static_cast<int>(file), F_OFD_SETLK, &request);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? LockErrorFromErrno(errno) : kDosOk;
}

void CloseFile(NativeFile file) {
  close(static_cast<int>(file));  // on EINTR the descriptor is closed all the same (Linux)
}

}  // namespace host_native

using host_native::SleepFor;

// --- errors ----------------------------------------------------------------------

DosError DosErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kDosOk;
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kDosAccessDenied;
    case EBADF:
      return kDosInvalidHandle;
    case ENOMEM:
      return kDosNotEnoughMemory;
    case ENOLCK:
      return kDosSharingBufferOverflow;
    default:
      return kDosGeneralFailure;  // EIO and anything else the device reports
  }
}

DosError LockErrorFromErrno(int error) {
  switch (error) {
    case EAGAIN:
    case EACCES:
      return kDosLockViolation;  // another process holds (part of) the range
    case ENOLCK:
      return kDosSharingBufferOverflow;
    case EINVAL:
    case EOPNOTSUPP:
      // No open-file-description locks here (an old kernel, a file system
      // without locking): as DOS without SHARE.
      return kDosInvalidFunction;
    default:
      return DosErrorFromErrno(error);
  }
}

// --- Ctrl-Break --------------------------------------------------------------------

void InstallBreakHandlers() {
  break_flag = 0;
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a sleep is interrupted, and ends early on a break
  // SIGPIPE too: when the reader of our output goes away (`postcull ... | head`)
  // the default action would kill the process in the middle of a deletion,
  // leaving the base half edited. As a break, the program ends at its next
  // output instead, between two messages, closing its files.
  // SIGQUIT (Ctrl-\\) likewise: its default would end the run with a core
  // dump wherever it fell.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
    sigaction(signal_number, &action, nullptr);
  // A write past a file-size limit (ulimit -f) raises SIGXFSZ, whose default
  // kills the process silently; ignored, the write fails with EFBIG and takes
  // the path of every failed write: the WRITE line and exit code 2.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool HostBreakPending() {
  return break_flag != 0;
}

void ClearHostBreak() {
  break_flag = 0;
}

// --- standard descriptors ------------------------------------------------------------

void ReserveStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, since the lower ones
    // are open by now.
    int opened = -1;
    do {
      opened = open("/dev/null", O_RDWR | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened != fd) {
      // Without /dev/null there is nothing safe to put there, and no BBS file
      // may take the place of a standard stream. Nothing is open and no exit
      // handler is installed yet, so the process ends here, as an
      // unrecoverable error.
      if (opened >= 0) close(opened);
      std::_Exit(kUnusableStandardStreams);
    }
  }
}

std::vector<std::string> HostArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

// --- HostPlatform: the calls that name files -----------------------------------------

DosError HostPlatform::Adopt(std::intptr_t native, const std::string& path, DosHandle& handle,
                             bool created, bool may_map) {
  const int fd = static_cast<int>(native);
  struct stat st {};
  log_.Count(HostCall::kOpenCheck);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // DOS opens files only: a directory (or a device) under the name is "access denied".
    close(fd);
    return kDosAccessDenied;
  }
  if (fd > std::numeric_limits<DosHandle>::max()) {
    close(fd);
    return kDosTooManyOpenFiles;
  }
  log_.Count(HostCall::kOpenCheck);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    log_.Count(HostCall::kOpenCheck);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  OpenFile& file = files_[fd];
  file = OpenFile{};
  file.path = path;
  file.created = created;
  file.native = fd;
  file.mappable = may_map && map_files_ && flags >= 0 && (flags & O_ACCMODE) != O_WRONLY &&
                  FileMap::Takes(fd, log_);
  file.map_writable = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
  log_.RecordOpen(fd, path, created);
  handle = static_cast<DosHandle>(fd);
  MapAt(handle, file, st.st_size);
  return kDosOk;
}

DosError HostPlatform::Open(std::string_view path, std::uint8_t mode, DosHandle& handle) {
  EndClockPolling();
  // Only the access bits map to the host. The sharing bits (42h: deny none)
  // have no POSIX counterpart: every open is deny-none, which is the mode the
  // program and the BBS nodes use. Exclusion between them rests on region locks.
  static constexpr int kAccessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  std::uint8_t access = mode & kAccessMask;
  if (access > 2) return kDosInvalidAccessCode;
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  int fd = -1;
  do {
    log_.Count(HostCall::kOpen);
    fd = open(host.path.c_str(), kAccessFlags[access] | kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return DosErrorFromErrno(errno);
  return Adopt(fd, host.path, handle, false, true);
}

DosError HostPlatform::Create(std::string_view path, std::uint16_t attributes, DosHandle& handle) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kCreate);
  if (host.error != kDosOk) return host.error;
  // A read-only attribute makes the new file read-only; the handle is still
  // read/write, as under DOS. Hidden, system and archive have no host meaning.
  mode_t permissions = (attributes & kAttrReadOnly) ? 0444 : 0666;
  int fd = -1;
  do {
    log_.Count(HostCall::kOpen);
    fd = open(host.path.c_str(), O_CREAT | O_TRUNC | O_RDWR | kOpenFlags, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return DosErrorFromErrno(errno);
  return Adopt(fd, host.path, handle, true);
}

DosError HostPlatform::OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                                DosHandle& handle) {
  EndClockPolling();
  static constexpr int kAccessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  const std::uint8_t access = mode & kAccessMask;
  if (access > 2) return kDosInvalidAccessCode;
  const bool no_follow = (how & kOpenNoFollow) != 0;
  const int follow = no_follow ? O_NOFOLLOW : 0;
  // The creation is exclusive, except for an open-or-create that follows
  // links: that one may follow a link the user named to nowhere, as Create
  // does, and opens what another process made meanwhile. None truncates.
  const bool exclusive = no_follow || (how & kOpenExisting) == 0;
  const int create = O_CREAT | (exclusive ? O_EXCL : 0);
  const PathUse use = (how & kNameAsGiven) != 0 ? PathUse::kCreateAsGiven : PathUse::kCreate;
  // Open, create, and open again what a creation found taken: one more
  // round only, for a name that another process removes and makes again.
  DosError error = kDosFileNotFound;
  for (int round = 0; round < 2; ++round) {
    if ((how & kOpenExisting) != 0) {
      HostPath host = TranslateDosPath(path, PathUse::kExisting);
      error = host.error;
      if (error == kDosOk) {
        int fd = -1;
        do {
          log_.Count(HostCall::kOpen);
          fd = open(host.path.c_str(), kAccessFlags[access] | kOpenFlags | follow);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return Adopt(fd, host.path, handle, false, true);
        const int open_error = errno;
        error = DosErrorFromErrno(open_error);
        // ELOOP is also a loop of links among the directories above.
        struct stat st {};
        if (no_follow && open_error == ELOOP && lstat(host.path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode))
          return kDosSymbolicLink;
      }
      if (error != kDosFileNotFound) return error;
    }
    if ((how & kCreateAbsent) == 0) return error;
    HostPath host = TranslateDosPath(path, use);
    if (host.error != kDosOk) return host.error;
    int fd = -1;
    do {
      log_.Count(HostCall::kOpen);
      fd = open(host.path.c_str(), create | kAccessFlags[access] | kOpenFlags | follow, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Adopt(fd, host.path, handle, true, true);
    if (errno != EEXIST) return DosErrorFromErrno(errno);
    error = kDosFileExists;
    if ((how & kOpenExisting) == 0) return error;
  }
  return error;
}

DosError HostPlatform::FindNoFollow(std::string_view path) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  struct stat st {};
  log_.Count(HostCall::kFind);
  if (lstat(host.path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  if (S_ISLNK(st.st_mode)) return kDosSymbolicLink;
  return S_ISREG(st.st_mode) ? kDosOk : kDosAccessDenied;
}

DosError HostPlatform::FindFirst(std::string_view path, std::uint16_t, FoundFile& found) {
  EndClockPolling();
  // The program looks for one named file at a time (no wildcards). Every
  // host file is a normal file: hidden and system files do not exist here, so
  // the attributes asked for never exclude one. A directory is not a file.
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  struct stat st {};
  log_.Count(HostCall::kFind);
  if (stat(host.path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kDosNoMoreFiles;
  found.size = st.st_size > std::numeric_limits<std::uint32_t>::max()
                   ? std::numeric_limits<std::uint32_t>::max()
                   : static_cast<std::uint32_t>(st.st_size);
  found.attributes = kAttrArchive | ((st.st_mode & 0222) == 0 ? kAttrReadOnly : 0);
  std::size_t slash = host.path.find_last_of('/');
  found.name = slash == std::string::npos ? host.path : host.path.substr(slash + 1);
  return kDosOk;
}

DosError HostPlatform::DeleteFile(std::string_view path) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  struct stat st {};
  // DOS deletes files only: a directory under the name is "access denied".
  // A symbolic link is no file the program made: it stays.
  const bool looked = lstat(host.path.c_str(), &st) == 0;
  if (looked && S_ISDIR(st.st_mode)) return kDosAccessDenied;
  if (looked && S_ISLNK(st.st_mode)) return kDosSymbolicLink;
  log_.Count(HostCall::kDelete);
  log_.RecordDelete(host.path);
  if (unlink(host.path.c_str()) != 0) return DosErrorFromErrno(errno);
  return kDosOk;
}

DosError HostPlatform::CommitFile(DosHandle handle) {
  EndClockPolling();
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  int result = -1;
  log_.Count(HostCall::kSync);
  log_.Record(RecordOp::kSync, handle, 0, 0);
  // The mapping's stores first (on Linux fsync would take them too; POSIX
  // asks for msync).
  if (file->map != nullptr && !file->map->Sync()) return kDosWriteFault;
  do {
    result = fsync(handle);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return errno == EIO ? kDosWriteFault : DosErrorFromErrno(errno);
  if (file->created) {
    // The file's new name is an entry of its directory, which fsync of the
    // file alone does not bring to the disk.
    const std::size_t slash = file->path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : file->path.substr(0, slash);
    int dir = -1;
    do {
      dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) return DosErrorFromErrno(errno);
    log_.Count(HostCall::kSync);
    do {
      result = fsync(dir);
    } while (result < 0 && errno == EINTR);
    const int error = errno;
    close(dir);
    // Some file systems cannot sync a directory; the file itself is synced.
    if (result < 0 && error != EINVAL && error != EROFS)
      return error == EIO ? kDosWriteFault : DosErrorFromErrno(error);
    file->created = false;
  }
  return kDosOk;
}

std::string HostPlatform::ReadBootIdentity() {
  int fd = -1;
  do {
    fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return "";
  char text[64] = {};
  ssize_t n = -1;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return "";
  std::string id(text, static_cast<std::size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace postcull
