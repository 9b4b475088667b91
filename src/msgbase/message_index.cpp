#include "msgbase/message_index.h"

#include <optional>
#include <string>

#include "msgbase/known_index.h"
#include "platform/little_endian.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr const char* ChainName(IndexKind kind) {
  return kind == IndexKind::kByNumber ? "ByNumber hash chain" : "ById hash chain";
}

void ReadHeader(MessageBase& base, RecordNumber record, MessageHeader& header) {
  RecordFile& hf = base.HeaderFile;
  RequireRecordSize(hf, kMessageHeaderSize);
  ReadRecord(hf, record, header.bytes.data());
}

void WriteHeader(MessageBase& base, RecordNumber record, const MessageHeader& header) {
  RecordFile& hf = base.HeaderFile;
  RequireRecordSize(hf, kMessageHeaderSize);
  WriteRecord(hf, record, header.bytes.data());
}

// The chain walk of FindHeader from `current` on: keys descend from the
// head, so the walk stops at the equal key (found) or at the first smaller key
// or the end of the chain (not found).
RecordNumber WalkChain(MessageBase& base, MessageHeader& header, IndexKind kind, std::int32_t key,
                       RecordNumber current) {
  LinkWalk walk(base.HeaderFile, ChainName(kind));
  do {
    if (current != 0) {
      walk.Follow(current);
      ReadHeader(base, current, header);
      walk.Visit(current);
      if (HeaderKey(header, kind) != key) current = ChainLink(header, kind);
    }
  } while (HeaderKey(header, kind) > key && current != 0);

  return HeaderKey(header, kind) == key ? current : 0;
}

// A header the known index names, read and found as it was learned: live,
// with its key, and (when `link` is given) its chain link naming `link`.
bool ReadAsKnown(MessageBase& base, RecordNumber record, MessageHeader& header, IndexKind kind,
                 std::int32_t key, std::optional<RecordNumber> link) {
  if (record < 1 || record > RecordCount(base.HeaderFile)) return false;
  ReadHeader(base, record, header);
  return header.Status() != kFreeRecordMark && HeaderKey(header, kind) == key &&
         (!link || ChainLink(header, kind) == *link);
}

// UnlinkFromChain from the header before `record` in the known chain (or from
// the slot), once that header (or the slot) is read and still links to
// `record`, and `record` still holds `key`: the same reads of the two records
// and the same write as the walk makes when it reaches them. False, with
// nothing written, when the picture does not hold.
bool UnlinkKnown(MessageBase& base, std::int32_t key, IndexKind kind, RecordNumber record) {
  const KnownIndex::Place place = base.Known.Locate(kind, key);
  if (place.record != record) return false;
  const std::int32_t bucket = BucketOf(key);
  MessageHeader a;
  if (place.before == 0) {
    RecordNumber head = 0;
    ReadBucket(base, head, kind, bucket);
    if (head != record || !ReadAsKnown(base, record, a, kind, key, std::nullopt)) return false;
    WriteBucket(base, ChainLink(a, kind), kind, bucket);
    return true;
  }
  MessageHeader p;
  if (!ReadAsKnown(base, place.before, p, kind, place.before_key, record)) return false;
  if (!ReadAsKnown(base, record, a, kind, key, std::nullopt)) return false;
  SetChainLink(p, kind, ChainLink(a, kind));
  WriteHeader(base, place.before, p);
  return true;
}

}  // namespace

std::int32_t HeaderKey(const MessageHeader& header, IndexKind kind) {
  return kind == IndexKind::kByNumber ? header.Number() : header.Id();
}

RecordNumber ChainLink(const MessageHeader& header, IndexKind kind) {
  return kind == IndexKind::kByNumber ? header.NumberChain() : header.IdChain();
}

void SetChainLink(MessageHeader& header, IndexKind kind, RecordNumber link) {
  if (kind == IndexKind::kByNumber) {
    header.SetNumberChain(link);
  } else {
    header.SetIdChain(link);
  }
}

// Keys are positive, so this is key mod 1024; a negative key (damaged data)
// still lands in a real slot instead of in front of the table.
std::int32_t BucketOf(std::int32_t key) {
  return key & (kIndexSlotCount - 1);
}

std::int32_t BucketOffset(IndexKind kind, std::int32_t bucket) {
  return kIndexTablesOffset + kIndexTableSize * static_cast<std::int32_t>(kind) +
         kIndexSlotSize * bucket;
}

void ReadBucket(MessageBase& base, RecordNumber& head, IndexKind kind, std::int32_t bucket) {
  std::uint8_t slot[kIndexSlotSize];
  SharedRead(base.HeaderFile.file, slot, BucketOffset(kind, bucket), kIndexSlotSize);
  head = LoadLE<std::int32_t>(slot);
}

void WriteBucket(MessageBase& base, RecordNumber head, IndexKind kind, std::int32_t bucket) {
  std::uint8_t slot[kIndexSlotSize];
  StoreLE(slot, head);
  SharedWrite(base.HeaderFile.file, slot, BucketOffset(kind, bucket), kIndexSlotSize);
}

namespace {

// FindHeader once the hint is known to name a record of the file (or is 0).
// The hint: one read when it is right. A header can move, and a freed record
// keeps byte 1 of its old header (often still its old Number), so a record
// on the free list is never taken for the message it used to hold.
RecordNumber LookUp(MessageBase& base, MessageHeader& header, IndexKind kind, std::int32_t key,
                    RecordNumber hint) {
  if (hint > 0) {
    ReadHeader(base, hint, header);
    if (HeaderKey(header, kind) == key && header.Status() != kFreeRecordMark) return hint;
  }
  RecordNumber current = 0;
  ReadBucket(base, current, kind, BucketOf(key));
  return WalkChain(base, header, kind, key, current);
}

}  // namespace

RecordNumber FindHeader(MessageBase& base, MessageHeader& header, IndexKind kind, std::int32_t key,
                        RecordNumber hint) {
  const bool in_file = hint > 0 && hint <= RecordCount(base.HeaderFile);
  return LookUp(base, header, kind, key, in_file ? hint : 0);
}

RecordNumber FindLearnedHeader(MessageBase& base, MessageHeader& header, IndexKind kind,
                               std::int32_t key, RecordNumber learned) {
  return LookUp(base, header, kind, key, learned);
}

void UnlinkFromChain(MessageBase& base, std::int32_t key, IndexKind kind) {
  const std::int32_t bucket = BucketOf(key);
  RecordNumber current = 0;
  ReadBucket(base, current, kind, bucket);
  RecordNumber previous = 0;
  LinkWalk walk(base.HeaderFile, ChainName(kind));
  MessageHeader a;
  while (current != 0) {
    walk.Follow(current);
    ReadHeader(base, current, a);
    walk.Visit(current);
    // A freed record still in a chain would be linked to again by whatever
    // takes its place on the free list.
    if (a.Status() == kFreeRecordMark) {
      AbortDamagedData(base.HeaderFile.file,
                       "free record " + std::to_string(current) + " in the " + ChainName(kind));
    }
    if (HeaderKey(a, kind) == key) {
      if (previous == 0) {
        WriteBucket(base, ChainLink(a, kind), kind, bucket);
      } else {
        MessageHeader p;
        ReadHeader(base, previous, p);
        SetChainLink(p, kind, ChainLink(a, kind));
        WriteHeader(base, previous, p);
      }
      return;
    }
    previous = current;
    current = ChainLink(a, kind);
  }
}

RecordNumber FindKnownHeader(MessageBase& base, MessageHeader& header, IndexKind kind,
                             std::int32_t key, RecordNumber hint) {
  if (!base.Known.Known(kind)) return FindHeader(base, header, kind, key, hint);
  const KnownIndex::Place place = base.Known.Locate(kind, key);
  if (place.record != 0) return FindHeader(base, header, kind, key, place.record);
  // Not known: the walk from the head would pass every header down to the
  // one before the place of `key`; it starts there instead, once that header
  // is found as learned (a header that a node put in between shows as a link
  // to another record).
  if (place.before != 0 &&
      ReadAsKnown(base, place.before, header, kind, place.before_key, place.after)) {
    return WalkChain(base, header, kind, key, ChainLink(header, kind));
  }
  return FindHeader(base, header, kind, key, hint);
}

void RemoveHeader(MessageBase& base, RecordNumber record, std::int32_t number, std::int32_t id) {
  if (!base.Known.Known(IndexKind::kByNumber) ||
      !UnlinkKnown(base, number, IndexKind::kByNumber, record))
    UnlinkFromChain(base, number, IndexKind::kByNumber);
  if (!base.Known.Known(IndexKind::kById) || !UnlinkKnown(base, id, IndexKind::kById, record))
    UnlinkFromChain(base, id, IndexKind::kById);
  FreeRecord(base.HeaderFile, record);
}

}  // namespace postcull
