// Damaged files give findings, never a hang or a crash: files shorter than
// their headers claim, record sizes the checker cannot use, and seeded random
// damage to every kind of link (run also under the sanitizers).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/checker_test_base.h"
#include "tools/builder/bbs_builder.h"
#include "tools/checker/base_checker.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::checker {
namespace {

using namespace postcull::layout;
using testing::StandardBase;
using testing::TestBase;

using testing::Check;
using testing::Lines;

// Compares whole lines, not parts of them. Tests use it where the damage may bring further
// findings that they do not pin down.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Each case cuts one file inside its fixed headers. Only the first problem is compared, so
// findings that follow from the lost data are allowed.
TEST(CheckerRobustnessTest, FilesShorterThanTheirHeaders) {
  struct Case {
    const char* what;
    char file;  // 'H', 'T' or 'M'
    std::size_t length;
    const char* problem;
  };
  const Case cases[] = {
      {"empty header file", 'H', 0,
       "MAIL.HDR: file is 0 bytes, shorter than its base header and hash tables (8332 bytes)"},
      {"header file cut inside the ById table", 'H', 5000,
       "MAIL.HDR: file is 5000 bytes, shorter than its base header and hash tables (8332 bytes)"},
      {"text file cut inside its file header", 'T', 7,
       "MAIL.MSG: file is 7 bytes, shorter than its file header (12 bytes)"},
      {"member file cut inside its tree header", 'M', 20,
       "MAIL.MBR: file is 20 bytes, shorter than its file header and tree header (24 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBase b = StandardBase();
    (c.file == 'H' ? b.hdr : c.file == 'T' ? b.msg : b.mbr).resize(c.length);
    CheckReport r = Check(b);
    EXPECT_FALSE(r.Sound());
    EXPECT_TRUE(r.files_read);
    EXPECT_EQ(r.problems.front(), c.problem) << Lines(r.problems);
  }
}

TEST(CheckerRobustnessTest, TextFileCutInsideABlock) {
  // Blocks 8 to 10 are gone: message 6's TextStart and the free list point past the end.
  TestBase b = StandardBase();
  // Ten blocks of 256 bytes after the 12-byte file header become seven and a part: 12 + 1792 + 100
  // = 1904 bytes.
  b.msg.resize(kFileHeaderSize + 7 * kTextBlockSize + 100);
  CheckReport r = Check(b);
  EXPECT_EQ(Lines(r.problems),
            "MAIL.MSG free list: link to block 9 from the file header is outside the file's 7 "
            "records\n"
            "message 2054 (record 10): text chain links to block 8 from TextStart, outside "
            "MAIL.MSG's 7 blocks\n");
  // The leftover part of a block is a note, not a problem, and it comes ahead of the other notes.
  EXPECT_EQ(r.notes.front(),
            "MAIL.MSG: 100 bytes after the last whole record (record 7) are not a record");
}

TEST(CheckerRobustnessTest, HeaderFileCutInsideTheLastRecord) {
  TestBase b = StandardBase();
  // Record 10 is no longer whole and drops out, which leaves 9 records. Two of them are free,
  // hence 7 messages against the stored count of 8.
  b.hdr.resize(b.hdr.size() - 100);
  CheckReport r = Check(b);
  EXPECT_FALSE(r.Sound());
  EXPECT_TRUE(Has(r.problems, "base header: MessageCount 8, but the base holds 7 messages"))
      << Lines(r.problems);
  EXPECT_TRUE(Has(r.problems,
                  "ById chain of bucket 104: link to record 10 from the table slot is outside "
                  "the file's 9 records"))
      << Lines(r.problems);
}

TEST(CheckerRobustnessTest, DataOffsetPastTheEndLeavesNoRecords) {
  TestBase b = StandardBase();
  // 1 << 30 is 1073741824, far past the 2572 bytes that the header and ten blocks take up.
  TestBase::File32(b.msg, kHeaderDataOffset, 1 << 30);
  // The offset is read as a signed number, so -5 counts as lying before the end of the headers and
  // not as a huge offset.
  TestBase::File32(b.mbr, kHeaderDataOffset, -5);
  CheckReport r = Check(b);
  EXPECT_TRUE(Has(r.problems,
                  "MAIL.MSG: file is 2572 bytes, shorter than its data offset "
                  "1073741824"))
      << Lines(r.problems);
  EXPECT_TRUE(Has(r.problems,
                  "MAIL.MBR: data offset -5 lies inside its file header and tree "
                  "header (which end at 24)"))
      << Lines(r.problems);
}

// A record size of 0 can neither divide a file into records nor step through it. The exact match
// also shows that a refused file causes no follow-on findings about the messages and members that
// depend on it.
TEST(CheckerRobustnessTest, RecordSizeZeroIsRefused) {
  TestBase b = StandardBase();
  TestBase::File16(b.msg, kHeaderRecordSize, 0);
  TestBase::File16(b.mbr, kHeaderRecordSize, 0);
  CheckReport r = Check(b);
  EXPECT_EQ(Lines(r.problems),
            "MAIL.MSG: record size 0, expected 256\n"
            "MAIL.MBR: record size 0, expected 61 to 128\n");
}

// For most edits the test asks only that Check returns. Some edits change nothing: BasePrev of
// record 2 already holds 1, so target 1 leaves the base sound.
TEST(CheckerRobustnessTest, EverySlotAndLinkPointingAtEveryRecordTerminates) {
  // Each link of each kind in turn names each record (and past the end):
  // every combination of loop, join and stray link a single field can make.
  const std::size_t header_links[] = {kMsgNumberChain, kMsgIdChain,       kMsgTextStart,
                                      kMsgBasePrev,    kMsgBaseNext,      kMsgThreadPrev,
                                      kMsgThreadNext,  kMsgRecipientPrev, kMsgRecipientNext};
  int runs = 0;
  for (std::size_t at : header_links) {
    for (std::int32_t rec = 1; rec <= 10; ++rec) {
      // What a target means depends on the field. In a hash chain, 9 is a live record and 11 is
      // past the end; as a TextStart, 9 is a free block; as a thread link, none of the six is an
      // Id in the base.
      for (std::int32_t target : {1, 4, 6, 9, 11, -1}) {
        TestBase b = StandardBase();
        b.Header32(rec, at, target);
        CheckReport r = Check(b);
        ++runs;
        (void)r;
      }
    }
  }
  for (std::int32_t block = 1; block <= 10; ++block) {
    for (std::int32_t target = 0; target <= 11; ++target) {
      TestBase b = StandardBase();
      // Both links are set because a block is either in a text chain or on the free list.
      // Whichever walk reaches it meets the new target.
      b.Block32(block, kTextNextBlock, target);
      b.Block32(block, kFreeNext, target);
      CheckReport r = Check(b);
      ++runs;
      // A block that names itself is a loop in either kind of list, so here the verdict is
      // certain.
      if (target == block) {
        EXPECT_FALSE(r.Sound()) << "block " << block;
      }
    }
  }
  for (std::int32_t m = 1; m <= 6; ++m) {
    for (std::int32_t target = 0; target <= 7; ++target) {
      for (std::size_t at : {kLeftLink, kRightLink}) {
        TestBase b = StandardBase();
        b.Member32(m, at, target);
        CheckReport r = Check(b);
        ++runs;
        // Record 2 is free and outside the tree, so a tree link in it that names itself is not a
        // loop in the tree.
        if (target == m && m != 2) {
          EXPECT_FALSE(r.Sound()) << "member " << m;
        }
      }
    }
  }
  // The loops make 9 * 10 * 6 = 540, 10 * 12 = 120 and 6 * 8 * 2 = 96 runs, 756 in all. The bound
  // catches a loop that stops running its cases.
  EXPECT_GT(runs, 600);
}

TEST(CheckerRobustnessTest, SeededRandomDamageNeverHangsOrCrashes) {
  // The fixed seed gives the same damage on each run, so a round number in a failure is enough to
  // repeat it.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    TestBase b = StandardBase();
    std::vector<std::uint8_t>* files[] = {&b.hdr, &b.msg, &b.mbr};
    int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      std::vector<std::uint8_t>& f = *files[rng() % 3];
      // About one edit in ten shortens the file, possibly to nothing; later edits of the round
      // then work on what is left.
      if (rng() % 10 == 0) {
        f.resize(rng() % (f.size() + 1));  // cut the file anywhere
        continue;
      }
      // An edit writes four bytes, so a shorter file has no room for one. A size of 3 would also
      // make the divisor below zero.
      if (f.size() < 4) continue;
      // The result runs from 0 to size - 4, so the last byte written is at most the last byte of
      // the file.
      std::size_t at = rng() % (f.size() - 3);
      // Mostly small values, so that links land on real records.
      std::int32_t v = rng() % 4 == 0 ? static_cast<std::int32_t>(rng())
                                      : static_cast<std::int32_t>(rng() % 14) - 1;
      TestBase::File32(f, at, v);
    }
    // Checking the same bytes twice shows up results that depend on leftover state or
    // uninitialised memory.
    CheckReport first = Check(b);
    CheckReport again = Check(b);
    // The verdict depends on the bytes only.
    ASSERT_EQ(Lines(first.problems), Lines(again.problems)) << "round " << round;
    ASSERT_EQ(Lines(first.notes), Lines(again.notes)) << "round " << round;
  }
}

TEST(CheckerRobustnessTest, LongLoopsInALargeBaseAreFoundQuickly) {
  // 3000 messages in one thread, one recipient, one hash bucket; every chain
  // is then closed into a loop at its end.
  builder::BaseDescription d;
  // Keys are multiples of 1024, so they all fall into bucket 0. Each message replies to the one
  // before it, which puts all 3000 into one thread.
  for (std::int32_t i = 1; i <= 3000; ++i) {
    d.messages.push_back(
        testing::Message(i * 1024, i * 1024, "SYSOP", i == 1 ? 0 : (i - 1) * 1024));
  }
  TestBase b = testing::Build(d);  // message i in header record i, its one text block i
  CheckReport sound = Check(b);
  // Shows that the long chains are sound in themselves, so the findings below come from the five
  // edits that follow.
  EXPECT_TRUE(sound.Sound()) << Lines(sound.problems);
  // The chain descends from record 3000 to record 1, so its end is the first message. This link
  // needs a record position, hence RecordOf.
  b.Message32(1024, kMsgNumberChain, b.RecordOf(3000 * 1024));
  // This link and the next two take a Number or an Id instead; the two are equal in this base.
  b.Message32(3000 * 1024, kMsgBaseNext, 1024);
  b.Message32(3000 * 1024, kMsgRecipientNext, 1024);
  b.Message32(3000 * 1024, kMsgThreadNext, 1024);
  // The last message's only block now names itself, the shortest loop there can be.
  b.Block32(3000, kTextNextBlock, 3000);
  CheckReport r = Check(b);
  EXPECT_TRUE(
      Has(r.problems, "ByNumber chain of bucket 0 loops back to record 3000 (from record 1)"))
      << r.problems.size();
  EXPECT_TRUE(Has(r.problems,
                  "base list loops back to message 1024 (record 1) (from message "
                  "3072000 (record 3000))"));
  EXPECT_TRUE(Has(r.problems,
                  "thread chain of Id 1024 loops back to message 1024 (record 1, Id "
                  "1024) (from message 3072000 (record 3000, Id 3072000))"));
  EXPECT_TRUE(Has(r.problems,
                  "member \"SYSOP\" (record 1): recipient list loops back to message "
                  "1024 (record 1) (from message 3072000 (record 3000))"));
  EXPECT_TRUE(Has(r.problems,
                  "message 3072000 (record 3000): text chain loops back to block 3000 "
                  "(from block 3000)"));
}

}  // namespace
}  // namespace postcull::checker
