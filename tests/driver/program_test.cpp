// The program in-process on a fake DOS: what it prints and opens for each
// kind of command line, the run's screen with its colours, and the ends of a
// run that cannot reach the mail base.
#include "driver/program.h"

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/driver_fixture.h"
#include "driver/help_text.h"
#include "driver/report_text.h"
#include "driver/run_sequence.h"
#include "platform/console.h"

namespace postcull::drivertest {
namespace {

using reporttext::Reported;
using reporttext::RunScreen;

std::vector<std::string> UsageLines() {
  FakePlatform screen_only;
  InitConsole();
  WriteUsage();
  return screen_only.ScreenLines();
}

// Every file that opened was closed exactly once, and nothing is open.
::testing::AssertionResult EachOpenClosedOnce(const FakePlatform& f) {
  std::map<std::string, int> open;
  for (const auto& call : f.Calls()) {
    if ((call.op == FakeOp::kOpen || call.op == FakeOp::kCreate) && call.result == 0) {
      ++open[call.path];
    }
    if (call.op == FakeOp::kClose) --open[call.path];
  }
  std::string wrong;
  for (const auto& [path, balance] : open) {
    if (balance != 0) wrong += " " + path + " (" + std::to_string(balance) + ")";
  }
  if (f.OpenHandleCount() != 0) wrong += " and handles still open";
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "opens minus closes:" << wrong;
}

class ProgramTest : public DriverTest {};

TEST_F(ProgramTest, WithoutArgumentsClearsTheScreenShowsTheUsageAndOpensNothing) {
  Install(Board());
  for (char c : std::string("left over")) fake.Screen().Put(c, 0x07);
  std::vector<std::string> usage = UsageLines();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {""}, {"", "30", "1"}, {"--"}}) {
    fake.ClearCalls();
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(fake.CountCalls(FakeOp::kOpen) + fake.CountCalls(FakeOp::kFindFirst), 0);
  }
  // Four runs, each from a cleared screen: the rows "left over" never joined.
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4 * usage.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + usage.size()), usage);
  EXPECT_EQ(usage, reporttext::kUsage);
  EXPECT_TRUE(fake.Screen().PlainText()) << "the usage is plain text, also on a terminal";
}

TEST_F(ProgramTest, HelpAndVersionPrintTheirTextsAsPlainTextAndOpenNothing) {
  Install(Board());
  const struct {
    std::vector<std::string> args;
    void (*text)();
  } cases[] = {
      {{"--help"}, WriteHelp},
      {{"-h", kBbsDir, "30"}, WriteHelp},
      {{"--version"}, WriteVersion},
      {{"-q", "-V", kBbsDir, "30"}, WriteVersion},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    {
      FakePlatform screen_only;
      InitConsole();
      c.text();
      expected = screen_only.ScreenLines();
    }
    fake.ClearCalls();
    const std::size_t before = Lines().size();
    EXPECT_EQ(Run(c.args), 0) << c.args[0];
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        expected)
        << c.args[0];
    EXPECT_TRUE(fake.Screen().PlainText()) << c.args[0];
    EXPECT_EQ(fake.CountCalls(FakeOp::kOpen) + fake.CountCalls(FakeOp::kFindFirst), 0);
  }
}

// A refusal is two lines on the error stream, the reason and where to read
// more; the usage text is not shown.
TEST_F(ProgramTest, RefusedArgumentsNameTheValuePointToTheHelpAndOpenNothing) {
  Install(Board());
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{kBbsDir}, "NUMDAYS is missing: it must be a number from -32768 to 32767"},
      {{kBbsDir, "3O"}, "NUMDAYS must be a number from -32768 to 32767, not \"3O\""},
      {{kBbsDir, "32768", "1"}, "NUMDAYS must be a number from -32768 to 32767, not \"32768\""},
      {{kBbsDir, "30", "l"}, "MTREAD must be a number from -32768 to 32767, not \"l\""},
      {{kBbsDir, "30", "$10000"}, "MTREAD must be a number from -32768 to 32767, not \"$10000\""},
      {{kBbsDir, "30", "1", "x"},
       "too many arguments: give the directory, NUMDAYS and MTREAD at most"},
      {{kBbsDir, "30", "1", "--dry-run"},
       "\"--dry-run\" stands after the directory: options go before it"},
      {{"--dry-rn", kBbsDir, "30"}, "unknown option \"--dry-rn\""},
      {{"-x", kBbsDir, "30"}, "unknown option \"-x\""},
      {{kBbsDir, "30", "-q"}, "\"-q\" stands after the directory: options go before it"},
  };
  for (const auto& c : cases) {
    FakePlatform fresh;  // a new screen and no files: nothing could be opened anyway
    fresh.ClearCalls();
    EXPECT_EQ(Run(c.args), kBadCommandLineExitCode) << c.line;
    const std::vector<std::string> expected = {c.line, std::string(kTryHelpLine)};
    EXPECT_EQ(fresh.ScreenLines(), expected);
    EXPECT_EQ(fresh.ErrorLines(), expected) << "both on the error stream";
    EXPECT_EQ(fresh.CountCalls(FakeOp::kOpen) + fresh.CountCalls(FakeOp::kFindFirst), 0);
  }
}

TEST_F(ProgramTest, TheStartAttributeIsTheOneAtTheCursorWithoutBlink) {
  fake.Screen().Clear(0x9E);  // blinking yellow on blue
  EXPECT_EQ(Run({}), 0);
  for (const ScreenRow& row : fake.ScreenRows()) {
    for (const ScreenCell& cell : row) EXPECT_EQ(cell.attr, 0x1E);  // the clear used it too
  }
}

TEST_F(ProgramTest, ARunReportsEachDeletionInTheConfiguredColours) {
  b::BbsDescription d = Board();
  d.config.label_color = 0x0B;
  d.config.value_color = 0x1F;  // a background nibble: white, blinking
  d.config.closing_color = 0x0E;
  d.Mail().messages = {Mail(1, 40, 2, "MARY JONES"), Mail(2, 10, 2)};
  Install(d);
  fake.Screen().Clear(0x17);  // grey on blue: the background stays blue throughout

  EXPECT_EQ(Run({kBbsDir, "30", "1"}), 0);

  Reported r{1, "MARY JONES", "SYSOP", b::DaysFromToday(-40), 2};
  EXPECT_EQ(Lines(), RunScreen({r}, 0, 1, TitleLine()));
  EXPECT_TRUE(EachOpenClosedOnce(fake));

  const std::uint8_t label = 0x1B, value = 0x9F, closing = 0x1E;
  const std::vector<ScreenRow>& rows = fake.ScreenRows();
  auto attrs = [&](int row, int from, int to) {  // columns counted from 1, inclusive
    std::string wrong;
    std::uint8_t first = rows[row][from - 1].attr;
    for (int c = from; c <= to; ++c) {
      if (rows[row][c - 1].attr != first) wrong += " col " + std::to_string(c);
    }
    EXPECT_EQ(wrong, "") << "row " << row;
    return first;
  };
  EXPECT_EQ(attrs(0, 1, 41), label);   // Scanning ...
  EXPECT_EQ(attrs(2, 1, 15), label);   // "Message Number "
  EXPECT_EQ(attrs(2, 16, 16), value);  // 1
  EXPECT_EQ(attrs(4, 1, 6), label);    // "  To: "
  EXPECT_EQ(attrs(4, 7, 16), value);   // MARY JONES
  EXPECT_EQ(attrs(4, 55, 59), label);  // "Date:"
  EXPECT_EQ(attrs(4, 60, 67), value);  // the date
  EXPECT_EQ(attrs(5, 1, 6), label);    // "From: "
  EXPECT_EQ(attrs(5, 7, 11), value);   // SYSOP
  EXPECT_EQ(attrs(5, 55, 60), label);  // "Read: "
  EXPECT_EQ(attrs(5, 61, 67), value);  // "2 Times"
  EXPECT_EQ(attrs(7, 1, 24), label);   // "Total Messages Deleted: "
  EXPECT_EQ(attrs(7, 25, 25), value);  // 1
  EXPECT_EQ(attrs(9, 1, static_cast<int>(TitleLine().size())), closing);
}

TEST_F(ProgramTest, ALongRecipientNameIsOverwrittenFromColumn55) {
  b::BbsDescription d = Board();
  std::string name(72, 'N');
  d.Mail().messages = {Mail(1, 5, 0, name)};
  d.Mail().recipients_without_member = {name};
  Install(d);
  EXPECT_EQ(Run({kBbsDir, "5"}), 0);
  Reported r{1, name, "SYSOP", b::DaysFromToday(-5), 0};
  EXPECT_EQ(Lines(), RunScreen({r}, 0, 1, TitleLine()));
  EXPECT_EQ(Lines()[4], std::string(6, ' ').replace(2, 4, "To: ") + std::string(48, 'N') +
                            "Date:" + reporttext::DateText(r.date, 0) + std::string(11, 'N'));
}

// The ends that report that nothing could be done: exit code 66 (1 for the
// configuration of another version), every file that opened closed once.
TEST_F(ProgramTest, ARunThatCannotReachTheMailBaseEndsWith66AndLeavesNothingOpen) {
  const std::string title = TitleLine();
  const std::string no_config = "Could not open your CONFIG.SL2 File!";
  const std::string no_base = "Error opening MAIL message base!";
  const struct {
    const char* what;
    void (*damage)(FakePlatform&);
    std::vector<std::string> screen;
    std::vector<std::string> diagnostics;  // why, one line per file (the fake knows DOS errors)
  } cases[] = {
      {"no CONFIG.SL2",
       [](FakePlatform& f) { f.RemoveFile(kConfigPath); },
       {no_config},
       {"C:\\BBS\\CONFIG.SL2: not found"}},
      {"no NODES.SL2",  // looked for in DataPath and in the BBS directory, here the same
       [](FakePlatform& f) { f.RemoveFile(kNodesPath); },
       {no_config},
       {"C:\\BBS\\NODES.SL2: not found"}},
      {"USER.SL2 refused",
       [](FakePlatform& f) { f.FailNext(FakeOp::kOpen, kUserPath, 1, kDosAccessDenied); },
       {no_config},
       {"C:\\BBS\\USER.SL2: permission denied"}},
      {"no MAIL.HDR",
       [](FakePlatform& f) { f.RemoveFile(kHdrPath); },
       {no_base, "", title},
       {"C:\\BBS\\MAIL\\MAIL.HDR: not found"}},
      {"no MAIL.MSG",
       [](FakePlatform& f) { f.RemoveFile(kMsgPath); },
       {no_base, "", title},
       {"C:\\BBS\\MAIL\\MAIL.MSG: not found"}},
      {"MAIL.MBR shorter than a header",
       [](FakePlatform& f) { f.AddFile(kMbrPath, Bytes(5, 0)); },
       {no_base, "", title},
       {"C:\\BBS\\MAIL\\MAIL.MBR: it is shorter than its 12-byte header"}},
      {"CONFIG.SL2 of version 199",
       [](FakePlatform& f) {
         Bytes config = f.FileBytes(kConfigPath);
         config[61] = 199;
         config[62] = 0;
         f.AddFile(kConfigPath, config);
       },
       {"Version mismatch -- Please run CONFIG program"},
       {"C:\\BBS\\CONFIG.SL2 has version 199; Searchlight 2.x needs 200 or more"}},
      {"no SUBBOARD.SL2",
       [](FakePlatform& f) { f.RemoveFile("C:\\BBS\\SUBBOARD.SL2"); },
       {no_base, "", title},
       {"C:\\BBS\\SUBBOARD.SL2: not found"}},
  };
  for (const auto& c : cases) {
    FakePlatform fresh;
    b::BbsDescription d = Board();
    d.Mail().messages = {Mail(1, 40, 2)};
    for (const auto& [key, bytes] : b::BuildBbs(d).files) {
      fresh.AddFile(DosPathOf(key), bytes);
    }
    c.damage(fresh);
    const bool mismatch = c.screen[0].rfind("Version", 0) == 0;
    EXPECT_EQ(Run({kBbsDir, "30"}), mismatch ? 1 : kCannotOpenExitCode) << c.what;
    EXPECT_EQ(fresh.ScreenLines(), c.screen) << c.what;
    EXPECT_EQ(fresh.ErrorLines(), std::vector<std::string>{c.screen[0]}) << c.what;
    EXPECT_EQ(fresh.Diagnostics(), c.diagnostics) << c.what;
    EXPECT_TRUE(EachOpenClosedOnce(fresh)) << c.what;
  }
}

// A subboard directory without MAIL says so.
TEST_F(ProgramTest, ABoardWithoutAMailSubboardSaysSo) {
  b::BbsDescription d = Board();
  std::erase_if(d.subboards, [](const auto& s) { return s.name == "MAIL"; });
  Install(d);
  EXPECT_EQ(Run({kBbsDir, "30"}), kCannotOpenExitCode);
  EXPECT_EQ(fake.ErrorLines(), std::vector<std::string>{"Error opening MAIL message base!"});
  EXPECT_EQ(fake.Diagnostics(),
            std::vector<std::string>{
                "the subboard directory C:\\BBS\\SUBBOARD.SL2 has no subboard named MAIL"});
}

// A dry run reads what a run reads and reports what it would delete, and
// writes, locks and creates nothing at all.
TEST_F(ProgramTest, ADryRunReportsTheSameMessagesAndNeitherWritesNorLocks) {
  b::BbsDescription d = Board();
  d.nodes.byte_size = 128;  // only node 0: a real run would add records 1 and 2
  d.Mail().messages = {Mail(1, 40, 2, "MARY JONES"), Mail(2, 10, 2), Mail(3, 31, 1)};
  Install(d);
  const std::map<std::string, Bytes> before = Files();
  EXPECT_EQ(Run({"--dry-run", kBbsDir, "30", "1"}), 0);
  std::vector<Reported> reports = {{1, "MARY JONES", "SYSOP", b::DaysFromToday(-40), 2},
                                   {3, "JOHN SMITH", "SYSOP", b::DaysFromToday(-31), 1}};
  std::vector<std::string> screen = RunScreen(reports, 0, 2, TitleLine());
  screen[screen.size() - 3] = "Messages that would be deleted: 2";
  EXPECT_EQ(Lines(), screen);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite) + fake.CountCalls(FakeOp::kCreate), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock) + fake.CountCalls(FakeOp::kUnlock), 0);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(EachOpenClosedOnce(fake));
  ASSERT_EQ(fake.Diagnostics().size(), 1u);
  EXPECT_NE(fake.Diagnostics()[0].find(" NUMDAYS 30 MTREAD 1, dry run: 3 scanned, 2 would be "
                                       "deleted, 0 kept (lock not had), "),
            std::string::npos)
      << fake.Diagnostics()[0];
}

// On a multinode board the check before the scan reads the whole base under
// the header file's lock, and lets go of it before the scan's first lookup.
TEST_F(ProgramTest, VerifyReadsTheBaseUnderTheHeaderLockAndReleasesItBeforeTheScan) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 40, 2), Mail(2, 10, 2)};
  Install(d);
  const std::size_t msg_size = fake.FileBytes(kMsgPath).size();
  EXPECT_EQ(Run({"--verify", kBbsDir, "30"}), 0);
  bool locked = false;
  bool whole_read = false;      // the text file was read whole
  bool released_after = false;  // ... and the header lock let go after it
  bool scan_locked = false;     // the scan's deletion took the lock again
  for (const auto& call : fake.Calls()) {
    if (call.path == kHdrPath && call.result == kDosOk && call.op == FakeOp::kLock) {
      if (released_after) scan_locked = true;
      locked = true;
    }
    if (call.path == kHdrPath && call.result == kDosOk && call.op == FakeOp::kUnlock) {
      locked = false;
      if (whole_read && !released_after) released_after = true;
    }
    if (call.op == FakeOp::kRead && call.path == kMsgPath && call.count == msg_size &&
        !whole_read) {
      EXPECT_TRUE(locked) << "the base is read under the header lock";
      whole_read = true;
    }
  }
  EXPECT_TRUE(whole_read);
  EXPECT_TRUE(released_after);
  EXPECT_TRUE(scan_locked) << "the deletion came after the release";
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
  EXPECT_EQ(fake.StandardLines().front(),
            "MAIL base before the run: sound, 2 messages, 1 member, 2 text blocks");
}

// A quiet run that succeeds shows nothing at all, and deletes as a run does;
// its failure lines stay (a LOCK line, with exit code 75: try again later).
TEST_F(ProgramTest, AQuietRunShowsOnlyItsFailureLines) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 40, 2), Mail(2, 10, 2), Mail(3, 40, 2)};
  Install(d);
  EXPECT_EQ(Run({"--quiet", "--verify", kBbsDir, "30"}), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  EXPECT_EQ(fake.Diagnostics(), std::vector<std::string>{});
  EXPECT_TRUE(fake.HasFile(kHdrPath));

  Install(d);
  fake.FailLater(FakeOp::kLock, kMbrPath, 1, 1000, kDosLockViolation);
  EXPECT_EQ(Run({"--quiet", kBbsDir, "30"}), 75);
  EXPECT_EQ(fake.ScreenLines(),
            (std::vector<std::string>{"LOCK Error 33 on file " + std::string(kMbrPath),
                                      "LOCK Error 33 on file " + std::string(kMbrPath)}));
}

}  // namespace
}  // namespace postcull::drivertest
