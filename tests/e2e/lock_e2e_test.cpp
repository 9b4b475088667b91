// The built program next to a node that holds the MAIL header's lock, as a
// node under dosemu2 does while it changes the base: the program waits for
// the lock, gives up after its retries without changing anything, and an
// interrupt while it waits ends it at its next output.
//
// The node lets go (or the interrupt comes) once the program is seen waiting:
// it has the header file open and sleeps between two lock attempts. The
// program sleeps only in the waits of its retries, so a sleep with the header
// open means a lock attempt has failed and another is to come.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// True when process `pid` is in a sleep: the system call it is blocked in
// (the first field of /proc/<pid>/syscall) is clock_nanosleep or nanosleep.
bool Sleeping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Waits (at most 20 s) until the program has the header file `header` (its
// canonical path) open and sleeps between two lock attempts.
bool SeenWaiting(pid_t child, const std::string& header) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (HasOpen(child, header) && Sleeping(child)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct WaitContext {
  std::string header;  // canonical host path of MAIL.HDR
  LockHolder* node;
  int signal = 0;  // sent once the program is seen waiting; 0 for none
  bool saw_waiting = false;
  bool sent = false;
};

// Once the program is seen waiting for the lock, interrupts it (when asked to)
// and lets the node go.
void ReleaseOnceWaiting(pid_t child, void* context) {
  auto* c = static_cast<WaitContext*>(context);
  c->saw_waiting = SeenWaiting(child, c->header);
  if (c->signal != 0) c->sent = kill(child, c->signal) == 0;
  c->node->Release();
}

// Waits of about half a second, real ones (DelayMethod 0, the BIOS tick
// count), until the node lets go; then the run completes.
TEST_F(LockedRun, WaitsForANodeThatHoldsTheHeaderLockAndThenCompletes) {
  Write(LockBoard(0));
  LockHolder node(HeaderFile());
  ASSERT_TRUE(node.Locked());
  WaitContext context{fs::canonical(HeaderFile()).string(), &node};
  RunOptions options;
  options.on_start = ReleaseOnceWaiting;
  options.context = &context;
  ProgramRun run = Run({"C:\\BBS", "30", "1"}, options);
  EXPECT_TRUE(context.saw_waiting) << "the node let go only after the program had waited";
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
  // A wait that happens to last two seconds is told; nothing else goes to
  // standard error but the log line.
  std::vector<std::string> errors = ErrorsBesideTheLog(run);
  std::erase_if(errors, [](const std::string& e) { return e.find(" is locked by ") != e.npos; });
  EXPECT_TRUE(errors.empty()) << run.stderr_text;
  EXPECT_EQ(run.lines, ScreenOf({1, 3}));
  ExpectDeleted({1, 3});
}

// A wait of more than two seconds is told once, on standard error, naming the
// file the node holds. The node lets go 2.5 s after the program is seen
// waiting, however long the program took to get there.
TEST_F(LockedRun, TellsOnceThatItWaitsWhenAWaitIsLong) {
  Write(LockBoard(0));
  LockHolder node(HeaderFile());
  ASSERT_TRUE(node.Locked());
  WaitContext context{fs::canonical(HeaderFile()).string(), &node};
  RunOptions options;
  options.on_start = [](pid_t child, void* waiting) {
    auto* c = static_cast<WaitContext*>(waiting);
    c->saw_waiting = SeenWaiting(child, c->header);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    c->node->Release();
  };
  options.context = &context;
  ProgramRun run = Run({"C:\\BBS", "30", "1"}, options);
  EXPECT_TRUE(context.saw_waiting);
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
  EXPECT_EQ(ErrorsBesideTheLog(run),
            std::vector<std::string>{"postcull: C:\\BBS\\MAIL\\MAIL.HDR is locked by another "
                                     "node; waiting for it (at most about 23 seconds)"});
  ExpectDeleted({1, 3});
}

// A lock that is never let go: opening the base reads its header under the
// lock, so after the 46 attempts (no waits between them with DelayMethod 3)
// the open fails with the LOCK line and nothing is changed. The board is busy,
// not broken: exit code 75, try again later (a run, --recover and
// --discard-unfinished alike).
TEST_F(LockedRun, GivesUpOnALockHeldForGoodAndChangesNothing) {
  Write(LockBoard(3));
  LockHolder node(HeaderFile());
  ASSERT_TRUE(node.Locked());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--recover", "C:\\BBS"}, {"--discard-unfinished", "C:\\BBS"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(Run(args).exit_code, 75);
  }
  ProgramRun run = Run({"C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 75);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"", kTitle}));
  EXPECT_EQ(StderrLines(run),
            (std::vector<std::string>{
                "LOCK Error 33 on file C:\\BBS\\MAIL\\MAIL.HDR", "Error opening MAIL message base!",
                "postcull: C:\\BBS\\MAIL\\MAIL.HDR: its header is locked by another node"}));
  EXPECT_TRUE(node.Holding());
  node.Release();
  EXPECT_TRUE(SameTree(Files(), built.files));
}

TEST_F(LockedRun, AnInterruptWhileWaitingEndsTheRunAtItsNextOutputWith255) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Fresh();
    Write(LockBoard(0));
    LockHolder node(HeaderFile());
    ASSERT_TRUE(node.Locked());
    WaitContext context{fs::canonical(HeaderFile()).string(), &node, sig};
    RunOptions options;
    options.on_start = ReleaseOnceWaiting;
    options.context = &context;
    TempDir logs("logs");
    ProgramRun run = Run({"--log", logs / "log", "C:\\BBS", "30", "1"}, options);
    EXPECT_TRUE(context.saw_waiting) << "interrupted while waiting for the lock";
    EXPECT_TRUE(context.sent);
    EXPECT_EQ(run.signal, 0) << "ended by the signal itself, not through the exit chain";
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.stdout_text, "") << "the heading was the next output";
    EXPECT_TRUE(SameTree(Files(), built.files));
    std::ifstream in(logs / "log");
    std::string line;
    std::getline(in, line);
    const std::string interrupted = " s, interrupted";
    ASSERT_GE(line.size(), interrupted.size());
    EXPECT_EQ(line.substr(line.size() - interrupted.size()), interrupted) << "the log says so";
  }
}

}  // namespace
}  // namespace postcull::e2e
