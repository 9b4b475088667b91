// The write stage on its own: while active, writes of its sharing's files are
// recorded and not made, reads see them laid over the files (later over
// earlier), what the reads found in the files is kept; the writes of a change
// sealed stay laid over the changes after it; once deactivated, or destroyed,
// reads and writes reach the files again and nothing recorded is made.
#include "recfile/write_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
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

TEST_F(WriteStageTest, SealedWritesLieUnderTheCurrentChange) {
  using Bytes = std::vector<std::uint8_t>;
  WriteStage stage(sharing);
  EXPECT_FALSE(stage.HasSealed());
  Write(10, {0xA0, 0xA1});
  const std::vector<StagedWrite> first = stage.Seal();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bytes, (Bytes{0xA0, 0xA1}));
  EXPECT_TRUE(stage.Writes().empty());
  EXPECT_TRUE(stage.HasSealed());

  Write(11, {0xB1});
  Write(20, {0xC0});
  EXPECT_EQ(Read(8, 6), (Bytes{9, 10, 0xA0, 0xB1, 13, 14}));  // both layers
  Bytes under(6);
  stage.ReadUnder(file, 8, under.data(), 6);
  EXPECT_EQ(under, (Bytes{9, 10, 0xA0, 0xA1, 13, 14}));  // the sealed layer only
  stage.ReadUnder(file, 40, under.data(), 4);            // recorded nowhere
  ASSERT_EQ(stage.Writes().size(), 2u);

  SeenReads seen = stage.TakeSeen();
  std::uint8_t out[2] = {};
  ASSERT_TRUE(seen.Find(file, 10, out, 2));  // found under the current change's writes
  EXPECT_EQ(out[0], 0xA0);
  EXPECT_EQ(out[1], 0xA1);
  EXPECT_FALSE(seen.Find(file, 40, out, 1));

  // Taken out, the current change's writes no longer show; the sealed ones do.
  EXPECT_EQ(stage.TakeWrites().size(), 2u);
  EXPECT_EQ(Read(10, 2), (Bytes{0xA0, 0xA1}));
  EXPECT_EQ(Read(20, 1), (Bytes{21}));

  // A second change sealed over the first: the net bytes of the layer.
  Write(11, {0xD1, 0xD2});
  EXPECT_EQ(stage.Seal().size(), 1u);
  EXPECT_FALSE(stage.TakeSeen().Find(file, 10, out, 1));  // sealing drops what was seen
  const ByteExtents* net = stage.Sealed(file);
  ASSERT_NE(net, nullptr);
  Bytes sealed(3);
  ASSERT_TRUE(net->Get(10, sealed.data(), 3));
  EXPECT_EQ(sealed, (Bytes{0xA0, 0xD1, 0xD2}));
  EXPECT_EQ(net->Bytes(), 3u);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(fake.FileBytes(kMailHdr), original);
}

// Many writes over a larger file, sealed now and then, against the plain
// overlay: every write of the stage over the file's bytes, in staging order.
// Odd seeds run with a read cache active too.
TEST_F(WriteStageTest, ManyWritesReadAsThePlainOverlay) {
  constexpr char kText[] = "C:\\BBS\\MAIL.MSG";
  constexpr std::int32_t kLength = 16384;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](std::int32_t n) {
      return std::uniform_int_distribution<std::int32_t>(0, n - 1)(rng);
    };
    std::vector<std::uint8_t> bytes(kLength);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
    fake.AddFile(kText, bytes);
    SharedFile text;
    AssignFile(text, sharing, kText);
    ASSERT_EQ(OpenSharedFile(text), kDosOk);
    std::unique_ptr<ReadCache> cache;
    if (seed % 2 == 1) cache = std::make_unique<ReadCache>(sharing);
    WriteStage stage(sharing);
    struct Placed {
      std::int32_t at;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Placed> sealed, current;
    auto plain = [&](std::int32_t at, std::int32_t n, bool with_current) {
      std::vector<std::uint8_t> out(bytes.begin() + at, bytes.begin() + at + n);
      auto lay = [&](const std::vector<Placed>& writes) {
        for (const Placed& w : writes) {
          const std::int32_t from = std::max(at, w.at);
          const std::int32_t to =
              std::min(at + n, w.at + static_cast<std::int32_t>(w.bytes.size()));
          for (std::int32_t pos = from; pos < to; ++pos)
            out[static_cast<std::size_t>(pos - at)] = w.bytes[static_cast<std::size_t>(pos - w.at)];
        }
      };
      lay(sealed);
      if (with_current) lay(current);
      return out;
    };
    std::vector<std::pair<std::int32_t, std::int32_t>> reads;  // of the current change
    int staged = 0;
    // Short changes (scanned) for the first seeds, long ones (kept by position) after.
    const std::int32_t seal_one_in = seed <= 2 ? 20 : 400;
    for (int step = 0; step < 2500; ++step) {
      const int what = below(seal_one_in) == 0 ? 20 : below(19);
      const std::int32_t n = 1 + below(below(2) ? 4 : 256);
      const std::int32_t at = below(kLength - n);
      if (what < 13) {
        std::vector<std::uint8_t> w(static_cast<std::size_t>(n));
        for (auto& b : w) b = static_cast<std::uint8_t>(below(256));
        SharedWrite(text, w.data(), at, static_cast<std::uint16_t>(n));
        current.push_back({at, w});
        ++staged;
      } else if (what < 19) {
        std::vector<std::uint8_t> got(static_cast<std::size_t>(n)), under(got.size());
        SharedRead(text, got.data(), at, static_cast<std::uint16_t>(n));
        ASSERT_EQ(got, plain(at, n, true)) << "read at " << at << " of " << n;
        stage.ReadUnder(text, at, under.data(), static_cast<std::uint16_t>(n));
        ASSERT_EQ(under, plain(at, n, false)) << "under at " << at << " of " << n;
        reads.emplace_back(at, n);
      } else {
        const std::vector<StagedWrite> writes = stage.Seal();
        ASSERT_EQ(writes.size(), current.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
          ASSERT_EQ(writes[i].position, current[i].at);
          ASSERT_EQ(writes[i].bytes, current[i].bytes);
        }
        sealed.insert(sealed.end(), current.begin(), current.end());
        current.clear();
        reads.clear();
      }
    }
    EXPECT_GT(staged, 1500);
    ASSERT_EQ(stage.Writes().size(), current.size());
    // What the current change's reads found under its own writes.
    const SeenReads seen = stage.TakeSeen();
    for (const auto& [at, n] : reads) {
      std::vector<std::uint8_t> found(static_cast<std::size_t>(n));
      ASSERT_TRUE(seen.Find(text, at, found.data(), found.size()));
      ASSERT_EQ(found, plain(at, n, false));
    }
    EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
    EXPECT_EQ(fake.FileBytes(kText), bytes);
    stage.Deactivate();
    CloseSharedFile(text);
  }
}

TEST(SeenReads, ReadsThatMeetAreFoundTogetherAndTheFirstBytesStay) {
  SharedFile a;
  SeenReads seen;
  const std::uint8_t first[4] = {1, 2, 3, 4}, second[4] = {9, 9, 5, 6};
  seen.Add(a, 10, first, 4);   // 10..13
  seen.Add(a, 12, second, 4);  // 12..15: 12 and 13 were found first
  std::uint8_t out[6] = {};
  ASSERT_TRUE(seen.Find(a, 10, out, 6));
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 6), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(seen.Find(a, 9, out, 2));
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
