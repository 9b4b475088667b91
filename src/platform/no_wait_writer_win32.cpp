#include <io.h>
#include <windows.h>

#include "platform/no_wait_writer.h"

namespace postcull {

NoWaitWriter::~NoWaitWriter() = default;

void NoWaitWriter::ChooseWay() {
  // A file on a disk never waits for a reader. A pipe or a console can, and
  // an anonymous pipe has no write that gives up at once: nothing is written
  // to either while a lock is held.
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  way_ = h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK ? Way::kAsIs : Way::kNone;
}

std::size_t NoWaitWriter::Write(std::string_view text) {
  if (way_ == Way::kUnknown) ChooseWay();
  if (way_ != Way::kAsIs) return 0;
  std::size_t done = 0;
  while (done < text.size()) {
    const int n = _write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace postcull
