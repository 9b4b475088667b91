// A run whose standard output nobody reads, on a board that is on line: its output is a
// pipe of one page that the test does not read (GatedRun, its gate at the start of the
// eleventh report), and the run, with hundreds of messages still to delete, is left
// blocked in its write to standard output. While it waits there:
//   - it holds no lock of MAIL.HDR, MAIL.MSG or MAIL.MBR: the test takes each of them;
//   - a simulated node (build/nodesim) opens the base and makes a hundred operations
//     (posts, reads, deletions, holds), every lock granted at its first request: the
//     node's log has no error and no lock refused, and it gives its longest lock wait.
// Nothing of this depends on timing: the run is seen blocked in write(1) before the
// node starts and after it has ended, and the pipe holds exactly what the gate lets in,
// so the run takes no lock in between; a run that held its locks while it waited would
// keep the node from opening the base at all (it gives up after 20 s with exit 66).
// Then the pipe is read: the run finishes with exit code 0, every report in its place,
// and the checker finds the base sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/board_test.h"
#include "e2e/live_support.h"
#include "support/lock_holder.h"
#include "tools/nodesim/node_log.h"

namespace postcull::e2e {
namespace {

namespace ns = postcull::nodesim;

using postcull::testing::LockHolder;

constexpr int kMessages = 300;  // all due: 60 days old, read once
constexpr int kReportsLetOut = 10;
constexpr int kNodeOperations = 100;

std::string NodesimBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/nodesim";
}

// What /proc says process `pid` is doing: true when it is inside a write(2) to
// descriptor 1 (the first two fields of /proc/<pid>/syscall: the call's number, 1,
// and its first argument).
bool InWriteToStandardOutput(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fd;
  return static_cast<bool>(in >> number >> fd) && number == "1" && fd == "0x1";
}

// Waits (at most a minute) until `pid` is blocked in its write to standard output.
bool SeenBlockedInWrite(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (InWriteToStandardOutput(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class BlockedOutput : public BoardTest {
 protected:
  b::BbsDescription ManyDue() {
    b::BbsDescription d = Board();  // two nodes: the locks are real
    for (int n = 1; n <= kMessages; ++n) {
      b::MessageDescription m = Mail(n, 60, 1, n % 2 ? "JOHN SMITH" : "MARY JONES");
      m.text = std::string(static_cast<std::size_t>(100 + n % 7 * 90), 'a' + n % 26);
      d.Mail().messages.push_back(m);
    }
    return d;
  }
  ProcessOptions Options() const {
    ProcessOptions o;
    o.cwd = Root();
    o.env["POSTCULL_DRIVE_C"] = Root();
    // One deletion a batch: each report is one write, so the gate falls
    // between two of them.
    o.env["POSTCULL_BATCH"] = "1";
    return o;
  }
  std::string NodeLog() const { return logs_ / "node.log"; }

  TempDir logs_;  // beside the board, so that its files stay the board's only
};

TEST_F(BlockedOutput, ARunWaitingForItsReaderHoldsNoLockAndANodeWorksMeanwhile) {
  Write(ManyDue());
  std::vector<std::int32_t> all;
  for (int n = 1; n <= kMessages; ++n) all.push_back(n);
  const std::vector<std::string> screen = ScreenOf(all);
  const std::size_t gate = LineOffset(screen, 2 + 5 * kReportsLetOut);

  GatedRun run(PostcullBinary(), {"C:\\BBS", "30", "1"}, Options(), gate);
  ASSERT_TRUE(run.WaitAtGate()) << "the run did not write its first reports";
  ASSERT_TRUE(SeenBlockedInWrite(run.pid())) << "the run is not waiting for its reader";

  for (const char* extension : {"HDR", "MSG", "MBR"}) {
    LockHolder probe(HostPath(std::string("BBS/MAIL/MAIL.") + extension));
    EXPECT_TRUE(probe.Locked()) << "the run holds the lock of MAIL." << extension
                                << " while it waits for its reader";
  }

  ProcessOptions node_options;
  node_options.env["POSTCULL_DRIVE_C"] = Root();
  node_options.stdout_path = logs_ / "node.screen";
  node_options.stderr_path = logs_ / "node.stderr";
  Process node(NodesimBinary(), {"--base",       "C:\\BBS\\MAIL\\MAIL",
                                 "--node",       "2",
                                 "--nodes",      "2",
                                 "--seed",       "16",
                                 "--ops",        std::to_string(kNodeOperations),
                                 "--above",      std::to_string(kMessages),
                                 "--id-above",   std::to_string(kMessages),
                                 "--pause-ms",   "0-2",
                                 "--hold-ms",    "1-5",
                                 "--give-up-ms", "20000",
                                 "--log",        NodeLog()},
               node_options);
  const int node_exit = node.Wait();
  const ns::NodeLog log = ns::ReadNodeLogFile(NodeLog());

  // Everything the node did, it did while the run stood where it was.
  EXPECT_TRUE(InWriteToStandardOutput(run.pid())) << "the run went on while the node worked";
  EXPECT_EQ(run.Written(), gate);

  EXPECT_EQ(node_exit, 0);
  EXPECT_TRUE(log.ended);
  EXPECT_TRUE(log.errors.empty()) << ::testing::PrintToString(log.errors);
  EXPECT_TRUE(log.malformed.empty()) << ::testing::PrintToString(log.malformed);
  EXPECT_EQ(log.totals.operations, kNodeOperations);
  EXPECT_EQ(log.totals.lock_refusals, 0);
  std::cout << "[ figures  ] while the run waited for its reader: node_operations="
            << log.totals.operations << " node_lock_refusals=" << log.totals.lock_refusals
            << " node_longest_lock_wait_ms=" << log.totals.longest_lock_wait_ms << std::endl;
  RecordProperty("node_longest_lock_wait_ms", std::to_string(log.totals.longest_lock_wait_ms));

  // The pipe read: the run finishes, the reports let out first in their place.
  ProgramRun done = run.Finish();
  EXPECT_EQ(done.exit_code, 0) << done.stderr_text;
  EXPECT_TRUE(ErrorsBesideTheLog(done).empty()) << done.stderr_text;
  ASSERT_GE(done.lines.size(), static_cast<std::size_t>(2 + 5 * kReportsLetOut));
  EXPECT_TRUE(
      std::equal(screen.begin(), screen.begin() + 2 + 5 * kReportsLetOut, done.lines.begin()));
  // Every message due was deleted once: by the run, which reported it, or by the node.
  std::set<std::int32_t> gone;
  for (const ns::DeleteEntry& d : log.deletes) {
    if (d.number <= kMessages) gone.insert(d.number);
  }
  std::size_t reports = 0;
  const std::string heading = "Message Number ";
  for (const std::string& line : done.lines) {
    if (line.rfind(heading, 0) != 0) continue;
    ++reports;
    EXPECT_TRUE(gone.insert(std::stoi(line.substr(heading.size()))).second) << line;
  }
  EXPECT_EQ(gone.size(), static_cast<std::size_t>(kMessages));
  const std::string total = "Total Messages Deleted: " + std::to_string(reports);
  EXPECT_NE(std::find(done.lines.begin(), done.lines.end(), total), done.lines.end())
      << done.stdout_text;
  checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
}

}  // namespace
}  // namespace postcull::e2e
