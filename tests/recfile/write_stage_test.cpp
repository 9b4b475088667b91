// The write stage on its own: while active, writes of its sharing's files are
// recorded and not made, reads see them laid over the files (later over
// earlier), what the reads found in the files is kept; once deactivated, or
// destroyed, reads and writes reach the files again and nothing recorded is
// made.
#include "recfile/write_stage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "recfile/recfile_fixture.h"

namespace postcull {
namespace {

using testing::FakeOp;

class WriteStageTest : public RecFileTest {
 protected:
  void SetUp() override {
    RecFileTest::SetUp();
    for (std::size_t i = 0; i < 64; ++i) original.push_back(static_cast<std::uint8_t>(i + 1));
    fake.AddFile(kMailHdr, original);
    AssignFile(file, sharing, kMailHdr);
    ASSERT_EQ(OpenSharedFile(file), kDosOk);
    fake.ClearCalls();
  }
  std::vector<std::uint8_t> Read(std::int32_t at, std::uint16_t n) {
    std::vector<std::uint8_t> bytes(n);
    SharedRead(file, bytes.data(), at, n);
    return bytes;
  }
  void Write(std::int32_t at, std::vector<std::uint8_t> bytes) {
    SharedWrite(file, bytes.data(), at, static_cast<std::uint16_t>(bytes.size()));
  }

  std::vector<std::uint8_t> original;
  SharedFile file;
};

TEST_F(WriteStageTest, WritesAreRecordedNotMadeAndReadsSeeThemLaterOverEarlier) {
  {
    WriteStage stage(sharing);
    Write(10, {0xA0, 0xA1, 0xA2, 0xA3});
    Write(12, {0xB0, 0xB1, 0xB2});  // over the end of the first
    EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
    EXPECT_EQ(Read(8, 8), (std::vector<std::uint8_t>{9, 10, 0xA0, 0xA1, 0xB0, 0xB1, 0xB2, 16}));
    ASSERT_EQ(stage.Writes().size(), 2u);
    EXPECT_EQ(stage.Writes()[1].position, 12);
    EXPECT_EQ(stage.Writes()[1].file, &file);
    // What the reads found in the file, before the overlay.
    SeenReads seen = stage.TakeSeen();
    std::uint8_t out[4] = {};
    ASSERT_TRUE(seen.Find(file, 11, out, 4));
    EXPECT_EQ(out[0], 12);
    EXPECT_EQ(out[3], 15);
    EXPECT_FALSE(seen.Find(file, 14, out, 4));  // no read held 14..17 whole
    const std::vector<StagedWrite> taken = stage.TakeWrites();
    EXPECT_EQ(taken.size(), 2u);
  }
  // Destroyed: nothing recorded was made, and the file reads as it was.
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(fake.FileBytes(kMailHdr), original);
  EXPECT_EQ(Read(10, 4), (std::vector<std::uint8_t>{11, 12, 13, 14}));
}

TEST_F(WriteStageTest, DeactivatedTheFilesAreReadAndWrittenAgain) {
  WriteStage stage(sharing);
  Write(0, {0xEE});
  stage.Deactivate();
  stage.Deactivate();  // idempotent
  EXPECT_EQ(sharing.stage, nullptr);
  EXPECT_EQ(Read(0, 2), (std::vector<std::uint8_t>{1, 2}));  // no overlay any more
  Write(1, {0xDD});
  EXPECT_EQ(fake.FileBytes(kMailHdr)[1], 0xDD);
  EXPECT_EQ(stage.Writes().size(), 1u);  // the write made after is not recorded
}

TEST_F(WriteStageTest, OnlyOneStageAtATime) {
  WriteStage stage(sharing);
  EXPECT_EQ(sharing.stage, &stage);
  EXPECT_DEATH({ WriteStage second(sharing); }, "");
}

TEST(SeenReads, KeepsUpToItsLimitAndForgetsOnClear) {
  SharedFile a, b;
  SeenReads seen;
  std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t i = 0; i < SeenReads::kSeenLimit + 5; ++i)
    seen.Add(a, static_cast<std::int32_t>(100 * i), bytes, 8);
  std::uint8_t out[8] = {};
  EXPECT_TRUE(seen.Find(a, 100 * static_cast<std::int32_t>(SeenReads::kSeenLimit - 1) + 2, out, 6));
  EXPECT_EQ(out[0], 3);
  EXPECT_FALSE(seen.Find(a, 100 * static_cast<std::int32_t>(SeenReads::kSeenLimit), out, 8));
  EXPECT_FALSE(seen.Find(b, 0, out, 8));  // another file
  seen.Clear();
  EXPECT_FALSE(seen.Find(a, 0, out, 8));
}

}  // namespace
}  // namespace postcull
