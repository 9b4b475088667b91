// A node takes a lock in the middle of a run: another process takes bytes 0..11 of
// MAIL.HDR, MAIL.MSG or MAIL.MBR, as a node under dosemu2 does (an OFD write lock) or
// under DOSBox-X (a classic process write lock), once the base is open and the deletion of
// a message is due: the run is held as its scan begins, with the base open (GatedRun: its
// output stops after the line "Scanning MAIL subboard..."), the lock is taken, and the run
// is let go.
//   - Let go again soon (real waits between attempts, DelayMethod 0): the run waits,
//     changing nothing while the lock is held, then deletes as it would have.
//   - Held past the attempts (no wait between them, DelayMethod 3): the LOCK line
//     (on standard error) follows the report, that message is left whole, byte for byte,
//     and is not counted, and the run goes on with the next message.
//   - With NodeCount 1 no lock is taken at all: every lock held for the whole run changes
//     nothing of it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/board_test.h"
#include "e2e/live_support.h"
#include "support/lock_holder.h"

namespace postcull::e2e {
namespace {

using postcull::testing::KindName;
using postcull::testing::LockHolder;
using postcull::testing::LockKind;

// Messages 1, 2 and 4 are due (60 days old, read), 3 is not (10 days); 2 replies to 1,
// 4 shares text with 1, and they go to two recipients, so a deletion changes all three
// files.
b::BbsDescription MidRunBoard(std::uint8_t delay_method, std::int16_t node_count = 2) {
  b::BbsDescription d = Board();
  d.config.delay_method = delay_method;
  d.config.node_count = node_count;
  b::MessageDescription one = Mail(1, 60, 1);
  one.text = std::string(400, 'a');
  b::MessageDescription two = Mail(2, 60, 2, "MARY JONES", "JOHN SMITH");
  two.reply_to = 1;
  b::MessageDescription three = Mail(3, 10, 1);
  b::MessageDescription four = Mail(4, 60, 1, "MARY JONES");
  four.share_text_of = 1;
  d.Mail().messages = {one, two, three, four};
  return d;
}

const char* const kExtensions[] = {"HDR", "MSG", "MBR"};

struct MidRunCase {
  const char* extension;
  LockKind kind;
};

void PrintTo(const MidRunCase& c, std::ostream* os) {
  *os << "MAIL." << c.extension << ", " << KindName(c.kind) << " lock";
}

std::string CaseName(const ::testing::TestParamInfo<MidRunCase>& info) {
  return std::string(info.param.extension) + "_" + KindName(info.param.kind);
}

std::vector<MidRunCase> AllCases() {
  std::vector<MidRunCase> cases;
  for (const char* e : kExtensions) {
    for (LockKind k : {LockKind::kOfd, LockKind::kClassic}) cases.push_back({e, k});
  }
  return cases;
}

class MidRunLock : public BoardTest, public ::testing::WithParamInterface<MidRunCase> {
 protected:
  std::string BaseFile(const std::string& extension) const {
    return HostPath("BBS/MAIL/MAIL." + extension);
  }
  ProcessOptions Options() const {
    ProcessOptions o;
    o.cwd = Root();
    o.env["POSTCULL_DRIVE_C"] = Root();
    o.stderr_path = logs_ / "stderr";
    return o;
  }
  TempDir logs_;  // beside the board, so that its files stay the board's only
};

// The one log line of a run on standard error, which must be there, and what it says of
// the deletions.
::testing::AssertionResult LogSays(const ProgramRun& run, const std::string& counts) {
  for (const std::string& line : StderrLines(run)) {
    if (IsLogLine(line)) {
      if (line.find(counts) != std::string::npos) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "the log line says " << line;
    }
  }
  return ::testing::AssertionFailure() << "no log line in " << run.stderr_text;
}

// The lock is taken as the scan begins (message 1, the first due, comes next) and let go
// once the run has waited for it (at least one failed attempt and its wait of about half
// a second): meanwhile nothing has changed and nothing of message 1 has been printed (the
// report of a batch follows its writes and the release of its locks; the three messages
// make one batch, reported in one write), and the run then deletes 1, 2 and 4 exactly as
// a run without the lock does.
TEST_P(MidRunLock, ARunWaitsForALockTakenMidRunAndGoesOnWhenItIsLetGo) {
  const MidRunCase c = GetParam();
  Write(MidRunBoard(0));
  const std::vector<std::string> screen = ScreenOf({1, 2, 4});
  const std::size_t scanning = LineOffset(screen, 1);
  const std::size_t report_one = LineOffset(screen, 2);
  std::size_t total_line = 0;
  while (total_line < screen.size() && screen[total_line].rfind("Total Messages Deleted", 0) != 0)
    ++total_line;
  ASSERT_LT(total_line, screen.size());
  const std::size_t reports_end = LineOffset(screen, total_line);
  GatedRun run(PostcullBinary(), {"C:\\BBS", "30", "1"}, Options(), scanning);
  ASSERT_TRUE(run.WaitAtGate()) << "the run did not start its scan";
  {
    LockHolder node(BaseFile(c.extension), c.kind);
    ASSERT_TRUE(node.Locked());
    run.Let(reports_end);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(run.Written(), report_one) << "printed on while the lock was held";
    EXPECT_TRUE(SameTree(Files(), built.files)) << "changed while the lock was held";
    node.Release();
  }
  ASSERT_TRUE(run.WaitAtGate()) << "the run did not go on once the lock was let go";
  ProgramRun done = run.Finish();
  EXPECT_EQ(done.exit_code, 0) << done.stdout_text;
  EXPECT_EQ(done.lines, screen);
  EXPECT_TRUE(ErrorsBesideTheLog(done).empty()) << done.stderr_text;
  EXPECT_TRUE(LogSays(done, " 3 deleted, 0 kept (lock not had)"));
  ExpectDeleted({1, 2, 4});
}

// The lock is held through all 46 attempts: message 1 is reported, and its LOCK line is
// to follow on standard error; standing there, the run has left the base exactly as it
// was. Let go then, the run goes on, deletes 2 and 4 and counts only those.
TEST_P(MidRunLock, AMessageWhoseLockIsHeldPastTheAttemptsIsLeftWholeAndUncounted) {
  const MidRunCase c = GetParam();
  Write(MidRunBoard(3));
  std::vector<std::string> screen = ScreenOf({1, 2, 4});
  screen[screen.size() - 3] = "Total Messages Deleted: 2";
  const std::size_t scanning = LineOffset(screen, 1);
  const std::size_t report_two = LineOffset(screen, 7);
  // Standard error is held before its first line, the LOCK line.
  GatedRun run(PostcullBinary(), {"C:\\BBS", "30", "1"}, Options(), scanning, 0);
  ASSERT_TRUE(run.WaitAtGate()) << "the run did not start its scan";
  {
    LockHolder node(BaseFile(c.extension), c.kind);
    ASSERT_TRUE(node.Locked());
    ASSERT_TRUE(run.RunTo(report_two)) << "the run did not report message 1";
    EXPECT_EQ(run.Written(Stream::kErr), 0u);
    EXPECT_TRUE(SameTree(Files(), built.files)) << "message 1 was not left whole";
    node.Release();
  }
  ProgramRun done = run.Finish();
  EXPECT_EQ(done.exit_code, 75) << "a message kept by a node's lock: try again later";
  EXPECT_EQ(done.lines, screen);
  EXPECT_EQ(ErrorsBesideTheLog(done),
            std::vector<std::string>{"LOCK Error 33 on file C:\\BBS\\MAIL\\MAIL." +
                                     std::string(c.extension)});
  EXPECT_TRUE(LogSays(done, " 2 deleted, 1 kept (lock not had)"));
  EXPECT_TRUE(SameTree(Files(), ExpectedAfterDeleting(built, {2, 4})));
  checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
}

INSTANTIATE_TEST_SUITE_P(EachFileAndLockKind, MidRunLock, ::testing::ValuesIn(AllCases()),
                         CaseName);

// A single-node board: all three locks are held, in both kinds, from before the run
// starts to its end, with no wait between attempts; the run never asks for one, so it
// opens the base and deletes as it always does.
class SingleNodeBoard : public BoardTest {};

TEST_F(SingleNodeBoard, NoLockIsTakenAtAll) {
  for (LockKind kind : {LockKind::kOfd, LockKind::kClassic}) {
    SCOPED_TRACE(KindName(kind));
    Fresh();
    Write(MidRunBoard(3, 1));
    LockHolder hdr(HostPath("BBS/MAIL/MAIL.HDR"), kind);
    LockHolder msg(HostPath("BBS/MAIL/MAIL.MSG"), kind);
    LockHolder mbr(HostPath("BBS/MAIL/MAIL.MBR"), kind);
    ASSERT_TRUE(hdr.Locked() && msg.Locked() && mbr.Locked());
    ProgramRun run = Run({"C:\\BBS", "30", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(run.lines, ScreenOf({1, 2, 4}));
    EXPECT_TRUE(ErrorsBesideTheLog(run).empty()) << run.stderr_text;
    ExpectDeleted({1, 2, 4});
  }
}

}  // namespace
}  // namespace postcull::e2e
