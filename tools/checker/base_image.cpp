#include "tools/checker/base_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/layout/fields.h"

namespace postcull::checker {

namespace {

// Every file is read as bytes: on Windows an open without O_BINARY is in
// text mode, which would turn CR LF into LF and stop at a Ctrl-Z.
#ifdef _WIN32
constexpr int kReadFlags = O_RDONLY | O_BINARY;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
#endif

}  // namespace

const std::uint8_t* RecordFileImage::Record(std::int32_t n) const {
  // Widening before the multiplication keeps large offsets from overflowing 32 bits. With offset
  // 8332 and size 256, record 3 starts at 8332 + 2 * 256 = 8844.
  return bytes.data() + static_cast<std::size_t>(data_offset) +
         static_cast<std::size_t>(n - 1) * record_size;
}

std::int32_t RecordFileImage::Field32(std::int32_t n, std::size_t at) const {
  return LoadLE<std::int32_t>(Record(n) + at);
}

std::int32_t RecordFileImage::FileField32(std::size_t at) const {
  return LoadLE<std::int32_t>(bytes.data() + at);
}

void ReadRecordFile(const std::string& path, RecordFileImage& image) {
  image.path = path;
  std::size_t slash = path.find_last_of('/');
  image.name = slash == std::string::npos ? path : path.substr(slash + 1);
  image.bytes.clear();
  image.read_error.clear();

  int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) {
    image.read_error = std::strerror(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    image.read_error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    ::close(fd);
    return;
  }
  // Read to the end rather than trusting st_size: a node may be appending.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 65536);
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      image.read_error = std::strerror(errno);
      ::close(fd);
      return;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  image.bytes = std::move(bytes);
}

void LayOut(RecordFileImage& image) {
  const std::uint8_t* h = image.bytes.data();
  image.record_size = LoadLE<std::uint16_t>(h + kHeaderRecordSize);
  image.data_offset = LoadLE<std::int32_t>(h + kHeaderDataOffset);
  image.free_head = LoadLE<std::int32_t>(h + kHeaderFreeHead);
  image.record_count = 0;
  image.trailing_bytes = 0;
  // Keeps the division below from dividing by zero, and a negative offset from becoming a huge
  // unsigned one.
  if (image.record_size == 0 || image.data_offset < static_cast<std::int32_t>(kFileHeaderSize)) {
    return;
  }
  std::size_t offset = static_cast<std::size_t>(image.data_offset);
  if (offset >= image.bytes.size()) return;
  std::size_t data = image.bytes.size() - offset;
  std::size_t count = data / image.record_size;
  // Record numbers are 32-bit; a file of more records is not addressable.
  if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
  image.record_count = static_cast<std::int32_t>(count);
  // For example, 600 data bytes in 256-byte records give 2 records and 88 trailing bytes.
  image.trailing_bytes = data - count * image.record_size;
}

}  // namespace postcull::checker
