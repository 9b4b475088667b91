#include "msgbase/deletion_recovery.h"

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
#include "msgbase/write_ahead.h"
#include "platform/console.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "recfile/write_stage.h"

namespace postcull {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr IndexKind kByNumber = IndexKind::kByNumber;
constexpr IndexKind kById = IndexKind::kById;

// The base's locks for one recovery, taken in the deletion's order (nested
// inside the caller's when it holds them) and released in the reverse order.
class BaseLocks {
 public:
  BaseLocks() = default;
  BaseLocks(const BaseLocks&) = delete;
  BaseLocks& operator=(const BaseLocks&) = delete;
  ~BaseLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) UnlockFile(**it);
  }
  // False, with the LOCK line printed, when the lock cannot be had. A file
  // the base has not opened has nothing to lock.
  bool Take(RecordFile& rf) {
    if (!rf.open) return true;
    DosError error = kDosOk;
    if (!TryLockFile(rf, error)) {
      ReportFileError(rf.file, FileOperation::kLock, error);
      return false;
    }
    held_.push_back(&rf);
    return true;
  }

 private:
  std::vector<RecordFile*> held_;
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

// The name a message's recipient list is kept under: its ToName, cut to a
// member name's room and upper-cased, as the member record holds it.
std::string RecipientKey(const MessageHeader& h) {
  std::string name = h.ToName().substr(0, kMemberNameRoom);
  UpcaseName(name);
  return name;
}

const char* FileWord(JournalFile file) {
  switch (file) {
    case JournalFile::kHeader:
      return "header file";
    case JournalFile::kText:
      return "text file";
    case JournalFile::kMember:
      return "member file";
  }
  return "";
}

// Whether one write of the record had been made.
enum class Made : std::uint8_t { kYes, kNo, kUnknown };
// Of a field: the first write that changes it, judged; kNoChange when none does.
enum class FieldState : std::uint8_t { kNoChange, kMade, kNotMade, kUnknown };
// Compared with a link, names no message: Numbers are positive, and a link
// of 0 is no link (which must not count as naming the message).
constexpr std::int32_t kNamesNothing = std::numeric_limits<std::int32_t>::min();

FieldState StateOf(Made m) {
  switch (m) {
    case Made::kYes:
      return FieldState::kMade;
    case Made::kNo:
      return FieldState::kNotMade;
    case Made::kUnknown:
      break;
  }
  return FieldState::kUnknown;
}

class Finisher {
 public:
  Finisher(MessageBase& base, JournalRecord& record) : base_(base), record_(record) {}

  RecoveryWay Finish() {
    if (const std::optional<std::string> why = OutOfBounds()) Refuse(*why);
    ReadNow();
    JudgeSpans();
    if (const std::optional<std::string> why = Unexplained()) Refuse(*why);
    if (NothingMadeAndGone()) {
      LetGo(base_, record_, false);
      return RecoveryWay::kNothingLeft;
    }
    // A recovery's repair, its counts counted already, is written forward as
    // it stands wherever its spans are as it found or left them.
    if (CleanSpans() || (record_.worked_out && SpansAsWritten())) return WriteSpansForward();
    return WorkOut();
  }

  // What a recovery would do now, read only: nothing left, written forward,
  // worked out, or refused, and why.
  std::string Describe() {
    if (const std::optional<std::string> why = OutOfBounds()) return "refuse it: " + *why;
    ReadNow();
    JudgeSpans();
    if (const std::optional<std::string> why = Unexplained()) return "refuse it: " + *why;
    if (NothingMadeAndGone())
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

 private:
  [[noreturn]] void Refuse(const std::string& why) const {
    AbortDamagedData(base_.journal.File(),
                     "the unfinished deletion of message " + std::to_string(record_.number) +
                         " (the journal record at offset " + std::to_string(record_.position) +
                         ") does not fit the base: " + why +
                         "; nothing more of it was written and the record stays; " + kWhatToDo);
  }

  // After a repair worked out around a node's changes, the whole base is
  // checked (MessageBase::check_after_recovery) before the repair is let go.
  // Not sound, the repair's own writes are undone from its record (its
  // Before bytes, in the reverse order), the repair's record is dropped (the
  // deletion's stays, pending) and the run ends as damaged data: the base is
  // byte for byte as it was before the recovery began.
  void CheckWholeOrUndo(JournalRecord& repair) const {
    if (!base_.check_after_recovery) return;
    const std::optional<std::string> problem = base_.check_after_recovery(base_);
    if (!problem) return;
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

  RecordFile& FileFor(JournalFile file) const { return FileOf(base_, file); }

  // A record that names bytes past the end of a file is not one of this base.
  std::optional<std::string> OutOfBounds() const {
    for (const JournalSpan& g : record_.spans) {
      RecordFile& rf = FileFor(g.file);
      if (!rf.open) return std::string("the ") + FileWord(g.file) + " of the base is not open";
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

  // The message holds its header record now: the record is live, with the
  // message's Number, Id and identity (sender, recipient, date, text start).
  bool MessageLive() const {
    return record_now_.Status() != kFreeRecordMark && record_now_.Number() == record_.number &&
           record_now_.Id() == was_.Id() &&
           IdentityCrcOf(record_now_.bytes) == record_.identity_crc;
  }

  // None of the spans holds what the deletion puts there, and the message
  // is not in the base: nothing of the deletion was made and nothing is left
  // to make (a node deleted the message whole, or the record is older than
  // the base, which lost the message since). Let go with nothing written.
  bool NothingMadeAndGone() const {
    for (std::size_t i = 0; i < record_.spans.size(); ++i)
      if (made_[i] == Made::kYes || now_[i] == record_.spans[i].after) return false;
    if (MessageLive()) return false;
    MessageHeader x;
    return FindHeader(base_, x, kByNumber, record_.number, 0) == 0 ||
           IdentityCrcOf(x.bytes) != record_.identity_crc;
  }

  // A span that holds neither its Before nor its After bytes, changed since
  // in a byte that no node's post or deletion changes: a byte outside every
  // field a node's protocol writes (links, counts, list ends, index slots,
  // free list heads), in a header or text record that no node has freed or
  // taken since (its first byte, its Status or UseCount, as before or after).
  // Such a record is not of this base as it stands: one of another copy of
  // the board, or of a base put back from a backup.
  std::optional<std::string> Unexplained() const {
    for (std::size_t i = 0; i < record_.spans.size(); ++i) {
      const JournalSpan& g = record_.spans[i];
      if (now_[i] == g.before || now_[i] == g.after) continue;
      const RecordFile& rf = FileFor(g.file);
      for (std::size_t j = 0; j < g.before.size(); ++j) {
        if (now_[i][j] == g.before[j] || now_[i][j] == g.after[j]) continue;
        const std::int32_t pos = g.offset + static_cast<std::int32_t>(j);
        const auto [first, end] = FieldAt(base_, g.file, pos, FreesAt(g, pos));
        if (end - first > 1) continue;
        if (g.file != JournalFile::kMember && pos >= rf.data_offset && rf.record_size != 0) {
          // A record a node freed or took: its first byte changed too.
          const std::int32_t start =
              rf.data_offset + (pos - rf.data_offset) / rf.record_size * rf.record_size;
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

  // What each span's place holds now, the message's header record now, and
  // the message's header as it was where the record rebuilds it.
  void ReadNow() {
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
      for (std::int32_t p = std::max(g.offset, at);
           p < std::min(g.End(), at + static_cast<std::int32_t>(kMessageHeaderSize)); ++p)
        rebuilt.bytes[static_cast<std::size_t>(p - at)] =
            g.before[static_cast<std::size_t>(p - g.offset)];
    }
    rebuilt_ = HeaderCrcOf(rebuilt.bytes) == record_.header_crc;
    was_.bytes = rebuilt_ ? rebuilt.bytes : record_.header;
  }

  // A byte of a tally: a count (MessageCount, a ReplyCount, the UseCount of
  // a block the span does not free) or a free list's head. A node's change
  // of a tally can bring back the very bytes it had before the deletion's
  // write (a post after a deletion, a block shared again, a record taken
  // from the free list again), so a tally's bytes never tell whether that
  // write was made.
  bool Tally(const JournalSpan& g, std::int32_t pos) const {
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
    return pos - start == static_cast<std::int32_t>(kTextUseCountOffset) && !SpanFrees(g, start);
  }

  // Whether the record at `start` of the span's file is one the span frees.
  bool FreesAt(const JournalSpan& g, std::int32_t pos) const {
    const RecordFile& rf = FileFor(g.file);
    if (g.file == JournalFile::kMember || pos < rf.data_offset || rf.record_size == 0) return false;
    return SpanFrees(g, rf.data_offset + (pos - rf.data_offset) / rf.record_size * rf.record_size);
  }

  // Whether span `i` changes a tally.
  bool ChangesTally(std::size_t i) const {
    const JournalSpan& g = record_.spans[i];
    for (std::size_t j = 0; j < g.before.size(); ++j)
      if (g.before[j] != g.after[j] && Tally(g, g.offset + static_cast<std::int32_t>(j)))
        return true;
    return false;
  }

  // The counts that span `i` changes: the base's MessageCount, the
  // ReplyCount of header records, the UseCount of text blocks.
  void TalliesOf(std::size_t i, bool& messages, std::vector<RecordNumber>& parents,
                 std::vector<RecordNumber>& blocks) const {
    const JournalSpan& g = record_.spans[i];
    const RecordFile& rf = FileFor(g.file);
    for (std::size_t j = 0; j < g.before.size(); ++j) {
      const std::int32_t pos = g.offset + static_cast<std::int32_t>(j);
      if (g.before[j] == g.after[j] || !Tally(g, pos) || pos < kFileHeaderSize) continue;
      if (g.file == JournalFile::kHeader && pos < rf.data_offset) {
        messages = true;
        continue;
      }
      const std::uint16_t size =
          g.file == JournalFile::kHeader ? kMessageHeaderSize : kTextBlockSize;
      const RecordNumber rec = (pos - rf.data_offset) / size + 1;
      std::vector<RecordNumber>& list = g.file == JournalFile::kHeader ? parents : blocks;
      if (std::find(list.begin(), list.end(), rec) == list.end()) list.push_back(rec);
    }
  }

  // Each span tells whether it was made by what its place holds in the
  // fields it changes, tallies aside: its After bytes, made; its Before
  // bytes, not made; neither, or no field but a tally, unknown.
  void JudgeSpans() {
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

  // The message's own record holds, outside the spans, what it held when
  // the record was made: no node has changed the message since. (A record
  // that does not release it, one that finishes another, has nothing to go by.)
  bool MessageUntouched() const {
    const std::int32_t at = RecordOffset(base_.HeaderFile, record_.record);
    bool freed_here = false;
    for (const JournalSpan& g : record_.spans)
      if (g.file == JournalFile::kHeader && g.offset == at) freed_here = true;
    return !freed_here || rebuilt_;
  }

  // The member record of the message's recipient, one the record does not
  // hold, naming the message at an end of its list: a node made it since
  // (its first post to that name, which starts the list where the deletion
  // had left it), and it is mended as the rest is worked out.
  bool NamedByANewMember() const {
    RecordFile& mf = base_.MemberFile;
    if (!mf.open) return false;
    MemberRecord m;
    RecordNumber rec = 0;
    FindMember(base_, was_.ToName(), m, rec);
    if (rec == 0) return false;
    const std::int32_t at = RecordOffset(mf, rec);
    for (const JournalSpan& g : record_.spans)
      if (g.file == JournalFile::kMember && at <= g.offset && g.offset < at + mf.record_size)
        return false;
    return m.FirstMessage() == record_.number || m.LastMessage() == record_.number;
  }

  // Every span holds, whole, its Before or its After bytes.
  bool SpansAsWritten() const {
    for (std::size_t i = 0; i < record_.spans.size(); ++i)
      if (now_[i] != record_.spans[i].before && now_[i] != record_.spans[i].after) return false;
    return true;
  }

  // Written forward as recorded: every span holds, whole, its Before or
  // After bytes and tells which (a span of tallies alone cannot: a node's
  // post and deletion bring a count back to either, and the spans are worked
  // out, the counts counted afresh), and the message is as it was.
  bool CleanSpans() const {
    return SpansAsWritten() &&
           std::none_of(made_.begin(), made_.end(), [](Made m) { return m == Made::kUnknown; }) &&
           MessageUntouched() && !NamedByANewMember();
  }

  bool NoNodeSeen() const { return MessageUntouched() && SpansAsWritten(); }

  // What was not made is made, as recorded.
  RecoveryWay WriteSpansForward() const {
    BreakHold hold;
    const bool wrote = MakeSpans(base_, record_, &now_);
    // A recovery's repair, which its run did not live to check.
    if (record_.worked_out) CheckWholeOrUndo(record_);
    // A durable run's writes may have died unsynced with it.
    LetGo(base_, record_, true);
    return wrote ? RecoveryWay::kWrittenForward : RecoveryWay::kNothingLeft;
  }

  // --- working it out anew ------------------------------------------------------

  // Of the `size` bytes at `at`: the state of the span that changes them.
  FieldState Field(JournalFile file, std::int32_t at, std::int32_t size) const {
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

  // What the deletion puts in the 32-bit field at `at`, when it changes it.
  std::optional<std::int32_t> After(JournalFile file, std::int32_t at) const {
    for (const JournalSpan& g : record_.spans) {
      if (g.file != file || at < g.offset || at + 4 > g.End()) continue;
      const auto in = static_cast<std::size_t>(at - g.offset);
      const auto before = LoadLE<std::int32_t>(&g.before[in]);
      const auto after = LoadLE<std::int32_t>(&g.after[in]);
      if (before != after) return after;
    }
    return std::nullopt;
  }

  // A link the deletion still has to set: it names the message, or holds
  // what the deletion put there (and is set again from the message's links
  // as they are now).
  bool Ours(JournalFile file, std::int32_t at, std::int32_t now, std::int32_t names) const {
    if (now == names) return true;
    const std::optional<std::int32_t> after = After(file, at);
    return after && now == *after;
  }

  // A count the deletion decreases is counted afresh on the base as the
  // repair leaves it: its bytes never tell whether the decrease was made (a
  // node's post or deletion brings a count back to either value, and a post
  // that takes the message's Number brings back the ends and links beside
  // it too). A count the deletion leaves is left.
  bool Recount(JournalFile file, std::int32_t at) const {
    return Field(file, at, 4) != FieldState::kNoChange;
  }

  std::int32_t HeaderField(RecordNumber record, std::size_t field) const {
    return RecordOffset(base_.HeaderFile, record) + static_cast<std::int32_t>(field);
  }

  // The record's release of record `x` of `rf` (FreeRecord: the file
  // header with x as the free list's head, then x's link), judged.
  struct FreeProgress {
    bool frees = false;  // the record releases x
    FieldState head = FieldState::kNoChange, link = FieldState::kNoChange;
    RecordNumber old_head = 0;  // the head before it became x
  };
  FreeProgress FreeOf(JournalFile file, const RecordFile& rf, RecordNumber x) const {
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
  // Marks x free with `next` as its link: the second half of a release
  // whose file header was written.
  void FinishLink(RecordFile& rf, RecordNumber x, RecordNumber next) {
    std::uint8_t link[kRecordLinkSize];
    ReadRecordLink(rf, x, link);
    link[kFreeMarkOffset] = kFreeRecordMark;
    StoreLE<std::int32_t>(link + kFreeNextOffset, next);
    WriteRecordLink(rf, x, link);
  }
  // Whether x is on rf's free list now (read through the stage). A record
  // the deletion releases, listed by its head but not yet marked, is passed
  // by the link it is to get: a node's release on top of the deletion's
  // head, and its takes, leave the deletion's releases below it.
  bool OnFreeList(RecordFile& rf, RecordNumber x, const char* what) {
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
  // x is marked free as the record marks it, but the file header's head that
  // lists it was not written (the deletion marks the records it releases
  // before it writes the head once), or cannot be told: it is listed now
  // unless it is on the free list. Where a node has changed the list since
  // (a post took the records that x's link names), x goes on top of the list
  // as the node left it: marked free, on no list, it is no one's.
  void ListReleased(RecordFile& rf, RecordNumber x, const FreeProgress& p, const char* what) {
    if (p.head == FieldState::kMade || OnFreeList(rf, x, what)) return;
    FileHeader fh;
    ReadFileHeader(rf, fh);
    if (fh.FreeListHead() != p.old_head) FinishLink(rf, x, fh.FreeListHead());
    fh.SetFreeListHead(x);
    WriteFileHeader(rf, fh);
  }

  // Finishes the release of x of rf, whose link the record had not marked
  // free (its file header may have been written): on the free list, x is
  // marked free with the link it was to get; taken from the list by a node,
  // it is the node's (and a list the node started at x's unmarked link
  // starts again where it did); listed by the deletion but not on the list,
  // a node took it whole; not listed, it is released as a deletion releases
  // it now (`now`). `held`: x still holds what the deletion releases (the
  // message's own record, the message still in it), so no node has taken it,
  // whatever its link's bytes happen to hold.
  template <typename Now>
  void FinishRelease(RecordFile& rf, RecordNumber x, const FreeProgress& p, const char* what,
                     bool held, Now now) {
    if (!p.frees || p.head == FieldState::kNotMade || p.head == FieldState::kNoChange) {
      now();
      return;
    }
    // On the list, or listed by the deletion's head (written once for all
    // its releases of the file) with its link as it was before: no node has
    // taken it, and it is marked as the deletion marks it.
    if (OnFreeList(rf, x, what) ||
        (p.head == FieldState::kMade && p.link == FieldState::kNotMade)) {
      FinishLink(rf, x, p.old_head);
      return;
    }
    if (!held && RetakenHalfReleased(rf, x, p)) return;
    if (p.head == FieldState::kMade) return;
    now();
  }

  // The record of the neighbour whose link `partner_field` named the message
  // (`names`: its Number or Id) when the deletion began, and which the
  // deletion set: one of the headers it writes; 0 when none is.
  RecordNumber RecordOfNeighbour(std::size_t partner_field, std::int32_t names) const {
    const RecordFile& hf = base_.HeaderFile;
    for (const JournalSpan& g : record_.spans) {
      if (g.file != JournalFile::kHeader || g.offset < hf.data_offset) continue;
      const RecordNumber rec = (g.offset - hf.data_offset) / kMessageHeaderSize + 1;
      const std::int32_t at = RecordOffset(hf, rec) + static_cast<std::int32_t>(partner_field);
      if (at < g.offset || at + 4 > g.End()) continue;
      const auto in = static_cast<std::size_t>(at - g.offset);
      if (LoadLE<std::int32_t>(&g.before[in]) == names &&
          LoadLE<std::int32_t>(&g.after[in]) != names)
        return rec;
    }
    return 0;
  }

  // Each link of `d` that names a message no longer in the base, which a
  // node deleted after the deletion had changed its links, is followed to
  // what that message linked to when the node deleted it: its freed record
  // still holds its links. Where that record is gone too (a node's post took
  // it), a list link is found as the list runs, in rising Numbers: the live
  // message before or after the message in the base list, or among the
  // messages to its recipient; a list neighbour found either way gets its
  // link to the message's other side set whatever it holds now (forced_).
  // The last of a list gets as its next the message that a node's post put
  // after it, if one names it now. A thread link is found as the thread's
  // links stand: the live message whose link names the message, or none (the
  // message starts or ends its chain); and the message's previous one in the
  // thread, gone on to a node's message, is passed (below). While a node's
  // message has the Number (or the Id), links by it are not looked for.
  static std::size_t PartnerOf(std::size_t field) {
    switch (field) {
      case kMsgBasePrevOffset:
        return kMsgBaseNextOffset;
      case kMsgBaseNextOffset:
        return kMsgBasePrevOffset;
      case kMsgRecipientPrevOffset:
        return kMsgRecipientNextOffset;
      case kMsgRecipientNextOffset:
        return kMsgRecipientPrevOffset;
      case kMsgThreadPrevOffset:
        return kMsgThreadNextOffset;
      default:
        return kMsgThreadPrevOffset;
    }
  }
  void SkipDeleted(MessageHeader& d) {
    RecordFile& hf = base_.HeaderFile;
    struct Link {
      IndexKind kind;
      std::size_t field;
      std::size_t hint_field;  // 0: none
      int list;                // the list link it is (forced_), -1 for a thread link
      bool after;              // the neighbour after the message
      bool recipient;          // among the messages to its recipient
    };
    const Link links[] = {
        {kByNumber, kMsgBasePrevOffset, 0, 0, false, false},
        {kByNumber, kMsgBaseNextOffset, kMsgBaseNextRecordOffset, 1, true, false},
        {kByNumber, kMsgRecipientPrevOffset, 0, 2, false, true},
        {kByNumber, kMsgRecipientNextOffset, kMsgRecipientNextRecordOffset, 3, true, true},
        {kById, kMsgThreadPrevOffset, 0, -1, false, false},
        {kById, kMsgThreadNextOffset, 0, -1, true, false},
    };
    const std::int32_t records = RecordCount(hf);
    for (const Link& l : links) {
      std::int32_t key = LoadLE<std::int32_t>(&d.bytes[l.field]);
      bool skipped = false;
      MessageHeader x;
      for (std::int32_t hops = 0; key != 0 && hops < records; ++hops) {
        if (FindHeader(base_, x, l.kind, key, 0) != 0) break;
        // Only the message's own neighbours are known by the record.
        const RecordNumber rec =
            hops == 0 ? RecordOfNeighbour(PartnerOf(l.field),
                                          l.kind == kByNumber ? record_.number : was_.Id())
                      : 0;
        if (rec == 0) break;
        ReadRecord(hf, rec, x.bytes.data());
        if (x.Status() != kFreeRecordMark) break;
        key = LoadLE<std::int32_t>(&x.bytes[l.field]);
        skipped = true;
      }
      if (key != 0 && FindHeader(base_, x, l.kind, key, 0) == 0) {
        if (l.list >= 0) {
          // Its Number is a node's message's now: the message was out of
          // the lists, and its neighbours by Number are that message's.
          if (reused_) continue;
          key = NeighbourByNumber(d, l.after, l.recipient);
        } else {
          // Its Id is a node's message's now: a link naming it names that one.
          if (id_reused_) continue;
          key = ThreadNeighbourNow(d, l.after);
          if (!l.after && key == 0) chain_head_now_ = true;
        }
        skipped = true;
      }
      // The last of a list when the deletion began: a node's post may have
      // gone after it since (the base header or the member record still
      // naming it as the last), naming it as its previous message.
      if (key == 0 && l.after && l.list >= 0 && !reused_) {
        key = NamingNow(d, l.recipient ? kMsgRecipientPrevOffset : kMsgBasePrevOffset);
        skipped = key != 0;
      }
      if (!skipped) continue;
      if (l.list >= 0) forced_[l.list] = true;
      StoreLE(&d.bytes[l.field], key);
      if (l.hint_field != 0) {
        StoreLE<std::int32_t>(&d.bytes[l.hint_field],
                              key == 0 ? 0 : FindHeader(base_, x, l.kind, key, 0));
      }
    }
    // The message before it in its thread chain may go on to a message that
    // a node put there since (a reply it placed after that one, in the place
    // the deletion had opened): that one keeps the place, and the message's
    // followers, which cannot follow it too, start a chain of their own as
    // the links stand.
    if (d.ThreadPrev() != 0) {
      MessageHeader p;
      const RecordNumber rp = FindHeader(base_, p, kById, d.ThreadPrev(), 0);
      if (rp != 0 && !Ours(JournalFile::kHeader, HeaderField(rp, kMsgThreadNextOffset),
                           p.ThreadNext(), id_reused_ ? kNamesNothing : d.Id())) {
        d.SetThreadPrev(0);
        chain_head_now_ = true;
        around_.insert(rp);  // its own link is looked at in the check
      }
    }
  }

  // The Number of the live message (other than `d`) whose link `prev_field`
  // names `d`'s Number; 0 when none does.
  std::int32_t NamingNow(const MessageHeader& d, std::size_t prev_field) {
    std::int32_t found = 0;
    ForEachLiveHeader([&](const MessageHeader& a) {
      if (found == 0 && a.Id() != d.Id() &&
          LoadLE<std::int32_t>(&a.bytes[prev_field]) == d.Number())
        found = a.Number();
    });
    return found;
  }

  // The Id of the live message whose thread link towards `d` (its
  // ThreadNext, or ThreadPrev when `after`) names `d` now; 0 when none does,
  // and `d` starts (or ends) its thread chain as the links stand.
  std::int32_t ThreadNeighbourNow(const MessageHeader& d, bool after) {
    const std::size_t towards = after ? kMsgThreadPrevOffset : kMsgThreadNextOffset;
    std::int32_t found = 0;
    ForEachLiveHeader([&](const MessageHeader& a) {
      if (found == 0 && a.Id() != d.Id() && LoadLE<std::int32_t>(&a.bytes[towards]) == d.Id())
        found = a.Id();
    });
    return found;
  }

  // The live message with the Number next below (or above) `d`'s, among the
  // messages to its recipient when `recipient`; 0 when there is none.
  std::int32_t NeighbourByNumber(const MessageHeader& d, bool after, bool recipient) {
    const std::string to = RecipientKey(d);
    std::int32_t best = 0;
    ForEachLiveHeader([&](const MessageHeader& a) {
      const std::int32_t n = a.Number();
      if (n == d.Number() || (recipient && RecipientKey(a) != to)) return;
      if (after ? n > d.Number() && (best == 0 || n < best)
                : n < d.Number() && (best == 0 || n > best))
        best = n;
    });
    return best;
  }

  // A node took x from the free list after the deletion had listed it there:
  // the node's message has it now. If the deletion had not yet marked x free,
  // the node took as the list's next record what x held where its link goes;
  // with the list starting there still, it starts again where it started
  // before the deletion listed x. Otherwise the node took it whole, and the
  // list is as the node left it (the check of the result walks it).
  bool RetakenHalfReleased(RecordFile& rf, RecordNumber x, const FreeProgress& p) {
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
    if (!taken_as_next || fh.FreeListHead() != *taken_as_next || *taken_as_next == p.old_head)
      return false;
    fh.SetFreeListHead(p.old_head);
    WriteFileHeader(rf, fh);
    return true;
  }

  // Writes `now` back when it differs from `was`; either way the header is
  // one whose links are checked afterwards.
  void Put(RecordNumber record, const MessageHeader& was, const MessageHeader& now) {
    around_.insert(record);
    if (now.bytes != was.bytes) WriteRecord(base_.HeaderFile, record, now.bytes.data());
  }

  // --- counts afresh ----------------------------------------------------------------

  // The messages the base holds: its live headers.
  std::int32_t CountMessages() {
    std::int32_t count = 0;
    ForEachLiveHeader([&](const MessageHeader&) { ++count; });
    return count;
  }
  // Calls `each` with every live header of the header file.
  template <typename Each>
  void ForEachLiveHeader(Each each) {
    RecordFile& hf = base_.HeaderFile;
    const std::int32_t records = RecordCount(hf);
    MessageHeader a;
    for (RecordNumber rec = 1; rec <= records; ++rec) {
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() != kFreeRecordMark) each(a);
    }
  }
  std::int32_t CountReplies(std::int32_t id) {
    std::int32_t count = 0;
    ForEachLiveHeader([&](const MessageHeader& a) {
      if (a.ReplyTo() == id) ++count;
    });
    return count;
  }
  // A text block of the message released as a deletion releases it now.
  void ReleaseNow(RecordNumber b) {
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

  // The uses of each block of the message's text chain by the live messages
  // but the message (read through the stage once its record is released),
  // counted at the first call in one walk of every chain.
  const std::map<RecordNumber, std::int32_t>& uses() {
    if (!uses_) uses_ = CountUses(record_.blocks);
    return *uses_;
  }

  // The uses of each of `blocks`: the live messages whose text chains pass
  // it, counted in one walk of every chain.
  std::map<RecordNumber, std::int32_t> CountUses(const std::vector<RecordNumber>& blocks) {
    RecordFile& tf = base_.TextFile;
    std::map<RecordNumber, std::int32_t> count;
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

  // Out of both hash chains: the message's record (at `r`, holding it when
  // `live`), wherever the chain still holds it (a record a node has taken
  // since is the node's).
  void Unchain(RecordNumber r, std::int32_t number, std::int32_t id, bool live) {
    RecordFile& hf = base_.HeaderFile;
    for (IndexKind kind : {kByNumber, kById}) {
      const std::int32_t key = kind == kByNumber ? number : id;
      const std::int32_t bucket = BucketOf(key);
      RecordNumber current = 0;
      ReadBucket(base_, current, kind, bucket);
      RecordNumber previous = 0;
      LinkWalk walk(hf, "hash chain");
      MessageHeader a;
      while (current != 0) {
        walk.Follow(current);
        ReadRecord(hf, current, a.bytes.data());
        walk.Visit(current);
        const bool free = a.Status() == kFreeRecordMark;
        if (current == r && (live || free)) {
          if (previous == 0) {
            WriteBucket(base_, ChainLink(a, kind), kind, bucket);
          } else {
            MessageHeader p;
            ReadRecord(hf, previous, p.bytes.data());
            const MessageHeader was = p;
            SetChainLink(p, kind, ChainLink(a, kind));
            Put(previous, was, p);
          }
          break;
        }
        if (free) Refuse("free header record " + std::to_string(current) + " is in a hash chain");
        previous = current;
        current = ChainLink(a, kind);
      }
    }
  }

  // Thread start (message_deletion.h gives the steps).
  void StepThreadStart() {
    RecordFile& hf = base_.HeaderFile;
    const MessageHeader& dj = was_;
    const std::int32_t id = dj.Id();
    const std::int32_t names_id = names_id_;
    const MessageHeader& d = d_;
    MessageHeader w;
    // Thread start: the thread's first message, or the first of its chain
    // as the links stand now (its previous message gone, deleted by a
    // node, and no message's ThreadNext naming it), whose followers carry
    // the thread's first Id.
    // The latter only while the message after it still names it: one
    // that a node linked elsewhere keeps its place and its ThreadFirst.
    bool head_now = chain_head_now_;
    if (head_now) {
      MessageHeader f;
      head_now = d.ThreadNext() != 0 && FindHeader(base_, f, kById, d.ThreadNext(), 0) != 0 &&
                 f.ThreadPrev() == names_id;
    }
    if (d.ThreadFirst() == id || head_now) {
      const std::int32_t carried = d.ThreadFirst();
      w = d;
      LinkWalk walk(hf, "thread chain");
      bool first_found = false;
      std::int32_t new_first = 0;
      while (w.ThreadNext() != 0) {
        const RecordNumber rw = FindHeader(base_, w, kById, w.ThreadNext(), 0);
        if (rw == 0) break;
        walk.Visit(rw);
        if (!first_found) {
          new_first = w.Id();
          first_found = true;
        }
        const MessageHeader was = w;
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadFirstOffset), w.ThreadFirst(),
                 names_id) ||
            (head_now && w.ThreadFirst() == carried))
          w.SetThreadFirst(new_first);
        Put(rw, was, w);
      }
    }
  }

  // Parent: the message the message answers.
  void StepParent() {
    const std::int32_t names_id = names_id_;
    const MessageHeader& d = d_;
    MessageHeader w;
    // Parent.
    if (d.ReplyTo() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, d.ReplyTo(), 0);
      if (rw != 0) {
        const MessageHeader was = w;
        if (Recount(JournalFile::kHeader, HeaderField(rw, kMsgReplyCountOffset)))
          recount_parents_.push_back(rw);
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgLastReplyOffset), w.LastReply(),
                 names_id)) {
          MessageHeader p;
          std::int32_t last = w.Id();
          if (d.ThreadPrev() != 0 && FindHeader(base_, p, kById, d.ThreadPrev(), 0) != 0)
            last = p.Id();
          w.SetLastReply(last);
        }
        Put(rw, was, w);
      }
    }
  }

  // Replies: the messages that answer it.
  void StepReplies() {
    RecordFile& hf = base_.HeaderFile;
    const MessageHeader& dj = was_;
    const std::int32_t id = dj.Id();
    const std::int32_t names_id = names_id_;
    const MessageHeader& d = d_;
    MessageHeader w;
    // Replies: those that answer the message, and those the deletion had
    // already made answer nothing, which the walk passes.
    if ((d.LastReply() != id || dj.LastReply() != id) && d.ThreadNext() != 0) {
      LinkWalk walk(hf, "thread chain");
      RecordNumber rw = FindHeader(base_, w, kById, d.ThreadNext(), 0);
      while (rw != 0) {
        const bool orphaned =
            After(JournalFile::kHeader, HeaderField(rw, kMsgReplyToOffset)).has_value();
        if (w.ReplyTo() != names_id && !orphaned) break;
        walk.Visit(rw);
        const MessageHeader was = w;
        if (w.ReplyTo() == names_id) w.SetReplyTo(0);
        Put(rw, was, w);
        if (w.ThreadNext() == 0) break;
        rw = FindHeader(base_, w, kById, w.ThreadNext(), 0);
      }
    }
  }

  // Base list and recipient list.
  void StepLists() {
    const std::int32_t names_number = names_number_;
    const MessageHeader& d = d_;
    MessageHeader w;
    // Base list and recipient list, each neighbour on both sides.
    struct ListLinks {
      std::int32_t prev, next;
      RecordNumber next_record;
      std::size_t prev_field, next_field, next_record_field;
    };
    const ListLinks lists[] = {
        {d.BasePrev(), d.BaseNext(), d.BaseNextRecord(), kMsgBasePrevOffset, kMsgBaseNextOffset,
         kMsgBaseNextRecordOffset},
        {d.RecipientPrev(), d.RecipientNext(), d.RecipientNextRecord(), kMsgRecipientPrevOffset,
         kMsgRecipientNextOffset, kMsgRecipientNextRecordOffset},
    };
    for (std::size_t li = 0; li < 2; ++li) {
      const ListLinks& l = lists[li];
      if (l.prev != 0) {
        const RecordNumber rw = FindHeader(base_, w, kByNumber, l.prev, 0);
        if (rw != 0) {
          MessageHeader now = w;
          if (forced_[2 * li] || Ours(JournalFile::kHeader, HeaderField(rw, l.next_field),
                                      LoadLE<std::int32_t>(&w.bytes[l.next_field]), names_number)) {
            StoreLE(&now.bytes[l.next_field], l.next);
            StoreLE(&now.bytes[l.next_record_field], l.next_record);
          }
          Put(rw, w, now);
        }
      }
      if (l.next != 0) {
        const RecordNumber rw = FindHeader(base_, w, kByNumber, l.next, l.next_record);
        if (rw != 0) {
          MessageHeader now = w;
          if (forced_[2 * li + 1] ||
              Ours(JournalFile::kHeader, HeaderField(rw, l.prev_field),
                   LoadLE<std::int32_t>(&w.bytes[l.prev_field]), names_number))
            StoreLE(&now.bytes[l.prev_field], l.prev);
          Put(rw, w, now);
        }
      }
    }
  }

  // Thread chain.
  void StepThreadChain() {
    const std::int32_t names_id = names_id_;
    const MessageHeader& d = d_;
    MessageHeader w;
    // Thread chain, both neighbours.
    if (d.ThreadPrev() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, d.ThreadPrev(), 0);
      if (rw != 0) {
        MessageHeader now = w;
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadNextOffset), w.ThreadNext(),
                 names_id))
          now.SetThreadNext(d.ThreadNext());
        Put(rw, w, now);
      }
    }
    if (d.ThreadNext() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, d.ThreadNext(), 0);
      if (rw != 0) {
        MessageHeader now = w;
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadPrevOffset), w.ThreadPrev(),
                 names_id))
          now.SetThreadPrev(d.ThreadPrev());
        Put(rw, w, now);
      }
    }
  }

  // Base header.
  void StepBaseHeader() {
    RecordFile& hf = base_.HeaderFile;
    const std::int32_t names_number = names_number_;
    const MessageHeader& d = d_;
    // Base header.
    {
      BaseHeader h;
      ReadBaseHeader(hf, h);
      const BaseHeader was = h;
      const std::int32_t at = kBaseHeaderOffset;
      if (Recount(JournalFile::kHeader,
                  at + static_cast<std::int32_t>(kBaseHeaderMessageCountOffset)))
        recount_messages_ = true;
      if (Ours(JournalFile::kHeader, at + static_cast<std::int32_t>(kBaseHeaderFirstMessageOffset),
               h.FirstMessage(), names_number))
        h.SetFirstMessage(d.BaseNext());
      if (Ours(JournalFile::kHeader, at + static_cast<std::int32_t>(kBaseHeaderLastMessageOffset),
               h.LastMessage(), names_number))
        h.SetLastMessage(d.BasePrev());
      if (h.bytes != was.bytes) WriteBaseHeader(hf, h);
    }
  }

  // Recipient's member record.
  void StepMember() {
    RecordFile& mf = base_.MemberFile;
    const MessageHeader& dj = was_;
    const std::int32_t names_number = names_number_;
    const MessageHeader& d = d_;
    RecordNumber& member = member_;
    // Recipient's member record.
    if (mf.open) {
      MemberRecord m;
      FindMember(base_, dj.ToName(), m, member);
      if (member != 0) {
        const MemberRecord was = m;
        const std::int32_t at = RecordOffset(mf, member);
        if (Ours(JournalFile::kMember, at + static_cast<std::int32_t>(kMemberFirstMessageOffset),
                 m.FirstMessage(), names_number))
          m.SetFirstMessage(d.RecipientNext());
        if (Ours(JournalFile::kMember, at + static_cast<std::int32_t>(kMemberLastMessageOffset),
                 m.LastMessage(), names_number))
          m.SetLastMessage(d.RecipientPrev());
        if (m.bytes != was.bytes) {
          WriteMember(base_, m, member);
          if (base_.CurrentMember.Name() == m.Name()) base_.CurrentMember = m;
        }
      }
    }
  }

  // The message's header record.
  void StepRecord() {
    RecordFile& hf = base_.HeaderFile;
    const RecordNumber r = record_.record;
    const bool live = live_;
    const FreeProgress& own = own_;
    // The message's record onto the free list, as far as that was not made.
    if (live) {
      FinishRelease(hf, r, own, "header free list", true, [&] { FreeRecord(hf, r); });
    } else if (own.frees && own.link == FieldState::kMade &&
               record_now_.Status() == kFreeRecordMark) {
      ListReleased(hf, r, own, "header free list");
    } else if (own.frees && own.link == FieldState::kNotMade && own.head == FieldState::kMade) {
      RetakenHalfReleased(hf, r, own);
    }
  }

  // The text chain.
  void StepTextChain() {
    RecordFile& tf = base_.TextFile;
    // The text chain: each block released as far as that was not made.
    if (!record_.blocks.empty() && !tf.open) Refuse("the text file of the base is not open");
    for (RecordNumber b : record_.blocks) {
      if (b < 1 || b > RecordCount(tf))
        Refuse("it names text block " + std::to_string(b) + ", which the text file does not hold");
      const std::int32_t at = RecordOffset(tf, b);
      const FreeProgress p = FreeOf(JournalFile::kText, tf, b);
      if (p.frees) {
        // Released by the deletion: marked free already, it is listed.
        if (p.link == FieldState::kMade) {
          ListReleased(tf, b, p, "text free list");
          continue;
        }
        // Changed by a node: taken from the free list for a text of its
        // own, or shared by a message that a node made of this one. The
        // block's uses by the messages but this one say which.
        if (p.link == FieldState::kUnknown) {
          recount_blocks_.push_back(b);
          continue;
        }
        // Released as a deletion releases it now, unless a message uses it:
        // a node's post may have taken it from the free list and written
        // a text that begins as the message's did.
        FinishRelease(tf, b, p, "text free list", false, [&] {
          if (uses().at(b) == 0) ReleaseNow(b);
        });
        continue;
      }
      if (Recount(JournalFile::kText, at)) recount_blocks_.push_back(b);
    }
  }

  // Counts whose writes may or may not have been made, counted afresh on
  // the base as the repair leaves it.
  void Recount() {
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
        if (uses > 0xFE)
          Refuse("text block " + std::to_string(b) + " has more uses than it counts");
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

  void MendIfBroken() {
    const MessageHeader& d = d_;
    const MessageHeader& dj = was_;
    const RecordNumber member = member_;
    if (const std::optional<std::string> problem = Problem(d, member)) {
      // A node's change made on the half-made deletion can break a link
      // beside it, or away from it (a node's deletion of the message, or of
      // a neighbour, sets links from ones the deletion had made stale): the
      // lists run in rising Numbers, and are mended so whole; a thread link
      // left without its partner is mended around the message.
      GatherAround(d, dj);  // the check may have stopped before it looked at them all
      MendLists(dj);
      MendThreads();
      if (const std::optional<std::string> again = Problem(d, member))
        Refuse("worked out anew, " + *again);
    }
  }

  RecoveryWay WorkOut() {
    RecordFile& hf = base_.HeaderFile;
    RecordFile& mf = base_.MemberFile;
    const std::int32_t number = record_.number;
    const RecordNumber r = record_.record;
    const MessageHeader& dj = was_;
    const std::int32_t id = dj.Id();

    // The message's links as its record holds them now, while it holds it.
    // Once the record is not the message's, the deletion released it (and a
    // node may have taken it since), or a node deleted the message itself.
    // A node that deleted the message and posted again may have given its
    // post the same Number, Id and record (the message had the highest of
    // each): the post is told by its sender, recipient, date and text
    // start, which no node changes on a message it keeps (their CRC, kept in
    // the record as IdentityCrc; two messages whose four agree are taken for
    // one).
    const bool same_message = IdentityCrcOf(record_now_.bytes) == record_.identity_crc;
    live_ = record_now_.Status() != kFreeRecordMark && record_now_.Number() == number &&
            record_now_.Id() == id && same_message;
    const bool live = live_;
    bool deleted_by_node = false;
    std::vector<std::size_t> node_tallies;  // writes whose counts a node's deletion changed too
    own_ = FreeOf(JournalFile::kHeader, hf, r);
    const FreeProgress& own = own_;
    if (!live) {
      const bool released =
          own.frees && (own.link == FieldState::kMade || own.link == FieldState::kUnknown ||
                        own.head == FieldState::kMade || own.head == FieldState::kUnknown);
      if (!released) {
        // A node deleted the message itself, from what the base held: its
        // deletion made every change of this one (the same links, the
        // message out of the index, its record and text released), and
        // decreased each count once more where this one had already
        // decreased it. What is left: those counts, every one the deletion
        // changes counted afresh (which of its writes were made may not
        // show: a post under the same Number sets the fields that tell), and
        // the links around the message, which the node set from the
        // message's own where this deletion had already changed them (the
        // check of the result looks, and they are mended as the lists run).
        for (std::size_t i = 0; i < made_.size(); ++i)
          if (ChangesTally(i)) node_tallies.push_back(i);
        deleted_by_node = true;
      }
    }
    // The message's links, past the neighbours that a node deleted since
    // (which the node could not take out of these links: the deletion had
    // already taken the message out of theirs).
    // A node may have posted a message under the Number since (the base's
    // last message gone, the next post takes its Number): then a link by
    // Number names that message, not this one, and only links that hold what
    // the deletion put there are its own.
    {
      MessageHeader x;
      const RecordNumber found = FindHeader(base_, x, kByNumber, number, 0);
      // Its own record, freed by the deletion but still chained (a restart
      // can leave the unlink unmade), is not a node's message.
      const bool own_freed = record_now_.Status() == kFreeRecordMark;
      reused_ = found != 0 && (found != r || (!live && !own_freed));
      // The same for the Id (the message had the highest Id too).
      const RecordNumber found_id = FindHeader(base_, x, kById, id, 0);
      id_reused_ = found_id != 0 && (found_id != r || (!live && !own_freed));
    }
    names_number_ = reused_ ? kNamesNothing : number;
    names_id_ = id_reused_ ? kNamesNothing : id;
    d_ = live ? record_now_ : dj;
    SkipDeleted(d_);

    WriteStage stage(SharingOf(hf.file));
    member_ = 0;
    if (mf.open) {
      // Found either way: the check of the result looks at it too (a node's
      // deletion of a neighbour on the half-made list may have broken it).
      MemberRecord m;
      FindMember(base_, dj.ToName(), m, member_);
    }
    if (deleted_by_node) {
      for (std::size_t i : node_tallies)
        TalliesOf(i, recount_messages_, recount_parents_, recount_blocks_);
    } else {
      // Out of both hash chains first: the lookups of the steps below must
      // not meet its record, which a restart can leave freed but chained.
      Unchain(r, number, id, live);
      // The steps, in the order a deletion takes them.
      StepThreadStart();
      StepParent();
      StepReplies();
      StepLists();
      StepThreadChain();
      StepBaseHeader();
      StepMember();
      StepRecord();
      StepTextChain();
    }
    Recount();
    MendIfBroken();

    stage.Deactivate();
    const std::vector<StagedWrite> writes = stage.Writes();
    BreakHold hold;
    // The repair is journalled as a record of its own, after the first, and
    // made as a deletion is; the first is done once the repair is whole.
    JournalRecord repair =
        RecordOfDeletion(base_, d_.bytes, r, record_.blocks, SpansOfChange(base_, writes, nullptr));
    if (repair.spans.empty()) {
      LetGo(base_, record_, true);
      return RecoveryWay::kNothingLeft;
    }
    repair.number = number;
    repair.finishes = record_.checksum;
    repair.worked_out = true;
    JournalChange(base_, repair, record_.position + record_.size);
    MakeSpans(base_, repair);
    const bool around_a_node = !NoNodeSeen();
    if (around_a_node) CheckWholeOrUndo(repair);
    // The repair first: a journal whose first record is done holds nothing
    // unfinished (deletion_journal.h).
    LetGo(base_, repair);
    base_.journal.Mark(record_, kJournalDone);
    return around_a_node ? RecoveryWay::kWorkedOut : RecoveryWay::kWrittenForward;
  }

  // The base around the message, as the repair leaves it (read through the
  // stage): no list or thread link names the message (a ReplyTo or a
  // LastReply further up may, as a deletion leaves them), the base list's
  // ends are messages that end it, every list and thread link that the
  // headers around it hold has its partner, and both free lists start at a
  // free record.
  void Check(const MessageHeader& d, RecordNumber member) {
    RecordFile& hf = base_.HeaderFile;
    const std::int32_t number = record_.number;
    const MessageHeader& dj = was_;
    const std::int32_t id = dj.Id();
    auto fail = [](const std::string& why) { throw CheckFailed{why}; };
    // A Number a node has given to a message of its own since names that one.
    const std::int32_t number_named = reused_ ? kNamesNothing : number;
    MessageHeader x;
    if (!reused_ && FindHeader(base_, x, kByNumber, number, 0) != 0)
      fail("it is still in the ByNumber index");
    // The same for an Id.
    const std::int32_t id_named = id_reused_ ? kNamesNothing : id;
    if (!id_reused_ && FindHeader(base_, x, kById, id, 0) != 0)
      fail("it is still in the ById index");
    BaseHeader h;
    ReadBaseHeader(hf, h);
    if (h.FirstMessage() == number_named || h.LastMessage() == number_named)
      fail("the base header still names it");
    if ((h.FirstMessage() == 0) != (h.LastMessage() == 0))
      fail("the base header has only one end of the base list");
    if (h.FirstMessage() != 0 &&
        (FindHeader(base_, x, kByNumber, h.FirstMessage(), 0) == 0 || x.BasePrev() != 0))
      fail("the base header's FirstMessage " + std::to_string(h.FirstMessage()) +
           " does not start the base list");
    if (h.LastMessage() != 0 &&
        (FindHeader(base_, x, kByNumber, h.LastMessage(), 0) == 0 || x.BaseNext() != 0))
      fail("the base header's LastMessage " + std::to_string(h.LastMessage()) +
           " does not end the base list");
    // The messages at the ends of both lists are looked at too.
    for (std::int32_t n : {h.FirstMessage(), h.LastMessage()}) {
      const RecordNumber rec = n != 0 ? FindHeader(base_, x, kByNumber, n, 0) : 0;
      if (rec != 0) around_.insert(rec);
    }
    MemberRecord m;
    if (member != 0) {
      ReadMember(base_, m, member);
      for (std::int32_t n : {m.FirstMessage(), m.LastMessage()}) {
        const RecordNumber rec = n != 0 ? FindHeader(base_, x, kByNumber, n, 0) : 0;
        if (rec != 0) around_.insert(rec);
      }
      if (m.FirstMessage() == number_named || m.LastMessage() == number_named)
        fail("the member record of " + m.Name() + " still names it");
      if ((m.FirstMessage() == 0) != (m.LastMessage() == 0))
        fail("the member record of " + m.Name() + " has only one end of its list");
      if (m.FirstMessage() != 0 &&
          (FindHeader(base_, x, kByNumber, m.FirstMessage(), 0) == 0 || x.RecipientPrev() != 0))
        fail("the member record of " + m.Name() + " starts its list at message " +
             std::to_string(m.FirstMessage()) + ", which does not start it");
      if (m.LastMessage() != 0 &&
          (FindHeader(base_, x, kByNumber, m.LastMessage(), 0) == 0 || x.RecipientNext() != 0))
        fail("the member record of " + m.Name() + " ends its list at message " +
             std::to_string(m.LastMessage()) + ", which does not end it");
    }
    for (RecordFile* rf : {&base_.HeaderFile, &base_.TextFile}) {
      if (!rf->open) continue;
      FileHeader fh;
      ReadFileHeader(*rf, fh);
      const std::int32_t records = RecordCount(*rf);
      std::int32_t length = 0;
      for (RecordNumber n = fh.FreeListHead(); n != 0; ++length) {
        if (n < 0 || n > records)
          fail("the free list of " + FileNameOf(rf->file) + " names record " + std::to_string(n) +
               ", outside the file");
        if (length > records) fail("the free list of " + FileNameOf(rf->file) + " loops");
        std::uint8_t link[kRecordLinkSize];
        ReadRecordLink(*rf, n, link);
        if (link[kFreeMarkOffset] != kFreeRecordMark)
          fail("the free list of " + FileNameOf(rf->file) + " reaches record " + std::to_string(n) +
               ", which is in use");
        n = LoadLE<std::int32_t>(link + kFreeNextOffset);
      }
    }
    GatherAround(d, dj);
    for (RecordNumber rec : around_) {
      MessageHeader a;
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      const std::string who = "message " + std::to_string(a.Number());
      const struct {
        std::int32_t link, names;
        const char* field;
      } links[] = {
          {a.BasePrev(), number_named, "BasePrev"},
          {a.BaseNext(), number_named, "BaseNext"},
          {a.RecipientPrev(), number_named, "RecipientPrev"},
          {a.RecipientNext(), number_named, "RecipientNext"},
          {a.ThreadPrev(), id_named, "ThreadPrev"},
          {a.ThreadNext(), id_named, "ThreadNext"},
          {a.ThreadFirst(), id_named, "ThreadFirst"},
      };
      for (const auto& l : links)
        if (l.link == l.names) fail(who + " still names it (" + l.field + ")");
      MessageHeader p;
      auto partner = [&](IndexKind kind, std::int32_t key, RecordNumber hint, std::size_t field,
                         std::int32_t want, const char* what) {
        if (key == 0) return;
        if (FindHeader(base_, p, kind, key, hint) == 0)
          fail(who + "'s " + what + " is not in the base");
        if (LoadLE<std::int32_t>(&p.bytes[field]) != want)
          fail(who + "'s " + what + " does not link back to it");
      };
      partner(kByNumber, a.BaseNext(), a.BaseNextRecord(), kMsgBasePrevOffset, a.Number(),
              "next message in the base");
      partner(kByNumber, a.BasePrev(), 0, kMsgBaseNextOffset, a.Number(),
              "previous message in the base");
      partner(kByNumber, a.RecipientNext(), a.RecipientNextRecord(), kMsgRecipientPrevOffset,
              a.Number(), "next message to its recipient");
      partner(kByNumber, a.RecipientPrev(), 0, kMsgRecipientNextOffset, a.Number(),
              "previous message to its recipient");
      partner(kById, a.ThreadNext(), 0, kMsgThreadPrevOffset, a.Id(), "next message in the thread");
      partner(kById, a.ThreadPrev(), 0, kMsgThreadNextOffset, a.Id(),
              "previous message in the thread");
      if (a.BaseNext() == 0 && h.LastMessage() != a.Number())
        fail(who + " ends the base list, but the base header does not say so");
      if (a.BasePrev() == 0 && h.FirstMessage() != a.Number())
        fail(who + " starts the base list, but the base header does not say so");
      if (member != 0) {
        const std::string to = RecipientKey(a);
        if (to == m.Name() && a.RecipientNext() == 0 && m.LastMessage() != a.Number())
          fail(who + " ends the list of " + m.Name() + ", but its member record does not say so");
        if (to == m.Name() && a.RecipientPrev() == 0 && m.FirstMessage() != a.Number())
          fail(who + " starts the list of " + m.Name() + ", but its member record does not say so");
      }
    }
    CheckWholeLists(h, dj, fail);
    CheckChains(fail);
  }

  // The base list, and the recipient lists of ListKeys that have a member
  // record, whole: each runs from its first message to its last, every
  // message linking back to the one before it, and holds every live message
  // (to that recipient). A node's change made on the half-made lists can
  // break one far from the message: a node's deletion of a neighbour trusts a
  // link that the deletion had already changed.
  template <typename Fail>
  void CheckWholeLists(const BaseHeader& h, const MessageHeader& dj, Fail fail) {
    const std::set<std::string> keys = ListKeys(dj);
    std::int32_t live = 0;
    std::map<std::string, std::int32_t> to_key;
    ForEachLiveHeader([&](const MessageHeader& a) {
      ++live;
      const std::string key = RecipientKey(a);
      if (keys.count(key) != 0) ++to_key[key];
    });
    auto walk = [&](const std::string& what, const std::string* key, std::int32_t first,
                    std::int32_t last, std::int32_t want) {
      const bool recipient = key != nullptr;
      const std::size_t prev_field = recipient ? kMsgRecipientPrevOffset : kMsgBasePrevOffset;
      const std::size_t next_field = recipient ? kMsgRecipientNextOffset : kMsgBaseNextOffset;
      const std::size_t hint_field =
          recipient ? kMsgRecipientNextRecordOffset : kMsgBaseNextRecordOffset;
      std::int32_t count = 0, prev = 0;
      RecordNumber hint = 0;
      MessageHeader a;
      for (std::int32_t n = first; n != 0; ++count) {
        if (count >= want)
          fail(what + " holds more than the " + std::to_string(want) +
               " messages it can hold (it loops)");
        if (FindHeader(base_, a, kByNumber, n, hint) == 0)
          fail(what + " reaches message " + std::to_string(n) + ", which is not in the base");
        if (recipient && RecipientKey(a) != *key)
          fail(what + " reaches message " + std::to_string(n) + ", to another recipient");
        if (LoadLE<std::int32_t>(&a.bytes[prev_field]) != prev)
          fail(what + ": message " + std::to_string(n) + " does not link back to " +
               (prev == 0 ? std::string("nothing, as the first") : std::to_string(prev)));
        prev = n;
        n = LoadLE<std::int32_t>(&a.bytes[next_field]);
        hint = LoadLE<std::int32_t>(&a.bytes[hint_field]);
      }
      if (prev != last)
        fail(what + " ends at message " + std::to_string(prev) + ", not at " +
             std::to_string(last));
      if (count != want)
        fail(what + " holds " + std::to_string(count) + " of the " + std::to_string(want) +
             " messages");
    };
    walk("the base list", nullptr, h.FirstMessage(), h.LastMessage(), live);
    for (const std::string& key : keys) {
      MemberRecord m;
      RecordNumber member = 0;
      FindMember(base_, key, m, member);
      if (member == 0) continue;
      walk("the list of " + m.Name(), &key, m.FirstMessage(), m.LastMessage(), to_key[key]);
    }
  }

  // The headers the check and the mends look at (around_): those the repair
  // changed, those the message named (as its record holds it, as the record
  // of the deletion holds it, and past the neighbours a node deleted), those
  // the deletion writes, and, where a node has deleted one of those since,
  // the messages its freed record still names (the node's deletion linked
  // them to each other from links that the deletion may have changed).
  void GatherAround(const MessageHeader& d, const MessageHeader& dj) {
    RecordFile& hf = base_.HeaderFile;
    MessageHeader x;
    auto named_by = [&](const MessageHeader& h) {
      for (std::int32_t n : {h.BasePrev(), h.BaseNext(), h.RecipientPrev(), h.RecipientNext()}) {
        const RecordNumber rec = n != 0 ? FindHeader(base_, x, kByNumber, n, 0) : 0;
        if (rec != 0) around_.insert(rec);
      }
      for (std::int32_t n : {h.ThreadPrev(), h.ThreadNext(), h.ReplyTo()}) {
        const RecordNumber rec = n != 0 ? FindHeader(base_, x, kById, n, 0) : 0;
        if (rec != 0) around_.insert(rec);
      }
    };
    named_by(d);
    named_by(dj);
    for (const JournalSpan& g : record_.spans) {
      if (g.file != JournalFile::kHeader || g.offset < hf.data_offset) continue;
      const RecordNumber rec = (g.offset - hf.data_offset) / kMessageHeaderSize + 1;
      around_.insert(rec);
      MessageHeader freed;
      ReadRecord(hf, rec, freed.bytes.data());
      if (freed.Status() == kFreeRecordMark) named_by(freed);
    }
    around_.erase(record_.record);
  }

  // The thread chains of the headers around the message, whole: from each,
  // back to the first of its chain and on to the last, every link has its
  // partner and every message carries the first one's Id as ThreadFirst.
  template <typename Fail>
  void CheckChains(Fail fail) {
    RecordFile& hf = base_.HeaderFile;
    const std::int32_t records = RecordCount(hf);
    ThreadClaims claims = ClaimsNow();
    // No message but its neighbours in the chain names a message of it.
    auto alone = [&](const MessageHeader& m, RecordNumber prev, RecordNumber next) {
      for (RecordNumber c : claims.next_of[m.Id()])
        if (c != prev)
          fail("message " + std::to_string(m.Number()) +
               " is named as the next in its thread by a message before which it is not");
      for (RecordNumber c : claims.prev_of[m.Id()])
        if (c != next)
          fail("message " + std::to_string(m.Number()) +
               " is named as the previous in its thread by a message after which it is not");
    };
    std::set<RecordNumber> seen;
    for (RecordNumber rec : around_) {
      if (seen.count(rec) != 0) continue;
      MessageHeader a;
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      RecordNumber head_rec = rec;
      for (std::int32_t hops = 0; a.ThreadPrev() != 0; ++hops) {
        if (hops > records)
          fail("the thread chain of message " + std::to_string(a.Number()) + " loops");
        MessageHeader p;
        const RecordNumber rp = FindHeader(base_, p, kById, a.ThreadPrev(), 0);
        if (rp == 0 || p.ThreadNext() != a.Id())
          fail("message " + std::to_string(a.Number()) +
               "'s previous message in the thread does not link back to it");
        a = p;
        head_rec = rp;
      }
      const std::int32_t first = a.Id();
      seen.insert(head_rec);
      RecordNumber at = head_rec, prev = 0;
      for (std::int32_t hops = 0;; ++hops) {
        if (a.ThreadFirst() != first)
          fail("message " + std::to_string(a.Number()) + " has ThreadFirst " +
               std::to_string(a.ThreadFirst()) + ", not the first of its chain, " +
               std::to_string(first));
        if (hops > records) fail("the thread chain of Id " + std::to_string(first) + " loops");
        MessageHeader f;
        const RecordNumber rf =
            a.ThreadNext() == 0 ? 0 : FindHeader(base_, f, kById, a.ThreadNext(), 0);
        if (a.ThreadNext() != 0 && (rf == 0 || f.ThreadPrev() != a.Id()))
          fail("message " + std::to_string(a.Number()) +
               "'s next message in the thread does not link back to it");
        alone(a, prev, rf);
        if (rf == 0) break;
        seen.insert(rf);
        prev = at;
        at = rf;
        a = f;
      }
    }
  }

  // The thread links that name each Id: the records of the live headers
  // whose ThreadNext (next_of) and ThreadPrev (prev_of) hold it.
  struct ThreadClaims {
    std::map<std::int32_t, std::vector<RecordNumber>> next_of, prev_of;
  };
  ThreadClaims ClaimsNow() {
    RecordFile& hf = base_.HeaderFile;
    ThreadClaims c;
    const std::int32_t records = RecordCount(hf);
    MessageHeader a;
    for (RecordNumber rec = 1; rec <= records; ++rec) {
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      if (a.ThreadNext() != 0) c.next_of[a.ThreadNext()].push_back(rec);
      if (a.ThreadPrev() != 0) c.prev_of[a.ThreadPrev()].push_back(rec);
    }
    return c;
  }

  // Every thread link of the headers around the message that has no partner
  // (it names no message in the base, or one whose link back names another)
  // is set to the one message whose link names the header, where exactly one
  // does, and cut otherwise: a ThreadNext cut ends its chain there, a
  // ThreadPrev cut starts one. The messages whose links name those headers
  // are looked at in turn, until nothing changes. Then every chain through
  // them carries its first message's Id as ThreadFirst. Read and written
  // through the stage.
  void MendThreads() {
    RecordFile& hf = base_.HeaderFile;
    const std::int32_t records = RecordCount(hf);
    MessageHeader a, x;
    auto id_at = [&](RecordNumber rec) {
      ReadRecord(hf, rec, x.bytes.data());
      return x.Id();
    };
    bool changed = true;
    for (std::int32_t round = 0; changed && round <= records; ++round) {
      changed = false;
      ThreadClaims claims = ClaimsNow();
      const std::set<RecordNumber> looked_at = around_;
      for (RecordNumber rec : looked_at) {
        ReadRecord(hf, rec, a.bytes.data());
        if (a.Status() == kFreeRecordMark) continue;
        MessageHeader now = a;
        std::vector<RecordNumber>& before = claims.next_of[a.Id()];
        std::vector<RecordNumber>& after = claims.prev_of[a.Id()];
        std::erase(before, rec);
        std::erase(after, rec);
        around_.insert(before.begin(), before.end());
        around_.insert(after.begin(), after.end());
        if (now.ThreadPrev() == 0 || FindHeader(base_, x, kById, now.ThreadPrev(), 0) == 0 ||
            x.ThreadNext() != now.Id())
          now.SetThreadPrev(before.size() == 1 ? id_at(before.front()) : 0);
        if (now.ThreadNext() == 0 || FindHeader(base_, x, kById, now.ThreadNext(), 0) == 0 ||
            x.ThreadPrev() != now.Id())
          now.SetThreadNext(after.size() == 1 ? id_at(after.front()) : 0);
        if (now.bytes != a.bytes) {
          WriteRecord(hf, rec, now.bytes.data());
          changed = true;
        }
      }
      if (around_ != looked_at) changed = true;
    }
    for (RecordNumber rec : around_) {
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      RecordNumber at = rec;
      for (std::int32_t hops = 0; a.ThreadPrev() != 0 && hops <= records; ++hops) {
        const RecordNumber rp = FindHeader(base_, x, kById, a.ThreadPrev(), 0);
        if (rp == 0) break;
        a = x;
        at = rp;
      }
      const std::int32_t first = a.Id();
      for (std::int32_t hops = 0; at != 0 && hops <= records; ++hops) {
        if (a.ThreadFirst() != first) {
          a.SetThreadFirst(first);
          WriteRecord(hf, at, a.bytes.data());
        }
        if (a.ThreadNext() == 0) break;
        at = FindHeader(base_, a, kById, a.ThreadNext(), 0);
      }
    }
  }

  // The check of the result, as its first problem; none when it passes.
  struct CheckFailed {
    std::string why;
  };
  std::optional<std::string> Problem(const MessageHeader& d, RecordNumber member) {
    try {
      Check(d, member);
    } catch (const CheckFailed& failed) {
      return failed.why;
    }
    return std::nullopt;
  }

  // The recipient lists the repair looks at whole: the message's recipient's,
  // and those of the headers around it (by their recipient key).
  std::set<std::string> ListKeys(const MessageHeader& dj) {
    std::set<std::string> keys = {RecipientKey(dj)};
    MessageHeader a;
    for (RecordNumber rec : around_) {
      ReadRecord(base_.HeaderFile, rec, a.bytes.data());
      if (a.Status() != kFreeRecordMark) keys.insert(RecipientKey(a));
    }
    return keys;
  }

  // The base list, and the recipient lists of ListKeys, set as the lists
  // run: each message linked to the live message next below and above it in
  // Number (among the messages to the same recipient for a recipient list),
  // and the ends in the base header and the member records set to the lowest
  // and highest. Only links that differ are written; read and written through
  // the stage.
  void MendLists(const MessageHeader& dj) {
    RecordFile& hf = base_.HeaderFile;
    const std::set<std::string> keys = ListKeys(dj);
    struct Entry {
      std::int32_t number;
      RecordNumber record;
    };
    std::vector<Entry> all;
    std::map<std::string, std::vector<Entry>> by_key;
    {
      const std::int32_t records = RecordCount(hf);
      MessageHeader a;
      for (RecordNumber rec = 1; rec <= records; ++rec) {
        ReadRecord(hf, rec, a.bytes.data());
        if (a.Status() == kFreeRecordMark) continue;
        all.push_back({a.Number(), rec});
        const std::string key = RecipientKey(a);
        if (keys.count(key) != 0) by_key[key].push_back({a.Number(), rec});
      }
    }
    auto by_number = [](const Entry& x, const Entry& y) { return x.number < y.number; };
    auto relink = [&](std::vector<Entry>& list, std::size_t prev_field, std::size_t next_field,
                      std::size_t next_record_field) {
      std::sort(list.begin(), list.end(), by_number);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::int32_t prev = i > 0 ? list[i - 1].number : 0;
        const std::int32_t next = i + 1 < list.size() ? list[i + 1].number : 0;
        MessageHeader a;
        ReadRecord(hf, list[i].record, a.bytes.data());
        MessageHeader now = a;
        if (LoadLE<std::int32_t>(&now.bytes[prev_field]) != prev)
          StoreLE<std::int32_t>(&now.bytes[prev_field], prev);
        if (LoadLE<std::int32_t>(&now.bytes[next_field]) != next) {
          StoreLE<std::int32_t>(&now.bytes[next_field], next);
          StoreLE<std::int32_t>(&now.bytes[next_record_field],
                                i + 1 < list.size() ? list[i + 1].record : 0);
        }
        if (now.bytes != a.bytes) WriteRecord(hf, list[i].record, now.bytes.data());
      }
    };
    relink(all, kMsgBasePrevOffset, kMsgBaseNextOffset, kMsgBaseNextRecordOffset);
    BaseHeader h;
    ReadBaseHeader(hf, h);
    const BaseHeader was = h;
    h.SetFirstMessage(all.empty() ? 0 : all.front().number);
    h.SetLastMessage(all.empty() ? 0 : all.back().number);
    if (h.bytes != was.bytes) WriteBaseHeader(hf, h);
    for (const std::string& key : keys) {
      std::vector<Entry>& list = by_key[key];
      relink(list, kMsgRecipientPrevOffset, kMsgRecipientNextOffset, kMsgRecipientNextRecordOffset);
      MemberRecord m;
      RecordNumber member = 0;
      FindMember(base_, key, m, member);
      if (member == 0) continue;
      const MemberRecord before = m;
      m.SetFirstMessage(list.empty() ? 0 : list.front().number);
      m.SetLastMessage(list.empty() ? 0 : list.back().number);
      if (m.bytes != before.bytes) {
        WriteMember(base_, m, member);
        if (base_.CurrentMember.Name() == m.Name()) base_.CurrentMember = m;
      }
    }
  }

  MessageBase& base_;
  JournalRecord& record_;
  std::vector<Bytes> now_;
  MessageHeader record_now_;
  MessageHeader was_;     // the message's header as it was, as far as the record tells
  bool rebuilt_ = false;  // was_ is whole: its CRC is the record's HeaderCrc
  std::optional<std::map<RecordNumber, std::int32_t>> uses_;
  // The working out: the message as it is worked out from (its links past
  // neighbours a node deleted), whether its record still holds it, its
  // record's release, what the links that name it hold (kNamesNothing where
  // a node's message has its Number or Id), its recipient's member record,
  // and the counts to count afresh.
  MessageHeader d_;
  bool live_ = false;
  FreeProgress own_;
  std::int32_t names_number_ = 0, names_id_ = 0;
  RecordNumber member_ = 0;
  bool recount_messages_ = false;
  std::vector<RecordNumber> recount_parents_, recount_blocks_;
  std::vector<Made> made_;
  std::set<RecordNumber> around_;
  bool reused_ = false;     // a node's message has the Number now
  bool id_reused_ = false;  // and the Id
  // The list links of the message that SkipDeleted moved past a deleted
  // neighbour: base prev, base next, recipient prev, recipient next.
  std::array<bool, 4> forced_{};
  // SkipDeleted found no message before this one in its thread chain any
  // more: it starts its chain as the links stand.
  bool chain_head_now_ = false;
};

}  // namespace

std::int32_t UnfinishedDeletion(MessageBase& base) {
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr) return 0;
  FoundFile found;
  if (!journal.IsOpen() && Os().FindFirst(FileNameOf(file), 0, found) != kDosOk) return 0;
  if (!journal.OpenExisting()) return 0;
  const JournalContents contents = journal.Read();
  const JournalRecord* record = contents.Unfinished();
  return record == nullptr ? 0 : record->number;
}

std::string DescribeUnfinished(MessageBase& base) {
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr || !base.HeaderFile.open) return kJournalHoldsNothingLine;
  FoundFile found;
  if (!journal.IsOpen() && Os().FindFirst(FileNameOf(file), 0, found) != kDosOk)
    return kJournalHoldsNothingLine;
  if (!journal.OpenExisting()) return kJournalHoldsNothingLine;
  JournalContents contents = journal.Read();
  const std::string where = "The journal " + FileNameOf(file);
  if (contents.old_pending)
    return where +
           " holds an unfinished record of an earlier version of the program (PCJ1): a recovery "
           "would refuse it";
  JournalRecord* record = contents.records.empty() || contents.records.back().Done()
                              ? nullptr
                              : &contents.records.back();
  if (record == nullptr)
    return contents.cut ? where +
                              " holds a record cut short while it was written: a recovery "
                              "would drop it (none of it was made)"
                        : std::string(kJournalHoldsNothingLine);
  const std::string what = where + " holds the unfinished deletion of message " +
                           std::to_string(record->number) + " (record at offset " +
                           std::to_string(record->position) + "): a recovery would ";
  if (!SameName(record->header_path, FileNameOf(base.HeaderFile.file)) ||
      !SameName(record->base_name, base.Name.str()))
    return what + "refuse it: it is of " + record->header_path + ", not of this base";
  if (record->state == kJournalUndoing)
    return what + "finish undoing a repair that left the base unsound, and refuse it";
  Finisher finisher(base, *record);
  return what + finisher.Describe();
}

void DiscardUnfinished(MessageBase& base) {
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  FoundFile found;
  if (file.sharing == nullptr || !base.HeaderFile.open ||
      (!journal.IsOpen() && Os().FindFirst(FileNameOf(file), 0, found) != kDosOk)) {
    WriteWholeLn(kJournalHoldsNothingLine);
    return;
  }
  BaseLocks locks;
  if (!locks.Take(base.HeaderFile)) return;
  if (!journal.OpenExisting()) {
    WriteWholeLn(kJournalHoldsNothingLine);
    return;
  }
  const JournalContents contents = journal.Read();
  if (!contents.HoldsUnfinished() && !contents.cut) {
    WriteWholeLn(kJournalHoldsNothingLine);
    return;
  }
  // The end mark at the start: nothing of the journal is read again, and
  // the close removes it.
  journal.EndAt(0);
  const JournalRecord* record = contents.Unfinished();
  WriteWholeLn(record != nullptr
                   ? kDiscardedLine + std::to_string(record->number) +
                         " (nothing more of it is written; its record is let go)"
                   : std::string("Discarded what the deletion journal held (nothing of it is "
                                 "written)"));
}

RecoveryResult RecoverDeletion(MessageBase& base) {
  RecoveryResult result;
  DeletionJournal& journal = base.journal;
  const SharedFile& file = journal.File();
  if (file.sharing == nullptr || !base.HeaderFile.open) return result;
  // No journal, nothing to finish; one that is there is opened under the
  // header file's lock, so that no run removes it meanwhile.
  if (!journal.IsOpen()) {
    FoundFile found;
    if (Os().FindFirst(FileNameOf(file), 0, found) != kDosOk) return result;
  }
  BaseLocks locks;
  if (!locks.Take(base.HeaderFile)) {
    result.way = RecoveryWay::kLockRefused;
    return result;
  }
  if (!journal.OpenExisting() || !journal.MayHoldUnfinished()) return result;
  JournalContents contents = journal.Read();
  if (contents.cut) {
    // Cut short while being written: none of its deletion was made. The end
    // mark in its place keeps it from being read again.
    journal.EndAt(contents.cut_at);
    WriteWholeLn(kDroppedLine);
    result.dropped = true;
  }
  if (contents.old_pending)
    AbortDamagedData(file, std::string("it holds an unfinished record in the journal format of an "
                                       "earlier version of the program (PCJ1), which this version "
                                       "does not finish; nothing was written and the record "
                                       "stays; ") +
                               kWhatToDo);
  if (contents.Unfinished() == nullptr) return result;
  JournalRecord& record = contents.records.back();
  if (!locks.Take(base.MemberFile) || !locks.Take(base.TextFile)) {
    result.way = RecoveryWay::kLockRefused;
    return result;
  }
  if (!SameName(record.header_path, FileNameOf(base.HeaderFile.file)) ||
      !SameName(record.base_name, base.Name.str())) {
    AbortDamagedData(file, "its unfinished record is of the deletion of message " +
                               std::to_string(record.number) + " from " + record.header_path +
                               ", not from this base; nothing was written and the record stays; " +
                               kWhatToDo);
  }
  if (record.state == kJournalUndoing) {
    // A repair found unsound was being undone when the program stopped: the
    // undo is made again (the same bytes), the repair's record dropped.
    Undo(base, record);
    journal.EndAt(record.position);
    AbortDamagedData(file, "a recovery of the deletion of message " +
                               std::to_string(record.number) +
                               " that left the base unsound was being undone when the program "
                               "stopped; it is undone now, every byte of the base as it was "
                               "before that recovery, and the deletion's record stays; " +
                               kWhatToDo);
  }
  Finisher finisher(base, record);
  result.way = finisher.Finish();
  result.number = record.number;
  // What the scan goes on with: the base header and the member copy as the
  // finish left them, and the message out of what is known of the chains.
  MessageHeader finished;
  finished.bytes = record.header;
  base.Known.Forget(base, record.number, finished.Id(), nullptr);
  ReadBaseHeader(base.HeaderFile, base.Header);
  if (base.CurrentMemberRecord != 0) ReadMember(base, base.CurrentMember, base.CurrentMemberRecord);
  const char* how = result.way == RecoveryWay::kNothingLeft      ? kNothingLeftText
                    : result.way == RecoveryWay::kWrittenForward ? kWrittenForwardText
                                                                 : kWorkedOutText;
  WriteWholeLn(kFinishedLine + std::to_string(record.number) + how);
  return result;
}

}  // namespace postcull
