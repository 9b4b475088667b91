// The mail scan in-process: which messages the age and read tests select,
// the walk over the number range, a header lock held by another node, and a
// read error in the middle of a deletion.
#include "driver/mail_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "bbsfiles/user_file.h"
#include "driver/command_line.h"
#include "driver/driver_fixture.h"
#include "driver/program.h"
#include "driver/report_text.h"
#include "driver/run.h"
#include "driver/text_color.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "platform/console.h"

namespace postcull::drivertest {
namespace {

// A base whose messages differ in one respect each; Number = what it shows.
//   1 today, read 1          2 29 days old, read 1     3 30 days old, read 1
//   4 31 days old, read 1    5 tomorrow, read 1        6 30 days old, never read
//   7 400 days old, read -5  8 400 days, read 80000000h  9 400 days, read 7
//  10 an undatable date (month 13), read 9
b::BbsDescription AgesAndReads() {
  b::BbsDescription d = Board();
  b::MessageDescription undatable = Mail(10, 0, 9);
  undatable.date = b::Date{24, 13, 1};
  d.Mail().messages = {Mail(1, 0, 1),   Mail(2, 29, 1), Mail(3, 30, 1),   Mail(4, 31, 1),
                       Mail(5, -1, 1),  Mail(6, 30, 0), Mail(7, 400, -5), Mail(8, 400, INT32_MIN),
                       Mail(9, 400, 7), undatable};
  return d;
}

class MailScanTest : public DriverTest {
 protected:
  // Opens what the run sequence opens before the scan, as a run would.
  void OpenForScan(std::int16_t numdays, std::int16_t mtread) {
    StartUp(run);
    InitConsole();
    run.system.BbsPath = kBbsDir;
    run.NUMDAYS = numdays;
    run.MTREAD = mtread;
    ASSERT_TRUE(OpenSystemFiles(run.system, kConfigFile | kNodesFile));
    ASSERT_TRUE(OpenUserFile(run.UserFile, run.system));
    SetTextColor(run.system.SystemConfig.LabelColor());
    LoadSubboardList(run.subboards, ListKind::kSubboards, run.system);
    run.DeletedCount = 0;
    ASSERT_TRUE(
        OpenMessageBase(run.subboards, run.sharing, "MAIL", run.CurrentBase, kAllBaseFiles));
  }

  std::vector<std::int32_t> NumbersInBase() {
    std::vector<std::int32_t> numbers;
    const Bytes hdr = FileOf(built.Base().hdr_file);
    for (const b::MessageLayout& m : built.Base().messages) {
      std::size_t at = built.Base().HeaderOffset(m.record);
      if (hdr[at] != 0xFF && b::Get32(hdr, at + b::kMsgNumber) == m.number) {
        numbers.push_back(m.number);
      }
    }
    return numbers;
  }

  // The run the scan works for; its exit handlers are on the fake's chain.
  postcull::Run run;
};

TEST_F(MailScanTest, SelectsByAgeInDaysAndByTimesRead) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::int32_t> deleted;
    const char* why;
  } cases[] = {
      {{"30", "1"}, {3, 4, 9}, "30 days or more, read at least once"},
      {{"30"}, {3, 4, 6, 9}, "two arguments: MTREAD 0 lets the unread one go"},
      {{"30", "0"}, {3, 4, 6, 9}, "a negative TimesRead never passes"},
      {{"0", "1"}, {1, 2, 3, 4, 9}, "NUMDAYS 0: everything up to today, not tomorrow"},
      {{"-1", "1"}, {1, 2, 3, 4, 5, 9}, "NUMDAYS -1 reaches tomorrow"},
      {{"-32768", "1"}, {1, 2, 3, 4, 5, 9}, "-32768 has a 32-bit negation"},
      {{"32767", "0"}, {}, "no message is that old"},
      {{"30", "8"}, {}, "nobody read anything 8 times"},
      {{"30", "-5"}, {3, 4, 6, 7, 9}, "MTREAD -5 lets -5 go, not 80000000h"},
      {{"$1E", "$1"}, {3, 4, 9}, "hexadecimal"},
  };
  for (const auto& c : cases) {
    FakePlatform fresh;
    fresh.SetDate(fake.Date().year, fake.Date().month, fake.Date().day);
    built = b::BuildBbs(AgesAndReads());
    for (const auto& [key, bytes] : built.files) fresh.AddFile(DosPathOf(key), bytes);
    std::vector<std::string> args = {kBbsDir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(Run(args), 0) << c.why;
    EXPECT_EQ(ReportedNumbers(fresh.ScreenLines()), c.deleted) << c.why;
    EXPECT_EQ(TotalDeleted(fresh.ScreenLines()), static_cast<std::int32_t>(c.deleted.size()))
        << c.why;
    // What was reported is what left the base.
    std::vector<std::int32_t> kept;
    const Bytes hdr = fresh.FileBytes(DosPathOf(built.Base().hdr_file));
    for (const b::MessageLayout& m : built.Base().messages) {
      std::size_t at = built.Base().HeaderOffset(m.record);
      if (hdr[at] != 0xFF) kept.push_back(m.number);
      bool reported = std::count(c.deleted.begin(), c.deleted.end(), m.number) == 1;
      EXPECT_EQ(reported, hdr[at] == 0xFF) << c.why << ": message " << m.number;
    }
    EXPECT_EQ(kept.size() + c.deleted.size(), built.Base().messages.size()) << c.why;
  }
}

TEST_F(MailScanTest, AnEmptyBaseLooksUpNumberZeroAndDeletesNothing) {
  Install(Board());
  OpenForScan(0, 0);
  fake.ClearCalls();
  ScanMail(run);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{reporttext::kScanning, "", "Total Messages Deleted: 0"}));
  // The ByNumber slot of Number 0, at offset 140 of the header file, was read.
  bool slot_read = false;
  for (const auto& call : fake.Calls()) {
    if (call.op == FakeOp::kRead && call.path == kHdrPath && call.position == 140) slot_read = true;
  }
  EXPECT_TRUE(slot_read);
}

TEST_F(MailScanTest, FirstMessageAboveLastMessageLooksNothingUp) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 100, 3), Mail(2, 100, 3), Mail(3, 100, 3)};
  Install(d);
  Bytes& hdr = built.File(built.Base().hdr_file);
  b::Put32(hdr, b::kBaseHeaderOffset + b::kBaseFirstMessage, 3);
  b::Put32(hdr, b::kBaseHeaderOffset + b::kBaseLastMessage, 1);
  fake.AddFile(kHdrPath, hdr);
  OpenForScan(0, 0);
  fake.ClearCalls();
  ScanMail(run);
  EXPECT_EQ(fake.Calls().size(), 0u) << "no lookup, no lock";
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{reporttext::kScanning, "", "Total Messages Deleted: 0"}));
}

TEST_F(MailScanTest, TheWalkStopsAtTheLastNumberEvenAtTheTopOfTheRange) {
  b::BbsDescription d = Board();
  b::MessageDescription below = Mail(INT32_MAX - 1, 60, 1);
  below.id = 5;
  b::MessageDescription top = Mail(INT32_MAX, 60, 1);
  top.id = 6;
  d.Mail().messages = {below, top};
  Install(d);
  EXPECT_EQ(Run({kBbsDir, "30", "1"}), 0);
  EXPECT_EQ(ReportedNumbers(Lines()), (std::vector<std::int32_t>{INT32_MAX - 1, INT32_MAX}));
  EXPECT_EQ(TotalDeleted(Lines()), 2);
}

TEST_F(MailScanTest, TheRangeIsTakenOnceAtTheStart) {
  // Deleting message 1 moves the base header's FirstMessage to 2 and deleting
  // 3 moves LastMessage to 2; the walk still visits 1..3 as taken at the start.
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 50, 1), Mail(2, 10, 1), Mail(3, 50, 1)};
  Install(d);
  EXPECT_EQ(Run({kBbsDir, "30", "1"}), 0);
  EXPECT_EQ(ReportedNumbers(Lines()), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(NumbersInBase(), std::vector<std::int32_t>{2});
}

TEST_F(MailScanTest, AHeaderLockHeldByAnotherNodeReportsLockAndDeletesNothing) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 50, 1), Mail(2, 50, 1)};
  Install(d);
  OpenForScan(30, 1);
  const Bytes hdr = fake.FileBytes(kHdrPath), msg = fake.FileBytes(kMsgPath),
              mbr = fake.FileBytes(kMbrPath);
  fake.HoldRegion(kHdrPath, 0, 12);
  ScanMail(run);
  const std::string lock = std::string("LOCK Error 33 on file ") + kHdrPath;
  std::vector<std::string> expected = {reporttext::kScanning, ""};
  for (std::int32_t n : {1, 2}) {
    for (const std::string& l :
         reporttext::ReportLines({n, "JOHN SMITH", "SYSOP", b::DaysFromToday(-50), 1}, 0)) {
      expected.push_back(l);
    }
    expected.push_back(lock);
  }
  expected.push_back("Total Messages Deleted: 0");
  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(fake.ErrorLines(), (std::vector<std::string>{lock, lock}));
  EXPECT_EQ(run.DeletedCount, 0) << "a deletion that did not run is not counted";
  EXPECT_EQ(run.LockedOutCount, 2);
  EXPECT_EQ(run.ScannedCount, 2);
  // Each wait of about 23 seconds is told once, when it has lasted two.
  const std::string waiting =
      std::string(kHdrPath) +
      " is locked by another node; waiting for it (at most about 23 seconds)";
  EXPECT_EQ(fake.Diagnostics(), (std::vector<std::string>{waiting, waiting}));
  EXPECT_EQ(fake.FileBytes(kHdrPath), hdr);
  EXPECT_EQ(fake.FileBytes(kMsgPath), msg);
  EXPECT_EQ(fake.FileBytes(kMbrPath), mbr);
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
}

TEST_F(MailScanTest, ALockThatComesFreeInTimeLetsTheDeletionRun) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 50, 1)};
  Install(d);
  OpenForScan(30, 1);
  fake.HoldRegion(kHdrPath, 0, 12);
  fake.ReleaseRegionsAfter(kHdrPath, 10);
  ScanMail(run);
  EXPECT_EQ(run.DeletedCount, 1);
  EXPECT_EQ(Lines().back(), "Total Messages Deleted: 1");
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
  // Ten attempts, about five seconds: the wait is told once.
  EXPECT_EQ(fake.Diagnostics().size(), 1u);
}

TEST_F(MailScanTest, AReadErrorDuringADeletionStillClosesTheBaseAndTheUserFile) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 50, 1), Mail(2, 50, 1)};
  Install(d);
  OpenForScan(30, 1);
  // Every read of the header file fails from the deletion's header lock on:
  // the reads before it are the scan's.
  fake.ClearCalls();
  fake.OnCall([this](const testing::FakeCall& c) {
    if (c.op == FakeOp::kLock && c.path == kHdrPath && c.result == 0)
      fake.FailNext(FakeOp::kRead, kHdrPath, 1000, 5);
  });
  EXPECT_EQ(ExitCodeOf([this] { ScanMail(run); }), 2);
  fake.OnCall(nullptr);

  EXPECT_EQ(Lines().back(), std::string("READ Error 5 on file ") + kHdrPath);
  EXPECT_EQ(fake.Diagnostics(),
            std::vector<std::string>{std::string(kHdrPath) +
                                     ": another node holds the part of it to be read; waiting "
                                     "(at most about a minute)"});
  // The failure came while this node held the header lock...
  const auto& calls = fake.Calls();
  auto first_failure = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
    return c.op == FakeOp::kRead && c.result != 0;
  });
  ASSERT_NE(first_failure, calls.end());
  EXPECT_TRUE(std::any_of(calls.begin(), first_failure, [](const auto& c) {
    return c.op == FakeOp::kLock && c.path == kHdrPath && c.result == 0;
  })) << "the failure should fall inside the deletion";
  // ...and the exit chain released it and closed the base (its journal
  // first), the user file and the system files, in this order.
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
  std::vector<std::string> closed;
  for (const auto& c : calls) {
    if (c.op == FakeOp::kClose) closed.push_back(c.path);
  }
  EXPECT_EQ(closed, (std::vector<std::string>{kJournalPath, kHdrPath, kMsgPath, kMbrPath, kUserPath,
                                              kConfigPath, kNodesPath}));
  for (const char* path : {kHdrPath, kMsgPath, kMbrPath, kUserPath}) {
    EXPECT_EQ(fake.OpenCount(path), 0) << path;
    EXPECT_EQ(fake.HeldRegionCount(path), 0) << path;
  }
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

// Another node deletes a message after the scan has looked it up and before
// its deletion has the lock: the deletion finds nothing under the lock, and
// the message is neither reported nor counted. (The other node is a second
// run on the same files, as two runs at once are.)
TEST_F(MailScanTest, AMessageANodeDeletedMeanwhileIsNeitherReportedNorCounted) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 50, 1), Mail(2, 50, 1), Mail(3, 50, 1)};
  Install(d);
  fake.SetEnv("POSTCULL_BATCH", "1");  // the node deletes between two holds
  OpenForScan(30, 1);
  postcull::Run node;
  StartUp(node);
  node.system.BbsPath = kBbsDir;
  ASSERT_TRUE(OpenSystemFiles(node.system, kConfigFile));
  node.sharing.MultinodeMode = false;  // its locks are not the point here
  fake.SetMandatoryLocks(false);       // (it writes under the run's lock: advisory locks only)
  LoadSubboardList(node.subboards, ListKind::kSubboards, node.system);
  ASSERT_TRUE(
      OpenMessageBase(node.subboards, node.sharing, "MAIL", node.CurrentBase, kAllBaseFiles));
  // Each deletion of the scan takes the header lock once (the node takes
  // none): the second is the deletion of 2, which the node has just made.
  int header_locks = 0;
  bool done = false;
  fake.OnCall([&](const testing::FakeCall& c) {
    if (done || c.op != FakeOp::kLock || c.path != kHdrPath || ++header_locks != 2) return;
    done = true;
    EXPECT_TRUE(DeleteMessage(node.CurrentBase, 2));
  });
  ScanMail(run);
  fake.OnCall(nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(ReportedNumbers(Lines()), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(run.DeletedCount, 2);
  EXPECT_EQ(NumbersInBase(), std::vector<std::int32_t>{});
}

// Ctrl-Break while a deletion waits for a lock ends the run at once: nothing
// of that deletion is written yet, so the message stays whole, unreported and
// uncounted, and every lock is let go.
TEST_F(MailScanTest, CtrlBreakWhileADeletionWaitsForALockLeavesTheMessageWhole) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 50, 1), Mail(2, 50, 1)};
  Install(d);
  OpenForScan(30, 1);
  const std::vector<std::uint8_t> hdr = fake.FileBytes(kHdrPath);
  const int member_locks = fake.CountCalls(FakeOp::kLock, kMbrPath);
  fake.HoldRegion(kMbrPath, 0, 12);
  fake.OnCall([this](const testing::FakeCall& c) {
    if (c.op == FakeOp::kLock && c.path == kMbrPath) fake.SetBreak(true);
  });
  EXPECT_EQ(ExitCodeOf([this] { ScanMail(run); }), kBreakExitCode);
  fake.OnCall(nullptr);

  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Message Number 1"), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(run.DeletedCount, 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite, kHdrPath), 0);
  EXPECT_EQ(fake.FileBytes(kHdrPath), hdr);
  EXPECT_EQ(NumbersInBase(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock, kMbrPath), member_locks + 1)
      << "no attempt after the break";
  for (const char* path : {kHdrPath, kMsgPath, kMbrPath})
    EXPECT_EQ(fake.OpenCount(path), 0) << path;
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
}

// Ctrl-Break while a batch's writes are being made waits until the batch
// is whole and reported; the run ends before the next message is looked up.
class BreakInABatchTest : public MailScanTest {
 protected:
  void BreakDuringWrites(const char* per_batch, const std::vector<std::int32_t>& deleted,
                         const std::vector<std::int32_t>& left) {
    b::BbsDescription d = Board();
    d.Mail().messages = {Mail(1, 50, 1), Mail(2, 50, 1), Mail(3, 50, 1)};
    Install(d);
    fake.SetEnv("POSTCULL_BATCH", per_batch);
    OpenForScan(30, 1);
    fake.OnCall([this](const testing::FakeCall& call) {
      if (call.op == FakeOp::kWrite && call.path == kHdrPath) fake.SetBreak(true);
    });
    EXPECT_EQ(ExitCodeOf([this] { ScanMail(run); }), kBreakExitCode);
    fake.OnCall(nullptr);
    EXPECT_EQ(ReportedNumbers(Lines()), deleted);
    EXPECT_EQ(run.DeletedCount, static_cast<std::int32_t>(deleted.size()));
    EXPECT_EQ(NumbersInBase(), left);
    for (const char* path : {kHdrPath, kMsgPath, kMbrPath})
      EXPECT_EQ(fake.OpenCount(path), 0) << path;
    EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
  }
};

TEST_F(BreakInABatchTest, OfOneTheRunEndsAfterThatDeletion) {
  BreakDuringWrites("1", {1}, {2, 3});
}

TEST_F(BreakInABatchTest, OfTwoTheRunEndsAfterBoth) {
  BreakDuringWrites("2", {1, 2}, {3});
}

}  // namespace
}  // namespace postcull::drivertest
