/*
 * Does positioned reads and writes and the header lock with plain POSIX calls on one descriptor.
 * Lock and Unlock keep a flag that tells the destructor whether a lock must be released before the
 * descriptor is closed.
 */
#include "tools/builder/live_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace postcull::builder {

bool LockFileHeader(int fd, bool wait) {
  // The zeroed structure matters: open-file-description lock commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = static_cast<off_t>(kLockRegionSize);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    // A signal can interrupt a waiting call, which is then tried again; other errors, including a
    // conflict when not waiting, return false.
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

HostLiveFile::~HostLiveFile() {
  if (locked_) UnlockFileHeader(fd_);
  ::close(fd_);
}

bool HostLiveFile::Lock() {
  locked_ = LockFileHeader(fd_, wait_);
  return locked_;
}

void HostLiveFile::Unlock() {
  UnlockFileHeader(fd_);
  locked_ = false;
}

void HostLiveFile::ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) {
  ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
  // An error (-1) and a read cut short by the end of the file both differ from n, so one test
  // covers them.
  if (got != static_cast<ssize_t>(n)) {
    throw LiveError("short read at " + std::to_string(pos) + " of " + path_);
  }
}

void HostLiveFile::WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) {
  ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(pos));
  if (put != static_cast<ssize_t>(n)) {
    throw LiveError("short write at " + std::to_string(pos) + " of " + path_);
  }
}

std::int64_t HostLiveFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw LiveError("cannot stat " + path_);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace postcull::builder
