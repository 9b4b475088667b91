// Shared file access through the fake platform: the region-lock loop and its
// gates, the retried positioned transfers, the stale-length repair, and the
// reports and program ends that follow from errors that cannot be overcome.
#include "recfile/shared_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recfile_fixture.h"

namespace postcull {
namespace {

using testing::FakeCall;
using testing::FakeOp;

// Byte i is i * 7 + 3 modulo 256, so byte 50 is 353 - 256 = 97. As 7 is odd, 256 bytes in a row
// all differ, and a transfer at a shifted position shows up in the comparison.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Keeps the order in which the calls were made, so element 0 is the earliest since the last
// ClearCalls. It filters by operation only, not by path.
std::vector<FakeCall> CallsOf(const testing::FakePlatform& fake, FakeOp op) {
  std::vector<FakeCall> out;
  for (const auto& c : fake.Calls())
    if (c.op == op) out.push_back(c);
  return out;
}

// A platform of its own with MAIL.HDR open, for tables whose cases each
// need a fresh one.
struct OpenMailHdr {
  // The DOS version is set before StartUp so that the start-up steps already run under it. The
  // open is checked with EXPECT because ASSERT macros return from the function and cannot be used
  // in a constructor. Clearing the calls last lets a case count from zero.
  explicit OpenMailHdr(std::size_t length, std::uint8_t dos_major = 6,
                       std::uint8_t dos_minor = 22) {
    fake.SetDosVersion(dos_major, dos_minor);
    fake.AddFile(kMailHdr, Counting(length));
    StartUp(sharing);
    AssignFile(file, sharing, kMailHdr);
    EXPECT_EQ(OpenSharedFile(file), kDosOk);
    fake.ClearCalls();
  }
  // Declared first, so the platform exists before the other two members are constructed and is
  // destroyed after them.
  testing::FakePlatform fake;
  FileSharing sharing;
  SharedFile file;
};

// Gives each test a 200-byte MAIL.HDR, already open, with an empty call list. Tests that need
// another length add the file again and must then assign and open it again.
class SharedFileTest : public RecFileTest {
 protected:
  // The base step comes first because it sets the open mode and the tasker that the open below
  // relies on. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    RecFileTest::SetUp();
    fake.AddFile(kMailHdr, Counting(200));
    AssignFile(file, sharing, kMailHdr);
    ASSERT_EQ(OpenSharedFile(file), kDosOk);
    fake.ClearCalls();
  }

  SharedFile file;
};

// --- Region lock ---------------------------------------------------------------

TEST_F(SharedFileTest, ARegionHeldByAnotherNodeIsTried46TimesWithAWaitAfterEach) {
  // Without this flag LockRegion returns kDosOk and makes no DOS call, so there would be no
  // retries to count.
  sharing.MultinodeMode = true;
  fake.HoldRegion(kMailHdr, 0, 12);
  EXPECT_EQ(LockRegion(sharing, kLockRegion, file.handle, 0, 12), kDosLockViolation);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 46);
  // The wait also follows the last refused attempt, so waits equal attempts. The caller then gets
  // the error back: a region that stays held neither prints a line nor ends the program here.
  EXPECT_EQ(fake.Waits(), 46);
  EXPECT_TRUE(Screen().empty());
}

TEST_F(SharedFileTest, ARegionReleasedMeanwhileIsTakenAtTheNextAttempt) {
  sharing.MultinodeMode = true;
  fake.HoldRegion(kMailHdr, 0, 12);
  fake.ReleaseRegionsAfter(kMailHdr, 10);
  EXPECT_EQ(LockRegion(sharing, kLockRegion, file.handle, 0, 12), kDosOk);
  // Ten refused attempts bring ten waits; the eleventh takes the region and needs none.
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 11);
  EXPECT_EQ(fake.Waits(), 10);
  // The other node's region is gone by now, so the one still counted is the region this handle has
  // just taken. The unlock below must bring the count to zero.
  EXPECT_EQ(fake.HeldRegionCount(kMailHdr), 1);
  EXPECT_EQ(LockRegion(sharing, kUnlockRegion, file.handle, 0, 12), kDosOk);
  EXPECT_EQ(fake.HeldRegionCount(kMailHdr), 0);
}

TEST_F(SharedFileTest, UnlockingRetriesLikeLocking) {
  sharing.MultinodeMode = true;
  // The 100 failures exceed the limit of 46, so it is the limit that ends the loop and not the
  // supply of failures.
  fake.FailNext(FakeOp::kUnlock, kMailHdr, 100, kDosLockViolation);
  EXPECT_EQ(LockRegion(sharing, kUnlockRegion, file.handle, 0, 12), kDosLockViolation);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock), 46);
  EXPECT_EQ(fake.Waits(), 46);
}

TEST_F(SharedFileTest, SingleNodeNeverCallsDosEvenWithoutShareOnDos2) {
  // Either condition would end the program in multinode mode. The record-file start-up is then run
  // again under them, and the open mode is set after it in the same order as in StartUp.
  fake.SetDosVersion(2, 11);
  fake.SetShareLoaded(false);
  InitRecordFiles(sharing);
  sharing.FileOpenMode = kDenyNoneReadWrite;
  EXPECT_FALSE(sharing.MultinodeMode);
  EXPECT_EQ(LockRegion(sharing, kLockRegion, file.handle, 0, 12), kDosOk);
  EXPECT_EQ(LockRegion(sharing, kUnlockRegion, file.handle, 0, 12), kDosOk);
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(fake.Waits(), 0);
  EXPECT_TRUE(Screen().empty());
}

TEST(LockRegion, DosVersionGateRunsInMultinodeModeOnly) {
  struct Case {
    std::uint8_t major, minor;
    bool multinode;
    bool ends;
  };
  // The boundary lies between 3.20 and 3.30, the minor number DOS 3.3 reports. 4.0 passes although
  // its minor number is below 30, so the minor number counts only within major version 3. The
  // single-node rows show old versions going through untouched.
  const std::vector<Case> cases = {
      {3, 20, true, true},  {3, 0, true, true},    {2, 11, true, true},
      {3, 30, true, false}, {3, 31, true, false},  {4, 0, true, false},
      {6, 22, true, false}, {3, 20, false, false}, {2, 0, false, false},
  };
  for (const auto& c : cases) {
    for (std::uint8_t mode : {kLockRegion, kUnlockRegion}) {
      SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                   (c.multinode ? " multinode" : " single node") + " mode " + std::to_string(mode));
      OpenMailHdr node(20, c.major, c.minor);
      node.sharing.MultinodeMode = c.multinode;
      // An unlock needs a region to release, so one is taken first and its call cleared, which
      // leaves just the unlock to count. Rows that end are left out because the version gate would
      // already stop the program at this preparatory lock.
      if (mode == kUnlockRegion && c.multinode && !c.ends) {
        ASSERT_EQ(LockRegion(node.sharing, kLockRegion, node.file.handle, 0, 12), kDosOk);
        node.fake.ClearCalls();
      }
      // The inner EXPECT is reached only if LockRegion returns. For the rows that end, the exit
      // code alone tells the outcome.
      int code = ExitCode(
          [&] { EXPECT_EQ(LockRegion(node.sharing, mode, node.file.handle, 0, 12), kDosOk); });
      if (c.ends) {
        EXPECT_EQ(code, 2);
        EXPECT_EQ(node.fake.ScreenLines(),
                  std::vector<std::string>{
                      "DOS 3.3 or higher is required for running multinode systems."});
        // The gate comes before the DOS call, so not even one lock or unlock attempt is recorded.
        EXPECT_TRUE(node.fake.Calls().empty());
      } else {
        EXPECT_EQ(code, -1);
        // Passing the gate leads to one successful attempt in multinode mode and to no DOS call at
        // all in single-node mode.
        EXPECT_EQ(node.fake.CountCalls(mode == kLockRegion ? FakeOp::kLock : FakeOp::kUnlock),
                  c.multinode ? 1 : 0);
        EXPECT_TRUE(node.fake.ScreenLines().empty());
      }
    }
  }
}

struct ShareErrorCase {
  DosError error;
  const char* line;
};

// Unlike a lock violation, which is retried up to 46 times, these three errors will not go away by
// waiting, so one attempt and no wait is the rule for both lock and unlock.
TEST(LockRegion, ShareErrorsEndAtTheFirstAttemptWithTheirLine) {
  const std::vector<ShareErrorCase> cases = {
      {kDosInvalidFunction, "Share not detected.  Load SHARE.EXE or equivalent."},
      {kDosInvalidHandle, "Invalid file handle"},
      {kDosSharingBufferOverflow, "SHARE buffer overflow"},
  };
  for (const auto& c : cases) {
    for (std::uint8_t mode : {kLockRegion, kUnlockRegion}) {
      SCOPED_TRACE(std::to_string(c.error) + " mode " + std::to_string(mode));
      OpenMailHdr node(20);
      node.sharing.MultinodeMode = true;
      FakeOp op = mode == kLockRegion ? FakeOp::kLock : FakeOp::kUnlock;
      // The missing SHARE is produced by the fake's own answer to a lock call; the other two
      // errors are injected for a single call.
      if (c.error == kDosInvalidFunction)
        node.fake.SetShareLoaded(false);
      else
        node.fake.FailNext(op, kMailHdr, 1, c.error);
      EXPECT_EQ(ExitCode([&] { LockRegion(node.sharing, mode, node.file.handle, 0, 12); }), 2);
      // The report starts with an empty line, so the screen holds two lines and the message is the
      // second.
      EXPECT_EQ(node.fake.ScreenLines(), (std::vector<std::string>{"", c.line}));
      EXPECT_EQ(node.fake.CountCalls(op), 1);
      EXPECT_EQ(node.fake.Waits(), 0);
    }
  }
}

// The error here comes from the fake's own check of the handle number, not from an injected
// failure, and takes the same path to the same report.
TEST_F(SharedFileTest, AHandleThatIsNotOpenIsAnInvalidHandle) {
  sharing.MultinodeMode = true;
  EXPECT_EQ(ExitCodeOf([&] { LockRegion(sharing, kLockRegion, 99, 0, 12); }), 2);
  EXPECT_EQ(Screen(), (std::vector<std::string>{"", "Invalid file handle"}));
}

TEST_F(SharedFileTest, ReportShareErrorIgnoresOtherNumbers) {
  // These calls run outside ExitCodeOf, so the function must return as well as stay silent. 33 is
  // among them because a lock violation is left to the retry loop and its caller.
  for (DosError e : {0, 2, 5, 33, 100}) ReportShareError(e);
  EXPECT_TRUE(Screen().empty());
}

// --- Error report ---------------------------------------------------------------

TEST(ReportFileError, NamesTheOperationNumberAndPath) {
  struct Case {
    FileOperation operation;
    DosError error;
    const char* line;
    int code;  // -1: the program goes on
  };
  // The operation decides whether the program goes on, not the error number: 5 returns after an
  // unlock but ends the program with code 2 after a read.
  const std::vector<Case> cases = {
      {FileOperation::kLock, 33, "LOCK Error 33 on file C:\\BBS\\MAIL.HDR", -1},
      {FileOperation::kUnlock, 5, "UNLOCK Error 5 on file C:\\BBS\\MAIL.HDR", -1},
      {FileOperation::kRead, 5, "READ Error 5 on file C:\\BBS\\MAIL.HDR", 2},
      {FileOperation::kWrite, 101, "WRITE Error 101 on file C:\\BBS\\MAIL.HDR", 2},
      {FileOperation::kRead, 100, "READ Error 100 on file C:\\BBS\\MAIL.HDR", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    OpenMailHdr node(20);
    EXPECT_EQ(ExitCode([&] { ReportFileError(node.file, c.operation, c.error); }), c.code);
    EXPECT_EQ(node.fake.ScreenLines(), std::vector<std::string>{c.line});
  }
}

// No platform is made and StartUp is not run, since assigning a path and reading it back need
// neither. The name keeps the case it was given in, and 100 characters come back as the first 79.
TEST(FileNameOf, IsThePathAsSetCutTo79Characters) {
  FileSharing sharing;
  SharedFile f;
  AssignFile(f, sharing, "mail.hdr");
  EXPECT_EQ(FileNameOf(f), "mail.hdr");
  std::string longer(100, 'x');
  AssignFile(f, sharing, longer);
  EXPECT_EQ(FileNameOf(f), std::string(79, 'x'));
}

// --- Positioned transfers ---------------------------------------------------------

TEST_F(SharedFileTest, ReadAndWriteTransferAtThePositionAsked) {
  // The read covers bytes 50 to 59. The later write replaces bytes 198 and 199 and adds byte 200,
  // so the expected copy grows to 201 bytes.
  std::vector<std::uint8_t> buffer(10);
  SharedRead(file, buffer.data(), 50, 10);
  std::vector<std::uint8_t> all = Counting(200);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 50, all.begin() + 60));
  std::vector<std::uint8_t> out = {1, 2, 3};
  SharedWrite(file, out.data(), 198, 3);  // extends the file by one byte
  all[198] = 1;
  all[199] = 2;
  all.push_back(3);
  EXPECT_EQ(fake.FileBytes(kMailHdr), all);
  EXPECT_EQ(fake.Waits(), 0);
  EXPECT_TRUE(Screen().empty());
}

struct ConflictCase {
  const char* intent;
  FakeOp op;       // what fails
  bool write;      // SharedWrite instead of SharedRead
  DosError error;  // 5 or 33
  int failures;    // how many calls of `op` fail
  bool ends;       // the program ends with the report
  int attempts;    // transfers (or seeks) attempted
  // One wait follows each failed attempt, including the one that exhausts the limit: 121 failures
  // give 121 waits, while 120 failures and a success give 121 attempts but 120 waits.
  int waits;
};

TEST(SharedTransfer, SharingConflictsAreWaitedOutAtMost121Times) {
  // The rows with 1000 failures show the limit stopping the loop, and the pair with 120 and 121
  // failures pins it exactly. The limit is separate from the 46 attempts of LockRegion.
  const std::vector<ConflictCase> cases = {
      {"read, error 5 every time", FakeOp::kRead, false, 5, 1000, true, 121, 121},
      {"read, error 33 every time", FakeOp::kRead, false, 33, 1000, true, 121, 121},
      {"write, error 5 every time", FakeOp::kWrite, true, 5, 1000, true, 121, 121},
      {"write, error 33 every time", FakeOp::kWrite, true, 33, 1000, true, 121, 121},
      {"read, 120 failures: the 121st attempt succeeds", FakeOp::kRead, false, 5, 120, false, 121,
       120},
      {"read, exactly 121 failures end it", FakeOp::kRead, false, 33, 121, true, 121, 121},
      {"read, a conflict on the seek is waited out too", FakeOp::kSeek, false, 5, 3, false, 4, 3},
      {"write, two failures", FakeOp::kWrite, true, 33, 2, false, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    OpenMailHdr node(200);
    // Set after the file is open, so the start-up and the open use up none of the failures.
    node.fake.FailNext(c.op, kMailHdr, c.failures, c.error);
    std::vector<std::uint8_t> buffer(16, 0x55);
    int code = ExitCode([&] {
      if (c.write)
        SharedWrite(node.file, buffer.data(), 40, 16);
      else
        SharedRead(node.file, buffer.data(), 40, 16);
    });
    // Counts the operation that was made to fail. In the seek row that is four seeks, three
    // refused and one that goes through, which shows that the seek is repeated along with the
    // transfer.
    EXPECT_EQ(node.fake.CountCalls(c.op, kMailHdr), c.attempts);
    EXPECT_EQ(node.fake.Waits(), c.waits);
    if (c.ends) {
      EXPECT_EQ(code, 2);
      std::string word = c.write ? "WRITE" : "READ";
      EXPECT_EQ(node.fake.ScreenLines(),
                std::vector<std::string>{word + " Error " + std::to_string(c.error) +
                                         " on file C:\\BBS\\MAIL.HDR"});
    } else {
      EXPECT_EQ(code, -1);
      EXPECT_TRUE(node.fake.ScreenLines().empty());
      // After a write only bytes 40 to 55 may have changed, all to 55h. After a read the file must
      // be exactly as it was.
      std::vector<std::uint8_t> all = Counting(200);
      if (c.write)
        std::fill(all.begin() + 40, all.begin() + 56, 0x55);
      else
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 40, all.begin() + 56));
      EXPECT_EQ(node.fake.FileBytes(kMailHdr), all);
    }
  }
}

// Only 5 and 33 count as sharing conflicts. Error 6 ends a transfer at the first attempt with the
// READ report, whereas LockRegion has a line of its own for the same number.
TEST_F(SharedFileTest, OtherErrorsAreReportedAtOnceWithoutAWait) {
  fake.FailNext(FakeOp::kRead, kMailHdr, 1, kDosInvalidHandle);
  std::uint8_t buffer[4];
  EXPECT_EQ(ExitCodeOf([&] { SharedRead(file, buffer, 0, 4); }), 2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead), 1);
  EXPECT_EQ(fake.Waits(), 0);
  EXPECT_EQ(Screen(), std::vector<std::string>{"READ Error 6 on file C:\\BBS\\MAIL.HDR"});
}

// A short write carries no DOS error, so it gets the number 101, as a short read gets 100. The
// open count of zero shows that no second handle was used: the repair belongs to reads alone.
TEST_F(SharedFileTest, AShortWriteIsReported101WithoutRetryOrRepair) {
  fake.ShortNext(FakeOp::kWrite, kMailHdr, 1, 3);
  std::vector<std::uint8_t> out(10, 0x77);
  EXPECT_EQ(ExitCodeOf([&] { SharedWrite(file, out.data(), 20, 10); }), 2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 0);
  EXPECT_EQ(fake.Waits(), 0);
  EXPECT_EQ(Screen(), std::vector<std::string>{"WRITE Error 101 on file C:\\BBS\\MAIL.HDR"});
}

// --- Stale-length repair ------------------------------------------------------------

TEST_F(SharedFileTest, AStaleLengthIsRepairedOnceAndTheReadSucceedsQuietly) {
  // Another node has extended the file from 100 to 200 bytes; this handle
  // still sees 100.
  fake.MakeLengthStale(kMailHdr, 100);
  // The first attempt at 150 comes back short because the handle sees only 100 bytes. The repair
  // opens the file a second time, finds 200 bytes, and writes bytes 100 to 199 back over
  // themselves, which brings this handle's length up. The read is then made again.
  std::vector<std::uint8_t> buffer(20);
  SharedRead(file, buffer.data(), 150, 20);
  std::vector<std::uint8_t> all = Counting(200);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 150, all.begin() + 170));
  EXPECT_EQ(fake.FileBytes(kMailHdr), all);  // the tail was written back as it was
  EXPECT_TRUE(Screen().empty());
  EXPECT_EQ(fake.Waits(), 0);
  // One second handle, opened and closed again; the tail copied in one block.
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen, kMailHdr), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kMailHdr), 1);
  // Only the handle opened in SetUp remains; the repair must not leave its own behind.
  EXPECT_EQ(fake.OpenHandleCount(), 1);
  auto writes = CallsOf(fake, FakeOp::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 100u);
  EXPECT_EQ(writes[0].count, 100u);
  // Two attempts at 150: the short one and the one the repair earned.
  int attempts = 0;
  // The repair's copy is a read as well, starting at 100, so attempts are told apart by position.
  for (const auto& r : CallsOf(fake, FakeOp::kRead))
    if (r.position == 150) ++attempts;
  EXPECT_EQ(attempts, 2);
  // The handle now sees the whole file.
  EXPECT_EQ(SharedFileSize(file), 200);
}

TEST_F(SharedFileTest, ASecondShortReadAfterTheRepairIsReported100) {
  // The file grew to 150 bytes only: the repair copies 50, the read at 140
  // of 20 bytes still comes back short, and there is no second repair.
  fake.AddFile(kMailHdr, Counting(150));
  // The file set up by the fixture has been replaced, so it is assigned and opened anew. The calls
  // are cleared only after that; otherwise this open would be counted together with the repair's.
  AssignFile(file, sharing, kMailHdr);
  ASSERT_EQ(OpenSharedFile(file), kDosOk);
  fake.MakeLengthStale(kMailHdr, 100);
  fake.ClearCalls();
  // The read wants bytes 140 to 159, and the file ends at 150, so ten bytes are missing even once
  // the length is right.
  std::vector<std::uint8_t> buffer(20);
  EXPECT_EQ(ExitCodeOf([&] { SharedRead(file, buffer.data(), 140, 20); }), 2);
  EXPECT_EQ(Screen(), std::vector<std::string>{"READ Error 100 on file C:\\BBS\\MAIL.HDR"});
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 1);
  auto writes = CallsOf(fake, FakeOp::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 100u);
  EXPECT_EQ(writes[0].count, 50u);
  EXPECT_EQ(fake.FileBytes(kMailHdr), Counting(150));
}

// Bytes 190 to 209 run past the true end at 200. Both handles see the same length, so the repair
// has no tail to copy, yet it still earns the second attempt, which is short again and is
// reported.
TEST_F(SharedFileTest, AReadPastTheTrueEndCopiesNothingAndIsTriedOnceMore) {
  std::vector<std::uint8_t> buffer(20);
  EXPECT_EQ(ExitCodeOf([&] { SharedRead(file, buffer.data(), 190, 20); }), 2);
  EXPECT_EQ(Screen(), std::vector<std::string>{"READ Error 100 on file C:\\BBS\\MAIL.HDR"});
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead), 2);  // no read from the second handle
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 1);  // the repair's second handle
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 1);
  EXPECT_EQ(fake.Waits(), 0);
  EXPECT_EQ(fake.FileBytes(kMailHdr), Counting(200));
}

TEST_F(SharedFileTest, OnlyAShortFirstAttemptEarnsTheRepair) {
  // First a sharing conflict, then a short read: reported at once.
  fake.FailNext(FakeOp::kRead, kMailHdr, 1, kDosAccessDenied);
  std::vector<std::uint8_t> buffer(20);
  // The conflict uses up the first attempt, so the short read arrives on the second and opens no
  // second handle. That makes two reads and the single wait the conflict caused.
  EXPECT_EQ(ExitCodeOf([&] { SharedRead(file, buffer.data(), 190, 20); }), 2);
  EXPECT_EQ(Screen(), std::vector<std::string>{"READ Error 100 on file C:\\BBS\\MAIL.HDR"});
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead), 2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 0);
  EXPECT_EQ(fake.Waits(), 1);
}

TEST_F(SharedFileTest, TheRepairEarnsOneAttemptWhichMayThenWaitOutAConflict) {
  fake.MakeLengthStale(kMailHdr, 100);
  // Read calls on the file: 1 the short attempt, 2 the repair's copy, then
  // the earned attempt fails twice with 33 before it succeeds.
  fake.FailLater(FakeOp::kRead, kMailHdr, 2, 2, kDosLockViolation);
  std::vector<std::uint8_t> buffer(20);
  SharedRead(file, buffer.data(), 150, 20);
  std::vector<std::uint8_t> all = Counting(200);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 150, all.begin() + 170));
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 1);
  // Both waits belong to the conflicts after the repair; the repair itself waits for nothing.
  EXPECT_EQ(fake.Waits(), 2);
  EXPECT_TRUE(Screen().empty());
}

TEST_F(SharedFileTest, ASecondHandleThatCannotBeOpenedLeavesOneMoreAttempt) {
  fake.MakeLengthStale(kMailHdr, 100);
  // Set after SetUp has opened the file, so the failure hits the repair's open. That error is not
  // reported: the length stays at 100, the one further attempt is short too, and the user sees
  // only READ Error 100.
  fake.FailNext(FakeOp::kOpen, kMailHdr, 1, kDosTooManyOpenFiles);
  std::vector<std::uint8_t> buffer(20);
  EXPECT_EQ(ExitCodeOf([&] { SharedRead(file, buffer.data(), 150, 20); }), 2);
  EXPECT_EQ(Screen(), std::vector<std::string>{"READ Error 100 on file C:\\BBS\\MAIL.HDR"});
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead), 2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
}

TEST_F(SharedFileTest, ATailOfMoreThan64KIsCopiedInBlocks) {
  const std::size_t length = 70010;
  fake.AddFile(kMailHdr, Counting(length));
  AssignFile(file, sharing, kMailHdr);
  ASSERT_EQ(OpenSharedFile(file), kDosOk);
  // The tail is 70010 - 10 = 70000 bytes. A DOS transfer count has 16 bits, so the copy takes a
  // block of 65535 bytes at 10 and the remaining 4465 at 65545.
  fake.MakeLengthStale(kMailHdr, 10);
  fake.ClearCalls();
  std::vector<std::uint8_t> buffer(5);
  SharedRead(file, buffer.data(), 70000, 5);
  auto writes = CallsOf(fake, FakeOp::kWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].position, 10u);
  EXPECT_EQ(writes[0].count, 65535u);
  EXPECT_EQ(writes[1].position, 65545u);
  EXPECT_EQ(writes[1].count, 4465u);
  EXPECT_EQ(fake.FileBytes(kMailHdr), Counting(length));
  EXPECT_EQ(buffer[0], Counting(length)[70000]);
}

// Where locks are mandatory (Windows), the repair's second handle may not
// read what this handle holds locked: the header lock's bytes are stepped
// over, the bytes after them still bring the length up, and the file keeps
// every byte. In the table, the stale length is below and above the lock's end.
TEST(RefreshFileSize, UnderMandatoryLocksTheRepairReadsNothingItsOwnLockHolds) {
  struct Case {
    std::uint32_t stale;
    std::uint32_t first_copied;  // the first byte written back
  };
  // The lock covers bytes 0 to 11. A stale length of 4 falls inside it, so copying starts at 12
  // and takes 188 bytes; one of 100 lies beyond it, so copying starts there and takes 100.
  for (const Case& c : {Case{4, 12}, Case{100, 100}}) {
    SCOPED_TRACE("stale length " + std::to_string(c.stale));
    OpenMailHdr node(200);
    node.fake.SetMandatoryLocks(true);
    node.sharing.MultinodeMode = true;
    // Multinode mode has to be on before this call, or no region would be locked and the case
    // would prove nothing.
    ASSERT_EQ(LockRegion(node.sharing, kLockRegion, node.file.handle, 0, 12), kDosOk);
    node.fake.MakeLengthStale(kMailHdr, c.stale);
    node.fake.ClearCalls();
    std::vector<std::uint8_t> buffer(20);
    SharedRead(node.file, buffer.data(), 150, 20);
    const std::vector<std::uint8_t> all = Counting(200);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 150, all.begin() + 170));
    EXPECT_EQ(node.fake.FileBytes(kMailHdr), all);
    EXPECT_EQ(node.fake.Waits(), 0);  // no refused read waited out
    const auto writes = CallsOf(node.fake, FakeOp::kWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].position, c.first_copied);
    EXPECT_EQ(writes[0].count, 200 - c.first_copied);
    // Looks at the result of each read, so a refused one would show even if the repair had
    // recovered from it.
    for (const auto& r : CallsOf(node.fake, FakeOp::kRead)) EXPECT_EQ(r.result, kDosOk);
    EXPECT_TRUE(node.fake.ScreenLines().empty());
  }
}

// The fake's mandatory mode itself: bytes held through one handle refuse a
// read and a write through any other (33), not through the holder, and
// bytes beside the region are free.
TEST(FakeMandatoryLocks, ARegionRefusesOtherHandlesOnly) {
  OpenMailHdr node(200);
  node.fake.SetMandatoryLocks(true);
  DosHandle other = 0;
  ASSERT_EQ(Os().Open(kMailHdr, kDenyNoneReadWrite, other), kDosOk);
  // Goes straight to the platform and not through the module's LockRegion, so multinode mode and
  // the retry loop play no part.
  ASSERT_EQ(Os().LockRegion(kLockRegion, node.file.handle, 0, 12), kDosOk);
  struct Case {
    bool through_holder;
    std::uint32_t at;
    std::uint16_t count;
    DosError expected;
  };
  // The third row reads bytes 11 to 14 and is refused for the single byte it shares with the
  // region. The fourth starts at 12, the first byte after the region, and goes through.
  const Case cases[] = {
      {true, 0, 12, kDosOk},
      {false, 0, 12, kDosLockViolation},
      {false, 11, 4, kDosLockViolation},
      {false, 12, 4, kDosOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) +
                 (c.through_holder ? " through the holder" : " through another"));
    const DosHandle h = c.through_holder ? node.file.handle : other;
    std::uint8_t bytes[16] = {};
    std::uint32_t position = 0;
    std::uint16_t done = 0;
    ASSERT_EQ(Os().Seek(h, kSeekFromStart, static_cast<std::int32_t>(c.at), position), kDosOk);
    EXPECT_EQ(Os().Read(h, bytes, c.count, done), c.expected);
    // A successful read moves the handle's position, so it is set again before the write. The
    // write then puts back the bytes just read, which keeps the file the same for the next row.
    ASSERT_EQ(Os().Seek(h, kSeekFromStart, static_cast<std::int32_t>(c.at), position), kDosOk);
    EXPECT_EQ(Os().Write(h, bytes, c.count, done), c.expected);
  }
  node.fake.HoldRegion(kMailHdr, 100, 10);  // another process's region refuses both handles
  std::uint8_t byte = 0;
  std::uint32_t position = 0;
  std::uint16_t done = 0;
  ASSERT_EQ(Os().Seek(node.file.handle, kSeekFromStart, 105, position), kDosOk);
  EXPECT_EQ(Os().Read(node.file.handle, &byte, 1, done), kDosLockViolation);
}

TEST(RefreshFileSize, AFailedLengthQueryOrCloseIsTheFatalIoStop) {
  struct Case {
    const char* intent;
    FakeOp op;
    // A skip of 1 lets the read's own seek through and fails the second; a skip of 5 fails the
    // sixth. The first close on the file is the repair's, as the test's own handle is still open,
    // so that row skips none.
    int skip;  // calls of op that still go through
  };
  // Seeks on the file: the read's own (1), this handle's position, end and
  // way back (2..4), the second handle's position and end (5, 6).
  const std::vector<Case> cases = {
      {"this handle's position", FakeOp::kSeek, 1},
      {"this handle's end", FakeOp::kSeek, 2},
      {"this handle's way back", FakeOp::kSeek, 3},
      {"the second handle's end", FakeOp::kSeek, 5},
      {"the second handle's close", FakeOp::kClose, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    OpenMailHdr node(200);
    // Without a stale length the read at 150 would succeed at once and the repair, with the seeks
    // and the close under test, would never run.
    node.fake.MakeLengthStale(kMailHdr, 100);
    node.fake.FailLater(c.op, kMailHdr, c.skip, 1, kDosInvalidHandle);
    std::vector<std::uint8_t> buffer(20);
    // The exit code is the DOS error itself, 6 for an invalid handle, which the line shows padded
    // to three digits. This differs from the code 2 that follows a reported transfer error.
    EXPECT_EQ(ExitCode([&] { SharedRead(node.file, buffer.data(), 150, 20); }), 6);
    EXPECT_EQ(node.fake.ScreenLines(),
              std::vector<std::string>{"Runtime error 006 at RefreshFileSize."});
  }
}

// --- Helpers ------------------------------------------------------------------------

TEST_F(SharedFileTest, SharedFileSizeKeepsThePositionAndStopsOnFailure) {
  EXPECT_EQ(SharedFileSize(file), 200);
  fake.FailNext(FakeOp::kSeek, kMailHdr, 1, kDosInvalidHandle);
  // The second argument is the name printed after "at" in the stop line, so a caller can have its
  // own name shown there.
  EXPECT_EQ(ExitCodeOf([&] { SharedFileSize(file, "UserCount"); }), 6);
  EXPECT_EQ(Screen(), std::vector<std::string>{"Runtime error 006 at UserCount."});
}

TEST_F(SharedFileTest, OpenCreateAndCloseKeepTheOpenState) {
  SharedFile missing;
  AssignFile(missing, sharing, "C:\\BBS\\NONE.SL2");
  EXPECT_EQ(OpenSharedFile(missing), kDosFileNotFound);
  EXPECT_FALSE(missing.open);
  // Closing a file that never opened counts as success and makes no DOS call, so a caller may
  // close without checking whether the open worked.
  EXPECT_EQ(CloseSharedFile(missing), kDosOk);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 0);

  SharedFile created;
  AssignFile(created, sharing, "C:\\BBS\\NEW.SL2");
  EXPECT_EQ(CreateSharedFile(created), kDosOk);
  EXPECT_TRUE(created.open);
  EXPECT_EQ(SharedFileSize(created), 0);
  EXPECT_EQ(CloseSharedFile(created), kDosOk);
  EXPECT_FALSE(created.open);
  EXPECT_TRUE(fake.HasFile("C:\\BBS\\NEW.SL2"));
}

TEST_F(SharedFileTest, DamagedDataPrintsOneLineAndEnds65) {
  // Damaged data has exit code 65, apart from the 2 of a reported I/O error. The line joins the
  // file's path and the reason passed in.
  EXPECT_EQ(ExitCodeOf([&] { AbortDamagedData(file, "the record tree loops"); }), 65);
  EXPECT_EQ(Screen(),
            std::vector<std::string>{"Damaged data in C:\\BBS\\MAIL.HDR: the record tree loops"});
}

}  // namespace
}  // namespace postcull
