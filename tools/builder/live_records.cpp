/*
 * Reads and changes records of one file through LiveFileAccess, and on top of that walks the hash
 * indexes and the member tree. LoadHeader must come before record access: it sets the record size,
 * data offset, free-list head and count that the other methods compute with, and until then
 * ReadRecord refuses any number. Allocate moves the free head in memory only, whereas Free writes
 * the file at once. Lookups report record numbers, with 0 for none.
 */
#include "tools/builder/live_records.h"

#include <algorithm>

#include "tools/layout/fields.h"
#include "tools/builder/filler.h"

namespace postcull::builder::live {

namespace {

// The DOS file name at the end of a host or DOS path.
std::string FileNameOf(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::int32_t L32(const Bytes& b, std::size_t at) {
  return LoadLE<std::int32_t>(&b[at]);
}
void S32(Bytes& b, std::size_t at, std::int32_t v) {
  StoreLE<std::int32_t>(&b[at], v);
}

LiveRecords::LiveRecords(LiveFileAccess& file, std::uint64_t seed)
    : file_(file), seed_(FileSeed(FileNameOf(file.Path()), seed)) {}

LiveRecords::~LiveRecords() {
  if (locked_) file_.Unlock();
}

void LiveRecords::Lock() {
  if (!file_.Lock()) throw LiveError("the lock of " + path() + " was not granted");
  // Set only after the lock is granted, so the destructor does not release a lock that was
  // refused.
  locked_ = true;
}

void LiveRecords::Unlock() {
  file_.Unlock();
  locked_ = false;
}

std::int32_t LiveRecords::Read32(std::size_t pos) {
  std::uint8_t b[4];
  ReadAt(pos, b, 4);
  return LoadLE<std::int32_t>(b);
}

void LiveRecords::Write32(std::size_t pos, std::int32_t v) {
  std::uint8_t b[4];
  StoreLE<std::int32_t>(b, v);
  WriteAt(pos, b, 4);
}

void LiveRecords::LoadHeader() {
  std::uint8_t h[kFileHeaderSize];
  ReadAt(0, h, kFileHeaderSize);
  record_size_ = LoadLE<std::uint16_t>(h + kHeaderRecordSize);
  data_offset_ = LoadLE<std::int32_t>(h + kHeaderDataOffset);
  free_head_ = LoadLE<std::int32_t>(h + kHeaderFreeHead);
  // A size of 0 would divide by zero below, and one under kRecordLinkBytes would let Free write
  // into the next record. A smaller data offset would lay records over the FileHeader.
  if (record_size_ < kRecordLinkBytes ||
      data_offset_ < static_cast<std::int32_t>(kFileHeaderSize)) {
    throw LiveError(path() + ": record size " + std::to_string(record_size_) + " and data offset " +
                    std::to_string(data_offset_) + " cannot be used");
  }
  const std::int64_t size = file_.Size();
  // The division drops a partial record at the end: with data offset 100, record size 50 and 230
  // bytes, 130 / 50 gives 2 records, and the next append is record 3.
  count_ =
      size < data_offset_ ? 0 : static_cast<RecordNumber>((size - data_offset_) / record_size_);
  next_append_ = count_ + 1;
}

Bytes LiveRecords::ReadRecord(RecordNumber n) {
  if (n < 1 || n > count_) {
    throw LiveError(path() + ": a link names record " + std::to_string(n) + " of " +
                    std::to_string(count_));
  }
  Bytes b(record_size_);
  ReadAt(Offset(n), b.data(), b.size());
  return b;
}

void LiveRecords::WriteRecord(RecordNumber n, const Bytes& b) {
  WriteAt(Offset(n), b.data(), b.size());
}

Bytes LiveRecords::FreshRecord(RecordNumber n) const {
  Bytes b(record_size_);
  Fill(b, seed_, 0, b.size(), Offset(n));
  // Filler may be FFh, which would mark the record free, so the status byte is replaced by one
  // that cannot be.
  b[0] = LiveStatusByte(seed_, Offset(n));
  return b;
}

RecordNumber LiveRecords::Allocate() {
  if (free_head_ != 0) {
    RecordNumber r = free_head_;
    Bytes rec = ReadRecord(r);
    if (rec[0] != kFreeMark) {
      throw LiveError(path() + ": the free list names record " + std::to_string(r) +
                      ", which is not free");
    }
    // Only the copy in memory moves on. Several records can be taken before one StoreFreeHead, but
    // calling LoadHeader in between would bring the old head back.
    free_head_ = L32(rec, kFreeNext);
    return r;
  }
  RecordNumber r = next_append_++;
  // Raising the count lets ReadRecord accept the appended record, although the file holds nothing
  // there until the caller writes it.
  count_ = std::max(count_, r);
  return r;
}

void LiveRecords::StoreFreeHead() {
  Write32(kHeaderFreeHead, free_head_);
}

void LiveRecords::Free(RecordNumber n) {
  std::uint8_t link[kRecordLinkBytes];
  if (n < 1 || n > count_) {
    throw LiveError(path() + ": record " + std::to_string(n) + " to free is outside the file");
  }
  // Reads all the link bytes so that byte 1 goes back unchanged when they are written.
  ReadAt(Offset(n), link, sizeof link);
  // The old head must be read before the next write replaces it, or the rest of the free list
  // would be lost.
  const RecordNumber old_head = Read32(kHeaderFreeHead);
  Write32(kHeaderFreeHead, n);
  link[0] = kFreeMark;
  StoreLE<std::int32_t>(link + kFreeNext, old_head);
  WriteAt(Offset(n), link, sizeof link);
  free_head_ = n;
}

// The key must not be negative, as its remainder would turn into a huge offset. Keys that differ
// by a multiple of kBucketCount share a slot.
std::size_t Slot(const IndexField& f, std::int32_t key) {
  return f.table + 4 * static_cast<std::size_t>(key % static_cast<std::int32_t>(kBucketCount));
}

// With B for kBucketCount, take a chain holding keys k+2B and k. A search for k+B passes the first
// and stops at the second, so prev and next are the records a new header goes between.
ChainPlace FindInChain(LiveRecords& hdr, const IndexField& f, std::int32_t key) {
  ChainPlace place;
  RecordNumber cur = hdr.Read32(Slot(f, key));
  for (RecordNumber steps = 0; cur != 0; ++steps) {
    if (steps > hdr.count()) throw LiveError(hdr.path() + ": a hash chain loops");
    Bytes rec = hdr.ReadRecord(cur);
    const std::int32_t k = L32(rec, f.key);
    if (k == key) {
      place.found = cur;
      place.next = L32(rec, f.link);
      return place;
    }
    if (k < key) break;
    place.prev = cur;
    cur = L32(rec, f.link);
  }
  place.next = cur;
  return place;
}

RecordNumber Find(LiveRecords& hdr, const IndexField& f, std::int32_t key, Bytes* out,
                  RecordNumber hint) {
  // Zero in a link field means no message, so callers can pass links on unchecked; this also keeps
  // negative keys away from Slot.
  if (key <= 0) return 0;
  if (hint > 0 && hint <= hdr.count()) {
    Bytes rec = hdr.ReadRecord(hint);
    // A freed record keeps byte 1 of its old header, often still the old Number: a
    // record on the free list is never taken for the message it held.
    if (L32(rec, f.key) == key && rec[kMsgStatus] != kFreeMark) {
      if (out != nullptr) *out = std::move(rec);
      return hint;
    }
  }
  RecordNumber r = FindInChain(hdr, f, key).found;
  if (r != 0 && out != nullptr) *out = hdr.ReadRecord(r);
  return r;
}

// A key that is not in the chain changes nothing.
void Unlink(LiveRecords& hdr, const IndexField& f, std::int32_t key) {
  RecordNumber prev = 0;
  RecordNumber cur = hdr.Read32(Slot(f, key));
  for (RecordNumber steps = 0; cur != 0; ++steps) {
    if (steps > hdr.count()) throw LiveError(hdr.path() + ": a hash chain loops");
    Bytes rec = hdr.ReadRecord(cur);
    if (L32(rec, f.key) == key) {
      if (prev == 0) {
        hdr.Write32(Slot(f, key), L32(rec, f.link));
      } else {
        Bytes p = hdr.ReadRecord(prev);
        S32(p, f.link, L32(rec, f.link));
        hdr.WriteRecord(prev, p);
      }
      return;
    }
    prev = cur;
    cur = L32(rec, f.link);
  }
}

std::int32_t HighestKey(LiveRecords& hdr, const IndexField& f) {
  Bytes table(4 * kBucketCount);
  hdr.ReadAt(f.table, table.data(), table.size());
  std::int32_t high = 0;
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    // An empty bucket holds 0; when all are empty the result is 0.
    RecordNumber r = L32(table, 4 * b);
    if (r != 0) high = std::max(high, L32(hdr.ReadRecord(r), f.key));
  }
  return high;
}

MemberPlace FindMemberRecord(LiveRecords& mbr, const std::string& name) {
  MemberPlace place;
  RecordNumber cur = mbr.Read32(kTreeRoot);
  for (RecordNumber steps = 0; cur != 0; ++steps) {
    if (steps > mbr.count()) throw LiveError(mbr.path() + ": the member tree loops");
    Bytes rec = mbr.ReadRecord(cur);
    std::string stored = LoadCountedString(rec.data() + kMemberName, kMemberNameCapacity);
    if (stored == name) {
      place.found = cur;
      return place;
    }
    place.parent = cur;
    // Recorded at each step, so when the walk runs off the tree, parent and left describe the last
    // record visited. An empty tree leaves parent at 0.
    place.left = NameLess(name, stored);
    cur = L32(rec, place.left ? kLeftLink : kRightLink);
  }
  return place;
}

std::string RecipientKey(const Bytes& header) {
  return UpcaseName(LoadCountedString(header.data() + kMsgToName, kMsgToNameCapacity))
      .substr(0, kMemberNameCapacity);
}

}  // namespace postcull::builder::live
