// The program in-process on a fake DOS: what it prints and opens for each
// kind of command line, the run's screen with its colours, and the ends of a
// run that cannot reach the mail base.
#include "driver/program.h"

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/driver_fixture.h"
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
       {std::vector<std::string>{}, {""}, {"", "30", "1"}, {"--help"}}) {
    fake.ClearCalls();
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(fake.CountCalls(FakeOp::kOpen) + fake.CountCalls(FakeOp::kFindFirst), 0);
  }
  // Four runs, each from a cleared screen: the rows "left over" never joined.
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4 * usage.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 16), usage);
  EXPECT_EQ(usage.size(), 16u);
}

TEST_F(ProgramTest, VersionPrintsTheTitleLine) {
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{TitleLine()});
}

TEST_F(ProgramTest, RefusedArgumentsNameTheValueShowTheUsageAndOpenNothing) {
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
  };
  std::vector<std::string> usage = UsageLines();
  for (const auto& c : cases) {
    FakePlatform fresh;  // a new screen and no files: nothing could be opened anyway
    fresh.ClearCalls();
    EXPECT_EQ(Run(c.args), kBadCommandLineExitCode) << c.line;
    std::vector<std::string> expected = {c.line};
    expected.insert(expected.end(), usage.begin(), usage.end());
    EXPECT_EQ(fresh.ScreenLines(), expected);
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
  const struct {
    const char* what;
    void (*damage)(FakePlatform&);
    std::vector<std::string> screen;
  } cases[] = {
      {"no CONFIG.SL2",
       [](FakePlatform& f) { f.RemoveFile(kConfigPath); },
       {"Could not open your CONFIG.SL2 File!"}},
      {"no NODES.SL2",
       [](FakePlatform& f) { f.RemoveFile(kNodesPath); },
       {"Could not open your CONFIG.SL2 File!"}},
      {"no USER.SL2",
       [](FakePlatform& f) { f.RemoveFile(kUserPath); },
       {"Could not open your CONFIG.SL2 File!"}},
      {"no MAIL.HDR",
       [](FakePlatform& f) { f.RemoveFile(kHdrPath); },
       {"Error opening MAIL message base!", "", title}},
      {"no MAIL.MSG",
       [](FakePlatform& f) { f.RemoveFile(kMsgPath); },
       {"Error opening MAIL message base!", "", title}},
      {"no MAIL.MBR",
       [](FakePlatform& f) { f.RemoveFile(kMbrPath); },
       {"Error opening MAIL message base!", "", title}},
      {"CONFIG.SL2 of version 199",
       [](FakePlatform& f) {
         Bytes config = f.FileBytes(kConfigPath);
         config[61] = 199;
         config[62] = 0;
         f.AddFile(kConfigPath, config);
       },
       {"Version mismatch -- Please run CONFIG program"}},
      {"no SUBBOARD.SL2",
       [](FakePlatform& f) { f.RemoveFile("C:\\BBS\\SUBBOARD.SL2"); },
       {"Error opening MAIL message base!", "", title}},
  };
  for (const auto& c : cases) {
    FakePlatform fresh;
    for (const auto& [key, bytes] : b::BuildBbs(Board()).files) {
      fresh.AddFile(DosPathOf(key), bytes);
    }
    c.damage(fresh);
    const bool mismatch = c.screen[0].rfind("Version", 0) == 0;
    EXPECT_EQ(Run({kBbsDir, "30"}), mismatch ? 1 : kCannotOpenExitCode) << c.what;
    EXPECT_EQ(fresh.ScreenLines(), c.screen) << c.what;
    EXPECT_TRUE(EachOpenClosedOnce(fresh)) << c.what;
  }
}

}  // namespace
}  // namespace postcull::drivertest
