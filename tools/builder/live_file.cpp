/*
 * Gives positioned, whole-or-throw access to one host file and locks its first bytes, with one
 * implementation for Windows and one for POSIX. The constructor opens the descriptor that later
 * calls use, and every transfer names its own offset, so no call depends on a file position left
 * by another. Reads and writes do not check for the lock; the caller brackets them with Lock and
 * Unlock. The destructor, the lock bookkeeping and Size are common to both platforms.
 */
#include "tools/builder/live_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace postcull::builder {

#ifdef _WIN32
// On Windows: LockFileEx on the descriptor's HANDLE (exclusive; with wait it
// waits until granted), which meets the program's LockFileEx and the locks a
// DOS emulator for Windows takes; transfers at an offset through ReadFile
// and WriteFile, in binary mode.
namespace {

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

OVERLAPPED At(std::size_t pos) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(pos);
  // Widened before the shift, since shifting a 32-bit size_t by 32 is undefined. Position
  // 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(pos) >> 32);
  return at;
}

std::size_t Transfer(int fd, std::size_t pos, void* p, std::size_t n, bool write) {
  OVERLAPPED at = At(pos);
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(HandleOf(fd), p, static_cast<DWORD>(n), &done, &at)
                        : ReadFile(HandleOf(fd), p, static_cast<DWORD>(n), &done, &at);
  // A failed call counts as 0 bytes, so the callers' comparison with n reports it as a short
  // transfer.
  return ok ? done : 0;
}

}  // namespace

bool LockFileHeader(int fd, bool wait) {
  OVERLAPPED at = At(0);
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(HandleOf(fd), flags, 0, static_cast<DWORD>(kLockRegionSize), 0, &at) != 0;
}

void UnlockFileHeader(int fd) {
  OVERLAPPED at = At(0);
  UnlockFileEx(HandleOf(fd), 0, static_cast<DWORD>(kLockRegionSize), 0, &at);
}

HostLiveFile::HostLiveFile(const std::string& path, bool wait) : path_(path), wait_(wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_BINARY);
  // A throw here skips the destructor, so close never sees the invalid descriptor.
  if (fd_ < 0) throw LiveError("cannot open " + path + ": " + std::strerror(errno));
}

void HostLiveFile::ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) {
  if (Transfer(fd_, pos, p, n, false) != n)
    throw LiveError("short read at " + std::to_string(pos) + " of " + path_);
}

void HostLiveFile::WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) {
  if (Transfer(fd_, pos, const_cast<std::uint8_t*>(p), n, true) != n)
    throw LiveError("short write at " + std::to_string(pos) + " of " + path_);
}

#else

bool LockFileHeader(int fd, bool wait) {
  // Zeroed because open-file-description locks require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = static_cast<off_t>(kLockRegionSize);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    // A signal can interrupt the wait, which is then resumed; a conflict without wait ends here
    // with false.
    if (errno != EINTR) return false;
  }
}

void UnlockFileHeader(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = static_cast<off_t>(kLockRegionSize);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

HostLiveFile::HostLiveFile(const std::string& path, bool wait) : path_(path), wait_(wait) {
  fd_ = ::open(path.c_str(), O_RDWR);
  if (fd_ < 0) throw LiveError("cannot open " + path + ": " + std::strerror(errno));
}

void HostLiveFile::ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) {
  ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
  // Catches both an error (-1) and a read that runs past the end of the file.
  if (got != static_cast<ssize_t>(n)) {
    throw LiveError("short read at " + std::to_string(pos) + " of " + path_);
  }
}

void HostLiveFile::WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) {
  ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(pos));
  // Bytes already written stay in the file: 100 of 251 written still throws.
  if (put != static_cast<ssize_t>(n)) {
    throw LiveError("short write at " + std::to_string(pos) + " of " + path_);
  }
}

#endif

HostLiveFile::~HostLiveFile() {
  if (locked_) UnlockFileHeader(fd_);
  ::close(fd_);
}

bool HostLiveFile::Lock() {
  // Records the outcome, so the destructor unlocks only what was granted.
  locked_ = LockFileHeader(fd_, wait_);
  return locked_;
}

void HostLiveFile::Unlock() {
  UnlockFileHeader(fd_);
  locked_ = false;
}

std::int64_t HostLiveFile::Size() {
  struct stat st {};
  // Asks the open descriptor each time, so growth by another node shows.
  if (::fstat(fd_, &st) != 0) throw LiveError("cannot stat " + path_);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace postcull::builder
