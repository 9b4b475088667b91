// Damaged bases: a walk over links that loops ends the program with exit code
// 65 and one line naming the file, never a hang; the exit chain closes the
// base and releases its locks. A deletion is worked out whole before its
// first write, so damage found anywhere in it leaves every byte as it was. A
// link past the end of its file is a read failure (exit 2); a link below 1,
// one whose position wraps round 32 bits, a free record or block inside a
// chain and a data offset inside the hash tables are damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "msgbase/base_fixture.h"
#include "msgbase/deletion_batch.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "msgbase/message_index.h"
#include "platform/exit_chain.h"

namespace postcull::msgtest {
namespace {

using testing::FakeOp;

class DamagedTest : public BaseTest {
 protected:
  void SetUp() override { sharing.MultinodeMode = true; }
  void Damage(const std::function<void(b::BuiltBbs&)>& damage) {
    damage(built);
    Install(built);
    OpenMail();
    fake.ClearCalls();
  }
  // Runs the body as the scan runs a deletion (header lock held) and expects
  // the end for damaged data in `path` with `problem`.
  void ExpectDamagedEnd(const std::function<void()>& body, const std::string& path,
                        const std::string& problem) {
    EXPECT_EQ(ExitCodeOf(body), 65);
    const std::string line = "Damaged data in " + path + ": " + problem;
    const auto lines = fake.ScreenLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(fake.OpenHandleCount(), 0);
    for (const char* p : {kHdrPath, kMsgPath, kMbrPath}) EXPECT_EQ(fake.HeldRegionCount(p), 0);
    EXPECT_FALSE(CurrentBase.HeaderFile.open || CurrentBase.TextFile.open ||
                 CurrentBase.MemberFile.open);
  }
  void DeleteLocked(std::int32_t number) {
    ASSERT_TRUE(LockFile(CurrentBase.HeaderFile));
    DeleteMessage(CurrentBase, number);
    UnlockFile(CurrentBase.HeaderFile);
  }
  // Starts again after a program end, as a new run would: the base closed,
  // its closing on the exit chain once more (the end took it off), opened.
  void Restart() {
    InitMessageBase(CurrentBase);
    close_again.emplace(fake.Exits(), [this] { CloseBaseAtExit(CurrentBase); });
    OpenMail();
  }
  const b::BaseLayout& L() const { return built.Base(); }

  std::optional<ExitRegistration> close_again;
};

b::BbsDescription Bucket1Base() {
  b::BbsDescription d;
  d.Mail().id_offset = 0;
  for (std::int32_t n : {1025, 3073, 5121}) {
    b::MessageDescription m = M();
    m.number = n;
    m.id = n;
    d.Mail().messages.push_back(m);
  }
  return d;
}

TEST_F(DamagedTest, LoopInTheNumberChainEndsTheLookup) {
  built = b::BuildBbs(Bucket1Base());
  // 1025, the end of bucket 1's chain, links back to the head 5121.
  Damage([](b::BuiltBbs& x) { b::LoopHashChain(x, "MAIL", b::IndexKind::kByNumber, 1025); });
  // Looking up 1 walks past every key of the chain, which never ends.
  ExpectDamagedEnd([this] { DeleteLocked(1); }, kHdrPath, "the ByNumber hash chain loops");
  ExpectSameBase(Files(), before);
}

TEST_F(DamagedTest, LoopInTheIdChainEndsTheLookupAndTheUnlink) {
  built = b::BuildBbs(Bucket1Base());
  Damage([](b::BuiltBbs& x) { b::LoopHashChain(x, "MAIL", b::IndexKind::kById, 1025); });
  ExpectDamagedEnd(
      [this] {
        MessageHeader h;
        FindHeader(CurrentBase, h, IndexKind::kById, 1, 0);
      },
      kHdrPath, "the ById hash chain loops");

  Restart();
  // The unlink does not stop at a smaller key, so any absent key loops.
  ExpectDamagedEnd([this] { UnlinkFromChain(CurrentBase, 2049, IndexKind::kById); }, kHdrPath,
                   "the ById hash chain loops");
  ExpectSameBase(Files(), before);
}

TEST_F(DamagedTest, LoopInTheHeadOfAChainIsFoundToo) {
  b::BbsDescription d;
  d.Mail().messages = {M()};
  d.Mail().messages[0].number = 1025;
  built = b::BuildBbs(d);
  // The only header of its chain links to itself.
  Damage([](b::BuiltBbs& x) { b::LoopHashChain(x, "MAIL", b::IndexKind::kByNumber, 1025); });
  ExpectDamagedEnd(
      [this] {
        MessageHeader h;
        FindHeader(CurrentBase, h, IndexKind::kByNumber, 1, 0);
      },
      kHdrPath, "the ByNumber hash chain loops");
}

// T1, T2, T3 with T3 leading back to T1: deleting the thread start walks the
// followers round and round; the loop is found before anything is written.
TEST_F(DamagedTest, LoopInTheThreadChainEndsTheRunWithNothingWritten) {
  b::BbsDescription d;
  d.Mail().messages = {M(), M("JOHN SMITH", 1), M("JOHN SMITH", 1)};
  built = b::BuildBbs(d);
  Damage([](b::BuiltBbs& x) { b::LoopThreadChain(x, "MAIL", 3); });
  ExpectDamagedEnd([this] { DeleteLocked(1); }, kHdrPath, "the thread chain loops");
  ExpectSameBase(Files(), before);
}

// A text chain that comes back to its first block: the walk ends where it
// would meet a block it has released, before anything is written, so the
// free list is never made to loop.
TEST_F(DamagedTest, LoopInTheTextChainEndsTheRunWithNothingWritten) {
  b::BbsDescription d;
  b::MessageDescription a = M();
  a.text = std::string(3 * 251, 't');
  d.Mail().messages = {a, M()};
  d.Mail().free_text_blocks = 2;
  built = b::BuildBbs(d);
  Damage([](b::BuiltBbs& x) { b::LoopTextChain(x, "MAIL", 1); });
  ExpectDamagedEnd([this] { DeleteLocked(1); }, kMsgPath, "the text chain loops");
  ExpectSameBase(Files(), before);
}

// Damaged data met in the second deletion of a batch: the first is made (and
// handed to the report), nothing of the second is written, the run ends as
// damaged data, and the files are those of the first deletion alone.
TEST_F(DamagedTest, DamageInABatchMakesTheDeletionsBeforeItAndNothingOfIt) {
  b::BbsDescription d;
  b::MessageDescription looped = M();
  looped.text = std::string(3 * 251, 't');
  d.Mail().messages = {M(), looped, M()};
  d.Mail().free_text_blocks = 2;
  built = b::BuildBbs(d);
  Damage([](b::BuiltBbs& x) { b::LoopTextChain(x, "MAIL", 2); });
  DeleteLocked(1);
  const BaseImage first_alone = Files();
  CloseMessageBase(CurrentBase);
  fake.DropAllHandles();
  fake.AddFile(kHdrPath, before.hdr);
  fake.AddFile(kMsgPath, before.msg);
  fake.AddFile(kMbrPath, before.mbr);
  fake.RemoveFile(kJournalPath);
  Restart();
  std::vector<std::int32_t> reported;
  ExpectDamagedEnd(
      [&] {
        ASSERT_TRUE(LockFile(CurrentBase.HeaderFile));
        DeletionBatch batch(CurrentBase, BatchBounds{64, 0});
        ASSERT_EQ(batch.Begin(), DeletionOutcome::kReady);
        batch.OnEndCommitted([&](const PreparedDeletion& p) { reported.push_back(p.number); });
        for (std::int32_t n : {1, 2, 3}) batch.Add(n);
        batch.Commit();
      },
      kMsgPath, "the text chain loops");
  EXPECT_EQ(reported, std::vector<std::int32_t>{1});
  ExpectSameBase(Files(), first_alone);
  const Bytes journal = fake.FileBytes(kJournalPath);
  EXPECT_FALSE(DecodeJournal(journal.data(), journal.size()).HoldsUnfinished());
}

TEST_F(DamagedTest, LoopInTheMemberTreeEndsTheMemberSearch) {
  b::BbsDescription d;
  for (const char* name : {"ALICE", "BOB", "CAROL", "DAVE", "EVE", "FRANK", "GRACE"}) {
    d.Mail().members.push_back({name, 0});
  }
  d.Mail().member_shuffle_seed = 11;
  built = b::BuildBbs(d);
  Bytes mbr = built.File(L().mbr_file);
  b::LoopTree(mbr);
  // The record that now leads back to the root by its left link: a key just
  // below its name takes the same path and then goes round.
  const RecordNumber root = b::Get32(mbr, 12);
  std::string looping;
  for (const b::MemberLayout& m : L().members) {
    if (b::Get32(mbr, L().MemberOffset(m.record) + 1) == root) looping = m.name;
  }
  ASSERT_FALSE(looping.empty());
  const std::string key = looping.substr(0, looping.size() - 1);

  d.Mail().messages = {M(key)};
  d.Mail().recipients_without_member = {key};
  built = b::BuildBbs(d);
  Damage([](b::BuiltBbs& x) { b::LoopTree(x.File(x.Base().mbr_file)); });
  ExpectDamagedEnd([this] { DeleteLocked(1); }, kMbrPath, "the record tree loops");
}

// A link below 1 names bytes in front of record 1: in the header file the
// hash tables, which a walk would read as a header and write back as one.
// 5121, the head of bucket 1, links to record -1; the bytes where that
// "record" keeps its NumberChain name 3073's record, so a walk that followed
// the link would find 3073 behind it and rewrite the ById table.
TEST_F(DamagedTest, NegativeLinkInAHashChainIsDamagedData) {
  built = b::BuildBbs(Bucket1Base());
  Damage([](b::BuiltBbs& x) {
    b::BaseLayout& base = x.Base();
    Bytes& hdr = x.File(base.hdr_file);
    b::Put32(hdr, base.HeaderOffset(base.Message(5121).record) + b::kMsgNumberChain, -1);
    const std::size_t minus_one = static_cast<std::size_t>(b::kHdrDataOffset - 2 * 256);
    b::Put32(hdr, minus_one + b::kMsgNumberChain, base.Message(3073).record);
  });
  const std::string problem = "the ByNumber hash chain links to record -1";
  ExpectDamagedEnd([this] { UnlinkFromChain(CurrentBase, 3073, IndexKind::kByNumber); }, kHdrPath,
                   problem);
  ExpectSameBase(Files(), before);

  Restart();
  ExpectDamagedEnd([this] { DeleteLocked(3073); }, kHdrPath, problem);
  ExpectSameBase(Files(), before);
}

// A text chain whose second link is -1, in a text file whose records start
// two records' worth after its FileHeader: record -1 would be the bytes right
// after the FileHeader, and freeing it would write -1 as the free-list head.
TEST_F(DamagedTest, NegativeLinkInATextChainIsDamagedData) {
  b::BbsDescription d;
  b::MessageDescription a = M();
  a.text = std::string(3 * 251, 't');
  d.Mail().messages = {a, M()};
  d.Mail().text_data_offset = 12 + 2 * 256;
  built = b::BuildBbs(d);
  Damage([](b::BuiltBbs& x) {
    b::BaseLayout& base = x.Base();
    b::Put32(x.File(base.msg_file),
             base.TextOffset(base.Message(1).text_chain[0]) + b::kTextNextBlock, -1);
  });
  ExpectDamagedEnd([this] { DeleteLocked(1); }, kMsgPath, "the text chain links to record -1");
  ExpectSameBase(Files(), before);
}

// Record positions are 32-bit: with 256-byte records, record n + 2^24 lies
// where record n lies. A text chain whose first block links to itself under
// that second number must not release the block a second time (its free mark
// taken for a use count of 255 would drop to 254).
TEST_F(DamagedTest, LinkThatWrapsRoundToAnotherRecordIsDamagedData) {
  b::BbsDescription d;
  b::MessageDescription a = M();
  a.text = std::string(3 * 251, 't');
  d.Mail().messages = {a, M()};
  built = b::BuildBbs(d);
  const RecordNumber first = built.Base().Message(1).text_chain[0];
  const RecordNumber alias = first + (1 << 24);
  Damage([first, alias](b::BuiltBbs& x) {
    b::BaseLayout& base = x.Base();
    b::Put32(x.File(base.msg_file), base.TextOffset(first) + b::kTextNextBlock, alias);
  });
  ExpectDamagedEnd([this] { DeleteLocked(1); }, kMsgPath,
                   "the text chain links to record " + std::to_string(alias));
  ExpectSameBase(Files(), before);
}

// Records that the free list holds, met inside a chain of the message being
// deleted: a text block whose use count is the free mark, a freed header in
// a hash chain. Each would be handed out again by the free list while the
// chain still reaches it.
TEST_F(DamagedTest, AFreeRecordInsideAChainIsDamagedDataAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(b::BuiltBbs&)> damage;
    const char* path;
    std::string problem;
  };
  b::BbsDescription d;
  b::MessageDescription a = M();
  a.text = std::string(3 * 251, 't');
  d.Mail().messages = {a, M()};
  for (const std::int32_t n : {1025, 2049}) {
    b::MessageDescription m = M();
    m.number = n;
    d.Mail().messages.push_back(m);
  }
  const b::BuiltBbs pristine = b::BuildBbs(d);
  const b::BaseLayout& l = pristine.Base();
  const RecordNumber second_block = l.Message(1).text_chain[1];
  const RecordNumber head_1025 = l.Message(2049).record;  // 2049, 1025, 1 in bucket 1
  const std::vector<Case> cases = {
      {"text block marked free",
       [second_block](b::BuiltBbs& x) {
         x.File(x.Base().msg_file)[x.Base().TextOffset(second_block)] = 0xFF;
       },
       kMsgPath, "the text chain reaches free block " + std::to_string(second_block)},
      {"header marked free in the number chain",
       [head_1025](b::BuiltBbs& x) {
         x.File(x.Base().hdr_file)[x.Base().HeaderOffset(head_1025)] = 0xFF;
       },
       kHdrPath, "free record " + std::to_string(head_1025) + " in the ByNumber hash chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    built = pristine;
    Damage(c.damage);
    before = Files();
    ExpectDamagedEnd([this] { DeleteLocked(1); }, c.path, c.problem);
    ExpectSameBase(Files(), before);
    Restart();
  }
}

TEST_F(DamagedTest, AHeaderFileWhoseRecordsOverlapTheHashTablesIsRefusedAtOpen) {
  b::BbsDescription d;
  d.Mail().messages = {M()};
  built = b::BuildBbs(d);
  b::Put32(built.File(L().hdr_file), kHeaderDataOffsetOffset, kHeaderDataEnd - 256);
  Install(built);
  EXPECT_EQ(ExitCodeOf([this] { OpenMail(); }), 65);
  const auto lines = fake.ScreenLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string("Damaged data in ") + kHdrPath + ": data offset " +
                          std::to_string(kHeaderDataEnd - 256) + " is inside the hash tables"),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

TEST_F(DamagedTest, LinkPastTheEndOfTheFileIsAReadFailure) {
  built = b::BuildBbs(Bucket1Base());
  Damage([](b::BuiltBbs& x) {
    b::BaseLayout& base = x.Base();
    b::Put32(x.File(base.hdr_file),
             base.HeaderOffset(base.Message(1025).record) + b::kMsgNumberChain, 999);
  });
  EXPECT_EQ(ExitCodeOf([this] { DeleteLocked(1); }), 2);
  const auto lines = fake.ScreenLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), std::string("READ Error 100 on file ") + kHdrPath),
      lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
}

}  // namespace
}  // namespace postcull::msgtest
