// A second real process that holds a write lock on a file region, as a BBS
// node under an emulator does: dosemu2 takes an open-file-description lock,
// DOSBox-X a classic process lock, each on the DOS byte range.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace postcull::testing {

enum class LockKind { kOfd, kClassic };

inline const char* KindName(LockKind k) {
  return k == LockKind::kOfd ? "OFD" : "classic";
}

// Tries a write lock on [offset, offset + length) through `fd`: true when taken.
inline bool TryWriteLock(int fd, LockKind kind, off_t offset, off_t length) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = offset;
  l.l_len = length;
  return fcntl(fd, kind == LockKind::kOfd ? F_OFD_SETLK : F_SETLK, &l) == 0;
}

// Another process that takes a write lock of `kind` on its own descriptor of
// `path` (by default on the 12 bytes of the FileHeader, as a node does while it
// changes a record file), tells the parent through a pipe, holds the lock until
// the parent closes its end of a second pipe, and ends. The lock is in place
// (or known to have failed) when the constructor returns. The pipes are closed
// on exec, so a program the test starts next does not keep the holder alive,
// and the holder keeps no descriptor of the parent's but its own pipe ends, so
// holders alive at once can be released in any order.
class LockHolder {
 public:
  LockHolder(const std::string& path, LockKind kind = LockKind::kOfd, off_t offset = 0,
             off_t length = 12) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only its own two pipe ends: a release end of another holder alive in
      // the parent, inherited here, would keep that holder waiting for ever.
      // (A test keeps far fewer than 4096 descriptors open.)
      for (int fd = STDERR_FILENO + 1; fd < 4096; ++fd)
        if (fd != ready[1] && fd != release[0]) close(fd);
      int fd = open(path.c_str(), O_RDWR);
      char ok = fd >= 0 && TryWriteLock(fd, kind, offset, length) ? 'L' : 'F';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);  // the lock goes with the process; nothing is closed before
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'L';
    close(ready[0]);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Locked() const { return locked_; }
  // True while the holder process runs, and so still holds its lock.
  bool Holding() const {
    siginfo_t info{};
    // WNOWAIT leaves an ended holder to Release to reap.
    return pid_ > 0 &&
           waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Lets go of the lock: the holder ends, and is waited for.
  void Release() {
    if (pid_ <= 0) return;
    close(release_);  // the holder reads the end of the pipe
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace postcull::testing
