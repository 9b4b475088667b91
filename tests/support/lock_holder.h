// A second real process that holds a write lock on a file region, as a BBS
// node under an emulator does: dosemu2 takes an open-file-description lock,
// DOSBox-X a classic process lock, each on the DOS byte range.
#pragma once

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
// `path`, tells the parent through a pipe, holds the lock until the parent
// sends a byte, and ends.
class LockHolder {
 public:
  LockHolder(const std::string& path, LockKind kind, off_t offset = 0, off_t length = 12) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR);
      char ok = fd >= 0 && TryWriteLock(fd, kind, offset, length) ? 'L' : 'F';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      char byte;
      if (read(release[0], &byte, 1) < 0) _exit(4);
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
  bool Locked() const { return locked_; }
  void Release() {
    if (pid_ <= 0) return;
    char byte = 'R';
    if (write(release_, &byte, 1) != 1) kill(pid_, SIGKILL);
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace postcull::testing
