// File images under construction: a byte vector pre-filled with the file's filler, with
// field setters that write only what fits (so a record size too small for a field, asked
// for by a test, gives a record cut short rather than an overrun), and the record-file
// pieces every BBS record file shares (FileHeader, free list, tree links and balanced
// trees).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

class RecordImage {
 public:
  // A file of `size` bytes of filler for the DOS file name `file_name`.
  RecordImage(std::string_view file_name, std::uint64_t seed, std::size_t size);

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::uint64_t file_seed() const { return file_seed_; }

  void Put8(std::size_t at, std::uint8_t v);
  void Put16(std::size_t at, std::uint16_t v);
  void Put32(std::size_t at, std::int32_t v);
  void PutBytes(std::size_t at, const std::uint8_t* p, std::size_t n);
  // A counted string: length byte and text; the rest of the field keeps its filler.
  void PutString(std::size_t at, std::size_t capacity, std::string_view s);
  // A live record's status byte (varied, never the free mark).
  void PutLiveStatus(std::size_t at);

  // --- record-file structure ---
  void PutFileHeader(std::uint16_t record_size, std::int32_t data_offset, RecordNumber free_head);
  // Links the records of `free_list` (head first) as FreeRecord leaves them: byte 0 FFh,
  // byte 1 kept, bytes 2..5 the next free record.
  void LinkFreeList(const std::vector<RecordNumber>& free_list, std::uint16_t record_size,
                    std::int32_t data_offset);

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t file_seed_;
};

inline std::size_t RecordAt(std::int32_t data_offset, std::uint16_t record_size, RecordNumber n) {
  return static_cast<std::size_t>(data_offset) + static_cast<std::size_t>(n - 1) * record_size;
}

// The byte-wise order of counted strings: first differing byte (unsigned), a prefix first.
bool NameLess(const std::string& a, const std::string& b);

// Builds a balanced search tree over records whose names are given: writes the left and
// right links into each record and returns the root and the in-order layout. `names` and
// `records` are parallel; equal names keep their given order.
TreeLayout BuildBalancedTree(RecordImage& image, const std::vector<std::string>& names,
                             const std::vector<RecordNumber>& records, std::uint16_t record_size,
                             std::int32_t data_offset);

// Places `count` items into records 1..count: items with an explicit record (non-zero)
// keep it; the others fill the remaining records in order, or shuffled when
// shuffle_seed != 0. Throws std::invalid_argument on a duplicate or out-of-range record.
std::vector<RecordNumber> PlaceRecords(const std::vector<RecordNumber>& explicit_records,
                                       std::uint64_t shuffle_seed, const std::string& what);

}  // namespace postcull::builder
