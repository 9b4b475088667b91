// The cull policy and the run's report in-process: names as the BBS compares
// them, the options' command line, the text summary, a keep list that cannot
// be read, and a message the policy selects while a node holds the lock.
#include "driver/cull_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/driver_fixture.h"
#include "driver/report_text.h"
#include "driver/run_report.h"
#include "support/json_reader.h"

namespace postcull::drivertest {
namespace {

// Checks how mail is held back from deletion and how a run reports it, from single names up to
// whole runs on a fake DOS. Two tests feed tables of cases to the name functions and the command
// line parser. The rest load a sample board, run the program through the fixture, then read its
// output, files or call log from the fake. Where such a run reaches the scan, the age and read
// tests select a message first, and a keep rule or a held lock may then spare it. `built` has to
// match the board that was loaded, because header offsets are taken from it.
TEST(CullPolicyNames, ComparesAsTheBbsFindsAMemberAndKeepNamesWithoutTrailingBlanks) {
  // Both functions raise a..z and cut at 25 characters; only the keep name then loses its trailing
  // blanks. The row with "a", 24 blanks and "b" shows the order: the cut drops the "b", and the
  // blanks now at the end go too, leaving "A".
  const struct {
    std::string given, mailbox, keep;
  } cases[] = {
      {"JOHN SMITH", "JOHN SMITH", "JOHN SMITH"},
      {"john smith", "JOHN SMITH", "JOHN SMITH"},
      {"John sMITH", "JOHN SMITH", "JOHN SMITH"},
      {"JOHN SMITH  ", "JOHN SMITH  ", "JOHN SMITH"},
      {"  John", "  JOHN", "  JOHN"},                       // leading blanks count
      {"\x82mile \x9a", "\x82MILE \x9a", "\x82MILE \x9a"},  // 80h and above as they stand
      {"abcdefghijklmnopqrstuvwxyz12", "ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {"a                        b", "A                        ", "A"},  // the 26th is cut
      {"{|}~`@[", "{|}~`@[", "{|}~`@["},                                 // only a..z change
      {"   ", "   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailboxName(c.given), c.mailbox) << "[" << c.given << "]";
    EXPECT_EQ(KeepName(c.given), c.keep) << "[" << c.given << "]";
  }
  CullPolicy policy;
  // Seven names leave three: the spellings of SYSOP fold into one, and the empty and the blank
  // name are dropped rather than kept as a name. The expected list is in sorted order, not the
  // order of adding.
  for (const char* name : {"Sysop", "SYSOP ", "sysop", "", "   ", "Mary Jones", "MARY JONES\t"})
    policy.AddKeepName(name);
  EXPECT_EQ(policy.keep_names, (std::vector<std::string>{"MARY JONES", "MARY JONES\t", "SYSOP"}))
      << "a tab is no blank";
}

TEST(ParseCommandLine, ReadsThePolicyAndTheReportOptions) {
  // A refused row gives only its arguments and the message; the default initializers fill the
  // rest, which is not compared.
  const struct {
    std::vector<std::string> args;
    std::string refusal;
    // Optional because the whole 16-bit range, 0 and negatives included, is accepted as a number
    // of days, so no value is left to mean "not given". In the table, $B4 is 11 * 16 + 4 = 180.
    std::optional<std::int16_t> unread_days = {};
    std::vector<std::string> keep_users = {}, keep_files = {};
    std::int32_t keep_newest = 0;
    bool summary = false;
    ReportFormat format = ReportFormat::kText;
  } cases[] = {
      {{"C:\\BBS1", "30", "1"}, "", {}, {}, {}, 0, false, ReportFormat::kText},
      {{"--unread-days", "180", "--keep-newest=5", "C:\\BBS1", "30", "1"},
       "",
       180,
       {},
       {},
       5,
       false,
       ReportFormat::kText},
      {{"--unread-days=$B4", "-n", "C:\\BBS1", "30"},
       "",
       180,
       {},
       {},
       0,
       false,
       ReportFormat::kText},
      {{"--keep-user", "Sysop", "--keep-user=Co Sysop", "--keep-users", "a.txt",
        "--keep-users=b.txt", "C:\\BBS1", "30"},
       "",
       {},
       {"Sysop", "Co Sysop"},
       {"a.txt", "b.txt"},
       0,
       false,
       ReportFormat::kText},
      {{"--summary", "--format", "json", "C:\\BBS1", "30"},
       "",
       {},
       {},
       {},
       0,
       true,
       ReportFormat::kJson},
      {{"--format=csv", "--dry-run", "C:\\BBS1", "30"},
       "",
       {},
       {},
       {},
       0,
       false,
       ReportFormat::kCsv},
      {{"--format=csv", "-q", "C:\\BBS1", "30"},
       "--format prints to standard output, which --quiet leaves empty"},
      {{"--keep-newest", "0", "C:\\BBS1", "30"}, "", {}, {}, {}, 0, false, ReportFormat::kText},
      {{"--format", "xml", "C:\\BBS1", "30"}, "--format takes text, json or csv, not \"xml\""},
      {{"--format"}, "--format takes text, json or csv, not \"\""},
      {{"--keep-newest", "-1", "C:\\BBS1", "30"},
       "--keep-newest must be a number from 0 to 32767, not \"-1\""},
      {{"--keep-newest", "40000", "C:\\BBS1", "30"},
       "--keep-newest must be a number from 0 to 32767, not \"40000\""},
      {{"--unread-days", "3O", "C:\\BBS1", "30"},
       "--unread-days must be a number from -32768 to 32767, not \"3O\""},
      {{"--unread-days"}, "--unread-days needs a number of days"},
      {{"--keep-user="}, "--keep-user needs a NAME"},
      {{"--keep-users"}, "--keep-users needs a FILE"},
      {{"--summary", "--quiet", "C:\\BBS1", "30"},
       "--summary prints to standard output, which --quiet leaves empty"},
      {{"--summary", "--check", "C:\\BBS1"},
       "--check takes none of --unread-days, --keep-user(s), --keep-newest, --summary, --format"},
      {{"--keep-newest", "3", "--recover", "C:\\BBS1"},
       "--recover takes none of --unread-days, --keep-user(s), --keep-newest, --summary, --format"},
      {{"--keep-user", "x", "--discard-unfinished", "C:\\BBS1"},
       "--discard-unfinished takes none of --unread-days, --keep-user(s), --keep-newest, "
       "--summary, --format"},
      {{"--summary", "--list-archive", "a"}, "--list-archive takes the FILE and nothing else"},
      {{"--summary"}, "the directory of CONFIG.SL2 is missing"},
      {{"C:\\BBS1", "30", "--summary"},
       "\"--summary\" stands after the directory: options go before it"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make an empty argument, or one with blanks inside, visible in a failure message.
    for (const std::string& a : c.args) shown += "[" + a + "]";
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.refusal, c.refusal) << shown;
    // After a refusal the other fields carry no promise, so they are not looked at.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(line.action, CommandAction::kRun) << shown;
    EXPECT_EQ(line.unread_days, c.unread_days) << shown;
    EXPECT_EQ(line.keep_users, c.keep_users) << shown;
    EXPECT_EQ(line.keep_files, c.keep_files) << shown;
    EXPECT_EQ(line.keep_newest, c.keep_newest) << shown;
    EXPECT_EQ(line.summary, c.summary) << shown;
    EXPECT_EQ(line.format, c.format) << shown;
  }
}

//   1  90 days, read 1, to JOHN SMITH       2  90 days, read 1, to john smith
//   3  90 days, read 2, to SYSOP            4  90 days, unread, to MARY JONES
//   5  90 days, read 1, to JOHN SMITH from Mary Jones
b::BbsDescription SummaryBoard() {
  b::BbsDescription d = Board();
  // Message 4 is unread, so a run with MTREAD 1 passes it over while MTREAD 0 takes it. Mary Jones
  // is a recipient in 4 and a sender in 5, so a keep name can be tried on both sides.
  d.Mail().messages = {Mail(1, 90, 1), Mail(2, 90, 1, "john smith"),
                       Mail(3, 90, 2, "SYSOP", "JOHN SMITH"), Mail(4, 90, 0, "MARY JONES"),
                       Mail(5, 90, 1, "JOHN SMITH", "Mary Jones")};
  return d;
}

class CullPolicyRun : public DriverTest {};

// A row of the summary: the name in 26 columns, then the four counts.
std::string SummaryRow(const std::string& name, const std::string& deleted, const std::string& user,
                       const std::string& newest, const std::string& lock) {
  char row[128];
  // The widths add up to 26 + 9 + 10 + 12 + 10 = 67, the length of the dashed rule in the expected
  // summary. A mailbox name has at most 25 characters, so at least one blank follows it.
  std::snprintf(row, sizeof row, "%-26s%9s%10s%12s%10s", name.c_str(), deleted.c_str(),
                user.c_str(), newest.c_str(), lock.c_str());
  return row;
}

TEST_F(CullPolicyRun, TheSummaryFollowsTheTotalWithARowPerRecipient) {
  // Selected: 1, 2, 3, 5. 5 is from Mary Jones (kept for her) and the newest
  // of the mailbox of JOHN SMITH, which 2 ("john smith") shares; 3 is the
  // newest of SYSOP's; 4, unread, is not selected and has no row.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    FakePlatform fresh;
    // Message ages depend on the date, so the new fake takes over the fixture's. Each pass needs
    // its own fake, or the second would start with the first one's screen.
    fresh.SetDate(fake.Date().year, fake.Date().month, fake.Date().day);
    // Goes into the fixture's member but not through Install, which would load the files into
    // `fake` instead of `fresh`.
    built = b::BuildBbs(SummaryBoard());
    for (const auto& [key, bytes] : built.files) fresh.AddFile(DosPathOf(key), bytes);
    // The trailing blank and the small letters in "mary jones " must not stop the name from
    // matching the sender "Mary Jones".
    std::vector<std::string> args = {"--summary", "--keep-user", "mary jones ", "--keep-newest",
                                     "1",         kBbsDir,       "30",          "1"};
    // Put at the front because options are refused once the directory has been given.
    if (dry) args.insert(args.begin(), "-n");
    ASSERT_EQ(Run(args), 0);
    const std::vector<std::string> lines = fresh.ScreenLines();
    // The same numbers are expected in both passes: a dry run names the messages it would delete.
    EXPECT_EQ(ReportedNumbers(lines), (std::vector<std::int32_t>{1, 2}));
    // Message 5 meets both keep rules but is counted once, under "Kept user". The totals 2 + 1 + 1
    // + 0 thus make up the four selected messages.
    const std::vector<std::string> tail = {
        dry ? "Messages that would be deleted: 2" : "Total Messages Deleted: 2",
        "",
        SummaryRow("Recipient", dry ? "To delete" : "Deleted", "Kept user", "Kept newest",
                   "Kept lock"),
        SummaryRow("JOHN SMITH", "2", "1", "0", "0"),
        SummaryRow("SYSOP", "0", "0", "1", "0"),
        std::string(67, '-'),
        SummaryRow("Total", "2", "1", "1", "0"),
        "",
        reporttext::kTitle,
    };
    // Must stop the test here: with fewer lines than the tail, the iterator below would point
    // before the beginning.
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()),
                                       lines.end()),
              tail);
    const Bytes hdr = fresh.FileBytes(DosPathOf(built.Base().hdr_file));
    for (const b::MessageLayout& m : built.Base().messages) {
      // A first byte of FFh marks a freed header record. After the real run that holds for 1 and 2
      // alone, after the dry run for none.
      const bool freed = hdr[built.Base().HeaderOffset(m.record)] == 0xFF;
      EXPECT_EQ(freed, !dry && (m.number == 1 || m.number == 2)) << m.number;
    }
  }
}

TEST_F(CullPolicyRun, AKeepListThatCannotBeReadEndsTheRunBeforeTheBbsFilesOpen) {
  Install(SummaryBoard());
  const Bytes hdr = FileOf(built.Base().hdr_file);
  // KEEP.TXT was never added to the fake, so opening it fails with "file not found", and the run
  // ends with exit code 66.
  EXPECT_EQ(Run({"--keep-users", "C:\\BBS\\KEEP.TXT", kBbsDir, "30", "1"}), 66);
  std::string error;
  // The message is 82 characters long and so spills onto a second row; the rows are joined before
  // comparing.
  for (const std::string& row : fake.ErrorLines()) error += row;  // rows of 80 columns
  EXPECT_EQ(error,
            "The keep list C:\\BBS\\KEEP.TXT could not be read (file not found): nothing was done");
  EXPECT_EQ(FileOf(built.Base().hdr_file), hdr);
  // Looks at calls of every kind, not just opens: the keep list has to be read before CONFIG.SL2
  // is touched at all.
  for (const auto& call : fake.Calls()) EXPECT_NE(call.path, kConfigPath) << "nothing opened";
}

TEST_F(CullPolicyRun, AKeepListIsReadOneNameALineAndItsMailStays) {
  Install(SummaryBoard());
  // Covers CR LF and bare LF line ends, an empty line, a line of blanks and a last line without an
  // end. NOBODY matches no message and changes nothing.
  const std::string list = "mary jones   \r\n\r\n   \nNOBODY";
  fake.AddFile("C:\\BBS\\KEEP.TXT", Bytes(list.begin(), list.end()));
  // MTREAD is left out and counts as 0, so the unread message 4 is selected by its age. With 1 it
  // would stay anyway and prove nothing about the list.
  ASSERT_EQ(Run({"--keep-users", "C:\\BBS\\KEEP.TXT", kBbsDir, "30"}), 0);
  EXPECT_EQ(ReportedNumbers(Lines()), (std::vector<std::int32_t>{1, 2, 3}))
      << "4 is to MARY JONES, 5 from Mary Jones";
}

TEST_F(CullPolicyRun, AMessageTheUnreadAgeSelectsUnderANodesLockIsKeptAndSaidSo) {
  b::BbsDescription d = Board();
  // Message 1 is never read, so 30 days and MTREAD 1 do not take it; only its 200 days against the
  // unread age of 180 do. Message 2, 10 days old, passes neither test.
  d.Mail().messages = {Mail(1, 200, 0, "MARY JONES"), Mail(2, 10, 0)};
  Install(d);
  const std::map<std::string, Bytes> before = Files();
  // A node takes the header's lock once the base is open and the scan reads
  // its first header.
  bool held = false;
  fake.OnCall([&](const testing::FakeCall& call) {
    // `held` makes the hook act once; otherwise each later read of a header would take the region
    // again.
    if (!held && call.op == FakeOp::kRead && call.path == kHdrPath && call.position >= 8332) {
      held = true;
      fake.HoldRegion(kHdrPath, 0, 12);
    }
  });
  // The message left behind because of the lock turns the exit code into 75 instead of 0.
  EXPECT_EQ(Run({"--format", "json", "--unread-days", "180", kBbsDir, "30", "1"}), 75);
  EXPECT_EQ(Files(), before);
  const std::string lock = std::string("LOCK Error 33 on file ") + kHdrPath;
  // The lock line goes to the error output, so standard output holds JSON records and nothing
  // else.
  EXPECT_EQ(fake.ErrorLines(), std::vector<std::string>{lock});
  const std::vector<std::string> records = fake.StandardWholeLines();
  // Ends the test on a wrong count, since records[0] and records[2] are indexed below.
  ASSERT_EQ(records.size(), 3u) << "the message, its recipient, the totals; nothing else";
  const auto message = testing::ParseJson(records[0]);
  ASSERT_TRUE(message) << records[0];
  EXPECT_EQ((*message)["number"].Integer(), 1);
  EXPECT_EQ((*message)["result"].text, "kept_lock");
  const auto totals = testing::ParseJson(records[2]);
  ASSERT_TRUE(totals) << records[2];
  EXPECT_EQ((*totals)["kept_lock"].Integer(), 1);
  EXPECT_EQ((*totals)["deleted"].Integer(), 0);
  // Message 2 is scanned too but, not being selected, gets no record of its own.
  EXPECT_EQ((*totals)["scanned"].Integer(), 2);
}

}  // namespace
}  // namespace postcull::drivertest
