// Writing to a standard stream without waiting for its reader.
//
// A write to a pipe or a terminal waits while its reader does not read; one
// to a regular file does not wait for anybody. NoWaitWriter writes as much
// of a text as the stream takes at once and says how much that was, so that
// the caller keeps the rest for later (held_output.h):
//   - a regular file or a block device: written as is (a file never waits
//     for a reader);
//   - a socket: sent with MSG_DONTWAIT;
//   - a pipe, a terminal or another device: through a descriptor of its own
//     on the same pipe or device (opened once, through /proc/self/fd, with
//     O_NONBLOCK), so that the stream's own descriptor, which the shell and
//     the reader share, keeps its flags;
//   - anything it cannot open that way: nothing is written at once.
// On Windows (no_wait_writer_win32.cpp) a file on a disk is written as is;
// a pipe or a console, whose writes cannot give up at once, gets nothing at
// once: what the program says while it holds a lock is written after it.
// A failure (the reader gone, a disk full) writes nothing here; the caller's
// ordinary write meets it again and reports it as it always does.
#pragma once

#include <cstddef>
#include <string_view>

namespace postcull {

class NoWaitWriter {
 public:
  explicit NoWaitWriter(int fd) : fd_(fd) {}
  ~NoWaitWriter();
  NoWaitWriter(const NoWaitWriter&) = delete;
  NoWaitWriter& operator=(const NoWaitWriter&) = delete;

  // Writes a prefix of `text` without waiting; returns its length.
  std::size_t Write(std::string_view text);

 private:
  enum class Way { kUnknown, kAsIs, kSend, kOwnDescriptor, kNone };
  void ChooseWay();

  int fd_;
  Way way_ = Way::kUnknown;
  int own_fd_ = -1;  // the descriptor of kOwnDescriptor
};

}  // namespace postcull
