#include "msgbase/message_index.h"

#include <string>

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

RecordNumber FindHeader(MessageBase& base, MessageHeader& header, IndexKind kind, std::int32_t key,
                        RecordNumber hint) {
  RecordFile& hf = base.HeaderFile;
  // The hint: one read when it is right. A header can move, and a freed record
  // keeps byte 1 of its old header (often still its old Number), so a record
  // on the free list is never taken for the message it used to hold.
  if (hint > 0 && hint <= RecordCount(hf)) {
    ReadHeader(base, hint, header);
    if (HeaderKey(header, kind) == key && header.Status() != kFreeRecordMark) return hint;
  }

  // The chain walk: keys descend from the head, so the walk stops at the equal
  // key (found) or at the first smaller key or the end of the chain (not found).
  RecordNumber current = 0;
  ReadBucket(base, current, kind, BucketOf(key));
  LinkWalk walk(hf, ChainName(kind));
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

void RemoveHeader(MessageBase& base, RecordNumber record, std::int32_t number, std::int32_t id) {
  UnlinkFromChain(base, number, IndexKind::kByNumber);
  UnlinkFromChain(base, id, IndexKind::kById);
  FreeRecord(base.HeaderFile, record);
}

}  // namespace postcull
