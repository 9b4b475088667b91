// Deleting a message, case by case: every byte of the three files afterwards
// is the before-image patched where the deletion must change it, and the
// independent checker finds the base sound.
#include "msgbase/message_deletion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "msgbase/base_fixture.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "platform/little_endian.h"
#include "recfile/shared_file.h"

namespace postcull::msgtest {
namespace {

using testing::FakeCall;
using testing::FakeOp;

class DeleteTest : public BaseTest {
 public:  // the cases' expectations read the layout and the before-image
  void Start(const b::BbsDescription& d) {
    Build(d);
    OpenMail();
    fake.ClearCalls();
  }
  void Start(std::vector<b::MessageDescription> messages, std::uint64_t shuffle = 5) {
    b::BbsDescription d;
    d.Mail().messages = std::move(messages);
    d.Mail().header_shuffle_seed = shuffle;
    d.Mail().text_shuffle_seed = shuffle;
    Start(d);
  }
  // Reinstalls a patched before-image and opens it again.
  void Reinstall() {
    fake.AddFile(kHdrPath, before.hdr);
    fake.AddFile(kMsgPath, before.msg);
    fake.AddFile(kMbrPath, before.mbr);
    OpenMail();
    fake.ClearCalls();
  }
  const b::BaseLayout& L() const { return built.Base(); }
  std::int32_t Id(std::int32_t n) const { return L().Message(n).id; }
  std::int32_t F(std::int32_t n, std::size_t field) const {
    return b::Get32(before.hdr, L().HeaderOffset(L().Message(n).record) + field);
  }
  Expected Want() const { return Expected(before, L()); }
  void FreeText(Expected& e, std::int32_t n) const {
    for (RecordNumber block : L().Message(n).text_chain) e.FreeBlock(block);
  }
  void ExpectSound() const {
    const checker::CheckReport r = CheckImage(Files());
    EXPECT_TRUE(r.Sound()) << Describe(r);
  }
  int Writes(const char* path) const { return fake.CountCalls(FakeOp::kWrite, path); }
  const BaseHeader& HeaderInMemory() const { return CurrentBase.Header; }
  // Builds the case's base, deletes its message and compares every byte with
  // the before-image patched by the case, the message out of the index and
  // its text released; then the checker.
  template <typename Case>
  void ExpectDeletion(const Case& c) {
    Start(c.messages);
    Delete(c.number);
    Expected e = Want();
    c.expect(e, *this);
    e.RemoveFromIndex(c.number);
    FreeText(e, c.number);
    ExpectSameBase(Files(), e.image);
    ExpectSound();
  }
};

// One deletion from a freshly built base, against the before-image patched
// where the deletion must change it, then the checker's verdict.
struct DeletionCase {
  const char* what;
  std::vector<b::MessageDescription> messages;
  std::int32_t number;  // the message deleted
  // Patches the expected image; `t` is the test, for the layout and fields.
  std::function<void(Expected& e, const DeleteTest& t)> expect;
};

// Where a message sits in the base list and its recipient's list decides
// which neighbours, base-header ends and member ends move.
TEST_F(DeleteTest, BaseAndRecipientListsCloseOverTheDeletedMessage) {
  const std::vector<DeletionCase> cases = {
      {"the only message leaves an empty base",
       {M()},
       1,
       [](Expected& e, const DeleteTest& t) {
         e.BaseCount(0);
         e.BaseFirst(0);
         e.BaseLast(0);
         e.MemberEnds("JOHN SMITH", 0, 0);
         EXPECT_EQ(t.HeaderInMemory().MessageCount(), 0);
         EXPECT_EQ(t.HeaderInMemory().FirstMessage(), 0);
         EXPECT_EQ(t.HeaderInMemory().LastMessage(), 0);
       }},
      {"the first of the base list hands its place to the next",
       {M("JOHN SMITH"), M("MARY JONES"), M("JOHN SMITH"), M("MARY JONES")},
       1,
       [](Expected& e, const DeleteTest&) {
         e.Msg(2, b::kMsgBasePrev, 0);
         e.BaseFirst(2);
         e.BaseCount(3);
         e.Msg(3, b::kMsgRecipientPrev, 0);  // next in JOHN SMITH's list
         e.MemberEnds("JOHN SMITH", 3, 3);
       }},
      {"the last of the base list hands its place to the previous",
       {M("JOHN SMITH"), M("MARY JONES"), M("JOHN SMITH"), M("MARY JONES")},
       4,
       [](Expected& e, const DeleteTest& t) {
         e.Msg(3, b::kMsgBaseNext, 0);
         e.Msg(3, b::kMsgBaseNextRecord, t.F(4, b::kMsgBaseNextRecord));
         e.BaseLast(3);
         e.BaseCount(3);
         e.Msg(2, b::kMsgRecipientNext, 0);
         e.Msg(2, b::kMsgRecipientNextRecord, t.F(4, b::kMsgRecipientNextRecord));
         e.MemberEnds("MARY JONES", 2, 2);
       }},
      {"a middle message joins its neighbours in both lists",
       {M("JOHN SMITH"), M("JOHN SMITH"), M("JOHN SMITH")},
       2,
       [](Expected& e, const DeleteTest& t) {
         e.Msg(1, b::kMsgBaseNext, 3);
         e.Msg(1, b::kMsgBaseNextRecord, t.L().Message(3).record);
         e.Msg(3, b::kMsgBasePrev, 1);
         e.Msg(1, b::kMsgRecipientNext, 3);
         e.Msg(1, b::kMsgRecipientNextRecord, t.L().Message(3).record);
         e.Msg(3, b::kMsgRecipientPrev, 1);
         e.BaseCount(2);
       }},
  };
  for (const DeletionCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectDeletion(c);
  }
  // The base header in memory follows the one written.
  EXPECT_EQ(CurrentBase.Header.MessageCount(), 2);
}

TEST_F(DeleteTest, CountsNeverGoBelowZero) {
  b::BbsDescription d;
  d.Mail().messages = {M(), M("JOHN SMITH", 1)};
  d.Mail().message_count = 0;
  Start(d);
  // The parent's ReplyCount is already 0 as well.
  b::Put32(before.hdr, L().HeaderOffset(L().Message(1).record) + b::kMsgReplyCount, 0);
  Reinstall();
  Delete(2);
  Expected e = Want();
  e.Msg(1, b::kMsgLastReply, Id(1));
  e.Msg(1, b::kMsgBaseNext, 0);
  e.Msg(1, b::kMsgBaseNextRecord, F(2, b::kMsgBaseNextRecord));
  e.Msg(1, b::kMsgRecipientNext, 0);
  e.Msg(1, b::kMsgRecipientNextRecord, F(2, b::kMsgRecipientNextRecord));
  e.Msg(1, b::kMsgThreadNext, 0);
  e.BaseLast(1);
  e.MemberEnds("JOHN SMITH", 1, 1);
  e.RemoveFromIndex(2);
  FreeText(e, 2);
  ExpectSameBase(Files(), e.image);  // MessageCount and ReplyCount stay 0
}

// T1 starts the thread T1, T2, T3 (T2 answers T1, T3 answers T2).
TEST_F(DeleteTest, ThreadStartPassesTheThreadToItsFollower) {
  Start({M(), M("MARY JONES", 1), M("JOHN SMITH", 2)});
  ASSERT_EQ(F(1, b::kMsgThreadNext), Id(2));
  ASSERT_EQ(F(2, b::kMsgThreadNext), Id(3));
  ASSERT_EQ(F(1, b::kMsgLastReply), Id(3));
  Delete(1);
  Expected e = Want();
  e.Msg(2, b::kMsgThreadFirst, Id(2));
  e.Msg(3, b::kMsgThreadFirst, Id(2));
  e.Msg(2, b::kMsgThreadPrev, 0);
  e.Msg(2, b::kMsgReplyTo, 0);  // answered T1; T3 answers T2 and keeps its ReplyTo
  e.Msg(2, b::kMsgBasePrev, 0);
  e.BaseFirst(2);
  e.BaseCount(2);
  e.Msg(3, b::kMsgRecipientPrev, 0);
  e.MemberEnds("JOHN SMITH", 3, 3);
  e.RemoveFromIndex(1);
  FreeText(e, 1);
  ExpectSameBase(Files(), e.image);
  ExpectSound();
}

// The parent of a deleted reply loses one reply; when the reply ended its
// replies, the end passes to the reply's ThreadPrev, or back to the parent's
// own Id when the reply followed the parent directly.
TEST_F(DeleteTest, TheParentLosesAReplyAndItsLastReplyPassesBack) {
  const std::vector<DeletionCase> cases = {
      {"A answered by B and then C: deleting C makes B the end of A's replies",
       {M(), M("JOHN SMITH", 1), M("JOHN SMITH", 1)},
       3,
       [](Expected& e, const DeleteTest& t) {
         ASSERT_EQ(t.F(1, b::kMsgLastReply), t.Id(3));
         ASSERT_EQ(t.F(3, b::kMsgThreadPrev), t.Id(2));
         e.Msg(1, b::kMsgReplyCount, 1);
         e.Msg(1, b::kMsgLastReply, t.Id(2));
         e.Msg(2, b::kMsgThreadNext, 0);
         e.Msg(2, b::kMsgBaseNext, 0);
         e.Msg(2, b::kMsgBaseNextRecord, t.F(3, b::kMsgBaseNextRecord));
         e.Msg(2, b::kMsgRecipientNext, 0);
         e.Msg(2, b::kMsgRecipientNextRecord, t.F(3, b::kMsgRecipientNextRecord));
         e.BaseLast(2);
         e.BaseCount(2);
         e.MemberEnds("JOHN SMITH", 1, 2);
       }},
      {"a reply directly after its parent gives the parent its own Id",
       {M(), M("MARY JONES", 1), M("JOHN SMITH")},
       2,
       [](Expected& e, const DeleteTest& t) {
         e.Msg(1, b::kMsgReplyCount, 0);
         e.Msg(1, b::kMsgLastReply, t.Id(1));
         e.Msg(1, b::kMsgThreadNext, 0);
         e.Msg(1, b::kMsgBaseNext, 3);
         e.Msg(1, b::kMsgBaseNextRecord, t.L().Message(3).record);
         e.Msg(3, b::kMsgBasePrev, 1);
         e.BaseCount(2);
         e.MemberEnds("MARY JONES", 0, 0);
       }},
  };
  for (const DeletionCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectDeletion(c);
  }
}

// Without a ThreadPrev (damaged links: the parent still leads to the reply),
// the parent's own Id is used; the same when ThreadPrev names no message.
TEST_F(DeleteTest, LastReplyWithoutThreadPrevGivesTheParentItsOwnId) {
  for (std::int32_t thread_prev : {0, 99999}) {
    SCOPED_TRACE(thread_prev);
    Start({M(), M("JOHN SMITH", 1), M("JOHN SMITH", 1)});
    b::Put32(before.hdr, L().HeaderOffset(L().Message(3).record) + b::kMsgThreadPrev, thread_prev);
    Reinstall();
    Delete(3);
    Expected e = Want();
    e.Msg(1, b::kMsgReplyCount, 1);
    e.Msg(1, b::kMsgLastReply, Id(1));
    e.Msg(2, b::kMsgBaseNext, 0);
    e.Msg(2, b::kMsgBaseNextRecord, F(3, b::kMsgBaseNextRecord));
    e.Msg(2, b::kMsgRecipientNext, 0);
    e.Msg(2, b::kMsgRecipientNextRecord, F(3, b::kMsgRecipientNextRecord));
    e.BaseLast(2);
    e.BaseCount(2);
    e.MemberEnds("JOHN SMITH", 1, 2);
    e.RemoveFromIndex(3);
    FreeText(e, 3);
    // The thread-chain step finds no ThreadPrev to relink; 2 keeps its ThreadNext.
    ExpectSameBase(Files(), e.image);
  }
}

// Thread X, D, E, F, G: D answers X, E and F answer D, G answers X. Deleting
// D clears the ReplyTo of E and F only.
TEST_F(DeleteTest, RepliesFollowingTheMessageLoseTheirReplyToUpToTheFirstOther) {
  Start({M(), M("JOHN SMITH", 1), M("MARY JONES", 2), M("MARY JONES", 2), M("SYSOP", 1)});
  ASSERT_EQ(F(2, b::kMsgThreadNext), Id(3));
  ASSERT_EQ(F(3, b::kMsgThreadNext), Id(4));
  ASSERT_EQ(F(4, b::kMsgThreadNext), Id(5));
  ASSERT_EQ(F(1, b::kMsgLastReply), Id(5));
  Delete(2);
  Expected e = Want();
  e.Msg(1, b::kMsgReplyCount, 1);  // X keeps G; its LastReply is G
  e.Msg(3, b::kMsgReplyTo, 0);
  e.Msg(4, b::kMsgReplyTo, 0);
  e.Msg(1, b::kMsgThreadNext, Id(3));
  e.Msg(3, b::kMsgThreadPrev, Id(1));
  e.Msg(1, b::kMsgBaseNext, 3);
  e.Msg(1, b::kMsgBaseNextRecord, L().Message(3).record);
  e.Msg(3, b::kMsgBasePrev, 1);
  e.Msg(1, b::kMsgRecipientNext, 0);
  e.Msg(1, b::kMsgRecipientNextRecord, F(2, b::kMsgRecipientNextRecord));
  e.MemberEnds("JOHN SMITH", 1, 1);
  e.BaseCount(4);
  e.RemoveFromIndex(2);
  FreeText(e, 2);
  ExpectSameBase(Files(), e.image);
  ExpectSound();
}

TEST_F(DeleteTest, RecipientWithoutMemberRecordSkipsTheMemberRepair) {
  b::BbsDescription d;
  d.Mail().messages = {M("JOHN SMITH"), M("Nobody Known"), M("JOHN SMITH")};
  d.Mail().recipients_without_member = {"NOBODY KNOWN"};
  Start(d);
  Delete(2);
  Expected e = Want();
  e.Msg(1, b::kMsgBaseNext, 3);
  e.Msg(1, b::kMsgBaseNextRecord, L().Message(3).record);
  e.Msg(3, b::kMsgBasePrev, 1);
  e.BaseCount(2);
  e.RemoveFromIndex(2);
  FreeText(e, 2);
  ExpectSameBase(Files(), e.image);
  EXPECT_EQ(Writes(kMbrPath), 0);
  ExpectSound();
}

// Use counts 1, 2, 1 along one chain (the middle block patched: no sound base
// has a shared block followed by an unshared one): the first and third
// blocks are freed, the second written back with one use fewer.
TEST_F(DeleteTest, TextChainFreesUnsharedBlocksAndDecrementsSharedOnes) {
  b::MessageDescription a = M();
  a.text = std::string(3 * 251, 'x');
  Start({a, M()});
  const std::vector<RecordNumber> chain = L().Message(1).text_chain;
  ASSERT_EQ(chain.size(), 3u);
  before.msg[L().TextOffset(chain[1])] = 2;
  Reinstall();
  Delete(1);
  Expected e = Want();
  e.FirstOfTwoDeleted();
  e.FreeBlock(chain[0]);
  e.UseCount(chain[1], 1);
  e.FreeBlock(chain[2]);
  ExpectSameBase(Files(), e.image);
  // (No checker here: the patched count left the middle block one use that
  // no chain accounts for, as it was before the deletion.)
}

// Chains shared from a block on, as the builder writes them: B continues
// with A's chain from A's second block.
TEST_F(DeleteTest, SharedChainsLoseOneUsePerDeletedMessage) {
  b::MessageDescription a = M();
  a.text = std::string(3 * 251, 'a');
  b::MessageDescription bm = M("MARY JONES");
  bm.text = "own block";
  bm.share_text_of = 1;
  bm.share_from_block = 1;
  Start({a, bm});
  const std::vector<RecordNumber> ca = L().Message(1).text_chain;
  const std::vector<RecordNumber> cb = L().Message(2).text_chain;
  ASSERT_EQ(cb.size(), 3u);
  ASSERT_EQ(before.msg[L().TextOffset(ca[1])], 2);

  Delete(1);
  Expected e = Want();
  e.Msg(2, b::kMsgBasePrev, 0);
  e.BaseFirst(2);
  e.BaseCount(1);
  e.MemberEnds("JOHN SMITH", 0, 0);
  e.RemoveFromIndex(1);
  e.FreeBlock(ca[0]);
  e.UseCount(ca[1], 1);
  e.UseCount(ca[2], 1);
  ExpectSameBase(Files(), e.image);
  ExpectSound();

  before = Files();
  Delete(2);
  Expected e2 = Want();
  e2.BaseFirst(0);
  e2.BaseLast(0);
  e2.BaseCount(0);
  e2.MemberEnds("MARY JONES", 0, 0);
  e2.RemoveFromIndex(2);
  for (RecordNumber block : cb) e2.FreeBlock(block);
  ExpectSameBase(Files(), e2.image);
  ExpectSound();
}

TEST_F(DeleteTest, EmptyTextChainStillLocksTheTextFile) {
  sharing.MultinodeMode = true;
  b::MessageDescription m = M();
  m.no_text = true;
  Start({m, M()});
  Delete(1);
  std::vector<std::pair<FakeOp, std::string>> locks;
  for (const FakeCall& c : fake.Calls()) {
    // The journal's lock says that this run has it open (deletion_journal.h);
    // the locks of the record files are the deletion's.
    if ((c.op == FakeOp::kLock || c.op == FakeOp::kUnlock) && c.path != kJournalPath) {
      EXPECT_EQ(c.position, 0u);
      EXPECT_EQ(c.count, 12u);
      locks.emplace_back(c.op, c.path);
    }
    EXPECT_FALSE(c.path == kMsgPath && c.op == FakeOp::kRead);
  }
  // The header lock taken by the caller and held throughout; inside it the
  // member file's lock and then the text file's, both taken before anything
  // is read and held to the end, released in the reverse order.
  const std::vector<std::pair<FakeOp, std::string>> want = {
      {FakeOp::kLock, kHdrPath},   {FakeOp::kLock, kMbrPath},   {FakeOp::kLock, kMsgPath},
      {FakeOp::kUnlock, kMsgPath}, {FakeOp::kUnlock, kMbrPath}, {FakeOp::kUnlock, kHdrPath}};
  EXPECT_EQ(locks, want);
  EXPECT_EQ(Writes(kMsgPath), 0);
  EXPECT_TRUE(SameBytes(Files().msg, before.msg, "MAIL.MSG"));
  ExpectSound();
}

TEST_F(DeleteTest, DeletingTheSameNumberTwiceChangesNothingTheSecondTime) {
  Start({M(), M("JOHN SMITH", 1), M()});
  Delete(2);
  const BaseImage once = Files();
  fake.ClearCalls();
  Delete(2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  ExpectSameBase(Files(), once);
  // Numbers never stored change nothing either.
  for (std::int32_t n : {0, -1, 4, 1026, 0x7FFFFFFF}) Delete(n);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  ExpectSound();
}

// Message 2 was moved: its old record is on the free list and still carries
// Number 2, and 1's forward hints name it. The forward-neighbour steps of
// both lists must repair the
// live header and leave the free record as it is.
TEST_F(DeleteTest, StaleHintNamingTheFreedOldRecordIsNotTaken) {
  b::BbsDescription d;
  d.Mail().messages = {M(), M(), M()};
  d.Mail().messages[1].moved = true;
  Start(d);
  const b::MessageLayout& m2 = L().Message(2);
  ASSERT_NE(m2.old_record, 0);
  ASSERT_EQ(F(1, b::kMsgBaseNextRecord), m2.old_record);
  ASSERT_EQ(F(1, b::kMsgRecipientNextRecord), m2.old_record);
  const std::size_t old_at = L().HeaderOffset(m2.old_record);
  ASSERT_EQ(before.hdr[old_at], 0xFF);
  ASSERT_EQ(before.hdr[old_at + 1], 2);  // byte 1 of Number survived FreeRecord
  Delete(1);
  Expected e = Want();
  e.Msg(2, b::kMsgBasePrev, 0);
  e.Msg(2, b::kMsgRecipientPrev, 0);
  e.BaseFirst(2);
  e.BaseCount(2);
  e.MemberEnds("JOHN SMITH", 2, 3);
  e.RemoveFromIndex(1);
  FreeText(e, 1);
  ExpectSameBase(Files(), e.image);
  ExpectSound();
  for (const FakeCall& c : fake.Calls()) {
    EXPECT_FALSE(c.op == FakeOp::kWrite && c.path == kHdrPath && c.position == old_at);
  }
}

// Hints that name another live message, or nothing at all.
TEST_F(DeleteTest, OtherStaleHintsAreWalkedPast) {
  for (RecordNumber hint :
       {RecordNumber{1}, RecordNumber{0}, RecordNumber{-7}, RecordNumber{500}}) {
    SCOPED_TRACE(hint);
    b::BbsDescription d;
    d.Mail().messages = {M(), M(), M()};
    d.Mail().messages[1].base_next_record = hint;  // 2's hint to 3
    d.Mail().messages[1].recipient_next_record = hint;
    Start(d);
    Delete(3);
    Expected e = Want();
    e.Msg(2, b::kMsgBaseNext, 0);
    e.Msg(2, b::kMsgBaseNextRecord, F(3, b::kMsgBaseNextRecord));
    e.Msg(2, b::kMsgRecipientNext, 0);
    e.Msg(2, b::kMsgRecipientNextRecord, F(3, b::kMsgRecipientNextRecord));
    e.BaseLast(2);
    e.BaseCount(2);
    e.MemberEnds("JOHN SMITH", 1, 2);
    e.RemoveFromIndex(3);
    FreeText(e, 3);
    ExpectSameBase(Files(), e.image);

    before = Files();
    Delete(1);  // 1's hints are right; 2's BasePrev through the hint
    Expected e2 = Want();
    e2.FirstOfTwoDeleted();
    FreeText(e2, 1);
    ExpectSameBase(Files(), e2.image);
  }
}

TEST_F(DeleteTest, HeaderLockRefusedChangesNothing) {
  sharing.MultinodeMode = true;
  Start({M(), M()});
  fake.HoldRegion(kHdrPath, 0, 12);
  DeleteMessage(CurrentBase, 1);  // not holding the lock: the deletion's own lock fails
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 0);
  ExpectSameBase(Files(), before);
  EXPECT_EQ(CurrentBase.HeaderFile.lock_depth, 0);
}

// A deletion holds every lock it needs before it changes anything: when the
// member file's or the text file's cannot be had, the message stays exactly
// as it is, the LOCK line names the file, and every lock taken is let go.
TEST_F(DeleteTest, MemberOrTextLockRefusedLeavesTheMessageWhole) {
  for (const char* held : {kMbrPath, kMsgPath}) {
    SCOPED_TRACE(held);
    sharing.MultinodeMode = true;
    Start({M(), M()});
    fake.HoldRegion(held, 0, 12);
    ASSERT_TRUE(LockFile(CurrentBase.HeaderFile));  // as the scan holds it
    EXPECT_FALSE(DeleteMessage(CurrentBase, 1));
    UnlockFile(CurrentBase.HeaderFile);
    EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
    ExpectSameBase(Files(), before);
    const auto lines = fake.ScreenLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("LOCK Error 33 on file ") + held),
              lines.end())
        << ::testing::PrintToString(lines);
    for (const char* p : {kHdrPath, kMsgPath, kMbrPath}) {
      if (std::string(p) != held) {
        EXPECT_EQ(fake.HeldRegionCount(p), 0) << p;
      }
    }
    EXPECT_EQ(CurrentBase.HeaderFile.lock_depth, 0);
    EXPECT_EQ(CurrentBase.MemberFile.lock_depth, 0);
    EXPECT_EQ(CurrentBase.TextFile.lock_depth, 0);
    fake.ReleaseRegions(held);
  }
}

TEST_F(DeleteTest, MemberWriteRefreshesTheCurrentMember) {
  Start({M(), M(), M("MARY JONES")});
  const RecordNumber john = L().Member("JOHN SMITH").record;
  const RecordNumber mary = L().Member("MARY JONES").record;
  // By record number: the copy of the record written.
  CurrentBase.CurrentMemberRecord = john;
  ReadMember(CurrentBase, CurrentBase.CurrentMember, john);
  Delete(1);
  EXPECT_EQ(CurrentBase.CurrentMember.FirstMessage(), 2);
  EXPECT_TRUE(std::equal(CurrentBase.CurrentMember.bytes.begin(),
                         CurrentBase.CurrentMember.bytes.end(),
                         Files().mbr.begin() + L().MemberOffset(john)));
  // By name: the copy of a member whose record number is not known.
  CurrentBase.CurrentMemberRecord = 0;
  ReadMember(CurrentBase, CurrentBase.CurrentMember, mary);
  Delete(3);
  EXPECT_EQ(CurrentBase.CurrentMember.Name(), "MARY JONES");
  EXPECT_EQ(CurrentBase.CurrentMember.FirstMessage(), 0);
  EXPECT_EQ(CurrentBase.CurrentMember.LastMessage(), 0);
  // A member that did not change leaves another member's copy alone.
  const MemberRecord mary_copy = CurrentBase.CurrentMember;
  Delete(99);
  EXPECT_EQ(CurrentBase.CurrentMember.bytes, mary_copy.bytes);
}

TEST_F(DeleteTest, BaseHeaderIsReadAgainUnderTheLock) {
  Start({M(), M(), M()});
  // Another node's count since the open, written through its own handle.
  DosHandle other = 0;
  ASSERT_EQ(fake.Open(kHdrPath, kDenyNoneReadWrite, other), 0);
  std::uint32_t at = 0;
  ASSERT_EQ(fake.Seek(other, kSeekFromStart, 12 + 83, at), 0);
  const std::uint8_t seven[4] = {7, 0, 0, 0};
  std::uint16_t done = 0;
  ASSERT_EQ(fake.Write(other, seven, 4, done), 0);
  fake.Close(other);
  Delete(2);
  EXPECT_EQ(CurrentBase.Header.MessageCount(), 6);
  EXPECT_EQ(b::Get32(Files().hdr, 12 + 83), 6);
}

}  // namespace
}  // namespace postcull::msgtest

namespace postcull::msgtest {
namespace {

// Only what changes is written, each place once: a field beside the changed
// ones that holds something else by the time the writes are made (here put
// there between the staging and the writes, as no node can under the locks)
// keeps it (spans written together write back what lies between them as the
// hold read it), while the links and counts around it get the deletion's
// bytes; and no two writes of the deletion touch the same byte.
TEST_F(DeleteTest, OnlyTheChangedFieldsAreWrittenEachOnce) {
  Start({M("JOHN SMITH"), M("JOHN SMITH"), M("JOHN SMITH")});
  MessageDeletion deletion(CurrentBase, 2);
  ASSERT_EQ(deletion.Prepare(), DeletionOutcome::kReady);
  // Message 1's TimesRead and message 3's ReplyCount, in the records whose
  // BaseNext and BasePrev the deletion changes.
  const std::size_t one = L().HeaderOffset(L().Message(1).record);
  const std::size_t three = L().HeaderOffset(L().Message(3).record);
  // Written past the deletion's stage, which is active until the commit.
  auto put = [&](std::size_t at, std::int32_t value) {
    std::uint8_t bytes[4];
    StoreLE(bytes, value);
    FileSharing& terms = SharingOf(CurrentBase.HeaderFile.file);
    WriteStage* stage = terms.stage;
    terms.stage = nullptr;
    SharedWrite(CurrentBase.HeaderFile.file, bytes, static_cast<std::int32_t>(at), 4);
    terms.stage = stage;
  };
  put(one + b::kMsgTimesRead, 4321);
  put(three + b::kMsgReplyCount, 7);
  const Bytes was = fake.FileBytes(kHdrPath);
  fake.ClearCalls();
  deletion.Commit();
  const Bytes now = fake.FileBytes(kHdrPath);
  EXPECT_EQ(b::Get32(now, one + b::kMsgTimesRead), 4321);
  EXPECT_EQ(b::Get32(now, three + b::kMsgReplyCount), 7);
  EXPECT_EQ(b::Get32(now, one + b::kMsgBaseNext), 3);
  EXPECT_EQ(b::Get32(now, three + b::kMsgBasePrev), 1);
  EXPECT_EQ(b::Get32(now, b::kBaseHeaderOffset + b::kBaseMessageCount), 2);
  std::vector<FakeCall> writes;
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kWrite && c.path != kJournalPath) writes.push_back(c);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Spans written together write back what lies between them as it is:
    // a write changes a few fields, never a whole record.
    if (writes[i].path == kHdrPath) {
      std::size_t changed = 0;
      for (std::uint32_t p = writes[i].position; p < writes[i].position + writes[i].count; ++p)
        changed += now[p] != was[p] ? 1 : 0;
      EXPECT_LE(changed, 64u) << "a whole record written at " << writes[i].position;
    }
    for (std::size_t j = i + 1; j < writes.size(); ++j)
      EXPECT_FALSE(writes[i].path == writes[j].path &&
                   writes[i].position < writes[j].position + writes[j].count &&
                   writes[j].position < writes[i].position + writes[i].count)
          << "two writes over " << writes[i].position << " and " << writes[j].position;
  }
}

}  // namespace
}  // namespace postcull::msgtest
