// The state of one recovery of a deletion (deletion_recovery.h), shared by
// the phases that carry it, each in a file of its own:
//   recovery_judge.cpp     what the files hold now against the record: each
//                          span judged by its bytes, whether the record fits
//                          the base, the finish where no node changed what it
//                          writes (written forward), the whole-base check
//                          and the undo
//   recovery_work_out.cpp  working the deletion out anew around a node's
//                          changes, step by step in the order a deletion
//                          takes its steps (message_deletion.h), and the
//                          repair made through the write-ahead protocol
//   recovery_releases.cpp  the records and blocks the deletion releases, put
//                          on their free lists as far as it had not, and
//                          the counts it changes, counted afresh
//   recovery_check.cpp     the check of the repair around the message, and
//                          the mending of the lists and thread chains that a
//                          node's change broke away from it
// Internal to the recovery: nothing outside these files uses it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/deletion_journal.h"
#include "msgbase/deletion_recovery.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "platform/console.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "recfile/write_stage.h"

namespace postcull::recovery {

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

inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

// The name a message's recipient list is kept under: its ToName, cut to a
// member name's room and upper-cased, as the member record holds it.
inline std::string RecipientKey(const MessageHeader& h) {
  std::string name = h.ToName().substr(0, kMemberNameRoom);
  UpcaseName(name);
  return name;
}

inline const char* FileWord(JournalFile file) {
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

inline FieldState StateOf(Made m) {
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

  RecoveryWay Finish();

  // What a recovery would do now, read only: nothing left, written forward,
  // worked out, or refused, and why.
  std::string Describe();

 private:
  [[noreturn]] void Refuse(const std::string& why) const;

  // After a repair worked out around a node's changes, the whole base is
  // checked (MessageBase::check_after_recovery) before the repair is let go.
  // Not sound, the repair's own writes are undone from its record (its
  // Before bytes, in the reverse order), the repair's record is dropped (the
  // deletion's stays, pending) and the run ends as damaged data: the base is
  // byte for byte as it was before the recovery began.
  void CheckWholeOrUndo(JournalRecord& repair) const;

  RecordFile& FileFor(JournalFile file) const { return FileOf(base_, file); }

  // A record that names bytes past the end of a file is not one of this base.
  std::optional<std::string> OutOfBounds() const;

  // The message holds its header record now: the record is live, with the
  // message's Number, Id and identity (sender, recipient, date, text start).
  bool MessageLive() const;

  // None of the spans holds what the deletion puts there, and the message
  // is not in the base: nothing of the deletion was made and nothing is left
  // to make (a node deleted the message whole, or the record is older than
  // the base, which lost the message since). Let go with nothing written.
  bool NothingMadeAndGone() const;
  // A message gone with nothing of its deletion seemingly made, where the
  // whole base is not sound as it stands: worked out, not let go.
  bool GoneButNotSound() const;
  // The record is let go with nothing written: what Finish does and what
  // Describe says of it.
  bool NothingLeftToMake() const { return NothingMadeAndGone() && !GoneButNotSound(); }

  // A span that holds neither its Before nor its After bytes, changed since
  // in a byte that no node's post or deletion changes: a byte outside every
  // field a node's protocol writes (links, counts, list ends, index slots,
  // free list heads), in a header or text record that no node has freed or
  // taken since (its first byte, its Status or UseCount, as before or after).
  // Such a record is not of this base as it stands: one of another copy of
  // the board, or of a base put back from a backup.
  std::optional<std::string> Unexplained() const;

  // What each span's place holds now, the message's header record now, and
  // the message's header as it was where the record rebuilds it.
  void ReadNow();

  // A byte of a tally: a count (MessageCount, a ReplyCount, the UseCount of
  // a block the span does not free) or a free list's head. A node's change
  // of a tally can bring back the very bytes it had before the deletion's
  // write (a post after a deletion, a block shared again, a record taken
  // from the free list again), so a tally's bytes never tell whether that
  // write was made.
  bool Tally(const JournalSpan& g, std::int32_t pos) const;

  // Whether the record at `start` of the span's file is one the span frees.
  bool FreesAt(const JournalSpan& g, std::int32_t pos) const;

  // Whether span `i` changes a tally.
  bool ChangesTally(std::size_t i) const;

  // The counts that span `i` changes: the base's MessageCount, the
  // ReplyCount of header records, the UseCount of text blocks.
  void TalliesOf(std::size_t i, bool& messages, std::vector<RecordNumber>& parents,
                 std::vector<RecordNumber>& blocks) const;

  // Each span tells whether it was made by what its place holds in the
  // fields it changes, tallies aside: its After bytes, made; its Before
  // bytes, not made; neither, or no field but a tally, unknown.
  void JudgeSpans();

  // The message's own record holds, outside the spans, what it held when
  // the record was made: no node has changed the message since. (A record
  // that does not release it, one that finishes another, has nothing to go by.)
  bool MessageUntouched() const;

  // The member record of the message's recipient, one the record does not
  // hold, naming the message at an end of its list: a node made it since
  // (its first post to that name, which starts the list where the deletion
  // had left it), and it is mended as the rest is worked out.
  bool NamedByANewMember() const;

  // Every span holds, whole, its Before or its After bytes.
  bool SpansAsWritten() const;

  // Written forward as recorded: every span holds, whole, its Before or
  // After bytes and tells which (a span of tallies alone cannot: a node's
  // post and deletion bring a count back to either, and the spans are worked
  // out, the counts counted afresh), and the message is as it was.
  bool CleanSpans() const;

  bool NoNodeSeen() const { return MessageUntouched() && SpansAsWritten(); }

  // What was not made is made, as recorded.
  RecoveryWay WriteSpansForward() const;

  // --- working it out anew ------------------------------------------------------

  // Of the `size` bytes at `at`: the state of the span that changes them.
  FieldState Field(JournalFile file, std::int32_t at, std::int32_t size) const;

  // What the deletion puts in the 32-bit field at `at`, when it changes it.
  std::optional<std::int32_t> After(JournalFile file, std::int32_t at) const;

  // A link the deletion still has to set: it names the message, or holds
  // what the deletion put there (and is set again from the message's links
  // as they are now).
  bool Ours(JournalFile file, std::int32_t at, std::int32_t now, std::int32_t names) const;

  // A count the deletion decreases is counted afresh on the base as the
  // repair leaves it: its bytes never tell whether the decrease was made (a
  // node's post or deletion brings a count back to either value, and a post
  // that takes the message's Number brings back the ends and links beside
  // it too). A count the deletion leaves is left.
  bool Recount(JournalFile file, std::int32_t at) const;

  std::int32_t HeaderField(RecordNumber record, std::size_t field) const;

  // The record's release of record `x` of `rf` (FreeRecord: the file
  // header with x as the free list's head, then x's link), judged.
  struct FreeProgress {
    bool frees = false;  // the record releases x
    FieldState head = FieldState::kNoChange, link = FieldState::kNoChange;
    RecordNumber old_head = 0;  // the head before it became x
  };
  FreeProgress FreeOf(JournalFile file, const RecordFile& rf, RecordNumber x) const;
  // Marks x free with `next` as its link: the second half of a release
  // whose file header was written.
  void FinishLink(RecordFile& rf, RecordNumber x, RecordNumber next);
  // Whether x is on rf's free list now (read through the stage). A record
  // the deletion releases, listed by its head but not yet marked, is passed
  // by the link it is to get: a node's release on top of the deletion's
  // head, and its takes, leave the deletion's releases below it.
  bool OnFreeList(RecordFile& rf, RecordNumber x, const char* what);
  // x is marked free as the record marks it, but the file header's head that
  // lists it was not written (the deletion marks the records it releases
  // before it writes the head once), or cannot be told: it is listed now
  // unless it is on the free list. Where a node has changed the list since
  // (a post took the records that x's link names), x goes on top of the list
  // as the node left it: marked free, on no list, it is no one's.
  void ListReleased(RecordFile& rf, RecordNumber x, const FreeProgress& p, const char* what);

  // Finishes the release of x of rf, whose link the record had not marked
  // free (its file header may have been written): on the free list, x is
  // marked free with the link it was to get; taken from the list by a node,
  // it is the node's (and a list the node started at x's unmarked link
  // starts again where it did); listed by the deletion but not on the list,
  // a node took it whole; not listed, it is released as a deletion releases
  // it now (`now`). `held`: x still holds what the deletion releases (the
  // message's own record, the message still in it), so no node has taken it,
  // whatever its link's bytes happen to hold.
  void FinishRelease(RecordFile& rf, RecordNumber x, const FreeProgress& p, const char* what,
                     bool held, const std::function<void()>& now);

  // The record of the neighbour whose link `partner_field` named the message
  // (`names`: its Number or Id) when the deletion began, and which the
  // deletion set: one of the headers it writes; 0 when none is.
  RecordNumber RecordOfNeighbour(std::size_t partner_field, std::int32_t names) const;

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
  static std::size_t PartnerOf(std::size_t field);
  void SkipDeleted(MessageHeader& d);

  // The Number of the live message (other than `d`) whose link `prev_field`
  // names `d`'s Number; 0 when none does.
  std::int32_t NamingNow(const MessageHeader& d, std::size_t prev_field);

  // The Id of the live message whose thread link towards `d` (its
  // ThreadNext, or ThreadPrev when `after`) names `d` now; 0 when none does,
  // and `d` starts (or ends) its thread chain as the links stand.
  std::int32_t ThreadNeighbourNow(const MessageHeader& d, bool after);

  // The live message with the Number next below (or above) `d`'s, among the
  // messages to its recipient when `recipient`; 0 when there is none.
  std::int32_t NeighbourByNumber(const MessageHeader& d, bool after, bool recipient);

  // A node took x from the free list after the deletion had listed it there:
  // the node's message has it now. If the deletion had not yet marked x free,
  // the node took as the list's next record what x held where its link goes;
  // with the list starting there still, it starts again where it started
  // before the deletion listed x. Otherwise the node took it whole, and the
  // list is as the node left it (the check of the result walks it).
  bool RetakenHalfReleased(RecordFile& rf, RecordNumber x, const FreeProgress& p);

  // Writes `now` back when it differs from `was`; either way the header is
  // one whose links are checked afterwards.
  void Put(RecordNumber record, const MessageHeader& was, const MessageHeader& now);

  // --- counts afresh ----------------------------------------------------------------

  // The messages the base holds: its live headers.
  std::int32_t CountMessages();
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
  std::int32_t CountReplies(std::int32_t id);
  // A text block of the message released as a deletion releases it now.
  void ReleaseNow(RecordNumber b);

  // The uses of each block of the message's text chain by the live messages
  // but the message (read through the stage once its record is released),
  // counted at the first call in one walk of every chain.
  const std::map<RecordNumber, std::int32_t>& uses();

  // The uses of each of `blocks`: the live messages whose text chains pass
  // it, counted in one walk of every chain.
  std::map<RecordNumber, std::int32_t> CountUses(const std::vector<RecordNumber>& blocks);

  // Out of both hash chains: the message's record (at `r`, holding it when
  // `live`), wherever the chain still holds it (a record a node has taken
  // since is the node's).
  void Unchain(RecordNumber r, std::int32_t number, std::int32_t id, bool live);

  // Thread start (message_deletion.h gives the steps).
  void StepThreadStart();

  // Parent: the message the message answers.
  void StepParent();

  // Replies: the messages that answer it.
  void StepReplies();

  // Base list and recipient list.
  void StepLists();

  // Thread chain.
  void StepThreadChain();

  // Base header.
  void StepBaseHeader();

  // Recipient's member record.
  void StepMember();

  // The message's header record.
  void StepRecord();

  // The text chain.
  void StepTextChain();

  // Counts whose writes may or may not have been made, counted afresh on
  // the base as the repair leaves it.
  void Recount();

  void MendIfBroken();

  // Whether the message's record still holds it (live_), its record's
  // release (own_), and whether a node deleted the message itself
  // (`deleted_by_node`, with the spans whose counts are to be counted afresh).
  std::vector<std::size_t> JudgeMessage(bool& deleted_by_node);
  // Whether a node's message has the Number or the Id (reused_, id_reused_),
  // and what a link that names the message holds (names_number_, names_id_).
  void JudgeNumbers();
  // The repair worked out in `stage`, journalled as a record of its own and
  // made (write_ahead.h), checked whole when made around a node's changes.
  RecoveryWay MakeRepair(WriteStage& stage);
  RecoveryWay WorkOut();

  // The base around the message, as the repair leaves it (read through the
  // stage): no list or thread link names the message (a ReplyTo or a
  // LastReply further up may, as a deletion leaves them), the base list's
  // ends are messages that end it, every list and thread link that the
  // headers around it hold has its partner, and both free lists start at a
  // free record.
  void Check(const MessageHeader& d, RecordNumber member);
  // Of the check: the recipient's member record (`member`, read into `m`)
  // names neither the message nor ends its list elsewhere than its ends,
  // whose headers are looked at too; and both free lists run to their end
  // through free records only.
  void CheckMemberEnds(RecordNumber member, std::int32_t number_named, MemberRecord& m);
  void CheckFreeLists();

  // The base list, and the recipient lists of ListKeys that have a member
  // record, whole: each runs from its first message to its last, every
  // message linking back to the one before it, and holds every live message
  // (to that recipient). A node's change made on the half-made lists can
  // break one far from the message: a node's deletion of a neighbour trusts a
  // link that the deletion had already changed.
  template <typename Fail>
  void CheckWholeLists(const BaseHeader& h, const MessageHeader& dj, Fail fail);

  // The headers the check and the mends look at (around_): those the repair
  // changed, those the message named (as its record holds it, as the record
  // of the deletion holds it, and past the neighbours a node deleted), those
  // the deletion writes, and, where a node has deleted one of those since,
  // the messages its freed record still names (the node's deletion linked
  // them to each other from links that the deletion may have changed).
  void GatherAround(const MessageHeader& d, const MessageHeader& dj);

  // The thread chains of the headers around the message, whole: from each,
  // back to the first of its chain and on to the last, every link has its
  // partner and every message carries the first one's Id as ThreadFirst.
  template <typename Fail>
  void CheckChains(Fail fail);

  // The thread links that name each Id: the records of the live headers
  // whose ThreadNext (next_of) and ThreadPrev (prev_of) hold it.
  struct ThreadClaims {
    std::map<std::int32_t, std::vector<RecordNumber>> next_of, prev_of;
  };
  ThreadClaims ClaimsNow();

  // Every thread link of the headers around the message that has no partner
  // (it names no message in the base, or one whose link back names another)
  // is set to the one message whose link names the header, where exactly one
  // does, and cut otherwise: a ThreadNext cut ends its chain there, a
  // ThreadPrev cut starts one. The messages whose links name those headers
  // are looked at in turn, until nothing changes. Then every chain through
  // them carries its first message's Id as ThreadFirst. Read and written
  // through the stage.
  void MendThreads();

  // The check of the result, as its first problem; none when it passes.
  struct CheckFailed {
    std::string why;
  };
  std::optional<std::string> Problem(const MessageHeader& d, RecordNumber member);

  // The recipient lists the repair looks at whole: the message's recipient's,
  // and those of the headers around it (by their recipient key).
  std::set<std::string> ListKeys(const MessageHeader& dj);

  // The base list, and the recipient lists of ListKeys, set as the lists
  // run: each message linked to the live message next below and above it in
  // Number (among the messages to the same recipient for a recipient list),
  // and the ends in the base header and the member records set to the lowest
  // and highest. Only links that differ are written; read and written through
  // the stage.
  void MendLists(const MessageHeader& dj);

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

}  // namespace postcull::recovery
