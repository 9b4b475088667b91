// The Windows build of the program (postcull.exe under Wine) against the
// Linux build: the same boards run by both leave every file byte for byte
// the same and say the same; their locks exclude each other both ways; a
// closed pipe and Ctrl-C end the Windows run with 255 and the base sound.
//
// The Windows programs come from the build directory that
// POSTCULL_WINDOWS_BUILD names (CI builds the windows preset first); without
// it, or without Wine, these tests are skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "e2e/board_test.h"
#include "tools/builder/demo_bbs.h"
#include "tools/builder/random_base.h"

namespace postcull::e2e {
namespace {

// Standard output with CR LF as LF, so that only the words are compared.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

// The log line without what differs from run to run: its time stamp and the
// seconds the run took.
std::string LogLineShape(const ProgramRun& run) {
  for (const std::string& line : StderrLines(run)) {
    if (!IsLogLine(line)) continue;
    const std::string shape = line.substr(line.find(' ', 10));  // past the time stamp
    return std::regex_replace(shape, std::regex(", [0-9]+\\.[0-9]+ s"), ", _ s");
  }
  return "(no log line)";
}

// A Windows program holding a region of a file (tests/support/
// lock_holder_win32_main.cpp), started under Wine through the tests' one
// process start; the lock is in place (or known to have failed) when the
// constructor returns, and goes when Release closes its standard input.
class WindowsLockHolder {
 public:
  WindowsLockHolder(const std::string& host_path, std::uint32_t offset, std::uint32_t length) {
    const std::vector<std::string> command = StartCommand(
        WindowsBinary("lockhold"), {host_path, std::to_string(offset), std::to_string(length)});
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      setenv("WINEDEBUG", "-all", 1);
      std::vector<char*> argv;
      for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    release_ = input[1];
    char answer = 0;
    held_ = read(output[0], &answer, 1) == 1 && answer == 'L';
    close(output[0]);
  }
  ~WindowsLockHolder() { Release(); }
  WindowsLockHolder(const WindowsLockHolder&) = delete;
  WindowsLockHolder& operator=(const WindowsLockHolder&) = delete;

  bool Held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    close(release_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class WindowsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_ = WindowsBinary("postcull");
    if (windows_.empty())
      GTEST_SKIP() << "no Windows build under Wine (set POSTCULL_WINDOWS_BUILD to the "
                      "windows preset's build directory)";
  }
  // `built` written under a fresh directory of its own, which stands for C:.
  std::string Lay(const b::BuiltBbs& built) {
    dirs_.push_back(std::make_unique<TempDir>("postcull-win"));
    b::WriteBbs(built, dirs_.back()->path());
    return dirs_.back()->path();
  }
  ProgramRun RunOn(const std::string& binary, const std::string& root,
                   const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = root;
    options.env["POSTCULL_DRIVE_C"] = root;
    return RunBinary(binary, args, options);
  }

  std::string windows_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

// The demo board and a table of random two-node boards, each run by both
// builds on a copy of its own.
TEST_F(WindowsBuild, BothBuildsLeaveTheSameBytesAndSayTheSame) {
  struct Sample {
    std::string name;
    b::BuiltBbs built;
    std::vector<std::string> args;
  };
  std::vector<Sample> boards;
  boards.push_back({"the demo board", b::BuildBbs(b::DemoDescription()), {"C:\\SLBBS", "30", "1"}});
  // Seeded boards, each seed named in the trace; NUMDAYS and MTREAD follow
  // from the seed too.
  for (std::uint64_t board_seed = 1; board_seed <= 6; ++board_seed) {
    b::BbsDescription d = Board();
    d.Mail() = b::RandomBaseDescription(board_seed * 7919, {.max_messages = 50});
    std::mt19937_64 pick(board_seed);
    const std::string numdays = std::to_string(10 + pick() % 80);
    const std::string mtread = std::to_string(pick() % 3);
    boards.push_back(
        {"random board, seed " + std::to_string(board_seed * 7919) + ", " + numdays + " " + mtread,
         b::BuildBbs(d),
         {"C:\\BBS", numdays, mtread}});
  }
  int changed = 0;  // boards whose run deleted something
  for (const Sample& board : boards) {
    SCOPED_TRACE(board.name);
    const std::string on_linux = Lay(board.built);
    const std::string on_windows = Lay(board.built);
    const ProgramRun linux_run = RunOn(PostcullBinary(), on_linux, board.args);
    const ProgramRun windows_run = RunOn(windows_, on_windows, board.args);
    // Both went through the whole base: a run that failed alike on both
    // would leave the same bytes too.
    EXPECT_EQ(linux_run.exit_code, 0) << linux_run.stderr_text;
    EXPECT_EQ(windows_run.exit_code, 0) << windows_run.stderr_text;
    EXPECT_NE(LogLineShape(linux_run).find(" scanned, "), std::string::npos);
    if (linux_run.exit_code == 0 && !SameTree(ReadTree(on_linux), board.built.files)) ++changed;
    EXPECT_TRUE(SameTree(ReadTree(on_windows), ReadTree(on_linux)));
    EXPECT_EQ(WithoutCarriageReturns(windows_run.stdout_text),
              WithoutCarriageReturns(linux_run.stdout_text));
    EXPECT_EQ(ErrorsBesideTheLog(windows_run), ErrorsBesideTheLog(linux_run));
    EXPECT_EQ(LogLineShape(windows_run), LogLineShape(linux_run));
    const checker::CheckReport report = CheckMail(board.built, on_windows);
    EXPECT_TRUE(report.Sound()) << Describe(report);
  }
  EXPECT_GE(changed, 4) << "of " << boards.size() << " boards, too few deleted anything";
}

// A header lock held by the other system's program is waited for as the
// README says (the waiting line after two seconds), and once it goes the run
// makes the deletions it would have made without it.
TEST_F(WindowsBuild, LocksOfEachBuildHoldTheOtherOff) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 90, 1), Mail(2, 5, 1), Mail(3, 60, 2)};
  const b::BuiltBbs built = b::BuildBbs(d);
  const std::string reference = Lay(built);
  const ProgramRun unhindered = RunOn(PostcullBinary(), reference, {"C:\\BBS", "30", "1"});
  ASSERT_EQ(unhindered.exit_code, 0);
  const std::string cue = "is locked by another node; waiting for it";
  struct Case {
    const char* intent;
    bool windows_holds;  // else a Linux OFD lock against postcull.exe
  };
  for (const Case& c : {Case{"a Linux OFD lock against postcull.exe", false},
                        Case{"a Windows LockFileEx against Linux postcull", true}}) {
    SCOPED_TRACE(c.intent);
    const std::string root = Lay(built);
    const std::string hdr = root + "/" + built.Base().hdr_file;
    std::unique_ptr<LockHolder> linux_lock;
    std::unique_ptr<WindowsLockHolder> windows_lock;
    if (c.windows_holds) {
      windows_lock = std::make_unique<WindowsLockHolder>(hdr, 0, 12);
      ASSERT_TRUE(windows_lock->Held());
    } else {
      linux_lock = std::make_unique<LockHolder>(hdr);
      ASSERT_TRUE(linux_lock->Locked());
    }
    RunOptions options;
    options.stderr_cue = cue;
    options.on_cue = [&](pid_t) {
      if (windows_lock) windows_lock->Release();
      if (linux_lock) linux_lock->Release();
    };
    const ProgramRun run =
        RunOn(c.windows_holds ? PostcullBinary() : windows_, root, {"C:\\BBS", "30", "1"}, options);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::vector<std::string> errors = ErrorsBesideTheLog(run);
    ASSERT_EQ(errors.size(), 1u) << run.stderr_text;
    EXPECT_NE(errors[0].find(cue), std::string::npos) << errors[0];
    EXPECT_EQ(WithoutCarriageReturns(run.stdout_text), unhindered.stdout_text);
    EXPECT_TRUE(SameTree(ReadTree(root), ReadTree(reference)));
  }
}

// The ends of a run that the user or its reader makes: a pipe whose reader
// is gone, and Ctrl-C while the run waits for a node's lock. Both end with
// 255 before anything is deleted, the base byte for byte as it was, as the
// Linux build ends.
TEST_F(WindowsBuild, AClosedPipeAndCtrlCEndTheRunWith255AndTheBaseSound) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 90, 1), Mail(2, 60, 2), Mail(3, 5, 1)};
  const b::BuiltBbs built = b::BuildBbs(d);
  struct Case {
    const char* intent;
    bool ctrl_c;
  };
  for (const Case& c : {Case{"a closed pipe", false}, Case{"Ctrl-C", true}}) {
    SCOPED_TRACE(c.intent);
    for (const std::string& binary : {PostcullBinary(), windows_}) {
      SCOPED_TRACE(binary);
      const std::string root = Lay(built);
      std::unique_ptr<LockHolder> node;
      RunOptions options;
      if (c.ctrl_c) {
        node = std::make_unique<LockHolder>(root + "/" + built.Base().hdr_file);
        ASSERT_TRUE(node->Locked());
        options.stderr_cue = "waiting for it";
        options.on_cue = [](pid_t child) { kill(child, SIGINT); };
      } else {
        options.reader_gone = true;
      }
      const ProgramRun run = RunOn(binary, root, {"C:\\BBS", "30", "1"}, options);
      EXPECT_EQ(run.exit_code, 255) << run.stderr_text;
      // The pipe's run reached its scan and says how it ended; Ctrl-C came
      // while the base was still being opened, before any log line.
      if (!c.ctrl_c) {
        EXPECT_NE(LogLineShape(run).find("interrupted"), std::string::npos) << run.stderr_text;
      }
      EXPECT_TRUE(SameTree(ReadTree(root), built.files));
      const checker::CheckReport report = CheckMail(built, root);
      EXPECT_TRUE(report.Sound()) << Describe(report);
    }
  }
}

}  // namespace
}  // namespace postcull::e2e
