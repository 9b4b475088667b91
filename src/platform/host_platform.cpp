#include "platform/host_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/dos_path.h"
#include "platform/host_open_failure.h"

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
constexpr std::uint8_t kMultitaskerAbsent = 0;
constexpr std::uint16_t kSetDateFunction = 0x2B;  // AH of DOS set date
constexpr std::uint8_t kSetDateRefused = 0xFF;
constexpr std::uint8_t kDefaultDrive = 2;  // C:

// 18.2065 ticks a second is 1573040 ticks in 86400 s, or 19663 ticks in
// 1080 s: ticks = nanos * 19663 / 1080e9 (fits 64 bits for a whole day).
constexpr std::int64_t kTickNumerator = 19663;
constexpr std::int64_t kTickDenominator = 1080LL * 1000000000LL;
constexpr std::uint64_t kCentisPerDay = 8640000;

constexpr std::int64_t kMinimumSleep = 1000000;  // 1 ms

// Exit code when a closed standard descriptor cannot be put on /dev/null.
constexpr int kUnusableStandardStreams = 2;

// Process-wide: a signal handler can reach nothing but a flag of this kind.
volatile std::sig_atomic_t break_flag = 0;

extern "C" void OnBreakSignal(int) {
  break_flag = 1;
}

timespec RealTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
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

bool ValidDate(const DosDate& d) {
  static constexpr std::uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1980 || d.year > 2099 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  if (d.day > kDays[d.month - 1]) return false;
  return !(d.month == 2 && d.day == 29 && d.year % 4 != 0);
}

}  // namespace

// --- tick arithmetic -----------------------------------------------------------

std::uint32_t TicksAtTimeOfDay(std::int64_t nanos_since_midnight) {
  if (nanos_since_midnight < 0) return 0;
  std::int64_t ticks = nanos_since_midnight * kTickNumerator / kTickDenominator;
  if (ticks >= kTicksPerDay) ticks = kTicksPerDay - 1;  // a leap second stays in the last tick
  return static_cast<std::uint32_t>(ticks);
}

std::int64_t TickStart(std::uint32_t tick) {
  // The smallest n with n * 19663 / 1080e9 >= tick.
  return (std::int64_t{tick} * kTickDenominator + kTickNumerator - 1) / kTickNumerator;
}

DosTime TimeOfTicks(std::uint32_t ticks) {
  std::uint64_t centis = std::uint64_t{ticks % kTicksPerDay} * kCentisPerDay / kTicksPerDay;
  return DosTime{
      static_cast<std::uint8_t>(centis / 360000), static_cast<std::uint8_t>(centis / 6000 % 60),
      static_cast<std::uint8_t>(centis / 100 % 60), static_cast<std::uint8_t>(centis % 100)};
}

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

// --- renderer ----------------------------------------------------------------------

RendererKind ChooseRenderer(bool stdout_is_terminal, const char* no_color, const char* term) {
  // NO_COLOR set to an empty string does not count (no-color.org). A dumb
  // terminal (TERM=dumb: an editor's shell buffer, some CI logs) would show
  // the escape codes as text.
  bool colour_refused = (no_color != nullptr && *no_color != '\0') ||
                        (term != nullptr && std::string_view(term) == "dumb");
  return stdout_is_terminal && !colour_refused ? RendererKind::kAnsi : RendererKind::kPlain;
}

// --- HostPlatform --------------------------------------------------------------------

HostPlatform::HostPlatform(RendererKind renderer, WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(RealTime)), stdout_(&log_) {
  ReserveStandardDescriptors();
  log_.Start();
  renderer_kind_ = renderer != RendererKind::kAuto
                       ? renderer
                       : ChooseRenderer(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"),
                                        std::getenv("TERM"));
  if (renderer_kind_ == RendererKind::kAnsi) {
    renderer_ =
        std::make_unique<AnsiRenderer>(held_stdout_, held_stderr_, isatty(STDERR_FILENO) == 1);
  } else {
    renderer_ = std::make_unique<PlainRenderer>(held_stdout_, held_stderr_);
  }
  screen_.SetRenderer(renderer_.get());
}

HostPlatform::~HostPlatform() {
  screen_.SetRenderer(nullptr);
  for (const auto& [fd, file] : files_) close(fd);
  output_.WriteHeld();
}

HostPlatform::OpenFile* HostPlatform::Find(DosHandle handle) {
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : &it->second;
}

DosError HostPlatform::Adopt(int fd, const std::string& path, DosHandle& handle, bool created) {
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
  files_[fd] = OpenFile{0, {}, path};
  files_[fd].created = created;
  log_.RecordOpen(fd, path, created);
  handle = static_cast<DosHandle>(fd);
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
  return Adopt(fd, host.path, handle);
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
        if (fd >= 0) return Adopt(fd, host.path, handle);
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
    if (fd >= 0) return Adopt(fd, host.path, handle, true);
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

DosError HostPlatform::Close(DosHandle handle) {
  EndClockPolling();
  if (Find(handle) == nullptr) return kDosInvalidHandle;
  // Closing the descriptor drops the locks of its open file description, as
  // DOS drops a handle's region locks when it is closed.
  files_.erase(handle);
  log_.LockReleased(handle);
  log_.Count(HostCall::kClose);
  log_.Record(RecordOp::kClose, handle, 0, 0);
  close(handle);  // on EINTR the descriptor is closed all the same (Linux)
  return kDosOk;
}

DosError HostPlatform::Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                            std::uint32_t& position) {
  EndClockPolling();
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  std::int64_t base = 0;
  switch (origin) {
    case kSeekFromStart:
      break;
    case kSeekFromCurrent:
      base = file->position;
      break;
    case kSeekFromEnd: {
      struct stat st {};
      log_.Count(HostCall::kLength);
      log_.Record(RecordOp::kLength, handle, 0, 0);
      if (fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
      base = st.st_size;
      break;
    }
    default:
      return kDosInvalidFunction;
  }
  std::int64_t target = base + offset;
  // DOS positions are 32-bit; one before the start of the file or past 4 GB
  // is refused rather than wrapped.
  if (target < 0 || target > std::numeric_limits<std::uint32_t>::max()) return kDosInvalidFunction;
  file->position = static_cast<std::uint32_t>(target);
  position = file->position;
  return kDosOk;
}

DosError HostPlatform::Read(DosHandle handle, void* buffer, std::uint16_t count,
                            std::uint16_t& done) {
  EndClockPolling();
  done = 0;
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  if (count == 0) return kDosOk;
  ssize_t n = -1;
  log_.Record(RecordOp::kRead, handle, count, file->position);
  do {
    log_.Count(HostCall::kRead);
    n = pread(handle, buffer, count, static_cast<off_t>(file->position));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EBADF) return kDosAccessDenied;  // a handle opened for writing only
    if (errno == EIO) return kDosReadFault;
    return DosErrorFromErrno(errno);
  }
  // Fewer bytes than asked is not an error here: `done` tells the caller.
  done = static_cast<std::uint16_t>(n);
  file->position += done;
  return kDosOk;
}

DosError HostPlatform::Write(DosHandle handle, const void* buffer, std::uint16_t count,
                             std::uint16_t& done) {
  EndClockPolling();
  done = 0;
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  // DOS truncates or extends the file to the position on a write of 0 bytes.
  // The program never asks for that, and on a file the BBS nodes share it
  // would destroy records, so here it writes nothing and changes nothing.
  if (count == 0) return kDosOk;
  ssize_t n = -1;
  log_.RecordWrite(handle, buffer, count, file->position);
  do {
    log_.Count(HostCall::kWrite);
    n = pwrite(handle, buffer, count, static_cast<off_t>(file->position));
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
  file->position += done;
  return kDosOk;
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

DosError HostPlatform::LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                                  std::uint32_t length) {
  EndClockPolling();
  // How the BBS nodes lock the same bytes, and why this lock is the one that
  // meets both:
  //  - dosemu2 turns a DOS region lock into an open-file-description lock
  //    (F_OFD_SETLK) on the same host byte range;
  //  - DOSBox-X turns it into a classic process lock (F_SETLK) on the same
  //    range;
  //  - an OFD write lock conflicts with both kinds, held by any other process
  //    or by another open file description;
  //  - plain DOSBox (0.74) makes no host lock at all: its AX=5C00h returns
  //    error 1 whatever the host holds, and it keeps a DOS program's writes
  //    until the file is closed, so nothing here can meet its nodes; a board
  //    under it is culled only while its nodes are down.
  // Classic process locks must not be used here: they belong to the process,
  // and closing ANY descriptor of the file in this process silently drops them
  // all. The stale-length repair opens and closes a second handle on the very
  // file whose header we hold locked, so a classic lock would vanish while the
  // program still relies on it. flock() does not meet either kind of node
  // lock, and is never used on the BBS files.
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  if (mode != kLockRegion && mode != kUnlockRegion) return kDosInvalidFunction;
  if (length == 0) {
    // A POSIX lock of length 0 means "from offset to the end of the file, as
    // far as it ever grows": it would shut the nodes out of every record.
    // DOS has no such lock, so the request is refused as an invalid function.
    return kDosInvalidFunction;
  }
  std::uint64_t end = std::uint64_t{offset} + length;
  auto overlaps = [&](const Region& r) {
    return offset < std::uint64_t{r.offset} + r.length && r.offset < end;
  };
  auto exact = [&](const Region& r) { return r.offset == offset && r.length == length; };
  auto& regions = file->regions;
  if (mode == kLockRegion) {
    // DOS refuses to lock a region that overlaps one this handle already
    // holds; the host would merge the two and a later unlock would free both.
    for (const auto& r : regions)
      if (overlaps(r)) return kDosLockViolation;
  } else {
    // DOS unlocks only a region locked before with exactly this range.
    bool held = false;
    for (const auto& r : regions) held = held || exact(r);
    if (!held) return kDosLockViolation;
  }
  struct flock request {};
  request.l_type = mode == kLockRegion ? F_WRLCK : F_UNLCK;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required for open-file-description locks
  int result = -1;
  log_.Record(mode == kLockRegion ? RecordOp::kLock : RecordOp::kUnlock, handle, length, offset);
  do {
    log_.Count(mode == kLockRegion ? HostCall::kLock : HostCall::kUnlock);
    result = fcntl(handle, F_OFD_SETLK, &request);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return LockErrorFromErrno(errno);
  if (mode == kLockRegion) {
    regions.push_back(Region{offset, length});
    log_.LockTaken(handle, file->path);
  } else {
    std::erase_if(regions, exact);
    log_.LockReleased(handle);
  }
  return kDosOk;
}

std::uint8_t HostPlatform::GetCurrentDrive() {
  // The drive a DOS path without a letter would be on. On the host such a
  // path is a host path, so this matters only where the BBS's data is
  // completed with the current drive's letter: POSTCULL_CURRENT_DRIVE names
  // the letter, C: otherwise.
  const char* value = std::getenv(std::string(kCurrentDriveVariable).c_str());
  if (value != nullptr && value[0] != '\0' && (value[1] == '\0' || value[1] == ':')) {
    char c = value[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  }
  return kDefaultDrive;
}

HostPlatform::LocalNow HostPlatform::Now() const {
  timespec ts = clock_();
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  LocalNow now;
  now.year = local.tm_year + 1900;
  now.month = local.tm_mon + 1;
  now.mday = local.tm_mday;
  now.day = now.year * 10000 + now.month * 100 + now.mday;
  now.day_of_week = local.tm_wday;
  std::int64_t seconds =
      std::int64_t{local.tm_hour} * 3600 + std::int64_t{local.tm_min} * 60 + local.tm_sec;
  now.nanos_of_day = std::min<std::int64_t>(seconds * 1000000000 + ts.tv_nsec, kNanosPerDay - 1);
  return now;
}

HostPlatform::ClockReading HostPlatform::ReadClock() {
  LocalNow now = Now();
  ClockReading reading{now.day, TicksAtTimeOfDay(now.nanos_of_day)};
  // A DOS program polls the clock until it changes. Instead of letting it
  // spin, a reading equal to the previous one waits for the next tick.
  while (last_clock_ && last_clock_->day == reading.day && last_clock_->tick == reading.tick) {
    SleepFor(TickStart(reading.tick + 1) - now.nanos_of_day, log_);
    if (HostBreakPending()) break;  // back to the program, which ends at its next output
    now = Now();
    reading = ClockReading{now.day, TicksAtTimeOfDay(now.nanos_of_day)};
  }
  last_clock_ = reading;
  return reading;
}

TickReading HostPlatform::ReadTickCount() {
  ClockReading r = ReadClock();
  // INT 1Ah reports once that midnight has passed since its last reading.
  std::uint8_t midnight = last_tick_count_day_ && *last_tick_count_day_ != r.day ? 1 : 0;
  last_tick_count_day_ = r.day;
  return TickReading{r.tick, midnight};
}

std::uint8_t HostPlatform::TickLowByte() {
  return static_cast<std::uint8_t>(ReadClock().tick);
}

DosTime HostPlatform::GetTime() {
  return TimeOfTicks(ReadClock().tick);
}

DosDate HostPlatform::GetDate() {
  LocalNow now = Now();
  return DosDate{static_cast<std::uint16_t>(now.year), static_cast<std::uint8_t>(now.month),
                 static_cast<std::uint8_t>(now.mday), static_cast<std::uint8_t>(now.day_of_week)};
}

std::uint8_t HostPlatform::SetDate(const DosDate& date) {
  // The host's clock is never changed, and nothing is kept: the date read
  // afterwards is the host's own, which has moved on by itself at midnight.
  // A date DOS would refuse is refused all the same.
  return ValidDate(date) ? 0 : kSetDateRefused;
}

std::optional<std::string> HostPlatform::GetEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint8_t HostPlatform::MultitaskerInt21(std::uint16_t ax, std::uint16_t, std::uint16_t) {
  // No multitasker runs on the host. DoubleDOS's functions (E4h, EAh, EEh)
  // answer AL 0, "absent". The DESQview presence check is DOS set date with
  // an impossible date: DOS refuses it with AL FFh, which says "no DESQview";
  // the date is never set.
  if ((ax >> 8) == kSetDateFunction) return kSetDateRefused;
  return kMultitaskerAbsent;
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

std::string HostPlatform::BootIdentity() {
  // The same for the life of the process: read once.
  if (boot_identity_) return *boot_identity_;
  boot_identity_ = ReadBootIdentity();
  return *boot_identity_;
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

void HostPlatform::Diagnostic(std::string_view line) {
  EndClockPolling();
  // Not in the colour the screen last set: the terminal's own.
  renderer_->ResetColour();
  // The error sink flushes standard output before it writes.
  held_stderr_.Write("postcull: " + std::string(line) + "\n");
  held_stderr_.Flush();
}

HostTime HostPlatform::ReadHostTime() {
  timespec wall = clock_();
  tm local{};
  localtime_r(&wall.tv_sec, &local);
  timespec steady{};
  clock_gettime(CLOCK_MONOTONIC, &steady);
  HostTime t;
  t.date = DosDate{
      static_cast<std::uint16_t>(local.tm_year + 1900), static_cast<std::uint8_t>(local.tm_mon + 1),
      static_cast<std::uint8_t>(local.tm_mday), static_cast<std::uint8_t>(local.tm_wday)};
  t.time =
      DosTime{static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
              static_cast<std::uint8_t>(std::min(local.tm_sec, 59)),
              static_cast<std::uint8_t>(wall.tv_nsec / 10000000)};
  t.utc_offset_minutes = static_cast<std::int32_t>(local.tm_gmtoff / 60);
  t.monotonic_ms = std::int64_t{steady.tv_sec} * 1000 + steady.tv_nsec / 1000000;
  return t;
}

OpenFailureExplanation HostPlatform::ExplainOpenFailure(std::string_view dos_path, DosError error) {
  EndClockPolling();
  std::optional<OpenFailureExplanation> explained = ExplainHostOpenFailure(dos_path, error);
  return explained ? *explained : Platform::ExplainOpenFailure(dos_path, error);
}

void HostPlatform::Exit(int code) {
  screen_.Flush();
  if (output_.Holding()) {
    // A lock still held here (the exit chain has closed every file it knew
    // of) is let go with its file before the held output is written.
    for (const auto& [fd, file] : files_) close(fd);
    files_.clear();
  }
  output_.WriteHeld();
  std::fflush(stdout);
  std::fflush(stderr);
  log_.Finish();
  std::exit(code);
}

}  // namespace postcull
