// Record-level access of the live writer: one record file of a base seen through its
// LiveFileAccess (live_file.h), with its FileHeader, its records and free list, and the
// lookups the writer makes in the header and member files.
//
// Every value read here is read from the file when it is asked for, under the lock the
// caller holds: nothing is cached across a change except what LoadHeader read at its
// start. Every walk over links is bounded by its file's record count and throws
// LiveError when it goes further (a loop) or names a record outside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"
#include "tools/builder/live_file.h"
#include "tools/builder/record_image.h"

namespace postcull::builder::live {

using Bytes = std::vector<std::uint8_t>;

// The first bytes of a record that freeing it sets: the free mark, a byte kept, the next
// free record.
inline constexpr std::size_t kRecordLinkBytes = 6;

std::int32_t L32(const Bytes& b, std::size_t at);
void S32(Bytes& b, std::size_t at, std::int32_t v);

class LiveRecords {
 public:
  // `seed` is the filler seed of the base (the builder's); the file's own filler seed is
  // made from it and the DOS file name.
  LiveRecords(LiveFileAccess& file, std::uint64_t seed);
  ~LiveRecords();  // lets go of a lock still held
  LiveRecords(const LiveRecords&) = delete;
  LiveRecords& operator=(const LiveRecords&) = delete;

  // Lock throws LiveError when the lock is not granted.
  void Lock();
  void Unlock();

  // Reads the FileHeader (under the lock, so the free-list head is the one other nodes
  // left) and notes how many whole records the file holds.
  void LoadHeader();
  std::uint16_t record_size() const { return record_size_; }
  RecordNumber count() const { return count_; }
  std::size_t Offset(RecordNumber n) const { return RecordAt(data_offset_, record_size_, n); }
  const std::string& path() const { return file_.Path(); }

  void ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) { file_.ReadAt(pos, p, n); }
  void WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) { file_.WriteAt(pos, p, n); }
  std::int32_t Read32(std::size_t pos);
  void Write32(std::size_t pos, std::int32_t v);

  // A record in range (1..count), whole; a link outside it throws.
  Bytes ReadRecord(RecordNumber n);
  void WriteRecord(RecordNumber n, const Bytes& b);
  // A fresh image for record n: the builder's filler at those file positions.
  Bytes FreshRecord(RecordNumber n) const;

  // Takes a record: the head of the free list, else one past the end. StoreFreeHead
  // writes the new head.
  RecordNumber Allocate();
  void StoreFreeHead();
  // Puts record n at the head of the free list as the BBS frees a record: the new head
  // in the FileHeader first, then the record's first bytes (FFh, byte 1 kept, the old
  // head in bytes 2..5).
  void Free(RecordNumber n);

 private:
  LiveFileAccess& file_;
  std::uint64_t seed_;
  bool locked_ = false;
  std::uint16_t record_size_ = 0;
  std::int32_t data_offset_ = 0;
  RecordNumber free_head_ = 0;
  RecordNumber count_ = 0;
  RecordNumber next_append_ = 1;
};

// --- The two hash indexes of the header file ----------------------------------------

struct IndexField {
  std::size_t table, key, link;
};
inline constexpr IndexField kNumberIndex{kByNumberTable, kMsgNumber, kMsgNumberChain};
inline constexpr IndexField kIdIndex{kByIdTable, kMsgId, kMsgIdChain};

// The file position of the slot of `key`'s bucket.
std::size_t Slot(const IndexField& f, std::int32_t key);

// Where a key stands in its hash chain: the record before its place (0: the slot) and
// the record after it. `found` is the record holding the key, 0 when there is none. The
// walk stops at the first smaller key, as the chains are in descending order.
struct ChainPlace {
  RecordNumber prev = 0, next = 0, found = 0;
};
ChainPlace FindInChain(LiveRecords& hdr, const IndexField& f, std::int32_t key);

// The header record of the message with that key (0: none), read into *out when given.
// A hint in range whose record holds the key, and is not free, is taken without a walk
// of the chain.
RecordNumber Find(LiveRecords& hdr, const IndexField& f, std::int32_t key, Bytes* out,
                  RecordNumber hint = 0);

// Takes the header holding `key` out of its chain: the link that named it (a slot or the
// previous header's) takes its own link. The walk goes to the end of the chain.
void Unlink(LiveRecords& hdr, const IndexField& f, std::int32_t key);

// The highest key of an index: each chain's head holds its chain's highest key.
std::int32_t HighestKey(LiveRecords& hdr, const IndexField& f);

// --- The member tree -----------------------------------------------------------------

// The record of `name` (upper case, at most 25 characters), or 0 with the parent and
// side where it would hang.
struct MemberPlace {
  RecordNumber found = 0, parent = 0;
  bool left = false;
};
MemberPlace FindMemberRecord(LiveRecords& mbr, const std::string& name);

// The member name a header is filed under: ToName, upper-cased, cut to 25 characters.
std::string RecipientKey(const Bytes& header);

}  // namespace postcull::builder::live
