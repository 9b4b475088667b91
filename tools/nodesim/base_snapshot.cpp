/*
 * Turns the images of a header file and a text file into a map of live messages. Each image first
 * yields its record size, data offset and count of whole records, and the walks build their
 * offsets from these. Headers are visited in record order; each live one has its text blocks
 * followed from link to link, gathered and hashed.
 */
#include "tools/nodesim/base_snapshot.h"

#include <fstream>
#include <iterator>
#include <set>

#include "tools/nodesim/node_log.h"

namespace postcull::nodesim {

namespace {

using builder::Get16;
using builder::Get32;

struct Geometry {
  std::size_t record_size = 0, data_offset = 0, count = 0;
};

// A failed test leaves count at 0, so no record number is in range for the caller. The division
// drops a partial last record: 1000 bytes with data at 100 and records of 256 give 3.
Geometry GeometryOf(const std::vector<std::uint8_t>& file) {
  Geometry g;
  if (file.size() < builder::kFileHeaderSize) return g;
  g.record_size = Get16(file, builder::kHeaderRecordSize);
  const std::int32_t data = Get32(file, builder::kHeaderDataOffset);
  if (g.record_size == 0 || data < 0 || static_cast<std::size_t>(data) > file.size()) return g;
  g.data_offset = static_cast<std::size_t>(data);
  g.count = (file.size() - g.data_offset) / g.record_size;
  return g;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

BaseSnapshot SnapshotBase(const std::vector<std::uint8_t>& hdr,
                          const std::vector<std::uint8_t>& msg) {
  BaseSnapshot snapshot;
  const Geometry h = GeometryOf(hdr);
  const Geometry t = GeometryOf(msg);
  if (h.record_size < builder::kMsgRecipientNextRecord + 4) return snapshot;
  // Text records too short for the link field do not drop the headers; a message with a text chain
  // is then listed as broken, with 0 blocks.
  const bool text_usable = t.record_size >= builder::kTextNextBlock + 4;
  for (std::size_t r = 1; r <= h.count; ++r) {
    const std::size_t at = h.data_offset + (r - 1) * h.record_size;
    if (hdr[at + builder::kMsgStatus] == builder::kFreeMark) continue;
    SnapshotMessage m;
    m.number = Get32(hdr, at + builder::kMsgNumber);
    m.id = Get32(hdr, at + builder::kMsgId);
    m.record = static_cast<builder::RecordNumber>(r);
    m.from = builder::GetString(hdr, at + builder::kMsgFromName, builder::kMsgFromNameCapacity);
    m.to = builder::GetString(hdr, at + builder::kMsgToName, builder::kMsgToNameCapacity);
    m.date = builder::Date{hdr[at + builder::kMsgDate], hdr[at + builder::kMsgDate + 1],
                           hdr[at + builder::kMsgDate + 2]};
    m.times_read = Get32(hdr, at + builder::kMsgTimesRead);
    std::vector<std::uint8_t> data;
    std::set<std::int32_t> seen;
    for (std::int32_t b = Get32(hdr, at + builder::kMsgTextStart); b != 0;) {
      // The range tests come before b is used as an offset, and the set ends a loop: a chain 3, 5,
      // 3 stops at the second 3 with 2 blocks kept.
      if (!text_usable || b < 1 || static_cast<std::size_t>(b) > t.count ||
          !seen.insert(b).second) {
        m.text_broken = true;
        break;
      }
      const std::size_t block = t.data_offset + static_cast<std::size_t>(b - 1) * t.record_size;
      data.insert(data.end(), msg.begin() + static_cast<std::ptrdiff_t>(block + builder::kTextData),
                  msg.begin() + static_cast<std::ptrdiff_t>(block + builder::kTextData +
                                                            builder::kTextDataSize));
      ++m.blocks;
      b = Get32(msg, block + builder::kTextNextBlock);
    }
    m.digest = TextDigest(data);
    // Counted before the entry is overwritten: three live records with one Number add 2.
    if (snapshot.messages.count(m.number) != 0) ++snapshot.duplicates;
    snapshot.messages[m.number] = m;
  }
  return snapshot;
}

BaseSnapshot SnapshotBaseFiles(const std::string& hdr_path, const std::string& msg_path) {
  return SnapshotBase(ReadFile(hdr_path), ReadFile(msg_path));
}

}  // namespace postcull::nodesim
