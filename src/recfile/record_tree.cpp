#include "recfile/record_tree.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/little_endian.h"

namespace postcull {

RecordNumber TreeHeader::Root() const {
  return LoadLE<std::int32_t>(bytes.data() + kTreeRootOffset);
}

void ReadTreeHeader(RecordFile& rf, TreeHeader& header) {
  SharedRead(rf.file, header.bytes.data(), kTreeHeaderOffset, kTreeHeaderSize);
}

RecordNumber TreeRoot(RecordFile& rf) {
  TreeHeader header;
  ReadTreeHeader(rf, header);
  return header.Root();
}

void SearchTree(RecordFile& rf, std::uint8_t* key, TreeComparator comparator, RecordNumber& found,
                RecordNumber& parent, std::uint8_t& result) {
  // Every record of a tree carries its two links; a record size that leaves
  // no room for them cannot be a tree file.
  if (rf.record_size < kTreeLinksEnd)
    AbortDamagedData(rf.file, "record size " + std::to_string(rf.record_size) + ", below " +
                                  std::to_string(kTreeLinksEnd));
  std::vector<std::uint8_t> work(rf.record_size);
  RecordNumber current = TreeRoot(rf);
  RecordNumber last_visited = 0;
  found = 0;
  parent = 0;
  result = 0;
  // A sound tree never leads a search through more records than the file
  // holds; one that does is walking a loop of links in damaged data. Before
  // giving up, the records are counted again after the read: another node may
  // have added a record meanwhile, and the read brings this handle's idea of
  // the file length up to date.
  std::int32_t visited = 0;
  std::int32_t limit = current != 0 ? RecordCount(rf) : 0;
  while (current != 0) {
    ReadRecord(rf, current, work.data());
    if (++visited > limit) {
      limit = RecordCount(rf);
      if (visited > limit) AbortDamagedData(rf.file, "the record tree loops");
    }
    result = comparator(key, work.data());
    last_visited = current;
    if (result == kKeyBefore) {
      current = LoadLE<std::int32_t>(work.data() + kTreeLeftOffset);
    } else if (result == kKeyAfter) {
      current = LoadLE<std::int32_t>(work.data() + kTreeRightOffset);
    } else {
      current = 0;
    }
    if (result != kKeyEqual) parent = last_visited;
  }
  found = last_visited;
  if (result == kKeyEqual) std::memcpy(key, work.data(), work.size());
}

}  // namespace postcull
