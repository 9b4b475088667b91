// The three files of a message base, read whole into memory for checking.
//
// The checker reads a base with nothing but POSIX calls and the oracles' own
// field helpers (tools/layout/fields.h), independently of the program's
// record-file code, so that what it finds is a second opinion on what the
// program (or the BBS) wrote. A RecordFileImage is a snapshot: the file's
// bytes, its FileHeader fields, and how many whole records it holds. Nothing
// here trusts a link: every record access is by a number that the caller has
// tested with InRange.
//
// The offsets it reads by are stated in tools/layout/bbs_layout.h, shared with the
// sample-BBS builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/layout/bbs_layout.h"

namespace postcull::checker {

// The offsets of the formats (tools/layout/bbs_layout.h) are the checker's vocabulary.
using namespace postcull::layout;

// One record file, read whole.
struct RecordFileImage {
  std::string path;                 // host path as given
  std::string name;                 // file name part of the path, for report lines
  std::vector<std::uint8_t> bytes;  // the whole file
  std::string read_error;           // why the file could not be read; empty when it was
  std::uint16_t record_size = 0;    // from the file header
  std::int32_t data_offset = 0;     // from the file header
  std::int32_t free_head = 0;       // from the file header
  std::int32_t record_count = 0;    // whole records between the data offset and the end
  std::size_t trailing_bytes = 0;   // bytes after the last whole record

  bool Read() const { return read_error.empty(); }
  bool InRange(std::int32_t n) const { return n >= 1 && n <= record_count; }
  // Record n; requires InRange(n).
  const std::uint8_t* Record(std::int32_t n) const;
  // The 32-bit signed value at byte `at` of record n; requires InRange(n).
  std::int32_t Field32(std::int32_t n, std::size_t at) const;
  // The 32-bit signed value at file offset `at`; requires at + 4 <= bytes.size().
  std::int32_t FileField32(std::size_t at) const;
};

// Reads the file at `path` whole into `image` (path, name, bytes). On failure
// sets read_error to the system's reason and leaves bytes empty. Parses
// nothing: the caller checks the header with LayOut.
void ReadRecordFile(const std::string& path, RecordFileImage& image);

// Takes record size, data offset and free head from the file header and
// counts the whole records. Requires bytes.size() >= kFileHeaderSize, a
// record size above 0 and a data offset of at least kFileHeaderSize. A data
// offset beyond the end gives 0 records.
void LayOut(RecordFileImage& image);

}  // namespace postcull::checker
