/*
 * Settles an unfinished deletion: refuses it, lets it go, writes it forward as recorded, or hands
 * it over to be worked out anew. Finish and Describe open with the same steps: the record's bounds
 * are checked, the files' present bytes are read into now_, record_now_ and was_, and each span
 * gets a verdict in made_. The later tests rest on those members, so they hold only after ReadNow
 * and then JudgeSpans have run. Field, After and FreeOf turn the same record and verdicts into
 * answers about single links and releases.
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

// The order matters: bounds come first because ReadNow reads at the offsets the record names, and
// JudgeSpans compares what ReadNow put in now_. Refuse does not return, so each later step can
// take the earlier tests as passed.
RecoveryWay Finisher::Finish() {
  if (const std::optional<std::string> why = OutOfBounds()) Refuse(*why);
  ReadNow();
  JudgeSpans();
  if (const std::optional<std::string> why = Unexplained()) Refuse(*why);
  if (NothingLeftToMake()) {
    LetGo(base_, record_, false);
    return RecoveryWay::kNothingLeft;
  }
  // A recovery's repair, its counts counted already, is written forward as
  // it stands wherever its spans are as it found or left them.
  if (CleanSpans() || (record_.worked_out && SpansAsWritten())) return WriteSpansForward();
  return WorkOut();
}

std::string Finisher::Describe() {
  if (const std::optional<std::string> why = OutOfBounds()) return "refuse it: " + *why;
  ReadNow();
  JudgeSpans();
  if (const std::optional<std::string> why = Unexplained()) return "refuse it: " + *why;
  if (NothingLeftToMake())
    return "let it go: nothing of it was made, and the message is no longer in the base";
  if (SpansAsWritten() && MessageUntouched() && !NamedByANewMember()) {
    bool all = true;
    for (std::size_t i = 0; i < record_.spans.size(); ++i)
      all = all && now_[i] == record_.spans[i].after;
    return all ? "mark it done: nothing was left to write (its counts counted afresh)"
               : "write it forward: the places it changes hold what it found or left there";
  }
  return "work it out around a node's changes, and check the base before it is let go";
}

void Finisher::Refuse(const std::string& why) const {
  AbortDamagedData(base_.journal.File(),
                   "the unfinished deletion of message " + std::to_string(record_.number) +
                       " (the journal record at offset " + std::to_string(record_.position) +
                       ") does not fit the base: " + why +
                       "; nothing more of it was written and the record stays; " + kWhatToDo);
}

void Finisher::CheckWholeOrUndo(JournalRecord& repair) const {
  if (!base_.check_after_recovery) return;
  const std::optional<std::string> problem = base_.check_after_recovery(base_);
  if (!problem) return;
  // The writes are taken back before the journal is cut at the repair's position. The other way
  // round, a run that died in between would leave the repair in the files with no record of what
  // to put back.
  Undo(base_, repair);
  base_.journal.EndAt(repair.position);
  AbortDamagedData(base_.journal.File(),
                   "the unfinished deletion of message " + std::to_string(record_.number) +
                       " (the journal record at offset " + std::to_string(record_.position) +
                       ") was worked out around a node's changes, but the base was not sound "
                       "after it (" +
                       *problem +
                       "); what the recovery wrote is undone, every byte of the base as it "
                       "was before, and the record stays; " +
                       kWhatToDo);
}

// Gives the first misfit as text, or nullopt when there is none. End() is one past the last byte:
// a span of 8 bytes at 100 has End() 108, which fits a file of 108 bytes, while one of 104 is
// refused for bytes 100..107.
std::optional<std::string> Finisher::OutOfBounds() const {
  for (const JournalSpan& g : record_.spans) {
    RecordFile& rf = FileFor(g.file);
    if (!rf.open) return std::string("the ") + FileWord(g.file) + " of the base is not open";
    // Where a record starts is worked out from the file's header: one that
    // places its records before the header's own end (a damaged header) is
    // no ground to judge a span on.
    if (g.file != JournalFile::kMember && (rf.data_offset < kFileHeaderSize || rf.record_size < 1))
      return std::string("the header of the ") + FileWord(g.file) + " gives a data offset of " +
             std::to_string(rf.data_offset) + " and a record size of " +
             std::to_string(rf.record_size);
    if (g.offset < 0)
      return "it names byte " + std::to_string(g.offset) + " of the " + FileWord(g.file);
    if (g.End() > SharedFileSize(rf.file, "RecoverDeletion"))
      return std::string("it names bytes ") + std::to_string(g.offset) + ".." +
             std::to_string(g.End() - 1) + " of the " + FileWord(g.file) +
             ", past the end of the file";
  }
  RecordFile& hf = base_.HeaderFile;
  if (record_.record < 1 || record_.record > RecordCount(hf))
    return "it names header record " + std::to_string(record_.record) +
           ", which the header file does not hold";
  return std::nullopt;
}

// The Number alone would not do, as a node's post can take it again, so the Id and the identity
// CRC must agree too. The Id is compared with was_, which ReadNow fills.
bool Finisher::MessageLive() const {
  return record_now_.Status() != kFreeRecordMark && record_now_.Number() == record_.number &&
         record_now_.Id() == was_.Id() && IdentityCrcOf(record_now_.bytes) == record_.identity_crc;
}

bool Finisher::NothingMadeAndGone() const {
  for (std::size_t i = 0; i < record_.spans.size(); ++i)
    if (made_[i] == Made::kYes || now_[i] == record_.spans[i].after) return false;
  if (MessageLive()) return false;
  // The message is looked up by Number, not just at its old record. A hit with another identity is
  // a node's message that took the Number, and the deleted one still counts as gone.
  MessageHeader x;
  return FindHeader(base_, x, kByNumber, record_.number, 0) == 0 ||
         IdentityCrcOf(x.bytes) != record_.identity_crc;
}

bool Finisher::GoneButNotSound() const {
  // A message gone with nothing of its deletion seemingly made may be gone
  // by this very deletion, its made writes hidden since by a node's: a
  // freed header record taken for a node's post, which takes back the
  // Number and Id the deletion gave up, holds the Before bytes again, while
  // the text blocks the deletion had still to release keep their counts.
  // The whole base tells; where it is not sound, the deletion is worked out.
  return base_.check_after_recovery && base_.check_after_recovery(base_).has_value();
}

std::optional<std::string> Finisher::Unexplained() const {
  for (std::size_t i = 0; i < record_.spans.size(); ++i) {
    const JournalSpan& g = record_.spans[i];
    if (now_[i] == g.before || now_[i] == g.after) continue;
    const RecordFile& rf = FileFor(g.file);
    for (std::size_t j = 0; j < g.before.size(); ++j) {
      if (now_[i][j] == g.before[j] || now_[i][j] == g.after[j]) continue;
      const std::int32_t pos = g.offset + static_cast<std::int32_t>(j);
      const auto [first, end] = FieldAt(base_, g.file, pos, FreesAt(g, pos));
      // A field wider than one byte is one that a node's protocol writes, so any value may stand
      // there. Only single bytes need a reason of their own.
      if (end - first > 1) continue;
      if (g.file != JournalFile::kMember && pos >= rf.data_offset && rf.record_size != 0) {
        // A record a node freed or took: its first byte changed too.
        const std::int32_t start =
            rf.data_offset + (pos - rf.data_offset) / rf.record_size * rf.record_size;
        // start is pos rounded down to its record: with data at 1024 and records of 400 bytes,
        // byte 1900 gives 876 / 400 = 2 and a start of 1824. The record's first byte can be
        // compared only if the span reaches back to it.
        if (start >= g.offset) {
          const auto at = static_cast<std::size_t>(start - g.offset);
          if (now_[i][at] != g.before[at] && now_[i][at] != g.after[at]) continue;
        } else {
          continue;  // its first byte is not in the span: it cannot be told
        }
        if (g.file == JournalFile::kText &&
            pos - start == static_cast<std::int32_t>(kTextUseCountOffset))
          continue;  // a UseCount: a node's post shares a block, its deletion frees one
      }
      return std::string("byte ") + std::to_string(pos) + " of the " + FileWord(g.file) +
             " holds neither what it held before the deletion nor what the deletion puts "
             "there, and no node's post or deletion writes that byte";
    }
  }
  return std::nullopt;
}

void Finisher::ReadNow() {
  now_.clear();
  for (const JournalSpan& g : record_.spans) {
    Bytes bytes(g.before.size());
    SharedRead(FileFor(g.file).file, bytes.data(), g.offset,
               static_cast<std::uint16_t>(bytes.size()));
    now_.push_back(std::move(bytes));
  }
  const std::int32_t at = RecordOffset(base_.HeaderFile, record_.record);
  SharedRead(base_.HeaderFile.file, record_now_.bytes.data(), at, kMessageHeaderSize);
  // The header as it was: the record now with the spans' Before bytes laid
  // back, when its CRC says so; else what the journal record keeps of it.
  MessageHeader rebuilt = record_now_;
  for (const JournalSpan& g : record_.spans) {
    if (g.file != JournalFile::kHeader) continue;
    // Only the overlap of span and record is laid back. With the record at 1000 and a span over
    // 990..1009, p runs from 1000 to 1009, and Before bytes 10..19 go to header bytes 0..9.
    for (std::int32_t p = std::max(g.offset, at);
         p < std::min(g.End(), at + static_cast<std::int32_t>(kMessageHeaderSize)); ++p)
      rebuilt.bytes[static_cast<std::size_t>(p - at)] =
          g.before[static_cast<std::size_t>(p - g.offset)];
  }
  // A byte that a node changed outside the spans stays in the rebuilt copy and upsets the CRC.
  // MessageUntouched relies on this to tell whether the message was left alone.
  rebuilt_ = HeaderCrcOf(rebuilt.bytes) == record_.header_crc;
  was_.bytes = rebuilt_ ? rebuilt.bytes : record_.header;
}

bool Finisher::Tally(const JournalSpan& g, std::int32_t pos) const {
  if (g.file == JournalFile::kMember) return false;
  if (pos >= kHeaderFreeListOffset && pos < kFileHeaderSize) return true;
  const RecordFile& rf = FileFor(g.file);
  if (g.file == JournalFile::kHeader) {
    const std::int32_t count_at =
        kBaseHeaderOffset + static_cast<std::int32_t>(kBaseHeaderMessageCountOffset);
    if (pos >= count_at && pos < count_at + 4) return true;
    if (pos < rf.data_offset) return false;
    const auto in = static_cast<std::size_t>((pos - rf.data_offset) % kMessageHeaderSize);
    return in >= kMsgReplyCountOffset && in < kMsgReplyCountOffset + 4;
  }
  if (pos < rf.data_offset) return false;
  const std::int32_t start =
      rf.data_offset + (pos - rf.data_offset) / kTextBlockSize * kTextBlockSize;
  // A UseCount is a tally only while the block stays in use. Where the span frees the block, the
  // same byte takes the free mark, which does tell whether the write was made.
  return pos - start == static_cast<std::int32_t>(kTextUseCountOffset) && !SpanFrees(g, start);
}

bool Finisher::FreesAt(const JournalSpan& g, std::int32_t pos) const {
  const RecordFile& rf = FileFor(g.file);
  if (g.file == JournalFile::kMember || pos < rf.data_offset || rf.record_size == 0) return false;
  return SpanFrees(g, rf.data_offset + (pos - rf.data_offset) / rf.record_size * rf.record_size);
}

bool Finisher::ChangesTally(std::size_t i) const {
  const JournalSpan& g = record_.spans[i];
  for (std::size_t j = 0; j < g.before.size(); ++j)
    if (g.before[j] != g.after[j] && Tally(g, g.offset + static_cast<std::int32_t>(j))) return true;
  return false;
}

// Adds to what the caller passes in and clears nothing, so several spans can be gathered into the
// same lists. A record is listed once even when several bytes of its count change.
void Finisher::TalliesOf(std::size_t i, bool& messages, std::vector<RecordNumber>& parents,
                         std::vector<RecordNumber>& blocks) const {
  const JournalSpan& g = record_.spans[i];
  const RecordFile& rf = FileFor(g.file);
  for (std::size_t j = 0; j < g.before.size(); ++j) {
    const std::int32_t pos = g.offset + static_cast<std::int32_t>(j);
    // A free list's head is a tally but not a count to be taken afresh, so its bytes, which lie
    // inside the file header, are passed over.
    if (g.before[j] == g.after[j] || !Tally(g, pos) || pos < kFileHeaderSize) continue;
    if (g.file == JournalFile::kHeader && pos < rf.data_offset) {
      messages = true;
      continue;
    }
    const std::uint16_t size = g.file == JournalFile::kHeader ? kMessageHeaderSize : kTextBlockSize;
    const RecordNumber rec = (pos - rf.data_offset) / size + 1;
    std::vector<RecordNumber>& list = g.file == JournalFile::kHeader ? parents : blocks;
    if (std::find(list.begin(), list.end(), rec) == list.end()) list.push_back(rec);
  }
}

// Judges whole fields, not just the bytes that differ. Say a four-byte link goes from 261 (05 01
// 00 00) to 262 (06 01 00 00), and a node then writes 518 (06 02 00 00). The first byte alone
// would read as made; with all four telling, the second matches neither side and the span is
// kUnknown.
void Finisher::JudgeSpans() {
  made_.assign(record_.spans.size(), Made::kUnknown);
  for (std::size_t i = 0; i < record_.spans.size(); ++i) {
    const JournalSpan& g = record_.spans[i];
    std::vector<bool> telling(g.before.size(), false);
    bool any = false;
    for (std::size_t j = 0; j < g.before.size(); ++j) {
      const std::int32_t pos = g.offset + static_cast<std::int32_t>(j);
      if (g.before[j] == g.after[j] || Tally(g, pos)) continue;
      const auto [first, end] = FieldAt(base_, g.file, pos, FreesAt(g, pos));
      for (std::int32_t p = std::max(first, g.offset); p < std::min(end, g.End()); ++p)
        telling[static_cast<std::size_t>(p - g.offset)] = true;
      any = true;
    }
    // A span that changes only tallies keeps kUnknown, which makes CleanSpans false.
    if (!any) continue;
    bool as_after = true, as_before = true;
    for (std::size_t j = 0; j < g.before.size(); ++j) {
      if (!telling[j]) continue;
      as_after = as_after && now_[i][j] == g.after[j];
      as_before = as_before && now_[i][j] == g.before[j];
    }
    made_[i] = as_after ? Made::kYes : as_before ? Made::kNo : Made::kUnknown;
  }
}

// A header span that starts exactly at the message's record is taken as its release, and then the
// CRC test in ReadNow decides. With no such span the answer is true.
bool Finisher::MessageUntouched() const {
  const std::int32_t at = RecordOffset(base_.HeaderFile, record_.record);
  bool freed_here = false;
  for (const JournalSpan& g : record_.spans)
    if (g.file == JournalFile::kHeader && g.offset == at) freed_here = true;
  return !freed_here || rebuilt_;
}

bool Finisher::NamedByANewMember() const {
  RecordFile& mf = base_.MemberFile;
  if (!mf.open) return false;
  MemberRecord m;
  RecordNumber rec = 0;
  FindMember(base_, was_.ToName(), m, rec);
  if (rec == 0) return false;
  const std::int32_t at = RecordOffset(mf, rec);
  // A span that starts inside this member record means the deletion writes the record itself, so
  // finding the message named there is no sign of a node's post.
  for (const JournalSpan& g : record_.spans)
    if (g.file == JournalFile::kMember && at <= g.offset && g.offset < at + mf.record_size)
      return false;
  return m.FirstMessage() == record_.number || m.LastMessage() == record_.number;
}

bool Finisher::SpansAsWritten() const {
  for (std::size_t i = 0; i < record_.spans.size(); ++i)
    if (now_[i] != record_.spans[i].before && now_[i] != record_.spans[i].after) return false;
  return true;
}

bool Finisher::CleanSpans() const {
  return SpansAsWritten() &&
         std::none_of(made_.begin(), made_.end(), [](Made m) { return m == Made::kUnknown; }) &&
         MessageUntouched() && !NamedByANewMember();
}

// When MakeSpans reports no write the answer is kNothingLeft, yet the check and LetGo still run:
// an earlier run may have made the writes and stopped before either.
RecoveryWay Finisher::WriteSpansForward() const {
  BreakHold hold;
  const bool wrote = MakeSpans(base_, record_, &now_);
  // A recovery's repair, which its run did not live to check.
  if (record_.worked_out) CheckWholeOrUndo(record_);
  // A durable run's writes may have died unsynced with it.
  LetGo(base_, record_, true);
  return wrote ? RecoveryWay::kWrittenForward : RecoveryWay::kNothingLeft;
}

// Ranges are half-open: for a field of 4 bytes at 100 and a span over 102..109, only bytes 102 and
// 103 are looked at. The first span that changes a byte of the field answers with its verdict,
// which was reached for the span as a whole.
FieldState Finisher::Field(JournalFile file, std::int32_t at, std::int32_t size) const {
  for (std::size_t i = 0; i < record_.spans.size(); ++i) {
    const JournalSpan& g = record_.spans[i];
    if (g.file != file || g.End() <= at || at + size <= g.offset) continue;
    for (std::int32_t p = std::max(at, g.offset); p < std::min(at + size, g.End()); ++p) {
      const auto in = static_cast<std::size_t>(p - g.offset);
      if (g.before[in] != g.after[in]) return StateOf(made_[i]);
    }
  }
  return FieldState::kNoChange;
}

// Unlike Field, this needs all four bytes inside one span, so that both values can be loaded.
// nullopt means no such change was found, which is not the same as an After value of 0, a link set
// to nothing.
std::optional<std::int32_t> Finisher::After(JournalFile file, std::int32_t at) const {
  for (const JournalSpan& g : record_.spans) {
    if (g.file != file || at < g.offset || at + 4 > g.End()) continue;
    const auto in = static_cast<std::size_t>(at - g.offset);
    const auto before = LoadLE<std::int32_t>(&g.before[in]);
    const auto after = LoadLE<std::int32_t>(&g.after[in]);
    if (before != after) return after;
  }
  return std::nullopt;
}

// With names at 42 and an After value of 50, a link holding 42 is still to be set and one holding
// 50 was set by the deletion, so both are ours; 57 is not. Passing kNamesNothing for names leaves
// only the After test to decide.
bool Finisher::Ours(JournalFile file, std::int32_t at, std::int32_t now, std::int32_t names) const {
  if (now == names) return true;
  const std::optional<std::int32_t> after = After(file, at);
  return after && now == *after;
}

bool Finisher::Recount(JournalFile file, std::int32_t at) const {
  return Field(file, at, 4) != FieldState::kNoChange;
}

std::int32_t Finisher::HeaderField(RecordNumber record, std::size_t field) const {
  return RecordOffset(base_.HeaderFile, record) + static_cast<std::int32_t>(field);
}

// Joins the two halves of a release: the link written in x and the head in the file header. With
// the head at 7, releasing 3 and then 5 links 3 to 7 and 5 to 3 and leaves the head at 5, so
// old_head is 7 for record 3 and 3 for record 5.
Finisher::FreeProgress Finisher::FreeOf(JournalFile file, const RecordFile& rf,
                                        RecordNumber x) const {
  FreeProgress p;
  const std::int32_t link_at = RecordOffset(rf, x);
  std::optional<std::size_t> link;
  for (std::size_t i = 0; i < record_.spans.size() && !link; ++i) {
    const JournalSpan& g = record_.spans[i];
    if (g.file == file && SpanFrees(g, link_at) &&
        link_at + static_cast<std::int32_t>(kRecordLinkSize) <= g.End())
      link = i;
  }
  if (!link) return p;
  p.frees = true;
  p.link = StateOf(made_[*link]);
  // The link it gets names the head before it was listed.
  const JournalSpan& l = record_.spans[*link];
  p.old_head = LoadLE<std::int32_t>(
      &l.after[static_cast<std::size_t>(link_at - l.offset) + kFreeNextOffset]);
  // The file header's free list head is written once, naming the last
  // record released: its state is that of every release of the file.
  const std::int32_t head_at = kHeaderFreeListOffset;
  for (std::size_t i = 0; i < record_.spans.size(); ++i) {
    const JournalSpan& g = record_.spans[i];
    if (g.file != file || g.offset > head_at || g.End() < head_at + 4) continue;
    const auto in = static_cast<std::size_t>(head_at - g.offset);
    const auto after = LoadLE<std::int32_t>(&g.after[in]);
    if (LoadLE<std::int32_t>(&g.before[in]) == after) continue;
    p.head = StateOf(made_[i]);
    // A head, a tally, that names the last record released was written:
    // no node's change leaves it there but one that took back what it
    // released itself, with the deletion's head written.
    if (LoadLE<std::int32_t>(&now_[i][in]) == after) p.head = FieldState::kMade;
    break;
  }
  return p;
}

}  // namespace postcull::recovery
