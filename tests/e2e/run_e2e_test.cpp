// Runs of the built program on sample boards: what it deletes and shows, the
// bytes it leaves, and the ends of a run that cannot do its work.
#include <gtest/gtest.h>

#include <climits>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

// A MAIL base whose messages each sit on one side of a boundary of the rule
// "at least 30 days old, read at least MTREAD times":
//    1  400 days, read 3 (a thread start)   2  400 days, read 1, a reply to 1
//    3   30 days, read 1                    4   29 days, read 1
//    5  today, read 1                       6  tomorrow, read 4
//    7   30 days, never read                8  100 days, TimesRead -5
//    9   60 days, read 2, a reply to 1     10   31 days, read 1, sharing 3's text
//   11   45 days, TimesRead 80000000h       20  35 days, read 1 (12..19 unused)
b::BbsDescription MixedBoard() {
  b::BbsDescription d = Board();
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      Mail(1, 400, 3, "JOHN SMITH", "MARY JONES"),
      Mail(2, 400, 1, "MARY JONES", "JOHN SMITH"),
      Mail(3, 30, 1, "MARY JONES"),
      Mail(4, 29, 1, "SYSOP", "MARY JONES"),
      Mail(5, 0, 1),
      Mail(6, -1, 4, "Mary Jones", "JOHN SMITH"),
      Mail(7, 30, 0),
      Mail(8, 100, -5, "SYSOP", "JOHN SMITH"),
      Mail(9, 60, 2, "MARY JONES", "SYSOP"),
      Mail(10, 31, 1, "SYSOP", "JOHN SMITH"),
      Mail(11, 45, INT32_MIN),
      Mail(20, 35, 1, "JOHN SMITH", "MARY JONES"),
  };
  mail.messages[1].reply_to = 1;
  mail.messages[8].reply_to = 1;
  mail.messages[9].share_text_of = 3;
  mail.messages[2].text = std::string(600, 'x');  // three blocks, the last two shared by 10
  mail.messages[9].share_from_block = 1;
  mail.free_headers = {{}, {.old_number = 13}};
  mail.free_text_blocks = 2;
  mail.header_shuffle_seed = 7;
  mail.text_shuffle_seed = 11;
  return d;
}

class MailRun : public BoardTest {};

TEST_F(MailRun, DeletesWhatIsOldEnoughAndReadEnoughAndKeepsTheRest) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::int32_t> deleted;
    const char* why;
  } cases[] = {
      {{"30", "1"}, {1, 2, 3, 9, 10, 20}, "30 days, read once: not 4 (29 days), 7 (unread)"},
      {{"30"}, {1, 2, 3, 7, 9, 10, 20}, "two arguments: MTREAD 0 takes the unread 7 too"},
      {{"0", "1"}, {1, 2, 3, 4, 5, 9, 10, 20}, "NUMDAYS 0: up to today, not tomorrow"},
      {{"31", "1"}, {1, 2, 9, 10, 20}, "10 goes, 3 keeps the text blocks they share"},
      {{"-32768", "2"}, {1, 6, 9}, "every date, read twice"},
      {{"365", "$1"}, {1, 2}, "a year, in hexadecimal"},
      {{"32767", "0"}, {}, "nothing is that old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Write(MixedBoard());
    std::vector<std::string> args = {"C:\\BBS"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(ErrorsBesideTheLog(run).empty()) << run.stderr_text;
    EXPECT_EQ(run.lines, ScreenOf(c.deleted));
    ExpectDeleted(c.deleted);
  }
}

TEST_F(MailRun, DayFirstDatesWhenTheDateStyleAsksForThem) {
  for (std::uint8_t style : {0, 1, 255}) {
    SCOPED_TRACE(int(style));
    Fresh();
    b::BbsDescription d = Board();
    d.config.date_style = style;
    b::MessageDescription early = Mail(1, 0, 2, "MARY JONES");
    early.date = b::Date{87, 1, 1};  // " 1-01-87" or " 1/01/87": one blank after "Date:"
    b::MessageDescription late = Mail(2, 0, 1);
    late.date = b::Date{25, 12, 31};  // "12-31-25" or "31/12/25": none
    b::MessageDescription kept = Mail(3, 0, 1);
    kept.date = DaysAgo(10);
    d.Mail().messages = {early, late, kept};
    Write(d);
    ProgramRun run = Run({"C:\\BBS", "30", "1"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, ScreenOf({1, 2}, style));
    const std::vector<std::string> dates =
        style == 0 ? std::vector<std::string>{"Date: 1-01-87", "Date:12-31-25"}
                   : std::vector<std::string>{"Date: 1/01/87", "Date:31/12/25"};
    ASSERT_GE(run.lines.size(), 10u);
    EXPECT_EQ(run.lines[4], "  To: MARY JONES" + std::string(38, ' ') + dates[0]);
    EXPECT_EQ(run.lines[9], "  To: JOHN SMITH" + std::string(38, ' ') + dates[1]);
    ExpectDeleted({1, 2});
  }
}

TEST_F(MailRun, AnEmptyBaseDeletesNothingAndChangesNothing) {
  Write(Board());
  ProgramRun run = Run({"C:\\BBS", "0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{reporttext::kScanning, "",
                                                 "Total Messages Deleted: 0", "", kTitle}));
  EXPECT_TRUE(SameTree(Files(), built.files));
  checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
}

TEST_F(MailRun, FirstMessageAboveLastMessageVisitsNothing) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 100, 3), Mail(2, 100, 3), Mail(3, 100, 3)};
  built = b::BuildBbs(d);
  description = d;
  Bytes& hdr = built.File(built.Base().hdr_file);
  b::Put32(hdr, b::kBaseHeaderOffset + b::kBaseFirstMessage, 3);
  b::Put32(hdr, b::kBaseHeaderOffset + b::kBaseLastMessage, 1);
  b::WriteBbs(built, Root());
  ProgramRun run = Run({"C:\\BBS", "0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, ScreenOf({}));
  EXPECT_TRUE(SameTree(Files(), built.files));
}

// The ends of a run that cannot do its work: the failure line on standard
// error with the reason for each file that could not be opened, the exit
// code, and every file exactly as it was.
TEST_F(MailRun, ARunThatCannotDoItsWorkSaysSoAndChangesNothing) {
  const std::string no_config = "Could not open your CONFIG.SL2 File!";
  const std::string no_base = "Error opening MAIL message base!";
  const std::string mismatch = "Version mismatch -- Please run CONFIG program";
  const std::vector<std::string> closing = {"", kTitle};
  // {root} stands for the host directory of drive C.
  const struct {
    const char* what;
    void (*describe)(b::BbsDescription&);
    const char* remove;  // a file of the board to take away, "" for none
    int exit_code;
    std::vector<std::string> screen;  // standard output
    std::vector<std::string> errors;  // standard error
  } cases[] = {
      // The BBS's own line, then what was found and what was expected.
      {"CONFIG.SL2 one byte short",
       [](b::BbsDescription& d) { d.config.size = 6857; },
       "",
       1,
       {},
       {mismatch,
        "postcull: C:\\BBS\\CONFIG.SL2 is 6857 bytes long; the CONFIG.SL2 of Searchlight 2.x "
        "is 6858"}},
      {"CONFIG.SL2 one byte long",
       [](b::BbsDescription& d) { d.config.size = 6859; },
       "",
       1,
       {},
       {mismatch,
        "postcull: C:\\BBS\\CONFIG.SL2 is 6859 bytes long; the CONFIG.SL2 of Searchlight 2.x "
        "is 6858"}},
      {"ConfigVersion 199",
       [](b::BbsDescription& d) { d.config.config_version = 199; },
       "",
       1,
       {},
       {mismatch,
        "postcull: C:\\BBS\\CONFIG.SL2 has version 199; Searchlight 2.x needs 200 or more"}},
      {"no CONFIG.SL2",
       [](b::BbsDescription& d) { d.config.present = false; },
       "",
       66,
       {},
       {no_config, "postcull: C:\\BBS\\CONFIG.SL2 ({root}/BBS/CONFIG.SL2): not found"}},
      {"no NODES.SL2",
       [](b::BbsDescription& d) { d.nodes.placement = b::Placement::kAbsent; },
       "",
       66,
       {},
       {no_config, "postcull: C:\\BBS\\DATA\\NODES.SL2 ({root}/BBS/DATA/NODES.SL2): not found",
        "postcull: C:\\BBS\\NODES.SL2 ({root}/BBS/NODES.SL2): not found"}},
      {"no USER.SL2",
       [](b::BbsDescription& d) { d.users.present = false; },
       "",
       66,
       {},
       {no_config, "postcull: C:\\BBS\\DATA\\USER.SL2 ({root}/BBS/DATA/USER.SL2): not found"}},
      {"no MAIL subboard",
       [](b::BbsDescription& d) {
         std::erase_if(d.subboards, [](const auto& s) { return s.name == "MAIL"; });
       },
       "",
       66,
       closing,
       {no_base,
        "postcull: the subboard directory C:\\BBS\\DATA\\SUBBOARD.SL2 has no subboard named MAIL"}},
      {"no SUBBOARD.SL2",
       [](b::BbsDescription& d) { d.subboard_file.present = false; },
       "",
       66,
       closing,
       {no_base,
        "postcull: C:\\BBS\\DATA\\SUBBOARD.SL2 ({root}/BBS/DATA/SUBBOARD.SL2): not found"}},
      {"no MAIL.HDR",
       [](b::BbsDescription&) {},
       "BBS/MAIL/MAIL.HDR",
       66,
       closing,
       {no_base, "postcull: C:\\BBS\\MAIL\\MAIL.HDR ({root}/BBS/MAIL/MAIL.HDR): not found"}},
      {"no MAIL.MSG",
       [](b::BbsDescription&) {},
       "BBS/MAIL/MAIL.MSG",
       66,
       closing,
       {no_base, "postcull: C:\\BBS\\MAIL\\MAIL.MSG ({root}/BBS/MAIL/MAIL.MSG): not found"}},
      {"no MAIL.MBR",
       [](b::BbsDescription&) {},
       "BBS/MAIL/MAIL.MBR",
       66,
       closing,
       {no_base, "postcull: C:\\BBS\\MAIL\\MAIL.MBR ({root}/BBS/MAIL/MAIL.MBR): not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    b::BbsDescription d = Board();
    d.Mail().messages = {Mail(1, 100, 3), Mail(2, 100, 3)};
    c.describe(d);
    description = d;
    built = b::BuildBbs(d);
    if (*c.remove != '\0') built.files.erase(c.remove);
    b::WriteBbs(built, Root());
    FileTree before = Files();
    ProgramRun run = Run({"C:\\BBS", "0"});
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.lines, c.screen);
    std::vector<std::string> errors = c.errors;
    for (std::string& e : errors) {
      if (std::size_t at = e.find("{root}"); at != std::string::npos) e.replace(at, 6, Root());
    }
    EXPECT_EQ(StderrLines(run), errors);
    EXPECT_TRUE(SameTree(Files(), before));
  }
}

TEST_F(MailRun, ANodeNumberOutsideTheBoardIsRefusedAsDamagedData) {
  b::BbsDescription d = Board();
  d.config.node_number = 3;  // of nodes 0..2
  d.Mail().messages = {Mail(1, 100, 3)};
  Write(d);
  ProgramRun run = Run({"C:\\BBS", "30"});
  EXPECT_EQ(run.exit_code, 65);
  EXPECT_EQ(run.stdout_text, "");
  ASSERT_EQ(StderrLines(run).size(), 1u) << run.stderr_text;
  EXPECT_EQ(StderrLines(run)[0].rfind("Damaged data in ", 0), 0u) << run.stderr_text;
  EXPECT_TRUE(SameTree(Files(), built.files));
}

// A board as dosemu2 leaves it: every name in lower case on the host, the
// configuration naming its directories by DOS paths on drive C.
b::BbsDescription DosemuBoard() {
  b::BbsDescription d;
  d.bbs_dir = "slbbs";
  d.drives = {{'C', ""}};
  d.name_case = b::NameCase::kLower;
  d.config.data_path = "C:\\SLBBS\\DATA\\";
  d.config.node_count = 3;
  for (b::SubboardDescription& s : d.subboards) s.path = "C:\\SLBBS\\" + s.name + "\\";
  d.Mail().messages = {Mail(1, 90, 2, "MARY JONES"), Mail(2, 5, 2), Mail(3, 90, 1, "SYSOP")};
  d.Mail().messages[2].reply_to = 1;
  return d;
}

TEST_F(MailRun, FindsALowerCaseBoardThroughItsDrivePaths) {
  Write(DosemuBoard());
  ASSERT_EQ(built.files.count("slbbs/mail/mail.hdr"), 1u) << "the names are lower case";
  for (const char* bbs : {"C:\\SLBBS", "c:\\slbbs\\", "C:/SlBbs"}) {
    SCOPED_TRACE(bbs);
    Fresh();
    Write(DosemuBoard());
    ProgramRun run = Run({bbs, "60", "1"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(ErrorsBesideTheLog(run).empty()) << run.stderr_text;
    EXPECT_EQ(run.lines, ScreenOf({1, 3}));
    ExpectDeleted({1, 3});
  }
}

TEST_F(MailRun, AnUnmappedDriveIsNamedOnStandardError) {
  Write(DosemuBoard());
  RunOptions options;
  options.cwd = Root();
  options.env["POSTCULL_DRIVE_D"] = Root();  // but not C
  ProgramRun run = RunPostcull({"C:\\SLBBS", "60"}, options);
  EXPECT_EQ(run.exit_code, 66);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_NE(run.stderr_text.find("Could not open your CONFIG.SL2 File!\n"), std::string::npos);
  EXPECT_NE(run.stderr_text.find("POSTCULL_DRIVE_C"), std::string::npos) << run.stderr_text;
  EXPECT_TRUE(SameTree(Files(), built.files));
}

// Started without standard streams, the program must not take descriptor 1
// or 2 for a BBS file: its screen would be written into CONFIG.SL2.
TEST_F(MailRun, WithoutStandardStreamsTheScreenGoesNowhereAndNoFileIsWrittenInto) {
  const std::vector<std::vector<int>> closed = {{1}, {0, 1, 2}};
  for (const std::vector<int>& fds : closed) {
    SCOPED_TRACE(::testing::PrintToString(fds));
    Fresh();
    Write(DosemuBoard());
    RunOptions options;
    options.closed_descriptors = fds;
    ProgramRun run = Run({"C:\\SLBBS", "60", "1"}, options);
    EXPECT_EQ(run.exit_code, 0);
    ExpectDeleted({1, 3});
  }
}

// The BBS's own default layout: the data files in the current directory and
// the MAIL base in MAIL\ below it; the board's directory given as "." or as
// a host path.
TEST_F(MailRun, WorksInTheCurrentDirectoryWithRelativePaths) {
  b::BbsDescription d;  // CONFIG.SL2 at the root, DataPath "", subboard Path "MAIL\"
  d.Mail().messages = {Mail(1, 31, 1), Mail(2, 30, 0), Mail(3, 29, 5)};
  for (bool host_path : {false, true}) {
    SCOPED_TRACE(host_path ? "host path" : ".");
    Fresh();
    if (host_path && Root().size() > 60) continue;  // a long TMPDIR: the program keeps 60
    Write(d);
    ASSERT_EQ(built.config_dir, "");
    ProgramRun run = Run({host_path ? Root() : ".", "30", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(run.lines, ScreenOf({1}));
    ExpectDeleted({1});
  }
}

}  // namespace
}  // namespace postcull::e2e
