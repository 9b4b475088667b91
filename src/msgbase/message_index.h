// Message index: the two hash indexes of a base's header file, one on the
// message Number and one on the message Id, and the lookup and removal of
// headers through them. Works on the HeaderFile of the MessageBase it is given.
//
// Each index is a table of 1024 32-bit RecordNumber slots in the header file:
//   slot b of kind k at file offset 140 + 4096 * k + 4 * b
//   (ByNumber table at 140..4235, ById table at 4236..8331)
// A slot holds the first header of its chain, 0 for an empty chain. A header
// with key K hangs in the chain of slot K mod 1024, linked through the chain
// link of its kind:
//   kind      key (record offset)   chain link (record offset)
//   ByNumber  Number (1)            NumberChain (9)
//   ById      Id (5)                IdChain (13)
// Keys are unique within an index, and every chain keeps its keys in strictly
// descending order from the head (the BBS's writers keep it so), which lets a
// lookup stop at the first key below the one sought.
//
// Nothing here takes the header file's lock (FreeRecord locks for itself,
// nested): FindHeader also serves plain reading, and whoever changes the index
// holds the lock around the change (message_deletion.h).
//
// FindKnownHeader and RemoveHeader use what the base has learned of its
// chains (known_index.h) only as checked hints; without it they are the
// walks from the head.
#pragma once

#include <cstdint>

#include "msgbase/message_base.h"

namespace postcull {

enum class IndexKind : std::uint8_t { kByNumber = 0, kById = 1 };

// The header's key of `kind` (Number or Id) and its chain link of `kind`.
std::int32_t HeaderKey(const MessageHeader& header, IndexKind kind);
RecordNumber ChainLink(const MessageHeader& header, IndexKind kind);
void SetChainLink(MessageHeader& header, IndexKind kind, RecordNumber link);

// The slot of `key`: key mod 1024, taken non-negative.
std::int32_t BucketOf(std::int32_t key);
// File offset of slot `bucket` of `kind`.
std::int32_t BucketOffset(IndexKind kind, std::int32_t bucket);

// Reads / writes the slot of `kind` for `bucket` (0..1023).
void ReadBucket(MessageBase& base, RecordNumber& head, IndexKind kind, std::int32_t bucket);
void WriteBucket(MessageBase& base, RecordNumber head, IndexKind kind, std::int32_t bucket);

// Returns the record of the header whose key of `kind` is `key`, with that
// header in `header`; 0 when there is none (`header` then holds whatever was
// read last). A hint (0 for none) is tried first, with one read: it is taken
// when its record is a live header (Status not FFh) with the key sought, since
// a header can move and a freed record may still carry its old key. Otherwise
// the chain of the key's slot is walked from its head.
RecordNumber FindHeader(MessageBase& base, MessageHeader& header, IndexKind kind, std::int32_t key,
                        RecordNumber hint);

// FindHeader for the scan's walk over the known Numbers: `learned` is the
// record the known index holds for `key`, a record of the file when it was
// learned (header files only grow), so it is read without asking the file's
// length first; otherwise the same as FindHeader with `learned` as the hint.
RecordNumber FindLearnedHeader(MessageBase& base, MessageHeader& header, IndexKind kind,
                               std::int32_t key, RecordNumber learned);

// FindHeader with what the base knows of its chains (known_index.h). A key the
// known index holds is looked up with its known record as the hint. A key it
// does not hold is looked for from the header before the place it would have:
// that header is read and must be as learned (live, its key, its link naming
// the header after the place), and the walk then goes on from its link exactly
// as FindHeader's walk goes on from that header. Anything else, and a base
// that knows nothing, is FindHeader with `hint`.
RecordNumber FindKnownHeader(MessageBase& base, MessageHeader& header, IndexKind kind,
                             std::int32_t key, RecordNumber hint);

// Removes the header with `key` from its chain of `kind`: the slot or the
// predecessor's link is rewritten; the removed header itself is not written.
// A key that is not in its chain changes nothing.
void UnlinkFromChain(MessageBase& base, std::int32_t key, IndexKind kind);

// Takes the header at `record` (with the given Number and Id) out of both
// indexes and puts its record at the head of the header file's free list.
// With a known index, each unlink starts from the header before `record` in
// its chain (or from the slot), once that header (or the slot) is read and
// still links to `record` and `record` still holds the key; the write is the
// one UnlinkFromChain makes. Otherwise, or when the check fails, it is
// UnlinkFromChain as written.
void RemoveHeader(MessageBase& base, RecordNumber record, std::int32_t number, std::int32_t id);

}  // namespace postcull
