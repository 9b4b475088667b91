// The check of a whole open base inside the caller's locks, and --check on a
// base whose journal holds a deletion cut short: on the fake DOS, where every
// call the program makes is logged.
#include "driver/base_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bbsfiles/subboard_list.h"
#include "driver/driver_fixture.h"
#include "driver/pending_record.h"
#include "driver/program.h"
#include "driver/run.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "recfile/record_file.h"

namespace postcull::drivertest {
namespace {

// 1 answers nothing, 2 answers 1, 3 stands alone; "30 1" deletes 1 and 2.
b::BbsDescription ThreadBoard() {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 40, 2), Mail(2, 40, 1, "MARY JONES"), Mail(3, 10, 0)};
  d.Mail().messages[1].reply_to = 1;
  d.Mail().messages[2].text = std::string(600, 't');
  return d;
}

class BaseCheckTest : public DriverTest {
 protected:
  // The base opened as a run opens it, with its three locks held, as a
  // recovery holds them when it checks.
  void OpenAndLock() {
    StartUp(run);
    InitConsole();
    run.system.BbsPath = kBbsDir;
    ASSERT_TRUE(OpenSystemFiles(run.system, kConfigFile));
    LoadSubboardList(run.subboards, ListKind::kSubboards, run.system);
    ASSERT_TRUE(
        OpenMessageBase(run.subboards, run.sharing, "MAIL", run.CurrentBase, kAllBaseFiles));
    MessageBase& base = run.CurrentBase;
    for (RecordFile* rf : {&base.HeaderFile, &base.MemberFile, &base.TextFile})
      ASSERT_TRUE(LockFile(*rf));
  }
  postcull::Run run;
};

// Sound: nullopt. Damaged: the first problem, naming its file. Either way no
// lock is taken or let go (the caller's stay held) and nothing is written.
TEST_F(BaseCheckTest, ChecksTheWholeOpenBaseInsideTheCallersLocks) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    fake.ClearCalls();
    b::BbsDescription d = ThreadBoard();
    Install(d);
    if (damaged) {
      Bytes hdr = built.File(built.Base().hdr_file);
      b::Put32(hdr, built.Base().HeaderOffset(built.Base().Message(1).record) + b::kMsgReplyCount,
               2);
      fake.AddFile(kHdrPath, hdr);
    }
    OpenAndLock();
    fake.ClearCalls();
    const std::optional<std::string> problem = CheckWholeBase(run.CurrentBase);
    EXPECT_EQ(fake.CountCalls(FakeOp::kLock) + fake.CountCalls(FakeOp::kUnlock), 0);
    EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
    EXPECT_EQ(run.CurrentBase.HeaderFile.lock_depth, 1);
    if (damaged) {
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(*problem, std::string(kHdrPath) +
                              ": message 1 (record 1, Id 1001) has ReplyCount 2, but 1 message "
                              "replies to it");
    } else {
      EXPECT_EQ(problem, std::nullopt);
    }
    for (RecordFile* rf :
         {&run.CurrentBase.TextFile, &run.CurrentBase.MemberFile, &run.CurrentBase.HeaderFile})
      UnlockFile(*rf);
    CloseMessageBase(run.CurrentBase);
    CloseSystemFiles(run.system);
  }
}

// Thrown just after the chosen write: the run dies there.
struct Killed {};

// --check on the files a run killed inside a deletion left: the pending
// record is reported and the exit code is 65, and the check makes no write,
// creates and removes no file and takes no lock, of the journal or any other.
TEST_F(BaseCheckTest, CheckReportsAPendingRecordAndNeitherWritesNorLocks) {
  Install(ThreadBoard());
  int writes = 0;
  fake.OnCall([&writes](const testing::FakeCall& call) {
    if (call.op == FakeOp::kWrite && ++writes == 4) throw Killed{};
  });
  EXPECT_THROW(RunProgram({kBbsDir, "30", "1"}), Killed);
  fake.OnCall(nullptr);
  fake.DropAllHandles();
  ASSERT_TRUE(fake.HasFile(kJournalPath));
  const Bytes journal = fake.FileBytes(kJournalPath);
  const auto before = Files();
  fake.ClearCalls();
  EXPECT_EQ(Run({"--check", kBbsDir}), 65);
  for (const FakeOp op : {FakeOp::kWrite, FakeOp::kCreate, FakeOp::kDelete, FakeOp::kLock})
    EXPECT_EQ(fake.CountCalls(op), 0) << static_cast<int>(op);
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(fake.FileBytes(kJournalPath), journal);
  // The screen's rows are 80 columns wide: the lines are looked for in their text run together.
  std::string screen;
  for (const std::string& line : Lines()) screen += line;
  // The report's first line, the recovery's account of what it would do,
  // then what the sysop can do, in that order.
  const std::size_t first =
      screen.find(std::string(kJournalPath) + ": the deletion of message 1" + kPendingText);
  const std::size_t what = screen.find("message 1", first + 1);
  const std::size_t last = screen.find(
      "a run or postcull --recover C:\\BBS finishes it; postcull --discard-unfinished C:\\BBS "
      "drops the record");
  EXPECT_NE(first, std::string::npos) << screen;
  EXPECT_NE(last, std::string::npos) << screen;
  EXPECT_LT(first, what) << screen;
  EXPECT_LT(what, last) << screen;
}

}  // namespace
}  // namespace postcull::drivertest
