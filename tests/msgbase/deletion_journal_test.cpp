// The deletion journal: its record as the format table gives it, and what a
// deletion writes there and when. The record is whole before the first write
// to the BBS files, each write is counted after it is made, the record is
// done after the last; a durable run commits the journal before the first
// write and the three files before the record is done; the journal is gone
// at the close unless something in it is unfinished or another run has it.
#include "msgbase/deletion_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/base_fixture.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "platform/crc32.h"
#include "platform/little_endian.h"
#include "tools/builder/random_base.h"

namespace postcull::msgtest {
namespace {

using testing::FakeCall;
using testing::FakeOp;

TEST(Crc32, IsTheChecksumOfZip) {
  const std::string check = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
  EXPECT_EQ(Crc32(bytes, check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(bytes, 0), 0u);
  EXPECT_EQ(Crc32Update(Crc32(bytes, 4), bytes + 4, 5), 0xCBF43926u);
}

JournalRecord SampleRecord() {
  JournalRecord r;
  r.finishes = 0x01020304u;
  r.durable = true;
  r.boot_identity = "0a1b2c3d-boot";
  r.header_path = "C:\\BBS\\MAIL\\MAIL.HDR";
  r.base_name = "MAIL";
  r.number = 77;
  r.record = 9;
  for (std::size_t i = 0; i < r.header.size(); ++i) r.header[i] = static_cast<std::uint8_t>(i * 7);
  r.blocks = {4, 2, 11};
  JournalRegion a;
  a.file = JournalFile::kHeader;
  a.offset = 12;
  a.before.assign(128, 0x11);
  a.after.assign(128, 0x22);
  JournalRegion b;
  b.file = JournalFile::kText;
  b.offset = 780;
  b.before = {1, 2, 3, 4, 5, 6};
  b.after = {0xFF, 2, 0, 0, 0, 0};
  r.regions = {a, b};
  JournalWrite w1;
  w1.region = 0;
  w1.offset = 12;
  w1.bytes.assign(128, 0x22);
  JournalWrite w2;
  w2.region = 1;
  w2.offset = 780;
  w2.bytes = b.after;
  r.writes = {w1, w2};
  return r;
}

TEST(JournalRecordFormat, EveryFieldLiesWhereTheTableSays) {
  JournalRecord r = SampleRecord();
  const std::vector<std::uint8_t> bytes = EncodeRecord(r);
  const std::size_t size =
      kJrFixedSize + 3 * kJrBlockSize + (12 + 256) + (12 + 12) + (12 + 128) + (12 + 6);
  ASSERT_EQ(bytes.size(), size);
  EXPECT_EQ(r.size, static_cast<std::int32_t>(size));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, "PCJ1"));
  EXPECT_EQ(bytes[kJrStateOffset], 'P');
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrWritesMadeOffset]), 0);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrRecordSizeOffset]), static_cast<std::int32_t>(size));
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[kJrChecksumOffset]), Crc32(&bytes[20], size - 20));
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[kJrFinishesOffset]), 0x01020304u);
  EXPECT_EQ(bytes[kJrFlagsOffset], kJournalDurableFlag);
  EXPECT_EQ(bytes[kJrBootIdentityOffset], 13);
  EXPECT_EQ(bytes[kJrHeaderPathOffset], 20);
  EXPECT_EQ(bytes[kJrHeaderPathOffset + 1], 'C');
  EXPECT_EQ(bytes[kJrBaseNameOffset], 4);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrNumberOffset]), 77);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrRecordOffset]), 9);
  EXPECT_EQ(bytes[kJrHeaderOffset + 3], 21);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrBlockCountOffset]), 3);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrRegionCountOffset]), 2);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrWriteCountOffset]), 2);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrFixedSize + 4]), 2);  // the second block
  const std::size_t region0 = kJrFixedSize + 12;
  EXPECT_EQ(bytes[region0 + kJrRegionFileOffset], 0);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[region0 + kJrRegionPositionOffset]), 12);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[region0 + kJrRegionLengthOffset]), 128);
  EXPECT_EQ(bytes[region0 + 12], 0x11);
  EXPECT_EQ(bytes[region0 + 12 + 128], 0x22);
  const std::size_t region1 = region0 + 12 + 256;
  EXPECT_EQ(bytes[region1], 1);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[region1 + 4]), 780);
  const std::size_t write1 = region1 + 12 + 12 + 12 + 128;
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[write1 + kJrWriteRegionOffset]), 1);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[write1 + kJrWritePositionOffset]), 780);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[write1 + kJrWriteLengthOffset]), 6);
  EXPECT_EQ(bytes[write1 + kJrWriteBytesOffset], 0xFF);
}

TEST(JournalRecordFormat, ReadsBackWhatItWrote) {
  JournalRecord r = SampleRecord();
  std::vector<std::uint8_t> bytes = EncodeRecord(r);
  bytes.resize(bytes.size() + 100, 0xEE);  // whatever follows is not read
  JournalRecord back;
  ASSERT_EQ(DecodeRecord(bytes.data(), bytes.size(), back), RecordReading::kWhole);
  EXPECT_EQ(back.finishes, r.finishes);
  EXPECT_TRUE(back.durable);
  EXPECT_EQ(back.boot_identity, r.boot_identity);
  EXPECT_EQ(back.header_path, r.header_path);
  EXPECT_EQ(back.base_name, "MAIL");
  EXPECT_EQ(back.number, 77);
  EXPECT_EQ(back.record, 9);
  EXPECT_EQ(back.header, r.header);
  EXPECT_EQ(back.blocks, r.blocks);
  ASSERT_EQ(back.regions.size(), 2u);
  EXPECT_EQ(back.regions[1].file, JournalFile::kText);
  EXPECT_EQ(back.regions[1].before, r.regions[1].before);
  EXPECT_EQ(back.regions[1].after, r.regions[1].after);
  ASSERT_EQ(back.writes.size(), 2u);
  EXPECT_EQ(back.writes[0].bytes, r.writes[0].bytes);
  EXPECT_FALSE(back.done);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.checksum, r.checksum);
}

TEST(JournalRecordFormat, TheMarksChangeWithoutBreakingTheChecksum) {
  JournalRecord r = SampleRecord();
  std::vector<std::uint8_t> bytes = EncodeRecord(r);
  bytes[kJrStateOffset] = kJournalDone;
  StoreLE<std::int32_t>(&bytes[kJrWritesMadeOffset], 2);
  JournalRecord back;
  ASSERT_EQ(DecodeRecord(bytes.data(), bytes.size(), back), RecordReading::kWhole);
  EXPECT_TRUE(back.done);
  EXPECT_EQ(back.writes_made, 2);
}

TEST(JournalRecordFormat, ARecordCutShortOrChangedIsNotWhole) {
  JournalRecord r = SampleRecord();
  const std::vector<std::uint8_t> bytes = EncodeRecord(r);
  JournalRecord back;
  for (std::size_t n = 1; n < bytes.size(); ++n)
    EXPECT_EQ(DecodeRecord(bytes.data(), n, back), RecordReading::kCut) << "cut after " << n;
  for (std::size_t i = kJrCheckedOffset; i < bytes.size(); ++i) {
    std::vector<std::uint8_t> changed = bytes;
    changed[i] ^= 0x40;
    EXPECT_EQ(DecodeRecord(changed.data(), changed.size(), back), RecordReading::kCut)
        << "byte " << i;
  }
  // Its size, its checksum and an unknown state are checked too.
  for (std::size_t i : {kJrRecordSizeOffset, kJrChecksumOffset, kJrStateOffset}) {
    std::vector<std::uint8_t> changed = bytes;
    changed[i] ^= 0x01;
    EXPECT_EQ(DecodeRecord(changed.data(), changed.size(), back), RecordReading::kCut)
        << "byte " << i;
  }
  const std::vector<std::uint8_t> end(8, 0);
  EXPECT_EQ(DecodeRecord(end.data(), end.size(), back), RecordReading::kEnd);
  EXPECT_EQ(DecodeRecord(end.data(), 0, back), RecordReading::kEnd);
}

class JournalTest : public BaseTest {
 protected:
  // The builder's random base of `seed`, installed and open.
  void StartRandom(std::uint64_t seed) {
    b::BbsDescription d;
    d.Mail() = b::RandomBaseDescription(seed, {.min_messages = 3, .max_messages = 25});
    Build(d);
    OpenMail();
    fake.ClearCalls();
  }
  JournalContents Journal() const {
    JournalContents contents;
    const Bytes bytes = fake.FileBytes(kJournalPath);
    JournalRecord r;
    if (!bytes.empty() && DecodeRecord(bytes.data(), bytes.size(), r) == RecordReading::kWhole)
      contents.records.push_back(r);
    return contents;
  }
  static bool IsBaseFile(const std::string& path) {
    return path == kHdrPath || path == kMsgPath || path == kMbrPath;
  }
  const Bytes& FileIn(const BaseImage& image, JournalFile f) const {
    return f == JournalFile::kHeader ? image.hdr : f == JournalFile::kText ? image.msg : image.mbr;
  }
};

// For a few of the builder's random bases, each message's deletion: at its
// first write to the base the journal holds its whole record, pending, no
// write counted, its regions' before bytes those of the files; afterwards the
// record is done with every write counted and its regions' after bytes those
// of the files; at the close the journal is gone.
TEST_F(JournalTest, TheRecordIsWholeBeforeTheFirstWriteAndDoneAfterTheLast) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StartRandom(seed);
    const b::BaseLayout& layout = built.Base();
    const std::int32_t number = layout.messages[layout.messages.size() / 2].number;
    const BaseImage image = Files();
    bool seen_first = false;
    fake.OnCall([&](const FakeCall& c) {
      if (c.op != FakeOp::kWrite || !IsBaseFile(c.path) || seen_first) return;
      seen_first = true;
      JournalContents j = Journal();
      ASSERT_EQ(j.records.size(), 1u) << "no whole record before the first write";
      const JournalRecord& r = j.records[0];
      EXPECT_FALSE(r.done);
      EXPECT_EQ(r.writes_made, 0);
      EXPECT_EQ(r.number, number);
      EXPECT_EQ(r.record, layout.Message(number).record);
      EXPECT_EQ(r.header_path, kHdrPath);
      EXPECT_EQ(r.base_name, "MAIL");
      EXPECT_EQ(r.boot_identity, "fake-boot-1");
      EXPECT_FALSE(r.durable);
      EXPECT_EQ(r.blocks, layout.Message(number).text_chain);
      const std::size_t at = layout.HeaderOffset(r.record);
      EXPECT_TRUE(std::equal(r.header.begin(), r.header.end(), image.hdr.begin() + at));
      for (const JournalRegion& g : r.regions) {
        const Bytes& file = FileIn(image, g.file);
        EXPECT_TRUE(std::equal(g.before.begin(), g.before.end(), file.begin() + g.offset))
            << "region at " << g.offset;
      }
    });
    Delete(number);
    fake.OnCall(nullptr);
    EXPECT_TRUE(seen_first);
    JournalContents j = Journal();
    ASSERT_EQ(j.records.size(), 1u);
    const JournalRecord& r = j.records[0];
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.writes_made, static_cast<std::int32_t>(r.writes.size()));
    const BaseImage after = Files();
    int base_writes = 0;
    for (const FakeCall& c : fake.Calls())
      if (c.op == FakeOp::kWrite && IsBaseFile(c.path)) ++base_writes;
    EXPECT_EQ(base_writes, static_cast<int>(r.writes.size()));
    for (const JournalRegion& g : r.regions) {
      const Bytes& file = FileIn(after, g.file);
      EXPECT_TRUE(std::equal(g.after.begin(), g.after.end(), file.begin() + g.offset))
          << "region at " << g.offset;
    }
    // Regions of one file never overlap, and each write lies in its region.
    for (std::size_t a = 0; a < r.regions.size(); ++a) {
      for (std::size_t c = a + 1; c < r.regions.size(); ++c) {
        const JournalRegion& x = r.regions[a];
        const JournalRegion& y = r.regions[c];
        EXPECT_FALSE(x.file == y.file && x.offset < y.End() && y.offset < x.End());
      }
    }
    for (const JournalWrite& w : r.writes) {
      const JournalRegion& g = r.regions[static_cast<std::size_t>(w.region)];
      EXPECT_LE(g.offset, w.offset);
      EXPECT_LE(w.offset + static_cast<std::int32_t>(w.bytes.size()), g.End());
    }
    CloseMessageBase(CurrentBase);
    EXPECT_FALSE(fake.HasFile(kJournalPath));
  }
}

// The order of one deletion's writes: the record, then each write to the
// base followed by the count of writes made, then the done mark; the journal
// is opened once for any number of deletions.
TEST_F(JournalTest, EachWriteIsCountedAfterItIsMade) {
  StartRandom(3);
  const b::BaseLayout& layout = built.Base();
  Delete(layout.messages[0].number);
  std::vector<FakeCall> writes;
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kWrite) writes.push_back(c);
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes.front().path, kJournalPath);
  EXPECT_EQ(writes.front().position, 0u);
  const std::size_t n = (writes.size() - 2) / 2;
  ASSERT_EQ(writes.size(), 2 * n + 2);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(IsBaseFile(writes[1 + 2 * i].path)) << i;
    EXPECT_EQ(writes[2 + 2 * i].path, kJournalPath) << i;
    EXPECT_EQ(writes[2 + 2 * i].position, kJrWritesMadeOffset) << i;
    EXPECT_EQ(writes[2 + 2 * i].count, 4u) << i;
  }
  EXPECT_EQ(writes.back().path, kJournalPath);
  EXPECT_EQ(writes.back().position, kJrStateOffset);
  EXPECT_EQ(writes.back().count, 1u);
  EXPECT_EQ(fake.CountCalls(FakeOp::kCommit), 0) << "only a durable run commits";

  Delete(layout.messages[1].number);
  Delete(layout.messages[2].number);
  int opened = 0;
  for (const FakeCall& c : fake.Calls())
    if ((c.op == FakeOp::kOpen || c.op == FakeOp::kCreate) && c.path == kJournalPath &&
        c.result == kDosOk)
      ++opened;
  EXPECT_EQ(opened, 1);
}

TEST_F(JournalTest, ADurableRunCommitsTheJournalFirstAndTheFilesBeforeDone) {
  StartRandom(4);
  CurrentBase.journal.durable = true;
  Delete(built.Base().messages[0].number);
  std::vector<std::string> order;  // commits, and the first and last journal writes
  bool base_written = false;
  for (const FakeCall& c : fake.Calls()) {
    if (c.op == FakeOp::kCommit) order.push_back("commit " + c.path);
    if (c.op == FakeOp::kWrite && IsBaseFile(c.path) && !base_written) {
      base_written = true;
      order.push_back("first write");
    }
    if (c.op == FakeOp::kWrite && c.path == kJournalPath && c.position == kJrStateOffset)
      order.push_back("done");
  }
  const std::vector<std::string> want = {
      "commit " + std::string(kJournalPath), "first write",
      "commit " + std::string(kHdrPath),     "commit " + std::string(kMsgPath),
      "commit " + std::string(kMbrPath),     "done"};
  EXPECT_EQ(order, want);
  EXPECT_TRUE(Journal().records.at(0).durable);
}

// The journal's file at the close of the base: removed when every record in
// it is done; kept while another run has it open (its presence lock) on a
// multinode board.
TEST_F(JournalTest, TheCloseRemovesTheJournalUnlessAnotherRunHasItOpen) {
  const struct {
    const char* what;
    bool multinode;
    bool other_run;
    bool kept;
  } cases[] = {
      {"single node", false, false, false},
      {"multinode, alone", true, false, false},
      {"multinode, another run has it open", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sharing.MultinodeMode = c.multinode;
    StartRandom(5);
    Delete(built.Base().messages[0].number);
    ASSERT_TRUE(fake.HasFile(kJournalPath));
    if (c.other_run) fake.HoldRegion(kJournalPath, kPresenceOffset + 7, 1);
    CloseMessageBase(CurrentBase);
    EXPECT_EQ(fake.HasFile(kJournalPath), c.kept);
    EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
    fake.ReleaseRegions(kJournalPath);
    fake.RemoveFile(kJournalPath);
  }
}

// Two runs on one multinode board hold different presence slots.
TEST_F(JournalTest, EachRunHoldsAPresenceSlotOfItsOwn) {
  sharing.MultinodeMode = true;
  StartRandom(6);
  Delete(built.Base().messages[0].number);
  MessageBase other;
  InitMessageBase(other);
  FileSharing other_sharing;
  other_sharing.FileOpenMode = kDenyNoneReadWrite;
  other_sharing.MultinodeMode = true;
  other_sharing.DosVersion = sharing.DosVersion;
  ASSERT_TRUE(OpenMessageBase(subboards, other_sharing, "MAIL", other, kAllBaseFiles));
  ASSERT_TRUE(LockFile(other.HeaderFile));
  DeleteMessage(other, built.Base().messages[1].number);
  UnlockFile(other.HeaderFile);
  std::vector<std::uint32_t> slots;
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kLock && c.path == kJournalPath && c.result == kDosOk && c.count == 1)
      slots.push_back(c.position - kPresenceOffset);
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0, 1}));
  CloseMessageBase(other);
  EXPECT_TRUE(fake.HasFile(kJournalPath)) << "the first run still has it";
  CloseMessageBase(CurrentBase);
  EXPECT_FALSE(fake.HasFile(kJournalPath));
}

// Another run creates the journal between this run's look for it and its
// creation: the creation finds the name taken and opens the journal there,
// so that both runs write the one file and neither replaces it.
TEST_F(JournalTest, AJournalAnotherRunCreatedMeanwhileIsOpenedAsItIs) {
  StartRandom(7);
  std::optional<DosHandle> other;  // the other run's handle on the journal it made
  fake.OnCall([&](const FakeCall& c) {
    if (other || c.op != FakeOp::kOpen || c.path != kJournalPath || c.result != kDosFileNotFound)
      return;
    fake.AddFile(kJournalPath, {});
    DosHandle h = 0;
    if (fake.Open(kJournalPath, kDenyNoneReadWrite, h) == kDosOk) other = h;
  });
  Delete(built.Base().messages[0].number);
  fake.OnCall(nullptr);
  ASSERT_TRUE(other.has_value());
  std::vector<DosError> creations;
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kCreate && c.path == kJournalPath) creations.push_back(c.result);
  EXPECT_EQ(creations, std::vector<DosError>{kDosFileExists});
  // What this run wrote is in the file the other run has open.
  std::uint8_t signature[4] = {};
  std::uint16_t done = 0;
  ASSERT_EQ(fake.Read(*other, signature, 4, done), kDosOk);
  EXPECT_TRUE(std::equal(signature, signature + 4, kJournalSignature));
  fake.Close(*other);
}

}  // namespace
}  // namespace postcull::msgtest
