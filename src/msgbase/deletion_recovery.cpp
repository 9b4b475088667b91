#include "msgbase/deletion_recovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/deletion_journal.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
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

class Finisher {
 public:
  Finisher(MessageBase& base, JournalRecord& record) : base_(base), record_(record) {}

  RecoveryWay Finish() {
    CheckBounds();
    ReadNow();
    trusted_ = !record_.boot_identity.empty() && record_.boot_identity == Os().BootIdentity();
    JudgeWrites();
    std::size_t cut = 0;
    if (trusted_ && CleanCut(cut)) return WriteForward(cut);
    if (!trusted_ && CleanRegions()) return WriteRegionsForward();
    return WorkOut();
  }

 private:
  [[noreturn]] void Refuse(const std::string& why) const {
    AbortDamagedData(base_.journal.File(),
                     "the unfinished deletion of message " + std::to_string(record_.number) +
                         " (the journal record at offset " + std::to_string(record_.position) +
                         ") cannot be finished soundly: " + why +
                         "; nothing more of it was written and the record stays; run the "
                         "checker (basecheck) on the base");
  }

  RecordFile& FileFor(JournalFile file) const { return FileOf(base_, file); }

  // A record that names bytes past the end of a file is not one of this base.
  void CheckBounds() const {
    for (const JournalRegion& g : record_.regions) {
      RecordFile& rf = FileFor(g.file);
      if (!rf.open) Refuse(std::string("the ") + FileWord(g.file) + " of the base is not open");
      if (g.End() > SharedFileSize(rf.file, "RecoverDeletion"))
        Refuse(std::string("it names bytes ") + std::to_string(g.offset) + ".." +
               std::to_string(g.End() - 1) + " of the " + FileWord(g.file) +
               ", past the end of the file");
    }
    RecordFile& hf = base_.HeaderFile;
    if (record_.record < 1 || record_.record > RecordCount(hf))
      Refuse("it names header record " + std::to_string(record_.record) +
             ", which the header file does not hold");
  }

  void ReadNow() {
    now_.clear();
    for (const JournalRegion& g : record_.regions) {
      Bytes bytes(g.before.size());
      SharedRead(FileFor(g.file).file, bytes.data(), g.offset,
                 static_cast<std::uint16_t>(bytes.size()));
      now_.push_back(std::move(bytes));
    }
    SharedRead(base_.HeaderFile.file, record_now_.bytes.data(),
               RecordOffset(base_.HeaderFile, record_.record), kMessageHeaderSize);
  }

  // The region's bytes once the record's writes before `count` are made.
  Bytes ContentAfter(std::size_t region, std::size_t count) const {
    const JournalRegion& g = record_.regions[region];
    Bytes bytes = g.before;
    for (std::size_t i = 0; i < count && i < record_.writes.size(); ++i) {
      const JournalWrite& w = record_.writes[i];
      if (static_cast<std::size_t>(w.region) != region) continue;
      std::copy(w.bytes.begin(), w.bytes.end(),
                bytes.begin() + static_cast<std::ptrdiff_t>(w.offset - g.offset));
    }
    return bytes;
  }

  static Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t n) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
  }

  void JudgeWrites() {
    const std::size_t n = record_.writes.size();
    made_.assign(n, Made::kNo);
    if (trusted_) {
      // The count is made after each write: those it counts were made, those
      // after the next one were not, and the next one shows in its bytes.
      const std::size_t k = static_cast<std::size_t>(
          std::clamp<std::int32_t>(record_.writes_made, 0, static_cast<std::int32_t>(n)));
      for (std::size_t i = 0; i < k; ++i) made_[i] = Made::kYes;
      if (k < n) {
        const JournalWrite& w = record_.writes[k];
        const auto g = static_cast<std::size_t>(w.region);
        const std::size_t from = static_cast<std::size_t>(w.offset - record_.regions[g].offset);
        const Bytes now = Slice(now_[g], from, w.bytes.size());
        const Bytes prior = Slice(ContentAfter(g, k), from, w.bytes.size());
        made_[k] = now == w.bytes ? Made::kYes : now == prior ? Made::kNo : Made::kUnknown;
      }
      return;
    }
    // After a restart any of the writes may have reached the disk: each
    // region tells which of its own were made, by holding what they leave.
    for (std::size_t g = 0; g < record_.regions.size(); ++g) {
      std::vector<std::size_t> own;
      for (std::size_t i = 0; i < n; ++i)
        if (static_cast<std::size_t>(record_.writes[i].region) == g) own.push_back(i);
      std::optional<std::size_t> prefix;
      for (std::size_t j = own.size() + 1; j-- > 0;) {
        const std::size_t count = j == 0 ? 0 : own[j - 1] + 1;
        if (ContentAfter(g, count) == now_[g]) {
          prefix = j;
          break;
        }
      }
      for (std::size_t j = 0; j < own.size(); ++j)
        made_[own[j]] = !prefix ? Made::kUnknown : j < *prefix ? Made::kYes : Made::kNo;
    }
  }

  // The message's own record holds, outside the regions, what it held when
  // the record was made: no node has changed the message since. (A record
  // that no longer frees it, one that finishes another, does not look.)
  bool MessageUntouched() const {
    const RecordFile& hf = base_.HeaderFile;
    const std::int32_t at = RecordOffset(hf, record_.record);
    std::vector<bool> covered(kMessageHeaderSize, false);
    bool freed_here = false;
    for (const JournalRegion& g : record_.regions) {
      if (g.file != JournalFile::kHeader) continue;
      if (g.offset == at) freed_here = true;
      for (std::int32_t p = std::max(g.offset, at);
           p < std::min(g.End(), at + static_cast<std::int32_t>(kMessageHeaderSize)); ++p)
        covered[static_cast<std::size_t>(p - at)] = true;
    }
    if (!freed_here) return true;
    for (std::size_t i = 0; i < kMessageHeaderSize; ++i)
      if (!covered[i] && record_now_.bytes[i] != record_.header[i]) return false;
    return true;
  }

  bool CleanCut(std::size_t& cut) const {
    const std::size_t n = record_.writes.size();
    const std::size_t k = static_cast<std::size_t>(
        std::clamp<std::int32_t>(record_.writes_made, 0, static_cast<std::int32_t>(n)));
    if (k < n && made_[k] == Made::kUnknown) return false;
    cut = k < n && made_[k] == Made::kYes ? k + 1 : k;
    for (std::size_t g = 0; g < record_.regions.size(); ++g)
      if (now_[g] != ContentAfter(g, cut)) return false;
    return MessageUntouched();
  }

  bool CleanRegions() const {
    for (Made m : made_)
      if (m == Made::kUnknown) return false;
    return MessageUntouched();
  }

  void Commit(const JournalWrite& w) const {
    RecordFile& rf = FileFor(record_.regions[static_cast<std::size_t>(w.region)].file);
    SharedWrite(rf.file, w.bytes.data(), w.offset, static_cast<std::uint16_t>(w.bytes.size()));
  }

  void Close(bool wrote) const {
    DeletionJournal& journal = base_.journal;
    if (journal.durable && wrote) CommitBaseFiles(base_);
    journal.MarkDone(record_);
  }

  RecoveryWay WriteForward(std::size_t cut) const {
    DeletionJournal& journal = base_.journal;
    BreakHold hold;
    for (std::size_t i = cut; i < record_.writes.size(); ++i) {
      Commit(record_.writes[i]);
      journal.MarkWritesMade(record_, static_cast<std::int32_t>(i + 1));
    }
    // A durable run's writes may have died unsynced with it.
    Close(true);
    return cut == record_.writes.size() ? RecoveryWay::kNothingLeft : RecoveryWay::kWrittenForward;
  }

  RecoveryWay WriteRegionsForward() const {
    BreakHold hold;
    bool wrote = false;
    for (std::size_t g = 0; g < record_.regions.size(); ++g) {
      const JournalRegion& region = record_.regions[g];
      if (now_[g] == region.after) continue;
      SharedWrite(FileFor(region.file).file, region.after.data(), region.offset,
                  static_cast<std::uint16_t>(region.after.size()));
      wrote = true;
    }
    base_.journal.MarkWritesMade(record_, static_cast<std::int32_t>(record_.writes.size()));
    Close(true);
    return wrote ? RecoveryWay::kWrittenForward : RecoveryWay::kNothingLeft;
  }

  // --- working it out anew ------------------------------------------------------

  FieldState Field(JournalFile file, std::int32_t at, std::int32_t size) const {
    for (std::size_t i = 0; i < record_.writes.size(); ++i) {
      const JournalWrite& w = record_.writes[i];
      const JournalRegion& g = record_.regions[static_cast<std::size_t>(w.region)];
      if (g.file != file || w.offset > at ||
          w.offset + static_cast<std::int32_t>(w.bytes.size()) < at + size)
        continue;
      const auto in_write = static_cast<std::ptrdiff_t>(at - w.offset);
      const auto in_region = static_cast<std::ptrdiff_t>(at - g.offset);
      if (std::equal(w.bytes.begin() + in_write, w.bytes.begin() + in_write + size,
                     g.before.begin() + in_region))
        continue;
      switch (made_[i]) {
        case Made::kYes:
          return FieldState::kMade;
        case Made::kNo:
          return FieldState::kNotMade;
        case Made::kUnknown:
          return FieldState::kUnknown;
      }
    }
    return FieldState::kNoChange;
  }

  // What the deletion puts in the 32-bit field at `at`, when it changes it.
  std::optional<std::int32_t> After(JournalFile file, std::int32_t at) const {
    for (const JournalRegion& g : record_.regions) {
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

  // A count the deletion decreases: decreased from its value now where its
  // write was not made, left where it was.
  bool CountDue(JournalFile file, std::int32_t at, const std::string& what) const {
    switch (Field(file, at, 4)) {
      case FieldState::kNotMade:
        return true;
      case FieldState::kUnknown:
        Refuse("a node changed " + what + " just as the deletion stopped, and whether its write " +
               "had been made cannot be told");
      case FieldState::kNoChange:
      case FieldState::kMade:
        break;
    }
    return false;
  }

  std::int32_t HeaderField(RecordNumber record, std::size_t field) const {
    return RecordOffset(base_.HeaderFile, record) + static_cast<std::int32_t>(field);
  }

  // Writes `now` back when it differs from `was`; either way the header is
  // one whose links are checked afterwards.
  void Put(RecordNumber record, const MessageHeader& was, const MessageHeader& now) {
    around_.insert(record);
    if (now.bytes != was.bytes) WriteRecord(base_.HeaderFile, record, now.bytes.data());
  }

  RecoveryWay WorkOut() {
    RecordFile& hf = base_.HeaderFile;
    RecordFile& tf = base_.TextFile;
    RecordFile& mf = base_.MemberFile;
    const std::int32_t number = record_.number;
    const RecordNumber r = record_.record;
    MessageHeader dj;
    dj.bytes = record_.header;
    const std::int32_t id = dj.Id();

    // The message's links as its record holds them now, while it holds it.
    const bool live = record_now_.Status() != kFreeRecordMark && record_now_.Number() == number &&
                      record_now_.Id() == id;
    if (!live) {
      const FieldState freed = Field(JournalFile::kHeader, RecordOffset(hf, r), 1);
      if (freed == FieldState::kNotMade || freed == FieldState::kUnknown)
        Refuse("a node deleted message " + std::to_string(number) +
               " itself, or took its record, while its deletion was unfinished");
    }
    const MessageHeader d = live ? record_now_ : dj;

    WriteStage stage(SharingOf(hf.file));
    MessageHeader w;

    // Thread start.
    if (d.ThreadFirst() == id) {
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
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadFirstOffset), w.ThreadFirst(), id))
          w.SetThreadFirst(new_first);
        Put(rw, was, w);
      }
    }

    // Parent.
    if (d.ReplyTo() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, d.ReplyTo(), 0);
      if (rw != 0) {
        const MessageHeader was = w;
        if (CountDue(JournalFile::kHeader, HeaderField(rw, kMsgReplyCountOffset),
                     "the reply count of message " + std::to_string(w.Number())) &&
            w.ReplyCount() > 0)
          w.SetReplyCount(w.ReplyCount() - 1);
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgLastReplyOffset), w.LastReply(), id)) {
          MessageHeader p;
          std::int32_t last = w.Id();
          if (d.ThreadPrev() != 0 && FindHeader(base_, p, kById, d.ThreadPrev(), 0) != 0)
            last = p.Id();
          w.SetLastReply(last);
        }
        Put(rw, was, w);
      }
    }

    // Replies: those that answer the message, and those the deletion had
    // already made answer nothing, which the walk passes.
    if ((d.LastReply() != id || dj.LastReply() != id) && d.ThreadNext() != 0) {
      LinkWalk walk(hf, "thread chain");
      RecordNumber rw = FindHeader(base_, w, kById, d.ThreadNext(), 0);
      while (rw != 0) {
        const bool orphaned =
            After(JournalFile::kHeader, HeaderField(rw, kMsgReplyToOffset)).has_value();
        if (w.ReplyTo() != id && !orphaned) break;
        walk.Visit(rw);
        const MessageHeader was = w;
        if (w.ReplyTo() == id) w.SetReplyTo(0);
        Put(rw, was, w);
        if (w.ThreadNext() == 0) break;
        rw = FindHeader(base_, w, kById, w.ThreadNext(), 0);
      }
    }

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
    for (const ListLinks& l : lists) {
      if (l.prev != 0) {
        const RecordNumber rw = FindHeader(base_, w, kByNumber, l.prev, 0);
        if (rw != 0) {
          MessageHeader now = w;
          if (Ours(JournalFile::kHeader, HeaderField(rw, l.next_field),
                   LoadLE<std::int32_t>(&w.bytes[l.next_field]), number)) {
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
          if (Ours(JournalFile::kHeader, HeaderField(rw, l.prev_field),
                   LoadLE<std::int32_t>(&w.bytes[l.prev_field]), number))
            StoreLE(&now.bytes[l.prev_field], l.prev);
          Put(rw, w, now);
        }
      }
    }

    // Thread chain, both neighbours.
    if (d.ThreadPrev() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, d.ThreadPrev(), 0);
      if (rw != 0) {
        MessageHeader now = w;
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadNextOffset), w.ThreadNext(), id))
          now.SetThreadNext(d.ThreadNext());
        Put(rw, w, now);
      }
    }
    if (d.ThreadNext() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, d.ThreadNext(), 0);
      if (rw != 0) {
        MessageHeader now = w;
        if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadPrevOffset), w.ThreadPrev(), id))
          now.SetThreadPrev(d.ThreadPrev());
        Put(rw, w, now);
      }
    }

    // Base header.
    {
      BaseHeader h;
      ReadBaseHeader(hf, h);
      const BaseHeader was = h;
      const std::int32_t at = kBaseHeaderOffset;
      if (CountDue(JournalFile::kHeader,
                   at + static_cast<std::int32_t>(kBaseHeaderMessageCountOffset),
                   "the base's message count") &&
          h.MessageCount() > 0)
        h.SetMessageCount(h.MessageCount() - 1);
      if (Ours(JournalFile::kHeader, at + static_cast<std::int32_t>(kBaseHeaderFirstMessageOffset),
               h.FirstMessage(), number))
        h.SetFirstMessage(d.BaseNext());
      if (Ours(JournalFile::kHeader, at + static_cast<std::int32_t>(kBaseHeaderLastMessageOffset),
               h.LastMessage(), number))
        h.SetLastMessage(d.BasePrev());
      if (h.bytes != was.bytes) WriteBaseHeader(hf, h);
    }

    // Recipient's member record.
    RecordNumber member = 0;
    if (mf.open) {
      MemberRecord m;
      FindMember(base_, dj.ToName(), m, member);
      if (member != 0) {
        const MemberRecord was = m;
        const std::int32_t at = RecordOffset(mf, member);
        if (Ours(JournalFile::kMember, at + static_cast<std::int32_t>(kMemberFirstMessageOffset),
                 m.FirstMessage(), number))
          m.SetFirstMessage(d.RecipientNext());
        if (Ours(JournalFile::kMember, at + static_cast<std::int32_t>(kMemberLastMessageOffset),
                 m.LastMessage(), number))
          m.SetLastMessage(d.RecipientPrev());
        if (m.bytes != was.bytes) {
          WriteMember(base_, m, member);
          if (base_.CurrentMember.Name() == m.Name()) base_.CurrentMember = m;
        }
      }
    }

    // Out of both hash chains: the message's record, wherever the chain
    // still holds it (a record a node has taken since is the node's).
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
    if (live) FreeRecord(hf, r);

    // The text chain: each block whose write was not made is released as a
    // deletion releases it now.
    if (!record_.blocks.empty() && !tf.open) Refuse("the text file of the base is not open");
    for (RecordNumber b : record_.blocks) {
      if (b < 1 || b > RecordCount(tf))
        Refuse("it names text block " + std::to_string(b) + ", which the text file does not hold");
      const FieldState state = Field(JournalFile::kText, RecordOffset(tf, b), 1);
      if (state == FieldState::kUnknown)
        Refuse("a node changed text block " + std::to_string(b) +
               " just as the deletion stopped, and whether its write had been made cannot be told");
      if (state != FieldState::kNotMade) continue;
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

    Check(d, member);

    stage.Deactivate();
    const std::vector<StagedWrite> writes = stage.Writes();
    DeletionJournal& journal = base_.journal;
    BreakHold hold;
    if (writes.empty()) {
      Close(true);
      return RecoveryWay::kNothingLeft;
    }
    // The repair is journalled as a record of its own, after the first, and
    // made as a deletion is; the first is done once the repair is whole.
    JournalRecord repair = RecordOfDeletion(base_, d.bytes, number, r, record_.blocks, writes);
    repair.finishes = record_.checksum;
    journal.Write(repair, record_.position + record_.size, journal.durable);
    std::int32_t made = 0;
    for (const StagedWrite& sw : writes) {
      SharedWrite(*sw.file, sw.bytes.data(), sw.position,
                  static_cast<std::uint16_t>(sw.bytes.size()));
      journal.MarkWritesMade(repair, ++made);
    }
    if (journal.durable) CommitBaseFiles(base_);
    journal.MarkDone(record_);
    journal.MarkDone(repair);
    return RecoveryWay::kWorkedOut;
  }

  // The base around the message, as the repair leaves it (read through the
  // stage): nothing names the message, every list and thread link that the
  // headers around it hold has its partner, and both free lists start at a
  // free record.
  void Check(const MessageHeader& d, RecordNumber member) {
    RecordFile& hf = base_.HeaderFile;
    const std::int32_t number = record_.number;
    MessageHeader dj;
    dj.bytes = record_.header;
    const std::int32_t id = dj.Id();
    auto fail = [&](const std::string& why) { Refuse("worked out anew, " + why); };
    MessageHeader x;
    if (FindHeader(base_, x, kByNumber, number, 0) != 0) fail("it is still in the ByNumber index");
    if (FindHeader(base_, x, kById, id, 0) != 0) fail("it is still in the ById index");
    BaseHeader h;
    ReadBaseHeader(hf, h);
    if (h.FirstMessage() == number || h.LastMessage() == number)
      fail("the base header still names it");
    if (member != 0) {
      MemberRecord m;
      ReadMember(base_, m, member);
      if (m.FirstMessage() == number || m.LastMessage() == number)
        fail("the member record of " + m.Name() + " still names it");
    }
    for (RecordFile* rf : {&base_.HeaderFile, &base_.TextFile}) {
      if (!rf->open) continue;
      FileHeader fh;
      ReadFileHeader(*rf, fh);
      const RecordNumber head = fh.FreeListHead();
      if (head == 0) continue;
      std::uint8_t mark = 0;
      if (head < 0 || head > RecordCount(*rf)) {
        fail("the free list of " + FileNameOf(rf->file) + " starts outside the file");
      }
      SharedRead(rf->file, &mark, RecordOffset(*rf, head), 1);
      if (mark != kFreeRecordMark)
        fail("the free list of " + FileNameOf(rf->file) + " starts at record " +
             std::to_string(head) + ", which is in use");
    }
    // The headers the message named, and those the deletion and the repair
    // changed.
    for (std::int32_t n : {d.BasePrev(), d.BaseNext(), d.RecipientPrev(), d.RecipientNext()}) {
      if (n != 0 && FindHeader(base_, x, kByNumber, n, 0) != 0)
        around_.insert(FindHeader(base_, x, kByNumber, n, 0));
    }
    for (std::int32_t n : {d.ThreadPrev(), d.ThreadNext(), d.ReplyTo()}) {
      if (n != 0 && FindHeader(base_, x, kById, n, 0) != 0)
        around_.insert(FindHeader(base_, x, kById, n, 0));
    }
    for (const JournalRegion& g : record_.regions) {
      if (g.file != JournalFile::kHeader || g.offset < hf.data_offset ||
          g.before.size() != kMessageHeaderSize)
        continue;
      around_.insert((g.offset - hf.data_offset) / kMessageHeaderSize + 1);
    }
    around_.erase(record_.record);
    for (RecordNumber rec : around_) {
      MessageHeader a;
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      const std::string who = "message " + std::to_string(a.Number());
      for (std::int32_t n : {a.BasePrev(), a.BaseNext(), a.RecipientPrev(), a.RecipientNext()})
        if (n == number) fail(who + " still links to it");
      for (std::int32_t n :
           {a.ThreadPrev(), a.ThreadNext(), a.ThreadFirst(), a.LastReply(), a.ReplyTo()})
        if (n == id) fail(who + " still links to it");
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
    }
  }

  MessageBase& base_;
  JournalRecord& record_;
  bool trusted_ = false;
  std::vector<Bytes> now_;
  MessageHeader record_now_;
  std::vector<Made> made_;
  std::set<RecordNumber> around_;
};

}  // namespace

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
  if (!journal.OpenExisting()) return result;
  JournalContents contents = journal.Read();
  if (contents.cut) {
    // Cut short while being written: none of its deletion was made. The end
    // mark in its place keeps it from being read again.
    journal.EndAt(contents.cut_at);
    WriteLn(kDroppedLine);
    result.dropped = true;
  }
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
                               ", not from this base; nothing was written and the record stays; "
                               "run the checker (basecheck) on both bases");
  }
  Finisher finisher(base, record);
  result.way = finisher.Finish();
  result.number = record.number;
  // What the scan goes on with: the base header and the member copy as the
  // finish left them.
  ReadBaseHeader(base.HeaderFile, base.Header);
  if (base.CurrentMemberRecord != 0) ReadMember(base, base.CurrentMember, base.CurrentMemberRecord);
  const char* how = result.way == RecoveryWay::kNothingLeft      ? kNothingLeftText
                    : result.way == RecoveryWay::kWrittenForward ? kWrittenForwardText
                                                                 : kWorkedOutText;
  WriteLn(kFinishedLine + std::to_string(record.number) + how);
  return result;
}

}  // namespace postcull
