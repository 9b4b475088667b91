/*
 * Writes text to a descriptor without waiting for its reader and returns how many bytes were
 * taken. The first Write picks a way by the descriptor's type; later calls reuse it, even when it
 * is kNone.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/no_wait_writer.h"

namespace postcull {

NoWaitWriter::~NoWaitWriter() {
  // Only the descriptor opened by ChooseWay is closed; fd_ stays open.
  if (own_fd_ >= 0) close(own_fd_);
}

void NoWaitWriter::ChooseWay() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    way_ = Way::kNone;
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    way_ = Way::kAsIs;
  } else if (S_ISSOCK(st.st_mode)) {
    way_ = Way::kSend;
  } else {
    // Reopening gives a separate open file description, so O_NONBLOCK does not leak to others
    // sharing fd_'s.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    do {
      own_fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (own_fd_ < 0 && errno == EINTR);
    way_ = own_fd_ >= 0 ? Way::kOwnDescriptor : Way::kNone;
  }
}

std::size_t NoWaitWriter::Write(std::string_view text) {
  if (way_ == Way::kUnknown) ChooseWay();
  std::size_t done = 0;
  while (done < text.size()) {
    const char* from = text.data() + done;
    const std::size_t left = text.size() - done;
    ssize_t n = -1;
    switch (way_) {
      case Way::kAsIs:
        n = write(fd_, from, left);
        break;
      case Way::kSend:
        n = send(fd_, from, left, MSG_DONTWAIT);
        break;
      case Way::kOwnDescriptor:
        n = write(own_fd_, from, left);
        break;
      case Way::kUnknown:
      case Way::kNone:
        return done;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full pipe or socket ends the loop: if 65536 of 100000 bytes went out before EAGAIN, 65536
    // is returned.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace postcull
