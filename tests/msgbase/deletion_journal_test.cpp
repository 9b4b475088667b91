// The deletion journal: its record as the format table gives it, and what a
// deletion writes there and when. The record is whole before the first write
// to the BBS files, each span is written once, the record is done after the
// last; a durable run commits the journal before the first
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

// 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
TEST(Crc32, IsTheChecksumOfZip) {
  const std::string check = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
  EXPECT_EQ(Crc32(bytes, check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(bytes, 0), 0u);
  // Going on from the checksum of the first 4 bytes with the other 5 must equal one pass over all
  // 9, so data can be summed in pieces.
  EXPECT_EQ(Crc32Update(Crc32(bytes, 4), bytes + 4, 5), 0xCBF43926u);
}

JournalRecord SampleRecord() {
  JournalRecord r;
  r.finishes = 0x01020304u;
  r.durable = true;
  r.header_path = "C:\\BBS\\MAIL\\MAIL.HDR";
  r.base_name = "MAIL";
  HeaderBytes header{};
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 7);
  StoreLE<std::int32_t>(&header[1], 77);
  header[51] = 5;  // ToName "ABCDE"
  std::copy_n("ABCDE", 5, header.begin() + 52);
  SetIdentity(r, header);
  r.record = 9;
  r.blocks = {4, 2, 11};
  JournalSpan a;
  a.file = JournalFile::kHeader;
  a.offset = 95;
  a.before.assign(12, 0x11);
  a.after.assign(12, 0x22);
  JournalSpan b;
  b.file = JournalFile::kText;
  b.offset = 780;
  b.before = {1, 2, 3, 4, 5, 6};
  b.after = {0xFF, 2, 0, 0, 0, 0};
  r.spans = {a, b};
  return r;
}

TEST(JournalRecordFormat, EveryFieldLiesWhereTheTableSays) {
  JournalRecord r = SampleRecord();
  const std::vector<std::uint8_t> bytes = EncodeRecord(r);
  const std::size_t size =
      kJrFixedSize + 20 + kJdFixedSize + 5 + 3 * kJdBlockSize + (7 + 24) + (7 + 12);
  ASSERT_EQ(bytes.size(), size);
  EXPECT_EQ(r.size, static_cast<std::int32_t>(size));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, "PCJ2"));
  EXPECT_EQ(bytes[kJrStateOffset], 'P');
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[kJrRecordSizeOffset]), static_cast<std::int32_t>(size));
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[kJrChecksumOffset]), Crc32(&bytes[16], size - 16));
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[kJrFinishesOffset]), 0x01020304u);
  EXPECT_EQ(bytes[kJrFlagsOffset], kJournalDurableFlag);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[kJrDeletionCountOffset]), 1);
  EXPECT_EQ(bytes[kJrHeaderPathOffset], 20);
  EXPECT_EQ(bytes[kJrHeaderPathOffset + 1], 'C');
  EXPECT_EQ(bytes[kJrBaseNameOffset], 4);
  const std::size_t d = kJrFixedSize + 20;  // after the path
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[d + kJdNumberOffset]), 77);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[d + kJdRecordOffset]), 9);
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[d + kJdHeaderCrcOffset]), r.header_crc);
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[d + kJdIdentityCrcOffset]), r.identity_crc);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[d + kJdBlockCountOffset]), 3);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[d + kJdSpanCountOffset]), 2);
  EXPECT_EQ(bytes[d + kJdHeadOffset + 5], static_cast<std::uint8_t>(5 * 7));  // header byte 5
  EXPECT_EQ(bytes[d + kJdLinksOffset], static_cast<std::uint8_t>(198 * 7));   // header byte 198
  EXPECT_EQ(bytes[d + kJdToNameOffset], 5);
  EXPECT_EQ(bytes[d + kJdFixedSize], 'A');
  const std::size_t blocks = d + kJdFixedSize + 5;
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[blocks + 4]), 2);  // the second block
  const std::size_t span0 = blocks + 3 * kJdBlockSize;
  EXPECT_EQ(bytes[span0 + kJsFileOffset], 0);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[span0 + kJsPositionOffset]), 95);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[span0 + kJsLengthOffset]), 12);
  EXPECT_EQ(bytes[span0 + kJsBytesOffset], 0x11);
  EXPECT_EQ(bytes[span0 + kJsBytesOffset + 12], 0x22);
  const std::size_t span1 = span0 + 7 + 24;
  EXPECT_EQ(bytes[span1 + kJsFileOffset], 1);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[span1 + kJsPositionOffset]), 780);
  EXPECT_EQ(bytes[span1 + kJsBytesOffset + 6], 0xFF);
}

TEST(JournalRecordFormat, ReadsBackWhatItWrote) {
  JournalRecord r = SampleRecord();
  std::vector<std::uint8_t> bytes = EncodeRecord(r);
  bytes.resize(bytes.size() + 100, 0xEE);  // whatever follows is not read
  JournalRecord back;
  ASSERT_EQ(DecodeRecord(bytes.data(), bytes.size(), back), RecordReading::kWhole);
  EXPECT_EQ(back.finishes, r.finishes);
  EXPECT_TRUE(back.durable);
  EXPECT_FALSE(back.worked_out);
  EXPECT_EQ(back.header_path, r.header_path);
  EXPECT_EQ(back.base_name, "MAIL");
  EXPECT_EQ(back.number, 77);
  EXPECT_EQ(back.record, 9);
  EXPECT_EQ(back.header_crc, r.header_crc);
  EXPECT_EQ(back.identity_crc, r.identity_crc);
  EXPECT_EQ(back.header, r.header);
  EXPECT_EQ(back.header[60], 0);  // a byte the record does not keep
  EXPECT_EQ(back.header[53], 'B');
  EXPECT_EQ(back.blocks, r.blocks);
  ASSERT_EQ(back.spans.size(), 2u);
  EXPECT_EQ(back.spans[1].file, JournalFile::kText);
  EXPECT_EQ(back.spans[1].offset, 780);
  EXPECT_EQ(back.spans[1].before, r.spans[1].before);
  EXPECT_EQ(back.spans[1].after, r.spans[1].after);
  EXPECT_EQ(back.state, kJournalPending);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.checksum, r.checksum);
}

TEST(JournalRecordFormat, TheStateChangesWithoutBreakingTheChecksum) {
  JournalRecord r = SampleRecord();
  std::vector<std::uint8_t> bytes = EncodeRecord(r);
  for (std::uint8_t state : {kJournalUndoing, kJournalDone}) {
    bytes[kJrStateOffset] = state;
    JournalRecord back;
    ASSERT_EQ(DecodeRecord(bytes.data(), bytes.size(), back), RecordReading::kWhole);
    EXPECT_EQ(back.state, state);
  }
}

// A record of the earlier format is never finished: done, the journal holds
// nothing unfinished; pending, it says so, and nothing after it is read.
TEST(JournalRecordFormat, ARecordOfTheEarlierFormatIsKnownButNotRead) {
  std::vector<std::uint8_t> old(430, 0x5A);
  std::copy_n("PCJ1", 4, old.begin());
  for (std::uint8_t state : {kJournalPending, kJournalDone}) {
    old[kJrStateOffset] = state;
    const JournalContents j = DecodeJournal(old.data(), old.size());
    EXPECT_TRUE(j.records.empty());
    EXPECT_FALSE(j.cut);
    EXPECT_EQ(j.old_pending, state == kJournalPending);
    EXPECT_EQ(j.HoldsUnfinished(), state == kJournalPending);
  }
}

TEST(JournalRecordFormat, ARecordCutShortOrChangedIsNotWhole) {
  JournalRecord r = SampleRecord();
  const std::vector<std::uint8_t> bytes = EncodeRecord(r);
  JournalRecord back;
  // Starts at 1 because a length of 0 reads as the end of the journal, checked last in this test.
  for (std::size_t n = 1; n < bytes.size(); ++n)
    EXPECT_EQ(DecodeRecord(bytes.data(), n, back), RecordReading::kCut) << "cut after " << n;
  // Flips one bit in each byte under the checksum in turn; a CRC-32 catches every single-bit
  // change.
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
  // Zeros, or no bytes at all, mean a journal that simply ends; a reader must be able to tell that
  // from a record cut short.
  const std::vector<std::uint8_t> end(8, 0);
  EXPECT_EQ(DecodeRecord(end.data(), end.size(), back), RecordReading::kEnd);
  EXPECT_EQ(DecodeRecord(end.data(), 0, back), RecordReading::kEnd);
}

// Adds random bases and a view of the journal to the fixture. Journal decodes the bytes on the
// fake disk, not the program's memory, so a test sees what another run would find there.
class JournalTest : public BaseTest {
 protected:
  // The builder's random base of `seed`, installed and open.
  void StartRandom(std::uint64_t seed) {
    b::BbsDescription d;
    // At least 3 messages, because a test below deletes the first three.
    d.Mail() = b::RandomBaseDescription(seed, {.min_messages = 3, .max_messages = 25});
    Build(d);
    OpenMail();
    // Drops the calls made by installing and opening, so the tests count those of their deletions
    // alone.
    fake.ClearCalls();
  }
  // Reads only the record at the start of the file: the result holds one record, or none when no
  // whole one is there.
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
// first write to the base the journal holds its whole record, pending, its
// spans' before bytes those of the files; afterwards the record is done, its
// spans' after bytes are those of the files, each span was written once and
// nothing else of the base was; at the close the journal is gone.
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
      EXPECT_EQ(r.state, kJournalPending);
      EXPECT_EQ(r.number, number);
      EXPECT_EQ(r.record, layout.Message(number).record);
      EXPECT_EQ(r.header_path, kHdrPath);
      EXPECT_EQ(r.base_name, "MAIL");
      EXPECT_FALSE(r.durable);
      EXPECT_EQ(r.blocks, layout.Message(number).text_chain);
      const std::size_t at = layout.HeaderOffset(r.record);
      HeaderBytes header{};
      std::copy_n(image.hdr.begin() + static_cast<std::ptrdiff_t>(at), header.size(),
                  header.begin());
      EXPECT_EQ(r.header_crc, HeaderCrcOf(header));
      EXPECT_EQ(r.identity_crc, IdentityCrcOf(header));
      EXPECT_TRUE(std::equal(r.header.begin() + 198, r.header.begin() + 244, header.begin() + 198));
      for (const JournalSpan& g : r.spans) {
        const Bytes& file = FileIn(image, g.file);
        EXPECT_TRUE(std::equal(g.before.begin(), g.before.end(), file.begin() + g.offset))
            << "span at " << g.offset;
      }
    });
    Delete(number);
    fake.OnCall(nullptr);
    EXPECT_TRUE(seen_first);
    JournalContents j = Journal();
    ASSERT_EQ(j.records.size(), 1u);
    const JournalRecord& r = j.records[0];
    EXPECT_TRUE(r.Done());
    const BaseImage after = Files();
    std::vector<FakeCall> base_writes;
    for (const FakeCall& c : fake.Calls())
      if (c.op == FakeOp::kWrite && IsBaseFile(c.path)) base_writes.push_back(c);
    // The spans are written in the record's order, each once: a write
    // begins where a span begins and ends where that span, or one that
    // follows it in the order (of the same file, a little further on), ends;
    // the bytes between joined spans are written back as the file held them
    // (a span later in the order may lie there: it writes them in its turn).
    std::size_t next = 0;
    for (const FakeCall& w : base_writes) {
      ASSERT_LT(next, r.spans.size()) << "a write past the last span";
      EXPECT_EQ(w.position, static_cast<std::uint32_t>(r.spans[next].offset));
      std::size_t last = next;
      while (last + 1 < r.spans.size() && r.spans[last + 1].file == r.spans[next].file &&
             r.spans[last + 1].offset >= r.spans[last].End() &&
             static_cast<std::uint32_t>(r.spans[last + 1].End()) <= w.position + w.count)
        ++last;
      EXPECT_EQ(w.position + w.count, static_cast<std::uint32_t>(r.spans[last].End()))
          << "a write at " << w.position << " that ends inside a span or past one";
      const Bytes& was = FileIn(image, r.spans[next].file);
      const Bytes& now = FileIn(after, r.spans[next].file);
      auto in_a_span = [&](std::int32_t p) {
        for (const JournalSpan& g : r.spans)
          if (g.file == r.spans[next].file && p >= g.offset && p < g.End()) return true;
        return false;
      };
      for (std::size_t k = next; k < last; ++k)
        for (std::int32_t p = r.spans[k].End(); p < r.spans[k + 1].offset; ++p)
          if (!in_a_span(p)) {  // a span later in the order writes it in its turn
            EXPECT_EQ(now[static_cast<std::size_t>(p)], was[static_cast<std::size_t>(p)])
                << "byte " << p << " between two joined spans";
          }
      next = last + 1;
    }
    EXPECT_EQ(next, r.spans.size()) << "a span not written";
    for (const JournalSpan& g : r.spans) {
      const Bytes& file = FileIn(after, g.file);
      EXPECT_TRUE(std::equal(g.after.begin(), g.after.end(), file.begin() + g.offset))
          << "span at " << g.offset;
      EXPECT_NE(g.before, g.after);
    }
    // Spans of one file never overlap.
    for (std::size_t a = 0; a < r.spans.size(); ++a) {
      const JournalSpan& x = r.spans[a];
      for (std::size_t c = a + 1; c < r.spans.size(); ++c) {
        const JournalSpan& y = r.spans[c];
        EXPECT_FALSE(x.file == y.file && x.offset < y.End() && y.offset < x.End());
      }
    }
    CloseMessageBase(CurrentBase);
    EXPECT_FALSE(fake.HasFile(kJournalPath));
  }
}

// The order of one deletion's writes: the record, then each span of the base
// once, then the done mark; the journal is opened once for any number of
// deletions.
TEST_F(JournalTest, TheRecordComesFirstAndTheDoneMarkLast) {
  StartRandom(3);
  const b::BaseLayout& layout = built.Base();
  Delete(layout.messages[0].number);
  std::vector<FakeCall> writes;
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kWrite) writes.push_back(c);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.front().path, kJournalPath);
  EXPECT_EQ(writes.front().position, 0u);
  for (std::size_t i = 1; i + 1 < writes.size(); ++i) EXPECT_TRUE(IsBaseFile(writes[i].path)) << i;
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
  // Set after the base is open and before the deletion, which is when the setting must take
  // effect.
  CurrentBase.journal.durable = true;
  Delete(built.Base().messages[0].number);
  std::vector<std::string> order;  // commits, and the first and last journal writes
  bool base_written = false;
  for (const FakeCall& c : fake.Calls()) {
    if (c.op == FakeOp::kCommit) order.push_back("commit " + c.path);
    // Only the first write to a base file is noted; later ones and the counts between them would
    // only clutter the order.
    if (c.op == FakeOp::kWrite && IsBaseFile(c.path) && !base_written) {
      base_written = true;
      order.push_back("first write");
    }
    if (c.op == FakeOp::kWrite && c.path == kJournalPath && c.position == kJrStateOffset)
      order.push_back("done");
  }
  // The journal is committed before any base byte changes, so its record is on disk if the run
  // stops halfway. The three files are committed before the done mark, so that mark never stands
  // for writes that could still be lost. The lists must match exactly, so an extra commit fails as
  // well.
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
    // Must be set before StartRandom, which opens the base on these terms.
    sharing.MultinodeMode = c.multinode;
    StartRandom(5);
    Delete(built.Base().messages[0].number);
    ASSERT_TRUE(fake.HasFile(kJournalPath));
    // Stands in for another run by locking one byte, presence slot 7. Any slot this run does not
    // hold itself would do; the first run takes slot 0, as the next test shows.
    if (c.other_run) fake.HoldRegion(kJournalPath, kPresenceOffset + 7, 1);
    CloseMessageBase(CurrentBase);
    EXPECT_EQ(fake.HasFile(kJournalPath), c.kept);
    // The header file must end up unlocked whether the journal is kept or removed.
    EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
    // Clears the foreign lock and the kept journal so that neither carries over into the next row.
    fake.ReleaseRegions(kJournalPath);
    fake.RemoveFile(kJournalPath);
  }
}

// Two runs on one multinode board hold different presence slots.
TEST_F(JournalTest, EachRunHoldsAPresenceSlotOfItsOwn) {
  sharing.MultinodeMode = true;
  StartRandom(6);
  Delete(built.Base().messages[0].number);
  // A second base with sharing terms of its own plays the other run within one process. It is not
  // on the exit chain, so the test closes it by hand.
  MessageBase other;
  InitMessageBase(other);
  FileSharing other_sharing;
  other_sharing.FileOpenMode = kDenyNoneReadWrite;
  other_sharing.MultinodeMode = true;
  other_sharing.DosVersion = sharing.DosVersion;
  ASSERT_TRUE(OpenMessageBase(subboards, other_sharing, "MAIL", other, kAllBaseFiles));
  ASSERT_TRUE(LockFile(other.HeaderFile));
  // Message 0 is already gone, so the second run deletes the next one.
  DeleteMessage(other, built.Base().messages[1].number);
  UnlockFile(other.HeaderFile);
  std::vector<std::uint32_t> slots;
  // Presence locks are the granted one-byte locks in the journal; refused tries are skipped.
  // Taking off kPresenceOffset leaves the slot number, 0 for the first run and 1 for the second.
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kLock && c.path == kJournalPath && c.result == kDosOk && c.count == 1)
      slots.push_back(c.position - kPresenceOffset);
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0, 1}));
  // The order of the closes is the point: the first leaves the journal because slot 0 is still
  // held, and the last one out removes it.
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
