// Spans of a change: the places of the base's files whose bytes a staged
// change alters, as its journal record keeps them and as they are written.
//
// A change is worked out under the base's locks with a WriteStage active
// (write_stage.h), which records whole records, links and fields written,
// later writes over earlier ones, and keeps what it read. From those:
//   1. per file, the staged writes that overlap are laid over one another in
//      the order they were staged, over the bytes the file held (the stage's
//      own reads where one holds them, a read of the file otherwise): each
//      such extent has its bytes before and after the change;
//   2. each byte whose before and after differ is widened to the field it
//      belongs to (FieldAt), so that a span always holds a link, a count or a
//      list head whole and recovery judges fields, never parts of them;
//   3. within one extent, changed fields at most kJoinGap bytes apart are
//      joined into one span, whose bytes between them are what the file held
//      there under the lock (the same before and after). kJoinGap is 32:
//      a span costs 7 bytes in the record and one write call, a gap twice
//      its length in the record and nothing in calls. 32 joins what one
//      step changes in one record (a list link and the record hint beside
//      it: BaseNext and BaseNextRecord lie 30 bytes apart, RecipientNext and
//      its hint 6; the base header's MessageCount and LastMessage 8) and
//      keeps apart fields further apart that a node may change on its own
//      (a ReplyCount 87 bytes before the LastReply beside it);
//   4. the spans are written in the order of the last staged write that
//      touched their changed fields. So the last change of each place comes
//      where the steps made it: records released one after the other (a text
//      chain) are each marked free in turn, the file header's free list head
//      is written once, naming the last, just before that last one is marked,
//      as a single release writes them (head, then link).
// Every place is written once, and no byte that the change leaves as it was
// is written unless it lies within kJoinGap bytes of a changed field of the
// same extent; so a field a node changes beside a span between runs is not
// written over. All the writes are made under the three locks of the base,
// so no node sees them in any order at all: the order matters only to what a
// kill can leave for recovery.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "msgbase/deletion_journal.h"
#include "recfile/write_stage.h"

namespace postcull {

struct MessageBase;

inline constexpr std::int32_t kJoinGap = 32;

// The field of `file` that the byte at `pos` belongs to, as [first, end):
// the file header's fields, the base header's counts and ends, an index
// slot, a header's numbers, links and counts, a text block's link, a member's
// list ends; the byte alone otherwise. `frees`: the byte lies in a header or
// text record that the change marks free, whose first kRecordLinkSize bytes
// are its free link.
std::pair<std::int32_t, std::int32_t> FieldAt(MessageBase& base, JournalFile file, std::int32_t pos,
                                              bool frees);

// Whether `span` marks free the record of its file that starts at `start`
// (its Status or UseCount byte becomes the free mark).
bool SpanFrees(const JournalSpan& span, std::int32_t start);

// Room that the spans of one change after another are worked out in: kept,
// it saves the allocations of each.
struct SpanRoom {
  SpanRoom();
  ~SpanRoom();
  SpanRoom(const SpanRoom&) = delete;
  SpanRoom& operator=(const SpanRoom&) = delete;
  struct Parts;
  std::unique_ptr<Parts> parts;
};

// The spans of `writes` (staged in that order), from the bytes `seen` holds
// and the files as they are, or, while a stage is active, as the changes it
// has sealed leave them (WriteStage::ReadUnder). Writes of files other
// than the base's three abort the program (a fault of the program).
std::vector<JournalSpan> SpansOfChange(MessageBase& base, const std::vector<StagedWrite>& writes,
                                       const SeenReads* seen);
// The same, worked out in `room`.
std::vector<JournalSpan> SpansOfChange(MessageBase& base, const std::vector<StagedWrite>& writes,
                                       const SeenReads* seen, SpanRoom& room);

// The deletion of the message whose header was `header` (at header record
// `record`, text chain `blocks`), whose change is `spans`, as a record
// holds it.
JournalDeletion DeletionOf(const HeaderBytes& header, RecordNumber record,
                           const std::vector<RecordNumber>& blocks, std::vector<JournalSpan> spans);

// The record of the deletion of the message whose header was `header` (at
// header record `record`, text chain `blocks`), whose change is `spans`.
JournalRecord RecordOfDeletion(MessageBase& base, const HeaderBytes& header, RecordNumber record,
                               const std::vector<RecordNumber>& blocks,
                               std::vector<JournalSpan> spans);

}  // namespace postcull
