// The built program as a scheduler runs it: --quiet writes nothing to either
// stream when the run succeeds, --log FILE appends the log line to FILE and
// --syslog sends it to the system log (here a datagram socket of the test's,
// named by POSTCULL_SYSLOG_SOCKET), each saying how the run ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

namespace fs = std::filesystem;

b::BbsDescription NightlyBoard() {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 60, 1), Mail(2, 10, 1), Mail(3, 60, 2, "MARY JONES")};
  return d;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log line as a log file keeps it: the stderr line without "postcull: ".
bool IsFileLogLine(const std::string& line) {
  return IsLogLine("postcull: " + line);
}

class ScheduledRun : public BoardTest {};

TEST_F(ScheduledRun, AQuietRunThatSucceedsWritesNothingAtAll) {
  TempDir logs("logs");
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::int32_t> deleted;
  } cases[] = {
      {"a run", {"--quiet"}, {1, 3}},
      {"checked before and after", {"--quiet", "--verify"}, {1, 3}},
      {"a dry run", {"--quiet", "--dry-run"}, {}},
      {"logged to a file", {"--quiet", "--log", logs / "postcull.log"}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Write(NightlyBoard());
    std::vector<std::string> args = c.options;
    for (const char* a : {"C:\\BBS", "30", "1"}) args.push_back(a);
    ProgramRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, "");
    ExpectDeleted(c.deleted);
  }
}

// The line is appended, whole, to a file made when missing, and to no other
// stream; a run that ends before its scan is logged too, and says how.
TEST_F(ScheduledRun, LogAppendsExactlyTheLogLineForEveryRun) {
  TempDir logs("logs");
  const std::string log = logs / "postcull.log";
  Write(NightlyBoard());
  ProgramRun first = Run({"--log", log, "C:\\BBS", "30", "1"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.lines, ScreenOf({1, 3})) << "the screen as without --log";
  EXPECT_EQ(first.stderr_text, "");
  fs::remove(HostPath("BBS/MAIL/MAIL.MBR"));
  ProgramRun second = Run({"--log=" + log, "C:\\BBS", "30", "1"});
  EXPECT_EQ(second.exit_code, 66);
  const std::vector<std::string> lines = FileLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsFileLogLine(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find(" C:\\BBS\\ NUMDAYS 30 MTREAD 1: 3 scanned, 2 deleted, 0 kept"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), " s") << "a run that went through says no more";
  EXPECT_TRUE(IsFileLogLine(lines[1])) << lines[1];
  EXPECT_NE(lines[1].find(": 0 scanned, 0 deleted, 0 kept (lock not had), "), std::string::npos);
  const std::string refused = " s, refused (exit code 66)";
  EXPECT_EQ(lines[1].substr(lines[1].size() - refused.size()), refused) << lines[1];
}

// A log that cannot be kept stops the run before it has done anything.
TEST_F(ScheduledRun, ALogThatCannotBeOpenedStopsTheRunBeforeAnything) {
  TempDir logs("logs");
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"a file in a directory that is not there",
       {"--log", logs / "none/postcull.log"},
       {},
       "The log file " + (logs / "none/postcull.log") +
           " could not be opened (No such file or directory): nothing was done"},
      {"no system log",
       {"--syslog"},
       {{"POSTCULL_SYSLOG_SOCKET", logs / "no-socket"}},
       "The system log could not be opened (" + (logs / "no-socket") +
           ": No such file or directory): nothing was done"},
  };
  Write(NightlyBoard());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.options;
    for (const char* a : {"C:\\BBS", "30", "1"}) args.push_back(a);
    RunOptions options;
    options.env = c.env;
    ProgramRun run = Run(args, options);
    EXPECT_EQ(run.exit_code, 66);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(StderrLines(run), std::vector<std::string>{c.line});
    EXPECT_TRUE(SameTree(Files(), built.files));
  }
}

// A datagram socket in the test's directory stands for /dev/log.
class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SyslogSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }
  // The datagrams received so far.
  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buffer[2048];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The message as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss postcull[pid]: "
// and the line, PRI = facility * 8 + 6 (informational); nothing on stderr.
TEST_F(ScheduledRun, SyslogSendsTheLogLineWithItsFacility) {
  TempDir logs("logs");
  SyslogSocket log(logs / "log");
  ASSERT_TRUE(log.Bound());
  RunOptions options;
  options.env["POSTCULL_SYSLOG_SOCKET"] = logs / "log";
  const struct {
    std::string option;
    std::string priority;
  } cases[] = {{"--syslog", "<30>"}, {"--syslog=daemon", "<30>"}, {"--syslog=local3", "<158>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Fresh();
    Write(NightlyBoard());
    ProgramRun run = Run({c.option, "--dry-run", "C:\\BBS", "30", "1"}, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    const std::vector<std::string> got = log.Received();
    ASSERT_EQ(got.size(), 1u);
    const std::string& m = got[0];
    EXPECT_EQ(m.substr(0, c.priority.size()), c.priority) << m;
    const std::size_t tag = m.find(" postcull[");
    ASSERT_NE(tag, std::string::npos) << m;
    EXPECT_EQ(tag, c.priority.size() + 15) << "the time stamp: Mmm dd hh:mm:ss";
    const std::size_t line = m.find("]: ", tag);
    ASSERT_NE(line, std::string::npos);
    EXPECT_TRUE(IsFileLogLine(m.substr(line + 3))) << m;
    EXPECT_NE(m.find(", dry run: 3 scanned, 2 would be deleted"), std::string::npos) << m;
  }
}

// The crontab line of contrib/ runs as cron runs it: one shell line, with
// nothing of the environment but cron's PATH, from another directory. Its
// board, drive, program and log are put in the test's places.
TEST_F(ScheduledRun, TheCronLineOfTheExamplesRunsAsCronRunsIt) {
  const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(source / "contrib" / "postcull.cron");
  std::string line;
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') line = l;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back() == '\\', false) << "cron knows no continuation lines";
  // The README and the manual page show the same line.
  const auto shown_in = [&source](const std::string& file, bool roff) {
    std::ifstream doc(source / file);
    for (std::string l; std::getline(doc, l);) {
      if (l.find("0 4 * * *") == std::string::npos) continue;
      l = l.substr(l.find("0 4 * * *"));
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}}) {
        if (!roff) break;
        for (std::size_t at; (at = l.find(from)) != std::string::npos;)
          l.replace(at, from.size(), to);
      }
      return l;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(shown_in("README.md", false), line);
  EXPECT_EQ(shown_in("doc/postcull.1", true), line);
  // The five time fields, then the command.
  std::size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    at = line.find_first_not_of(' ', at);
    at = line.find(' ', at);
  }
  std::string command = line.substr(line.find_first_not_of(' ', at));
  TempDir home("home"), logs("logs");
  const auto replace = [&command](const std::string& from, const std::string& to) {
    const std::size_t where = command.find(from);
    ASSERT_NE(where, std::string::npos) << from << " in " << command;
    command.replace(where, from.size(), to);
  };
  replace("/srv/dos/c/slbbs", Root() + "/bbs");  // found as the program finds it: in any case
  replace("/srv/dos/c", Root());
  replace("/usr/local/bin/postcull", PostcullBinary());
  replace("/var/log/postcull.log", logs / "postcull.log");
  replace("'C:\\SLBBS' 60 1", "'C:\\BBS' 60 1");
  Write(NightlyBoard());
  fs::rename(HostPath("BBS"), HostPath("bbs"));
  RunOptions options;
  options.cwd = home.path();
  ProgramRun run =
      RunBinary("/usr/bin/env", {"-i", "PATH=/usr/bin:/bin", "/bin/sh", "-c", command}, options);
  EXPECT_EQ(run.exit_code, 0) << command << "\n" << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stdout_text + run.stderr_text, "") << "cron mails nothing";
  const std::vector<std::string> logged = FileLines(logs / "postcull.log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" NUMDAYS 60 MTREAD 1: 3 scanned, 2 deleted"), std::string::npos);
}

}  // namespace
}  // namespace postcull::e2e
