// The built program's command line: the usage text, the help, the version,
// the short options, and the values it refuses before it opens anything.
#include <gtest/gtest.h>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

class CommandLineRun : public BoardTest {};

const std::string kTryHelp = "Try 'postcull --help' for more information.\n";

TEST_F(CommandLineRun, WithoutArgumentsPrintsTheUsageAndEndsWithZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {""}, {"", "30", "1"}, {"--"}}) {
    ProgramRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, kUsage);
    EXPECT_EQ(run.stderr_text, "");
  }
  EXPECT_TRUE(Files().empty()) << "nothing is created in the current directory";
}

TEST_F(CommandLineRun, VersionPrintsTheTitleTheCopyrightAndTheLicence) {
  const std::vector<std::string> version = {
      kTitle,
      "Copyright (c) 2026-2027 the POSTCULL authors",
      "MIT License (the file LICENSE): free to use, copy, change and pass on.",
      "There is NO WARRANTY, to the extent permitted by law.",
  };
  for (const char* option : {"--version", "-V"}) {
    ProgramRun run = Run({option});
    EXPECT_EQ(run.exit_code, 0) << option;
    EXPECT_EQ(run.lines, version) << option;
    EXPECT_EQ(run.stderr_text, "") << option;
  }
}

TEST_F(CommandLineRun, HelpGoesToStandardOutputAsPlainText) {
  ProgramRun help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  ASSERT_FALSE(help.lines.empty());
  EXPECT_EQ(help.lines[0], "Usage: postcull [OPTION]... DIRECTORY NUMDAYS [MTREAD]");
  EXPECT_EQ(help.stdout_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(help.stderr_text, "");
  EXPECT_EQ(Run({"-h"}).stdout_text, help.stdout_text);
}

// -n and -q do what --dry-run and --quiet do, on both streams and on the
// files; a refusal is two lines on standard error and nothing on standard
// output.
TEST_F(CommandLineRun, ShortOptionsRunAsTheLongOnesAndRefusalsAreTwoLinesOnStandardError) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 40, 1), Mail(2, 40, 0), Mail(3, 10, 2)};
  Write(d);
  ProgramRun long_run = Run({"--dry-run", "C:\\BBS", "30", "1"});
  ProgramRun short_run = Run({"-n", "C:\\BBS", "30", "1"});
  EXPECT_EQ(short_run.exit_code, 0);
  EXPECT_EQ(short_run.exit_code, long_run.exit_code);
  EXPECT_EQ(short_run.stdout_text, long_run.stdout_text);
  EXPECT_NE(short_run.stdout_text.find("Messages that would be deleted: 1"), std::string::npos)
      << short_run.stdout_text;
  EXPECT_EQ(ErrorsBesideTheLog(short_run), ErrorsBesideTheLog(long_run));
  EXPECT_EQ(StderrLines(short_run).size(), StderrLines(long_run).size());
  // A quiet dry run prints nothing at all, whichever way it is asked for.
  ProgramRun long_quiet = Run({"--dry-run", "--quiet", "C:\\BBS", "30", "1"});
  ProgramRun short_quiet = Run({"-n", "-q", "C:\\BBS", "30", "1"});
  EXPECT_EQ(short_quiet.exit_code, 0);
  EXPECT_EQ(long_quiet.exit_code, 0);
  EXPECT_EQ(short_quiet.stdout_text, "");
  EXPECT_EQ(long_quiet.stdout_text, "");
  EXPECT_EQ(short_quiet.stderr_text, long_quiet.stderr_text);
  EXPECT_TRUE(SameTree(Files(), built.files)) << "a dry run changes nothing";

  const struct {
    std::vector<std::string> args;
    std::string reason;
  } refused[] = {
      {{"-q", "C:\\BBS", "3O"}, "NUMDAYS must be a number from -32768 to 32767, not \"3O\""},
      {{"-x", "C:\\BBS", "30"}, "unknown option \"-x\""},
      {{"C:\\BBS", "30", "-n"}, "\"-n\" stands after the directory: options go before it"},
  };
  for (const auto& c : refused) {
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, 64) << c.reason;
    EXPECT_EQ(run.stdout_text, "") << c.reason;
    EXPECT_EQ(run.stderr_text, c.reason + "\nTry 'postcull --help' for more information.\n");
    EXPECT_TRUE(SameTree(Files(), built.files)) << c.reason;
  }
}

// A refused value: the line naming it and the pointer to the help on
// standard error, nothing on standard output, exit code 64, and no file
// touched. The board's NODES.SL2 is too short, so a run that got as far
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
    EXPECT_EQ(run.stdout_text, "") << c.line;
    EXPECT_EQ(run.stderr_text, c.line + "\n" + kTryHelp);
    EXPECT_TRUE(SameTree(Files(), built.files)) << c.line;
  }
}

// Read as the BBS's own tool reads them, four arguments make MTREAD 0, and
// `30 1 --dry-run` would delete unread mail: refused, like an option after
// the arguments or one that does not exist, before anything is opened.
TEST_F(CommandLineRun, RefusesFourArgumentsAndOptionsItCannotTakeAsMeant) {
  b::BbsDescription d = Board();
  d.nodes.byte_size = 0;  // a run that got as far as NODES.SL2 would write to it
  d.Mail().messages = {Mail(1, 40, 0), Mail(2, 40, 3)};
  Write(d);
  const std::string too_many = "too many arguments: give the directory, NUMDAYS and MTREAD at most";
  const std::string trailing = "\"--dry-run\" stands after the directory: options go before it";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"C:\\BBS", "30", "1", "--dry-run"}, trailing},
      {{"C:\\BBS", "30", "--dry-run"}, trailing},
      {{"C:\\BBS", "30", "not a number", "x"}, too_many},
      {{"C:\\BBS", "30", "1", "2", "3"}, too_many},
      {{"--dry-rum", "C:\\BBS", "30", "1"}, "unknown option \"--dry-rum\""},
      {{"--check", "C:\\BBS", "30"}, "--check takes the directory of CONFIG.SL2 and nothing else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, c.line + "\n" + kTryHelp);
    EXPECT_TRUE(SameTree(Files(), built.files));
  }
}

// "--" ends the options: what follows is taken as it stands.
TEST_F(CommandLineRun, AfterTwoDashesNothingIsAnOption) {
  ProgramRun run = Run({"--", "--help", "30"});
  EXPECT_EQ(run.exit_code, 66) << "a directory named --help, which holds no CONFIG.SL2";
  EXPECT_EQ(StderrLines(run).at(0), "Could not open your CONFIG.SL2 File!");
}

}  // namespace
}  // namespace postcull::e2e
