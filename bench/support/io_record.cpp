/*
 * Turns the bytes of a recorded run into a list of calls, then tells which reads and writes went
 * through a mapping. ReadCallRecord loads the whole file and walks it header by header.
 * MappedTransfers keeps one mapping per handle, so calls must reach Note in record order, and
 * Copied answers for the moment reached.
 */
#include "bench/support/io_record.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace postcull::bench {

namespace {

constexpr std::string_view kMagic = "PCIO1\n";           // call_log.h: kRecordMagic
constexpr std::string_view kMagicWithBytes = "PCIO2\n";  // kRecordWithBytesMagic
constexpr std::size_t kRecord = 16;                      // call_log.h: kRecordSize

std::uint64_t Load(const unsigned char* at, int bytes) {
  // Bytes come low first, so 34 12 gives 0x1234; widening each before the shift allows shifts up
  // to 56.
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

}  // namespace

std::vector<RecordedCall> ReadCallRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool with_bytes = bytes.compare(0, kMagicWithBytes.size(), kMagicWithBytes) == 0;
  // A file that cannot be opened reads as empty and is refused here too.
  if (!with_bytes && bytes.compare(0, kMagic.size(), kMagic) != 0)
    throw std::runtime_error(path + ": not a call record");
  std::vector<RecordedCall> calls;
  calls.reserve((bytes.size() - kMagic.size()) / kRecord);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Both magics are six bytes, so headers start at the same place in either format.
  std::size_t at = kMagic.size();
  while (at + kRecord <= bytes.size()) {
    RecordedCall c;
    c.op = static_cast<char>(p[at]);
    c.handle = static_cast<int>(Load(p + at + 2, 2));
    c.count = static_cast<std::uint32_t>(Load(p + at + 4, 4));
    c.position = static_cast<std::int64_t>(Load(p + at + 8, 8));
    at += kRecord;
    const bool named = c.op == 'O' || c.op == 'N' || c.op == 'D';
    if (named || (with_bytes && c.op == 'W')) {
      if (at + c.count > bytes.size()) throw std::runtime_error(path + ": cut short");
      (named ? c.path : c.bytes).assign(bytes, at, c.count);
      at += c.count;
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

void MappedTransfers::Note(const RecordedCall& c) {
  // Here position carries the mapping's length and count its store width.
  if (c.op == 'P' && c.position > 0) {
    by_handle_[c.handle] = Mapping{c.position, c.count};
  } else if (c.op == 'P' || c.op == 'C') {
    by_handle_.erase(c.handle);
  }
}

bool MappedTransfers::Copied(const RecordedCall& c) const {
  if (c.op != 'R' && c.op != 'W') return false;
  auto it = by_handle_.find(c.handle);
  // With length 4096, 96 bytes at 4000 count, 97 do not.
  return it != by_handle_.end() && c.position + c.count <= it->second.length &&
         (c.op == 'R' || c.count <= it->second.store_bytes);
}

}  // namespace postcull::bench
