// The read cache of one hold: reads it holds whole are served without a DOS
// call, writes go through it, the length is asked once; it forgets at close,
// at reopen, at a stale-length repair and when it is destroyed; and a seeded
// random mix of reads and writes through two handles reads exactly what the
// file holds.
#include "recfile/read_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "recfile/recfile_fixture.h"

namespace postcull {
namespace {

using testing::FakeOp;
using Bytes = std::vector<std::uint8_t>;

class ReadCacheTest : public RecFileTest {
 protected:
  void SetUp() override {
    RecFileTest::SetUp();
    for (std::size_t i = 0; i < 600; ++i) original.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    fake.AddFile(kMailHdr, original);
    AssignFile(file, sharing, kMailHdr);
    ASSERT_EQ(OpenSharedFile(file), kDosOk);
    fake.ClearCalls();
  }
  Bytes Read(SharedFile& f, std::int32_t at, std::uint16_t n) {
    Bytes bytes(n);
    SharedRead(f, bytes.data(), at, n);
    return bytes;
  }
  Bytes Read(std::int32_t at, std::uint16_t n) { return Read(file, at, n); }
  Bytes Held(std::int32_t at, std::size_t n) const {
    const Bytes all = fake.FileBytes(kMailHdr);
    return Bytes(all.begin() + at, all.begin() + at + static_cast<std::ptrdiff_t>(n));
  }
  int Reads() const { return fake.CountCalls(FakeOp::kRead); }

  Bytes original;
  SharedFile file;
};

// A read the cache does not hold is made as the aligned block around it, up
// to the file's end; a read it holds whole is served.
TEST_F(ReadCacheTest, ReadsAreMadeAsTheirBlocksAndServedWhenHeldWhole) {
  Bytes big;
  for (std::size_t i = 0; i < 3 * kReadAheadBytes + 1000; ++i)
    big.push_back(static_cast<std::uint8_t>(i * 13 + 1));
  fake.AddFile(kMailHdr, big);
  CloseSharedFile(file);
  ASSERT_EQ(OpenSharedFile(file), kDosOk);
  struct Case {
    std::int32_t at;
    std::uint16_t count;
    bool from_file;  // a DOS read is made: of `read_count` bytes at `read_at`
    std::uint32_t read_at, read_count;
    const char* why;
  };
  const std::uint32_t block = kReadAheadBytes;
  const std::int32_t b = kReadAheadBytes;
  const Case cases[] = {
      {100, 50, true, 0, block, "nothing kept yet: its block"},
      {100, 50, false, 0, 0, "the same again"},
      {b - 1096, 1000, false, 0, 0, "elsewhere in that block"},
      {b - 96, 200, true, 0, 2 * block, "across two blocks: both"},
      {2 * b + 808, 10, true, 2 * block, block, "the next block"},
      {3 * b + 712, 200, true, 3 * block, 1000, "the last block, to the end of the file"},
      {3 * b - 288, 1000, false, 0, 0, "over two blocks held"},
  };
  ReadCache cache(sharing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int before = Reads();
    EXPECT_EQ(Read(c.at, c.count), Held(c.at, c.count));
    EXPECT_EQ(Reads() - before, c.from_file ? 1 : 0);
    if (c.from_file) {
      EXPECT_EQ(fake.Calls().back().position, c.read_at);
      EXPECT_EQ(fake.Calls().back().count, c.read_count);
    }
  }
  EXPECT_EQ(cache.Served(), 3u);
}

TEST_F(ReadCacheTest, WritesGoThroughAndTheLengthIsAskedOnce) {
  ReadCache cache(sharing);
  EXPECT_EQ(SharedFileSize(file), 600);
  const int seeks = fake.CountCalls(FakeOp::kSeek);
  EXPECT_EQ(SharedFileSize(file), 600);
  EXPECT_EQ(fake.CountCalls(FakeOp::kSeek), seeks);  // from memory

  // A second handle of the same path, with bytes of its own kept.
  SharedFile other;
  AssignFile(other, sharing, kMailHdr);
  ASSERT_EQ(OpenSharedFile(other), kDosOk);
  Read(0, 40);
  Read(other, 0, 40);
  EXPECT_EQ(SharedFileSize(other), 600);
  const Bytes w = {0xE1, 0xE2, 0xE3};
  SharedWrite(file, w.data(), 10, 3);
  // Past the end: the file grows, and this handle's length with it.
  const Bytes tail(10, 0xF0);
  SharedWrite(file, tail.data(), 595, 10);

  const int reads = Reads();
  EXPECT_EQ(Read(0, 40), Held(0, 40));
  EXPECT_EQ(Read(other, 0, 40), Held(0, 40));
  EXPECT_EQ(Read(8, 4), (Bytes{Held(8, 2)[0], Held(8, 2)[1], 0xE1, 0xE2}));
  EXPECT_EQ(Reads(), reads);
  EXPECT_EQ(SharedFileSize(file), 605);
  EXPECT_EQ(fake.FileBytes(kMailHdr).size(), 605u);
  const int seeks_now = fake.CountCalls(FakeOp::kSeek);
  EXPECT_EQ(SharedFileSize(other), 605);  // asked again: the write ran past what it had
  EXPECT_GT(fake.CountCalls(FakeOp::kSeek), seeks_now);
  CloseSharedFile(other);
}

TEST_F(ReadCacheTest, ForgottenAtCloseAtTheEndOfTheHoldAndAfterARepair) {
  {
    ReadCache cache(sharing);
    Read(0, 50);
    // Closed and reopened on new contents: nothing of the old is served.
    CloseSharedFile(file);
    Bytes changed = original;
    changed[5] ^= 0xFF;
    fake.AddFile(kMailHdr, changed);
    ASSERT_EQ(OpenSharedFile(file), kDosOk);
    const int reads = Reads();
    EXPECT_EQ(Read(0, 50), Held(0, 50));
    EXPECT_EQ(Read(5, 1)[0], changed[5]);
    EXPECT_EQ(Reads(), reads + 1);
    EXPECT_EQ(sharing.cache, &cache);
  }
  {
    // The stale-length repair goes to the files; the length kept is dropped.
    ReadCache cache(sharing);
    fake.MakeLengthStale(kMailHdr, 500);
    EXPECT_EQ(SharedFileSize(file), 500);
    EXPECT_EQ(Read(550, 10), Held(550, 10));  // short at first: repaired, then read
    EXPECT_EQ(SharedFileSize(file), 600);
  }
  EXPECT_EQ(sharing.cache, nullptr);
  const int reads = Reads();
  Read(0, 50);
  EXPECT_EQ(Reads(), reads + 1);  // the hold is over: read afresh
}

TEST_F(ReadCacheTest, OnlyOneCacheAtATime) {
  ReadCache cache(sharing);
  EXPECT_DEATH({ ReadCache second(sharing); }, "");
}

// Reads and writes at random through two handles of one file, some past its
// end: every read returns what the file holds, and many are served.
TEST_F(ReadCacheTest, RandomReadsAndWritesReadWhatTheFileHolds) {
  SharedFile other;
  AssignFile(other, sharing, kMailHdr);
  ASSERT_EQ(OpenSharedFile(other), kDosOk);
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](std::int32_t n) {
      return std::uniform_int_distribution<std::int32_t>(0, n - 1)(rng);
    };
    ReadCache cache(sharing);
    for (int step = 0; step < 1500; ++step) {
      SharedFile& through = below(4) == 0 ? other : file;
      const auto length = static_cast<std::int32_t>(fake.FileBytes(kMailHdr).size());
      const std::int32_t n = 1 + below(64);
      if (below(4) == 0) {
        const std::int32_t at = below(length - n / 2);  // now and then past the end
        Bytes w(static_cast<std::size_t>(n));
        for (auto& b : w) b = static_cast<std::uint8_t>(below(256));
        SharedWrite(through, w.data(), at, static_cast<std::uint16_t>(n));
      } else if (below(10) == 0) {
        ASSERT_EQ(SharedFileSize(through), length) << "step " << step;
      } else {
        const std::int32_t at = below(std::min(length - n, 700));
        ASSERT_EQ(Read(through, at, static_cast<std::uint16_t>(n)), Held(at, n))
            << "step " << step << ", read at " << at << " of " << n;
      }
    }
    EXPECT_GT(cache.Served(), 500u);
  }
  CloseSharedFile(other);
}

}  // namespace
}  // namespace postcull
