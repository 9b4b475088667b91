/*
 * Builds the sample boards of the end-to-end tests, puts them on disk, runs the program on them
 * and compares what it leaves with what it should. Write keeps both the description and the built
 * board, and the later steps lean on them: the expected screens come from the description, the
 * expected files from the built board. So a test writes its board first, then runs the program,
 * then calls ExpectDeleted with the numbers that run should have deleted.
 */
#include "e2e/board_test.h"

#include <algorithm>

namespace postcull::e2e {

b::BbsDescription Board() {
  b::BbsDescription d;
  d.bbs_dir = "BBS";
  d.drives = {{'C', ""}};
  d.config.data_path = "C:\\BBS\\DATA\\";
  d.config.node_number = 1;
  d.config.node_count = 2;
  for (b::SubboardDescription& s : d.subboards) s.path = "C:\\BBS\\" + s.name + "\\";
  d.Mail();
  return d;
}

b::BbsDescription KillBoard() {
  b::BbsDescription d = Board();
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      Mail(1, 90, 2, "JOHN SMITH", "MARY JONES"), Mail(2, 5, 2, "MARY JONES"),
      Mail(3, 80, 1, "MARY JONES", "JOHN SMITH"), Mail(4, 70, 0, "JOHN SMITH"),
      Mail(5, 60, 3, "JOHN SMITH", "SYSOP"),      Mail(6, 50, 1, "SYSOP", "JOHN SMITH"),
  };
  // Indexes count from 0 but reply_to and share_text_of take message numbers: messages[2] is
  // message 3, answering message 1.
  mail.messages[2].reply_to = 1;
  mail.messages[4].reply_to = 3;
  mail.messages[4].text = std::string(400, 't');
  mail.messages[5].share_text_of = 5;
  mail.free_headers = {{}};
  mail.free_text_blocks = 1;
  return d;
}

void BoardTest::Write(const b::BbsDescription& d) {
  description = d;
  built = b::BuildBbs(d);
  b::WriteBbs(built, Root());
  ASSERT_TRUE(SameTree(Files(), built.files)) << "the board as written";
}

ProgramRun BoardTest::Run(const std::vector<std::string>& args, RunOptions options) {
  // Only what the caller left unset is filled in, so a test can choose its own directory or drive
  // mapping.
  if (options.cwd.empty()) options.cwd = Root();
  if (options.env.count("POSTCULL_DRIVE_C") == 0) options.env["POSTCULL_DRIVE_C"] = Root();
  return RunPostcull(args, options);
}

Reported BoardTest::ReportOf(std::int32_t number) const {
  for (const b::SubboardDescription& s : description.subboards) {
    if (s.name != "MAIL" || !s.base) continue;
    for (const b::MessageDescription& m : s.base->messages) {
      if (m.number != number) continue;
      // An explicit date wins over the age in days.
      return Reported{number, m.to, m.from, m.date ? *m.date : DaysAgo(m.age_days), m.times_read};
    }
  }
  // Not fatal: the test is marked failed and goes on with an empty report.
  ADD_FAILURE() << "no message " << number << " in the description";
  return {};
}

std::vector<Reported> BoardTest::ReportsOf(const std::vector<std::int32_t>& numbers) const {
  std::vector<Reported> reports;
  for (std::int32_t n : numbers) reports.push_back(ReportOf(n));
  return reports;
}

std::vector<std::string> BoardTest::ScreenOf(const std::vector<std::int32_t>& numbers,
                                             int date_style) const {
  return reporttext::RunScreen(ReportsOf(numbers), date_style,
                               static_cast<std::int32_t>(numbers.size()), kTitle);
}

void BoardTest::ExpectDeleted(const std::vector<std::int32_t>& numbers) {
  FileTree after = Files();
  EXPECT_TRUE(SameTree(after, ExpectedAfterDeleting(built, numbers)));

  // The selection on its own: a deleted message's header record is free, a
  // kept one still holds its Number.
  const b::BaseLayout& layout = built.Base();
  const Bytes& hdr = after[layout.hdr_file];
  for (const b::MessageLayout& m : layout.messages) {
    std::size_t at = layout.HeaderOffset(m.record);
    bool deleted = std::count(numbers.begin(), numbers.end(), m.number) > 0;
    // Stops at a header file too short to hold this record's Number, before the four bytes are
    // read.
    ASSERT_GT(hdr.size(), at + b::kMsgNumber + 4);
    if (deleted) {
      EXPECT_EQ(hdr[at + b::kMsgStatus], b::kFreeMark) << "message " << m.number;
    } else {
      EXPECT_NE(hdr[at + b::kMsgStatus], b::kFreeMark) << "message " << m.number;
      EXPECT_EQ(b::Get32(hdr, at + b::kMsgNumber), m.number);
    }
  }
  // Holds only if the numbers are distinct and all in the base: on KillBoard, 6 messages less {1,
  // 3, 5, 6} leaves 2, while a number given twice would make it 1.
  const std::int32_t kept = static_cast<std::int32_t>(layout.messages.size() - numbers.size());
  EXPECT_EQ(b::Get32(hdr, b::kBaseHeaderOffset + b::kBaseMessageCount), kept);

  checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
  EXPECT_EQ(report.messages, kept);

  // And the checker as a sysop runs it.
  ProgramRun check = RunBinary(BasecheckBinary(), {HostPath(built.config_dir)}, {});
  EXPECT_EQ(check.exit_code, 0) << check.stdout_text << check.stderr_text;
}

}  // namespace postcull::e2e
