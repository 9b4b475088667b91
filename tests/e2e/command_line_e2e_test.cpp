// The built program's command line: the usage text, the version, and the
// values it refuses before it opens anything.
#include <gtest/gtest.h>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

class CommandLineRun : public BoardTest {};

TEST_F(CommandLineRun, WithoutArgumentsPrintsTheUsageAndEndsWithZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {""}, {"", "30", "1"}, {"--help"}}) {
    ProgramRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, kUsage);
    EXPECT_EQ(run.stderr_text, "");
  }
  EXPECT_TRUE(Files().empty()) << "nothing is created in the current directory";
}

TEST_F(CommandLineRun, VersionPrintsTheTitleLine) {
  ProgramRun run = Run({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{kTitle});
}

// A refused value: the line naming it, the usage text, exit code 64, and no
// file touched. The board's NODES.SL2 is too short, so a run that got as far
// as the node file would have written to it.
TEST_F(CommandLineRun, RefusesAValueThatIsMissingNotANumberOrOutOfRange) {
  b::BbsDescription d = Board();
  d.nodes.byte_size = 0;
  d.Mail().messages = {Mail(1, 400, 3), Mail(2, 0, 0)};
  Write(d);
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"C:\\BBS"}, "NUMDAYS is missing: it must be a number from -32768 to 32767"},
      {{"C:\\BBS", "3O"}, "NUMDAYS must be a number from -32768 to 32767, not \"3O\""},
      {{"C:\\BBS", "3O", "1"}, "NUMDAYS must be a number from -32768 to 32767, not \"3O\""},
      {{"C:\\BBS", ""}, "NUMDAYS must be a number from -32768 to 32767, not \"\""},
      {{"C:\\BBS", "thirty"}, "NUMDAYS must be a number from -32768 to 32767, not \"thirty\""},
      {{"C:\\BBS", "32768"}, "NUMDAYS must be a number from -32768 to 32767, not \"32768\""},
      {{"C:\\BBS", "-32769"}, "NUMDAYS must be a number from -32768 to 32767, not \"-32769\""},
      {{"C:\\BBS", "$FFFF"}, "NUMDAYS must be a number from -32768 to 32767, not \"$FFFF\""},
      {{"C:\\BBS", "30 "}, "NUMDAYS must be a number from -32768 to 32767, not \"30 \""},
      {{"C:\\BBS", "30", "1x"}, "MTREAD must be a number from -32768 to 32767, not \"1x\""},
      {{"C:\\BBS", "30", ""}, "MTREAD must be a number from -32768 to 32767, not \"\""},
      {{"C:\\BBS", "30", "99999"}, "MTREAD must be a number from -32768 to 32767, not \"99999\""},
  };
  for (const auto& c : cases) {
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, 64) << c.line;
    std::vector<std::string> expected = {c.line};
    expected.insert(expected.end(), kUsage.begin(), kUsage.end());
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_TRUE(SameTree(Files(), built.files)) << c.line;
  }
}

// The third argument is read only when there are exactly three.
TEST_F(CommandLineRun, FourArgumentsIgnoreTheThird) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 40, 0), Mail(2, 40, 3)};
  Write(d);
  ProgramRun run = Run({"C:\\BBS", "30", "not a number", "x"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
  EXPECT_EQ(run.lines, ScreenOf({1, 2}));
  ExpectDeleted({1, 2});
}

}  // namespace
}  // namespace postcull::e2e
