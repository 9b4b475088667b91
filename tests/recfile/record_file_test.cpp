// Record files through the fake platform: opening (and the opens that must
// fail), the nested header lock and the close that releases it, record
// addressing and count, whole-record transfers and the free list, compared
// byte for byte with what the file must hold.
#include "recfile/record_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recfile_fixture.h"

namespace postcull {
namespace {

using testing::FakeCall;
using testing::FakeOp;

constexpr char kUserFile[] = "C:\\BBS\\USER.SL2";

// Keeps one record file, rf, on the fixture's fake platform. Tests that need a new platform for
// each case of a table use plain TEST and build their own.
class RecordFileTest : public RecFileTest {
 protected:
  // Adds USER.SL2 with the given layout and opens it.
  void OpenUsers(std::uint16_t record_size = 100, std::int32_t data_offset = 12,
                 RecordNumber free_head = 0, std::int32_t records = 10, std::size_t tail = 0) {
    fake.AddFile(kUserFile, MakeRecordFile(record_size, data_offset, free_head, records, tail));
    // Starting from the closed template drops any handle state, lock depth or layout left in rf.
    rf = ClosedRecordFile;
    AssignRecordFile(rf, sharing, kUserFile);
    ASSERT_TRUE(OpenRecordFile(rf));
    // Opening makes calls of its own, a header lock among them in multinode mode. Forgetting them
    // here lets the tests count just what follows.
    fake.ClearCalls();
  }

  RecordFile rf;
};

// --- Open and close ---------------------------------------------------------------

TEST_F(RecordFileTest, OpenTakesRecordSizeAndDataOffsetFromTheHeader) {
  // Must be set before the open; in single-node mode the open would make no lock call and the
  // counts below would be 0.
  sharing.MultinodeMode = true;
  fake.AddFile(kUserFile, MakeRecordFile(256, 140, 3, 4));
  rf = ClosedRecordFile;
  AssignRecordFile(rf, sharing, kUserFile);
  ASSERT_TRUE(OpenRecordFile(rf));
  EXPECT_TRUE(rf.open);
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_EQ(rf.record_size, 256);
  EXPECT_EQ(rf.data_offset, 140);
  EXPECT_EQ(rf.header.FreeListHead(), 3);
  std::vector<std::uint8_t> bytes = fake.FileBytes(kUserFile);
  // The copy in memory is the raw first 12 bytes of the file, including the two that are never
  // interpreted.
  EXPECT_TRUE(std::equal(rf.header.bytes.begin(), rf.header.bytes.end(), bytes.begin()));
  // The header was read under the lock, which is released again.
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 1);
  EXPECT_EQ(fake.HeldRegionCount(kUserFile), 0);
  EXPECT_TRUE(Screen().empty());
}

TEST_F(RecordFileTest, OpenOfAMissingFileFailsWithoutOutput) {
  rf = ClosedRecordFile;
  AssignRecordFile(rf, sharing, "C:\\BBS\\NONE.SL2");
  EXPECT_FALSE(OpenRecordFile(rf));
  EXPECT_FALSE(rf.open);
  EXPECT_TRUE(Screen().empty());
  // Drops the failed open from the log, so an empty list proves that closing a file which never
  // opened does not reach the platform.
  fake.ClearCalls();
  CloseRecordFile(rf);  // does nothing
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(RecordFile, AnOpenWithNothingToAddressRecordsByFailsAndClosesTheFile) {
  struct Case {
    const char* intent;
    std::vector<std::uint8_t> bytes;
    bool region_held;  // another node holds the header for good
    std::vector<std::string> screen;
  };
  std::vector<std::uint8_t> short_file = MakeRecordFile(100, 12, 0, 0);
  // One byte short of the 12-byte header.
  short_file.resize(11);
  const std::vector<Case> cases = {
      {"record size 0", MakeRecordFile(0, 12, 0, 0, 40), false, {}},
      {"shorter than a header", short_file, false, {}},
      {"an empty file", {}, false, {}},
      {"header locked by another node",
       MakeRecordFile(100, 12, 0, 2),
       true,
       {"LOCK Error 33 on file C:\\BBS\\USER.SL2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    testing::FakePlatform node;
    FileSharing sharing;
    StartUp(sharing);
    // Has to follow StartUp, because InitRecordFiles turns multinode mode off.
    sharing.MultinodeMode = true;
    node.AddFile(kUserFile, c.bytes);
    if (c.region_held) node.HoldRegion(kUserFile, 0, 12);
    RecordFile f = ClosedRecordFile;
    AssignRecordFile(f, sharing, kUserFile);
    EXPECT_FALSE(OpenRecordFile(f));
    EXPECT_FALSE(f.open);
    EXPECT_EQ(f.lock_depth, 0);
    EXPECT_EQ(f.record_size, 0);
    EXPECT_EQ(node.OpenHandleCount(), 0);
    // The file itself did open in each case; it was the header that failed. The one close shows
    // that the handle is given back.
    EXPECT_EQ(node.CountCalls(FakeOp::kClose), 1);
    EXPECT_EQ(node.ScreenLines(), c.screen);
    EXPECT_EQ(node.FileBytes(kUserFile), c.bytes);
    if (c.region_held) {
      // The lock is tried 46 times and, as it is never granted, the header is not read at all.
      EXPECT_EQ(node.CountCalls(FakeOp::kLock), 46);
      EXPECT_EQ(node.CountCalls(FakeOp::kRead), 0);
    }
  }
}

// --- Nested lock --------------------------------------------------------------------

TEST_F(RecordFileTest, OnlyTheOutermostLockAndTheLastUnlockReachDos) {
  sharing.MultinodeMode = true;
  OpenUsers();
  ASSERT_TRUE(LockFile(rf));
  ASSERT_TRUE(LockFile(rf));
  EXPECT_EQ(rf.lock_depth, 2);
  // The second LockFile only raises the depth from 1 to 2; the region is already held, and asking
  // DOS for it again would be refused.
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 1);
  UnlockFile(rf);
  EXPECT_EQ(rf.lock_depth, 1);
  EXPECT_EQ(fake.HeldRegionCount(kUserFile), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 0);
  UnlockFile(rf);
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_EQ(fake.HeldRegionCount(kUserFile), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 1);
  UnlockFile(rf);  // a third does nothing
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 1);
  // The lock is exactly the header: offset 0, length 12.
  for (const FakeCall& c : fake.Calls()) {
    if (c.op != FakeOp::kLock && c.op != FakeOp::kUnlock) continue;
    EXPECT_EQ(c.position, 0u);
    EXPECT_EQ(c.count, 12u);
  }
}

TEST_F(RecordFileTest, CloseReleasesADeepLockWithOneUnlockCall) {
  sharing.MultinodeMode = true;
  OpenUsers();
  // Three levels deep, yet the close below needs a single unlock call, because DOS holds the
  // region just once whatever the depth.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LockFile(rf));
  CloseRecordFile(rf);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 1);
  EXPECT_EQ(fake.HeldRegionCount(kUserFile), 0);
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_FALSE(rf.open);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  // The unlock comes before the close, while the handle is still valid.
  ASSERT_GE(fake.Calls().size(), 2u);
  EXPECT_EQ(fake.Calls()[fake.Calls().size() - 2].op, FakeOp::kUnlock);
  EXPECT_EQ(fake.Calls().back().op, FakeOp::kClose);
  CloseRecordFile(rf);  // a second close does nothing
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 1);
}

TEST_F(RecordFileTest, CloseIgnoresACloseError) {
  OpenUsers();
  // The close is still attempted, but its error is dropped: rf counts as closed and nothing is
  // printed.
  fake.FailNext(FakeOp::kClose, kUserFile, 1, kDosInvalidHandle);
  CloseRecordFile(rf);
  EXPECT_FALSE(rf.open);
  EXPECT_TRUE(Screen().empty());
}

TEST_F(RecordFileTest, AFailedLockIsReportedAndTheProgramGoesOn) {
  sharing.MultinodeMode = true;
  OpenUsers();
  // Held only after OpenUsers, since the open needs the header lock itself and would fail.
  fake.HoldRegion(kUserFile, 0, 12);
  EXPECT_FALSE(LockFile(rf));
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 46);
  // As many waits as attempts. The fake counts them, so the test does not depend on real time.
  EXPECT_EQ(fake.Waits(), 46);
  EXPECT_EQ(Screen(), std::vector<std::string>{"LOCK Error 33 on file C:\\BBS\\USER.SL2"});
}

TEST_F(RecordFileTest, AFailedUnlockIsReportedWithTheDepthAtZero) {
  sharing.MultinodeMode = true;
  OpenUsers();
  ASSERT_TRUE(LockFile(rf));
  // 46 failures cover the whole run of attempts. With 45, the last retry would succeed and no
  // message would appear.
  fake.FailNext(FakeOp::kUnlock, kUserFile, 46, kDosLockViolation);
  UnlockFile(rf);
  // The depth drops to 0 even though DOS refused the unlock, so a later LockFile starts again from
  // the outermost level.
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 46);
  EXPECT_EQ(Screen(), std::vector<std::string>{"UNLOCK Error 33 on file C:\\BBS\\USER.SL2"});
}

TEST_F(RecordFileTest, AFailedHeaderLockLeavesTheHeaderAsItWas) {
  sharing.MultinodeMode = true;
  OpenUsers(100, 12, 5, 10);
  fake.HoldRegion(kUserFile, 0, 12);
  FileHeader header;
  // A pattern the file's header does not start with, so a partial or mistaken read into the
  // caller's buffer would show.
  header.bytes.fill(0x11);
  EXPECT_FALSE(ReadFileHeader(rf, header));
  EXPECT_EQ(header.bytes[0], 0x11);
  FileHeader changed = rf.header;
  changed.SetFreeListHead(9);
  std::vector<std::uint8_t> before = fake.FileBytes(kUserFile);
  EXPECT_FALSE(WriteFileHeader(rf, changed));
  EXPECT_EQ(fake.FileBytes(kUserFile), before);
  // Both functions take the lock before they touch the file, so a refusal leaves no read or write
  // in the log. Each refused call prints its own message.
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(Screen(), (std::vector<std::string>{"LOCK Error 33 on file C:\\BBS\\USER.SL2",
                                                "LOCK Error 33 on file C:\\BBS\\USER.SL2"}));
}

TEST_F(RecordFileTest, SingleNodeMakesNoLockCallsAtAll) {
  // DOS 2 without SHARE: any lock call would fail, so none may be made.
  fake.SetDosVersion(2, 10);
  fake.SetShareLoaded(false);
  // The fixture's SetUp has already recorded the fake's earlier DOS version, so the start-up must
  // run again to pick up 2.10. It also leaves multinode mode off.
  StartUp(sharing);
  OpenUsers(100, 12, 0, 10);
  std::vector<std::uint8_t> record(100, 0x42);
  ASSERT_TRUE(LockFile(rf));
  ReadRecord(rf, 3, record.data());
  WriteRecord(rf, 3, record.data());
  FileHeader header;
  ASSERT_TRUE(ReadFileHeader(rf, header));
  ASSERT_TRUE(WriteFileHeader(rf, header));
  ASSERT_TRUE(FreeRecord(rf, 4));
  UnlockFile(rf);
  // Locked again so that the close runs with a lock outstanding; the unlock inside CloseRecordFile
  // must stay away from DOS too.
  ASSERT_TRUE(LockFile(rf));
  CloseRecordFile(rf);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 0);
  EXPECT_EQ(fake.Waits(), 0);
  EXPECT_TRUE(Screen().empty());
}

// --- Addressing -------------------------------------------------------------------

TEST_F(RecordFileTest, RecordOffsetCountsFromTheDataOffset) {
  struct Case {
    std::uint16_t size;
    std::int32_t data_offset;
    RecordNumber n;
    std::int32_t offset;
  };
  const std::vector<Case> cases = {
      {100, 12, 1, 12},           {100, 12, 2, 112},      {100, 12, 3, 212},
      {256, 140, 10, 140 + 2304}, {65535, 24, 3, 131094}, {128, 0, 1, 0},
  };
  // Records count from 1, so the offset is data_offset + (n - 1) * size: record 3 of size 100
  // after 12 bytes is at 12 + 200 = 212. The 65535 case gives 24 + 131070 = 131094, which would be
  // cut short in 16-bit arithmetic. Just the two layout fields are needed, so no file is opened.
  for (const auto& c : cases) {
    RecordFile f;
    f.record_size = c.size;
    f.data_offset = c.data_offset;
    EXPECT_EQ(RecordOffset(f, c.n), c.offset) << c.size << " " << c.data_offset << " " << c.n;
  }
}

TEST(RecordFile, RecordCountLeavesOutAPartialLastRecord) {
  struct Case {
    std::uint16_t size;
    std::int32_t data_offset;
    std::int32_t records;
    std::size_t tail;
    std::int32_t count;
  };
  const std::vector<Case> cases = {
      {100, 12, 3, 50, 3},  // 362 bytes
      {100, 12, 3, 0, 3},  {100, 12, 3, 99, 3}, {100, 12, 0, 0, 0},
      {100, 12, 0, 99, 0}, {256, 140, 7, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records and " + std::to_string(c.tail));
    testing::FakePlatform node;
    FileSharing sharing;
    StartUp(sharing);
    node.AddFile(kUserFile, MakeRecordFile(c.size, c.data_offset, 0, c.records, c.tail));
    RecordFile f = ClosedRecordFile;
    AssignRecordFile(f, sharing, kUserFile);
    ASSERT_TRUE(OpenRecordFile(f));
    // The count is (length - data offset) / record size, rounded down: for 362 bytes, (362 - 12) /
    // 100 = 3, and the 50 bytes left over are not a record.
    EXPECT_EQ(RecordCount(f), c.count);
  }
}

TEST(RecordFile, RecordCountOfAFileEndingBeforeItsDataOffsetTruncatesTowardZero) {
  // The division is signed and truncating: a file that ends before record 1
  // gives 0 or a negative count, never a huge one, and -2.5 records is -2.
  struct Case {
    std::size_t length;
    // With the data offset at 400 and records of 100 bytes, 150 bytes give -250 / 100 = -2, 399
    // give -1 / 100 = 0, and 12 give -388 / 100 = -3. Twelve bytes is the shortest file that still
    // opens, as it holds a full header.
    std::int32_t count;
  } cases[] = {{150, -2}, {399, 0}, {300, -1}, {12, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes");
    testing::FakePlatform node;
    FileSharing sharing;
    StartUp(sharing);
    std::vector<std::uint8_t> bytes = MakeRecordFile(100, 400, 0, 0);
    // Cuts the file below its data offset while the header goes on claiming 400.
    bytes.resize(c.length);
    node.AddFile(kUserFile, bytes);
    RecordFile f = ClosedRecordFile;
    AssignRecordFile(f, sharing, kUserFile);
    ASSERT_TRUE(OpenRecordFile(f));
    EXPECT_EQ(RecordCount(f), c.count);
  }
}

TEST_F(RecordFileTest, AFailedLengthQueryForTheCountIsTheFatalIoStop) {
  OpenUsers();
  // RecordCount learns the file length by seeking, so a failed seek stands for a failed length
  // query. The DOS error, 6, becomes both the exit code and the number in the message.
  fake.FailNext(FakeOp::kSeek, kUserFile, 1, kDosInvalidHandle);
  EXPECT_EQ(ExitCodeOf([&] { RecordCount(rf); }), 6);
  EXPECT_EQ(Screen(), std::vector<std::string>{"Runtime error 006 at RecordCount."});
}

// --- Transfers ----------------------------------------------------------------------

TEST_F(RecordFileTest, RecordsAndLinksAreTransferredAtTheirOffsets) {
  OpenUsers(20, 24, 0, 5);
  // Taken before any transfer, then changed by hand alongside each write. Comparing the whole file
  // at the end also catches bytes written outside the intended range.
  std::vector<std::uint8_t> expected = fake.FileBytes(kUserFile);
  std::vector<std::uint8_t> record(20);
  ReadRecord(rf, 4, record.data());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(record[i], RecordByte(4, i));

  std::uint8_t link[kRecordLinkSize];
  ReadRecordLink(rf, 2, link);
  // The link is the start of the record, so its bytes match RecordByte from index 0.
  for (std::size_t i = 0; i < kRecordLinkSize; ++i) EXPECT_EQ(link[i], RecordByte(2, i));

  std::vector<std::uint8_t> out(20, 0xAB);
  WriteRecord(rf, 5, out.data());
  // Record 5 starts at 24 + 4 * 20 = 104 and ends before 124.
  std::fill(expected.begin() + 24 + 80, expected.begin() + 24 + 100, 0xAB);
  const std::uint8_t new_link[kRecordLinkSize] = {1, 2, 3, 4, 5, 6};
  WriteRecordLink(rf, 1, new_link);
  std::copy(new_link, new_link + kRecordLinkSize, expected.begin() + 24);
  EXPECT_EQ(fake.FileBytes(kUserFile), expected);
}

TEST_F(RecordFileTest, HeaderIsWrittenBackWithItsUninterpretedBytes) {
  OpenUsers(100, 12, 0, 3);
  FileHeader header;
  ASSERT_TRUE(ReadFileHeader(rf, header));
  // The builder stores A55Ah low byte first, so 5Ah comes before A5h.
  EXPECT_EQ(header.bytes[0], 0x5A);
  EXPECT_EQ(header.bytes[1], 0xA5);
  header.SetFreeListHead(2);
  ASSERT_TRUE(WriteFileHeader(rf, header));
  // Built afresh with 2 as the free-list head, so that field is the sole difference allowed from
  // the file as it was opened.
  std::vector<std::uint8_t> expected = MakeRecordFile(100, 12, 2, 3);
  EXPECT_EQ(fake.FileBytes(kUserFile), expected);
  // Writing a header also refreshes the copy kept in rf; otherwise the two would disagree from
  // here on.
  EXPECT_EQ(rf.header.FreeListHead(), 2);
}

// --- Free list ------------------------------------------------------------------------

struct FreeCase {
  const char* intent;
  // 0 means that the list is empty, which works because record numbers start at 1.
  RecordNumber head_before;
  RecordNumber freed;
};

// Freeing pushes a record onto the front of a linked list: the header takes the freed number as
// its new head, and the record's link takes the old head. With head 4, freeing 7 gives head 7 and
// a link from 7 to 4.
TEST(RecordFile, FreeRecordChangesExactlyTheHeadAndTheRecordsLink) {
  const std::vector<FreeCase> cases = {
      {"onto a list whose head is 4", 4, 7},
      {"onto an empty list", 0, 7},
      {"the first record", 9, 1},
      {"the last record", 2, 10},
  };
  for (const auto& c : cases) {
    // The resulting bytes must be the same in both modes; multinode mode adds only locking.
    for (bool multinode : {false, true}) {
      SCOPED_TRACE(std::string(c.intent) + (multinode ? ", multinode" : ", single node"));
      testing::FakePlatform node;
      FileSharing sharing;
      StartUp(sharing);
      sharing.MultinodeMode = multinode;
      // Data offset 24: the 12 bytes after the header hold the owner's data.
      std::vector<std::uint8_t> expected = MakeRecordFile(32, 24, c.head_before, 10);
      node.AddFile(kUserFile, expected);
      RecordFile f = ClosedRecordFile;
      AssignRecordFile(f, sharing, kUserFile);
      ASSERT_TRUE(OpenRecordFile(f));
      ASSERT_TRUE(LockFile(f));  // as every caller does
      // Leaves out the calls of the open and of the caller's lock, so the lock count and the write
      // positions below belong to FreeRecord alone.
      node.ClearCalls();
      ASSERT_TRUE(FreeRecord(f, c.freed));
      EXPECT_EQ(f.lock_depth, 1);
      EXPECT_EQ(node.CountCalls(FakeOp::kLock), 0);  // nested in the caller's lock
      UnlockFile(f);

      StoreLE<std::int32_t>(expected.data() + kHeaderFreeListOffset, c.freed);
      // Record 7, for example, starts at 24 + 6 * 32 = 216, and its link to the next free record
      // is stored at 218.
      std::size_t at = 24 + static_cast<std::size_t>(c.freed - 1) * 32;
      expected[at] = kFreeRecordMark;  // byte 1 keeps its value
      StoreLE<std::int32_t>(expected.data() + at + 2, c.head_before);
      EXPECT_EQ(node.FileBytes(kUserFile), expected);
      EXPECT_EQ(f.header.FreeListHead(), c.freed);

      // The header is written before the record.
      std::vector<std::uint32_t> writes;
      for (const FakeCall& call : node.Calls())
        if (call.op == FakeOp::kWrite) writes.push_back(call.position);
      EXPECT_EQ(writes, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(at)}));
    }
  }
}

TEST_F(RecordFileTest, FreeRecordReadsTheHeadOtherNodesLeft) {
  OpenUsers(32, 12, 4, 10);
  // Another node, through its own handle, has since freed record 9.
  SharedFile other;
  AssignFile(other, sharing, kUserFile);
  ASSERT_EQ(OpenSharedFile(other), kDosOk);
  std::uint8_t head[4];
  StoreLE<std::int32_t>(head, 9);
  // Changes just the four bytes of the head on disk, through a separate handle, so rf gets no
  // notice of it.
  SharedWrite(other, head, kHeaderFreeListOffset, 4);
  EXPECT_EQ(rf.header.FreeListHead(), 4);  // our copy is stale
  // FreeRecord must read the header again before linking. Using the stale 4 would make record 2
  // point to 4 and drop record 9 from the list.
  ASSERT_TRUE(FreeRecord(rf, 2));
  std::vector<std::uint8_t> after = fake.FileBytes(kUserFile);
  EXPECT_EQ(LoadLE<std::int32_t>(after.data() + kHeaderFreeListOffset), 2);
  // Record 2 starts at 12 + 32 = 44, and its link follows the mark and one untouched byte.
  EXPECT_EQ(LoadLE<std::int32_t>(after.data() + 12 + 32 + 2), 9);
}

TEST_F(RecordFileTest, FreeRecordWithoutTheLockChangesNothing) {
  sharing.MultinodeMode = true;
  OpenUsers(32, 12, 4, 10);
  fake.HoldRegion(kUserFile, 0, 12);
  std::vector<std::uint8_t> before = fake.FileBytes(kUserFile);
  // No caller's lock is held here, so FreeRecord has to take its own. The refusal comes before
  // either of its two writes, so the list cannot be left half changed.
  EXPECT_FALSE(FreeRecord(rf, 7));
  EXPECT_EQ(fake.FileBytes(kUserFile), before);
  EXPECT_EQ(rf.lock_depth, 0);
  EXPECT_EQ(Screen(), std::vector<std::string>{"LOCK Error 33 on file C:\\BBS\\USER.SL2"});
}

TEST_F(RecordFileTest, InitRecordFilesRecordsTheDosVersionAndTurnsMultinodeOff) {
  fake.SetDosVersion(3, 30);
  // Turned on first, so that finding it off afterwards proves InitRecordFiles cleared it.
  sharing.MultinodeMode = true;
  InitRecordFiles(sharing);
  EXPECT_EQ(sharing.DosVersion.major, 3);
  EXPECT_EQ(sharing.DosVersion.minor, 30);
  EXPECT_FALSE(sharing.MultinodeMode);
  // New record files are copied from this template, so it must stay closed, unlocked and without a
  // layout.
  EXPECT_FALSE(ClosedRecordFile.open);
  EXPECT_FALSE(ClosedRecordFile.file.open);
  EXPECT_EQ(ClosedRecordFile.lock_depth, 0);
  EXPECT_EQ(ClosedRecordFile.record_size, 0);
  EXPECT_EQ(ClosedRecordFile.data_offset, 0);
}

}  // namespace
}  // namespace postcull
