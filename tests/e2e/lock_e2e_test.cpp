// The built program next to a node that holds the MAIL header's lock, as a
// node under dosemu2 does while it changes the base: the program waits for
// the lock, gives up after its retries without changing anything, and an
// interrupt while it waits ends it at its next output.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

namespace fs = std::filesystem;

b::BbsDescription LockBoard(std::uint8_t delay_method) {
  b::BbsDescription d = Board();  // two nodes: every header lock reaches the host
  d.config.delay_method = delay_method;
  d.Mail().messages = {Mail(1, 60, 1), Mail(2, 10, 1), Mail(3, 60, 2, "MARY JONES")};
  return d;
}

class LockedRun : public BoardTest {
 protected:
  std::string HeaderFile() const { return HostPath("BBS/MAIL/MAIL.HDR"); }
};

// Waits of about half a second, real ones (DelayMethod 0, the BIOS tick
// count), until the node lets go after two seconds; then the run completes.
TEST_F(LockedRun, WaitsForANodeThatHoldsTheHeaderLockAndThenCompletes) {
  Write(LockBoard(0));
  LockHolder node(HeaderFile(), 2000);
  ProgramRun run = Run({"C:\\BBS", "30", "1"});
  EXPECT_TRUE(node.Ended()) << "the run could only complete once the node let go";
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
  // About two seconds of waiting: the note that a wait is long may come.
  std::vector<std::string> errors = ErrorsBesideTheLog(run);
  std::erase_if(errors, [](const std::string& e) { return e.find(" is locked by ") != e.npos; });
  EXPECT_TRUE(errors.empty()) << run.stderr_text;
  EXPECT_EQ(run.lines, ScreenOf({1, 3}));
  ExpectDeleted({1, 3});
}

// A wait of more than two seconds is told once, on standard error, naming the
// file the node holds.
TEST_F(LockedRun, TellsOnceThatItWaitsWhenAWaitIsLong) {
  Write(LockBoard(0));
  LockHolder node(HeaderFile(), 3500);
  ProgramRun run = Run({"C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
  EXPECT_EQ(ErrorsBesideTheLog(run),
            std::vector<std::string>{"postcull: C:\\BBS\\MAIL\\MAIL.HDR is locked by another "
                                     "node; waiting for it (at most about 23 seconds)"});
  ExpectDeleted({1, 3});
}

// A lock that is never let go: opening the base reads its header under the
// lock, so after the 46 attempts (no waits between them with DelayMethod 3)
// the open fails with the LOCK line and nothing is changed.
TEST_F(LockedRun, GivesUpOnALockHeldForGoodAndChangesNothing) {
  Write(LockBoard(3));
  LockHolder node(HeaderFile(), -1);
  ProgramRun run = Run({"C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 66);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"", kTitle}));
  EXPECT_EQ(StderrLines(run),
            (std::vector<std::string>{
                "LOCK Error 33 on file C:\\BBS\\MAIL\\MAIL.HDR", "Error opening MAIL message base!",
                "postcull: C:\\BBS\\MAIL\\MAIL.HDR: its header is locked by another node"}));
  EXPECT_FALSE(node.Ended());
  node.Release();
  EXPECT_TRUE(SameTree(Files(), built.files));
}

struct BreakContext {
  std::string header;  // host path of MAIL.HDR
  int signal;
  LockHolder* node;
  bool saw_open = false;  // the program had the header file open when interrupted
  bool sent = false;
};

// True when process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const fs::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : fs::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

// Once the program has the header file open (so it is waiting for the lock),
// interrupts it, then lets the node go: the program's next output ends it.
void InterruptWhileWaiting(pid_t child, void* context) {
  auto* c = static_cast<BreakContext*>(context);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(c->saw_open = HasOpen(child, c->header)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c->sent = kill(child, c->signal) == 0;
  c->node->Release();
}

TEST_F(LockedRun, AnInterruptWhileWaitingEndsTheRunAtItsNextOutputWith255) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Fresh();
    Write(LockBoard(0));
    LockHolder node(HeaderFile(), -1);
    BreakContext context{fs::canonical(HeaderFile()).string(), sig, &node};
    RunOptions options;
    options.on_start = InterruptWhileWaiting;
    options.context = &context;
    ProgramRun run = Run({"C:\\BBS", "30", "1"}, options);
    EXPECT_TRUE(context.saw_open) << "interrupted while waiting for the lock";
    EXPECT_TRUE(context.sent);
    EXPECT_EQ(run.signal, 0) << "ended by the signal itself, not through the exit chain";
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.stdout_text, "") << "the heading was the next output";
    EXPECT_TRUE(SameTree(Files(), built.files));
  }
}

}  // namespace
}  // namespace postcull::e2e
