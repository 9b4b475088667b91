// The hash indexes: slot addressing, chain walks with their read counts, the
// record-number hints, and the removal of a header from both indexes.
#include "msgbase/message_index.h"

#include <gtest/gtest.h>

#include "msgbase/base_fixture.h"
#include "msgbase/message_base.h"

namespace postcull::msgtest {
namespace {

constexpr IndexKind kByNumber = IndexKind::kByNumber;
constexpr IndexKind kById = IndexKind::kById;

// Bucket 1 holds 3073, 1025 and 1 (in that order from the head) in both
// indexes (Id = Number); 2 and 1024 sit alone in buckets 2 and 0.
b::BbsDescription ChainBase() {
  b::BbsDescription d;
  b::BaseDescription& base = d.Mail();
  base.id_offset = 0;
  for (std::int32_t n : {1, 2, 1024, 1025, 3073}) {
    b::MessageDescription m;
    m.number = n;
    m.id = n;
    base.messages.push_back(m);
  }
  base.header_shuffle_seed = 7;  // records not in Number order
  return d;
}

class IndexTest : public BaseTest {
 protected:
  void SetUp() override {
    Build(ChainBase());
    OpenMail();
    fake.ClearCalls();
  }
  RecordNumber RecordOf(std::int32_t number) const { return built.Base().Message(number).record; }
  std::vector<testing::FakeCall> Reads() const {
    std::vector<testing::FakeCall> reads;
    for (const testing::FakeCall& c : fake.Calls()) {
      if (c.op == testing::FakeOp::kRead) reads.push_back(c);
    }
    return reads;
  }
  Bytes RecordBytes(RecordNumber r) const {
    const auto at = built.Base().HeaderOffset(r);
    return Bytes(before.hdr.begin() + at, before.hdr.begin() + at + 256);
  }
};

TEST_F(IndexTest, SlotsLieWhereTheTablesPutThem) {
  EXPECT_EQ(BucketOf(1025), 1);
  EXPECT_EQ(BucketOf(1024), 0);
  EXPECT_EQ(BucketOf(1), 1);
  EXPECT_EQ(BucketOffset(kByNumber, 1), 144);
  EXPECT_EQ(BucketOffset(kById, 1), 4240);
  EXPECT_EQ(BucketOffset(kById, 1023), 4236 + 4092);

  RecordNumber head = -1;
  ReadBucket(CurrentBase, head, kByNumber, 1);
  EXPECT_EQ(head, RecordOf(3073));
  ReadBucket(CurrentBase, head, kByNumber, 0);
  EXPECT_EQ(head, RecordOf(1024));
  const std::vector<testing::FakeCall> reads = Reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].position, 144u);
  EXPECT_EQ(reads[0].count, 4u);
  EXPECT_EQ(reads[1].position, 140u);

  // A write changes exactly the four bytes of its slot.
  WriteBucket(CurrentBase, 0x01020304, kById, 1);
  Expected want(before, built.Base());
  want.Slot(b::IndexKind::kById, 1, 0x01020304);
  ExpectSameBase(Files(), want.image);
}

TEST_F(IndexTest, ChainWalkStopsAtTheFirstKeyNotAboveTheOneSought) {
  struct Case {
    std::int32_t key;
    bool found;
    int reads;
  };
  const Case cases[] = {
      {3073, true, 1},   // the head
      {1025, true, 2},   // reads 3073, then 1025
      {1, true, 3},      // the end of the chain
      {2049, false, 2},  // fails at 1025, the first smaller key
      {4097, false, 1},  // fails at the head, already smaller
      {2, true, 1},      // alone in bucket 2
      {1026, false, 1},  // bucket 2: 2 is smaller
      {5, false, 0},     // empty slot: no record read
  };
  for (IndexKind kind : {kByNumber, kById}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("key " + std::to_string(c.key) + " kind " + std::to_string(int(kind)));
      fake.ClearCalls();
      MessageHeader h;
      const RecordNumber r = FindHeader(CurrentBase, h, kind, c.key, 0);
      EXPECT_EQ(HeaderRecordReads(), c.reads);
      EXPECT_EQ(TableReads(), 1);
      if (c.found) {
        EXPECT_EQ(r, RecordOf(c.key));
        EXPECT_EQ(Bytes(h.bytes.begin(), h.bytes.end()), RecordBytes(r));
      } else {
        EXPECT_EQ(r, 0);
      }
    }
  }
  // The ById slot of bucket 1 is the one read for Id 1025.
  fake.ClearCalls();
  MessageHeader h;
  FindHeader(CurrentBase, h, kById, 1025, 0);
  EXPECT_EQ(Reads().front().position, 4240u);
}

TEST_F(IndexTest, RightHintTakesOneReadAndNoTable) {
  MessageHeader h;
  EXPECT_EQ(FindHeader(CurrentBase, h, kByNumber, 1025, RecordOf(1025)), RecordOf(1025));
  EXPECT_EQ(HeaderRecordReads(), 1);
  EXPECT_EQ(TableReads(), 0);
  EXPECT_EQ(h.Number(), 1025);
}

TEST_F(IndexTest, WrongHintsFallBackToTheChainWalk) {
  const auto count = static_cast<std::int32_t>((before.hdr.size() - b::kHdrDataOffset) / 256);
  struct Case {
    const char* what;
    RecordNumber hint;
    int extra_reads;  // reads of the hint itself
  };
  const Case cases[] = {
      {"another message's record", RecordOf(3073), 1},
      {"no hint", 0, 0},
      {"negative", -3, 0},
      {"one past the last record", count + 1, 0},
      {"far beyond the end", 0x7FFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::int32_t key : {1025, 2049}) {
      fake.ClearCalls();
      MessageHeader h;
      const RecordNumber r = FindHeader(CurrentBase, h, kByNumber, key, c.hint);
      EXPECT_EQ(r, key == 1025 ? RecordOf(1025) : 0);
      EXPECT_EQ(HeaderRecordReads(), 2 + c.extra_reads);
      EXPECT_EQ(TableReads(), 1);
    }
  }
}

// Records on the free list may still carry the key of the message they held:
// such a hint is refused and the chain walk finds the message where it lives.
using FreedHintTest = BaseTest;

TEST_F(FreedHintTest, FreedRecordWithTheSameKeyIsNotTaken) {
  b::BbsDescription d;
  b::BaseDescription& base = d.Mail();
  for (int i = 0; i < 3; ++i) base.messages.emplace_back();
  base.messages[1].moved = true;  // message 2 now lives elsewhere
  Build(d);
  OpenMail();
  const b::MessageLayout& m2 = built.Base().Message(2);
  ASSERT_NE(m2.old_record, 0);
  ASSERT_EQ(before.hdr[built.Base().HeaderOffset(m2.old_record)], 0xFF);
  ASSERT_EQ(b::Get32(before.hdr, built.Base().HeaderOffset(m2.old_record) + 1) & 0xFF, 2);

  MessageHeader h;
  EXPECT_EQ(FindHeader(CurrentBase, h, kByNumber, 2, m2.old_record), m2.record);
  EXPECT_EQ(h.Status(), before.hdr[built.Base().HeaderOffset(m2.record)]);
  EXPECT_NE(h.Status(), 0xFF);
}

TEST_F(IndexTest, UnlinkingTheHeadRewritesTheSlotOnly) {
  UnlinkFromChain(CurrentBase, 3073, kByNumber);
  Expected want(before, built.Base());
  want.Slot(b::IndexKind::kByNumber, 1, RecordOf(1025));
  ExpectSameBase(Files(), want.image);
  MessageHeader h;
  EXPECT_EQ(FindHeader(CurrentBase, h, kByNumber, 3073, 0), 0);
  EXPECT_EQ(FindHeader(CurrentBase, h, kByNumber, 1, 0), RecordOf(1));
}

TEST_F(IndexTest, UnlinkingALaterHeaderRewritesOnlyItsPredecessor) {
  UnlinkFromChain(CurrentBase, 1025, kById);
  Expected want(before, built.Base());
  b::Put32(want.image.hdr, want.HeaderAt(3073) + b::kMsgIdChain, RecordOf(1));
  ExpectSameBase(Files(), want.image);

  UnlinkFromChain(CurrentBase, 1, kById);  // now the end, after 3073
  b::Put32(want.image.hdr, want.HeaderAt(3073) + b::kMsgIdChain, 0);
  ExpectSameBase(Files(), want.image);
}

TEST_F(IndexTest, UnlinkingAnAbsentKeyChangesNothing) {
  for (std::int32_t key : {2049, 4097, 5, 1 + 4 * 1024}) {
    UnlinkFromChain(CurrentBase, key, kByNumber);
    UnlinkFromChain(CurrentBase, key, kById);
  }
  // The walk does not stop early at a smaller key: it reads the whole chain.
  fake.ClearCalls();
  UnlinkFromChain(CurrentBase, 2049, kByNumber);
  EXPECT_EQ(HeaderRecordReads(), 3);
  ExpectSameBase(Files(), before);
}

TEST_F(IndexTest, RemoveHeaderLeavesBothIndexesAndHeadsTheFreeList) {
  for (std::int32_t number : {1025, 3073}) {
    const RecordNumber r = RecordOf(number);
    RemoveHeader(CurrentBase, r, number, number);
    Expected want(before, built.Base());
    want.RemoveFromIndex(number);
    ExpectSameBase(Files(), want.image);
    before = want.image;

    MessageHeader h;
    EXPECT_EQ(FindHeader(CurrentBase, h, kByNumber, number, 0), 0);
    EXPECT_EQ(FindHeader(CurrentBase, h, kById, number, 0), 0);
    EXPECT_EQ(b::Get32(Files().hdr, b::kHeaderFreeHead), r);
    EXPECT_EQ(FindHeader(CurrentBase, h, kByNumber, 1, 0), RecordOf(1));
  }
}

}  // namespace
}  // namespace postcull::msgtest
