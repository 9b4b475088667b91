// Record trees: records kept in a search tree with two links per record, the
// root in a TreeHeader after the FileHeader. This module only searches.
//
// TreeHeader, file offset kTreeHeaderOffset (12), kTreeHeaderSize bytes:
//
//   file offset  width  field
//            12      4  root: RecordNumber of the root record, 0 for an empty tree
//            16      8  not interpreted
//
// Tree links inside each record of a tree file:
//
//   record offset  width  field
//               0      1  owned by the record's format
//               1      4  left link (kTreeLeftOffset): subtree of keys sorting before, 0 if none
//               5      4  right link (kTreeRightOffset): subtree of keys sorting after, 0 if none
//
// A search that visits more records than the file holds is walking a loop in
// damaged data, and a record size below kTreeLinksEnd leaves no room for the
// links: both end the program with exit code 65 and a line naming the file.
// Nothing here takes a lock.
#pragma once

#include <array>
#include <cstdint>

#include "recfile/record_file.h"

namespace postcull {

inline constexpr std::int32_t kTreeHeaderOffset = 12;
inline constexpr std::int32_t kTreeHeaderSize = 12;
inline constexpr std::size_t kTreeRootOffset = 0;  // within the TreeHeader
inline constexpr std::size_t kTreeLeftOffset = 1;
inline constexpr std::size_t kTreeRightOffset = 5;
inline constexpr std::size_t kTreeLinksEnd = 9;  // smallest record that holds both links

struct TreeHeader {
  std::array<std::uint8_t, kTreeHeaderSize> bytes{};
  RecordNumber Root() const;
};

inline constexpr std::uint8_t kKeyBefore = 0;
inline constexpr std::uint8_t kKeyEqual = 1;
inline constexpr std::uint8_t kKeyAfter = 2;

// Receives the key record and the stored record (both of the file's record
// size); answers kKeyBefore, kKeyEqual or kKeyAfter.
using TreeComparator = std::uint8_t (*)(const std::uint8_t* key, const std::uint8_t* stored);

// Reads the TreeHeader (12 bytes at offset 12); takes no lock.
void ReadTreeHeader(RecordFile& rf, TreeHeader& header);
// The root on disk now, 0 for an empty tree; reads no record.
RecordNumber TreeRoot(RecordFile& rf);
// Searches from the root on disk now, reading each record on the path once
// into one work buffer; takes no lock (a caller that needs a stable tree
// holds the file's lock). `key` is a record of the file's record size whose
// key fields hold the value sought. Afterwards:
//   found:  the last record visited (the match when result is kKeyEqual), 0 if none
//   parent: the last record visited whose comparison was not "equal"
//   result: the last answer of the comparator, 0 when no record was visited
//   key:    the whole matching record on a match, unchanged otherwise
// So a key that is absent leaves found = parent = the record below which it
// would hang, on the side that result gives.
void SearchTree(RecordFile& rf, std::uint8_t* key, TreeComparator comparator, RecordNumber& found,
                RecordNumber& parent, std::uint8_t& result);

}  // namespace postcull
