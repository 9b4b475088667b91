/*
 * Puts released header records and text blocks on their free lists as far as the deletion had not,
 * and sets counts from what the live messages show. FinishRelease goes by a FreeProgress to
 * complete a link, restore a list's start, leave a record to the node that took it, or release it
 * anew. Recount needs the message's own record released first, or the message would still be
 * counted as live.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/change_spans.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "msgbase/recovery_state.h"
#include "msgbase/write_ahead.h"
#include "platform/console.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "recfile/write_stage.h"

namespace postcull::recovery {

void Finisher::FinishLink(RecordFile& rf, RecordNumber x, RecordNumber next) {
  std::uint8_t link[kRecordLinkSize];
  ReadRecordLink(rf, x, link);
  link[kFreeMarkOffset] = kFreeRecordMark;
  StoreLE<std::int32_t>(link + kFreeNextOffset, next);
  WriteRecordLink(rf, x, link);
}

// x is compared before its link is read, so a record that is listed but not yet marked is found
// too. With the head at 5, 5 not yet marked and its old_head 3, and 3 marked with a link to 7, the
// walk goes 5, 3, 7.
bool Finisher::OnFreeList(RecordFile& rf, RecordNumber x, const char* what) {
  const JournalFile file = &rf == &base_.HeaderFile ? JournalFile::kHeader : JournalFile::kText;
  FileHeader fh;
  ReadFileHeader(rf, fh);
  LinkWalk walk(rf, what);
  for (RecordNumber n = fh.FreeListHead(); n != 0;) {
    if (n == x) return true;
    walk.Follow(n);
    std::uint8_t link[kRecordLinkSize];
    ReadRecordLink(rf, n, link);
    walk.Visit(n);
    if (link[kFreeMarkOffset] != kFreeRecordMark) {
      const FreeProgress q = FreeOf(file, rf, n);
      if (!q.frees || q.link != FieldState::kNotMade) return false;
      n = q.old_head;
      continue;
    }
    n = LoadLE<std::int32_t>(link + kFreeNextOffset);
  }
  return false;
}

void Finisher::ListReleased(RecordFile& rf, RecordNumber x, const FreeProgress& p,
                            const char* what) {
  if (p.head == FieldState::kMade || OnFreeList(rf, x, what)) return;
  FileHeader fh;
  ReadFileHeader(rf, fh);
  // With old_head 7 and the head now at 9, x is linked to 9 before it becomes the head; otherwise
  // 9 and what follows it would drop off the list. With the head still at 7, the link x already
  // has fits.
  if (fh.FreeListHead() != p.old_head) FinishLink(rf, x, fh.FreeListHead());
  fh.SetFreeListHead(x);
  WriteFileHeader(rf, fh);
}

void Finisher::FinishRelease(RecordFile& rf, RecordNumber x, const FreeProgress& p,
                             const char* what, bool held, const std::function<void()>& now) {
  if (!p.frees || p.head == FieldState::kNotMade || p.head == FieldState::kNoChange) {
    now();
    return;
  }
  // On the list, or listed by the deletion's head (written once for all
  // its releases of the file) with its link as it was before: no node has
  // taken it, and it is marked as the deletion marks it.
  if (OnFreeList(rf, x, what) || (p.head == FieldState::kMade && p.link == FieldState::kNotMade)) {
    FinishLink(rf, x, p.old_head);
    return;
  }
  if (!held && RetakenHalfReleased(rf, x, p)) return;
  // x is not on the list here. With the head known to be written, a node took x whole and keeps
  // it; with the head unknown, x is released now.
  if (p.head == FieldState::kMade) return;
  now();
}

bool Finisher::RetakenHalfReleased(RecordFile& rf, RecordNumber x, const FreeProgress& p) {
  JournalFile file = &rf == &base_.HeaderFile ? JournalFile::kHeader : JournalFile::kText;
  const std::int32_t at = RecordOffset(rf, x);
  std::optional<RecordNumber> taken_as_next;
  for (const JournalSpan& g : record_.spans)
    if (g.file == file && g.offset <= at &&
        at + static_cast<std::int32_t>(kRecordLinkSize) <= g.End())
      taken_as_next = LoadLE<std::int32_t>(
          &g.before[static_cast<std::size_t>(at - g.offset) + kFreeNextOffset]);
  FileHeader fh;
  ReadFileHeader(rf, fh);
  // Say the head was 7 and x held 1234 where its next link goes. The deletion made x the head, and
  // a node that took x unmarked moved the head on to 1234; finding 1234 there, this puts back 7.
  // Where both values are the same there is nothing to restore.
  if (!taken_as_next || fh.FreeListHead() != *taken_as_next || *taken_as_next == p.old_head)
    return false;
  fh.SetFreeListHead(p.old_head);
  WriteFileHeader(rf, fh);
  return true;
}

std::int32_t Finisher::CountMessages() {
  std::int32_t count = 0;
  ForEachLiveHeader([&](const MessageHeader&) { ++count; });
  return count;
}

std::int32_t Finisher::CountReplies(std::int32_t id) {
  std::int32_t count = 0;
  ForEachLiveHeader([&](const MessageHeader& a) {
    if (a.ReplyTo() == id) ++count;
  });
  return count;
}

void Finisher::ReleaseNow(RecordNumber b) {
  RecordFile& tf = base_.TextFile;
  TextBlock block;
  ReadRecord(tf, b, block.bytes.data());
  if (block.UseCount() == kFreeRecordMark)
    Refuse("text block " + std::to_string(b) + " is free, yet the message still used it");
  if (block.UseCount() > 1) {
    block.SetUseCount(static_cast<std::uint8_t>(block.UseCount() - 1));
    WriteRecord(tf, b, block.bytes.data());
  } else {
    FreeRecord(tf, b);
  }
}

// The first call fixes the answer for later ones, so it must come after the message's record is
// released; before that, the message's own chain would count as a use.
const std::map<RecordNumber, std::int32_t>& Finisher::uses() {
  if (!uses_) uses_ = CountUses(record_.blocks);
  return *uses_;
}

std::map<RecordNumber, std::int32_t> Finisher::CountUses(const std::vector<RecordNumber>& blocks) {
  RecordFile& tf = base_.TextFile;
  std::map<RecordNumber, std::int32_t> count;
  // Each block asked for gets an entry, 0 when no chain passes it. With one chain of 4 then 5 and
  // another of 5 alone, the result is 1 for block 4 and 2 for block 5.
  for (RecordNumber b : blocks) count[b] = 0;
  if (blocks.empty()) return count;
  ForEachLiveHeader([&](const MessageHeader& a) {
    LinkWalk walk(tf, "text chain");
    TextBlock t;
    for (RecordNumber b = a.TextStart(); b != 0; b = t.NextBlock()) {
      walk.Follow(b);
      if (const auto it = count.find(b); it != count.end()) ++it->second;
      ReadRecord(tf, b, t.bytes.data());
      walk.Visit(b);
    }
  });
  return count;
}

void Finisher::Recount() {
  RecordFile& hf = base_.HeaderFile;
  RecordFile& tf = base_.TextFile;
  for (RecordNumber b : recount_blocks_) {
    TextBlock block;
    ReadRecord(tf, b, block.bytes.data());
    const std::int32_t uses = this->uses().at(b);
    // Freed already (a node deleted the message, and the others that
    // shared the block): free is what its count afresh gives.
    if (block.UseCount() == kFreeRecordMark && uses == 0) continue;
    if (block.UseCount() == kFreeRecordMark)
      Refuse("text block " + std::to_string(b) + " is free, yet a message uses it");
    if (uses == 0) {
      FreeRecord(tf, b);
    } else if (uses != block.UseCount()) {
      // The count is stored in one byte, so a larger value must not reach the cast: 256 would be
      // stored as 0.
      if (uses > 0xFE) Refuse("text block " + std::to_string(b) + " has more uses than it counts");
      block.SetUseCount(static_cast<std::uint8_t>(uses));
      WriteRecord(tf, b, block.bytes.data());
    }
  }
  for (RecordNumber rw : recount_parents_) {
    MessageHeader p;
    ReadRecord(hf, rw, p.bytes.data());
    const MessageHeader was = p;
    p.SetReplyCount(CountReplies(p.Id()));
    Put(rw, was, p);
  }
  if (recount_messages_) {
    BaseHeader h;
    ReadBaseHeader(hf, h);
    const std::int32_t count = CountMessages();
    if (count != h.MessageCount()) {
      h.SetMessageCount(count);
      WriteBaseHeader(hf, h);
    }
  }
}

}  // namespace postcull::recovery
