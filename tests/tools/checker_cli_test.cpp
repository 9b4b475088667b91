// The basecheck command line: its output lines and its exit codes 0 (sound),
// 65 (not sound), 66 (files missing or unreadable) and 64 (wrong command line).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/tools/checker_test_base.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::checker {
namespace {

using namespace postcull::layout;
using testing::StandardBase;
using testing::TempDir;
using testing::TestBase;

// Runs the basecheck program as a child process and compares its printed text and exit code with
// fixed expectations. Most tests write a base into a temporary directory, sometimes after damaging
// bytes of the in-memory image, and pass that directory on the command line. Every run goes
// through one helper, which returns the exit code together with both output streams merged, so the
// tests share no state except the expected text for a sound base. An image has to be damaged
// before it is written, because the program sees only the files on disk.
struct CliRun {
  int exit_code;
  std::string out;  // standard output and standard error
};

// The shell splits args at spaces, so one string can carry several arguments, and a path
// containing a space would arrive as two. A result of -1 means the program could not be started or
// did not exit normally, which matches no expected code.
CliRun Basecheck(const std::string& args) {
  std::string command = std::string(POSTCULL_BINARY_DIR) + "/basecheck " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  // Reads until end of file before pclose, so the child can finish writing however long its output
  // is.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // pclose returns a wait status, not the exit code: an exit with 65 has to be unpacked by
  // WEXITSTATUS, which is valid only when WIFEXITED holds.
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The note does not count against the base: the verdict is still "sound" and the exit code 0.
const char kSoundOutput[] =
    "note: message 2049 (record 8): recipient \"NOBODY\" has no member record\n"
    "MAIL: sound, 8 messages, 5 members, 8 text blocks\n";

TEST(CheckerCliTest, SoundBaseExitsZero) {
  TempDir dir;
  StandardBase().WriteTo(dir.path());
  CliRun r = Basecheck(dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kSoundOutput);
}

TEST(CheckerCliTest, DamagedBaseExits65WithItsLines) {
  TempDir dir;
  TestBase b = StandardBase();
  TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseMessageCount, 9);
  // Two messages share block 2, so a count of 1 is one too low and gives a second, independent
  // problem.
  b.Block8(2, kTextUseCount, 1);
  b.WriteTo(dir.path());
  CliRun r = Basecheck(dir.path() + " MAIL");
  EXPECT_EQ(r.exit_code, 65);
  // Pins the order as well: problems, then notes, then the verdict, whose 2 leaves the note out.
  EXPECT_EQ(r.out,
            "base header: MessageCount 9, but the base holds 8 messages\n"
            "MAIL.MSG: block 2 has UseCount 1, but 2 messages reach it (message 1 (record 1) "
            "first)\n"
            "note: message 2049 (record 8): recipient \"NOBODY\" has no member record\n"
            "MAIL: 2 problems\n");
}

TEST(CheckerCliTest, OneProblemIsSingular) {
  TempDir dir;
  TestBase b = StandardBase();
  TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseMessageCount, 9);
  b.WriteTo(dir.path());
  CliRun r = Basecheck(dir.path());
  EXPECT_EQ(r.exit_code, 65);
  // The newline right after "problem" keeps the plural "problems" from matching.
  EXPECT_NE(r.out.find("\nMAIL: 1 problem\n"), std::string::npos) << r.out;
}

TEST(CheckerCliTest, MissingFilesExit66) {
  TempDir dir;
  CliRun empty = Basecheck(dir.path());
  EXPECT_EQ(empty.exit_code, 66);
  // Without a header only that file is reported, so the count is 1 and not 3.
  EXPECT_EQ(empty.out, "MAIL.HDR: not found in " + dir.path() +
                           "\nMAIL: 1 problem, files missing or unreadable\n");

  // Here just the member file is absent, which is enough for 66.
  TestBase b = StandardBase();
  TestBase::WriteFile(dir / "MAIL.HDR", b.hdr);
  TestBase::WriteFile(dir / "MAIL.MSG", b.msg);
  EXPECT_EQ(Basecheck(dir.path()).exit_code, 66);

  EXPECT_EQ(Basecheck(dir / "NOSUCH.HDR").exit_code, 66);
  // The shell splits this into a missing directory and the base name MAIL.
  EXPECT_EQ(Basecheck(dir / "nosuchdir MAIL").exit_code, 66);
}

TEST(CheckerCliTest, HeaderPathAndLowerCaseNames) {
  TempDir dir;
  StandardBase().WriteTo(dir.path(), "mail", ".hdr", ".msg", ".mbr");
  CliRun by_dir = Basecheck(dir.path());
  EXPECT_EQ(by_dir.exit_code, 0) << by_dir.out;
  CliRun by_header = Basecheck(dir / "mail.hdr");
  EXPECT_EQ(by_header.exit_code, 0) << by_header.out;
  // The verdict prints MAIL although the files are named mail.
  EXPECT_EQ(by_header.out, kSoundOutput);
}

TEST(CheckerCliTest, OtherBaseNameAndBbsDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir / "GENERAL");
  StandardBase().WriteTo(dir / "GENERAL", "GENERAL");
  CliRun r = Basecheck(dir.path() + " general");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("GENERAL: sound, 8 messages"), std::string::npos) << r.out;
  // With no base name given, MAIL is looked for, and GENERAL does not stand in for it.
  EXPECT_EQ(Basecheck(dir.path()).exit_code, 66);  // no MAIL there
}

TEST(CheckerCliTest, HelpAndWrongCommandLines) {
  CliRun help = Basecheck("--help");
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 tests only for a prefix, so the rest of the help text may change freely.
  EXPECT_EQ(help.out.rfind("Usage: basecheck [--] <directory> [<base name>]\n", 0), 0u) << help.out;
  CliRun none = Basecheck("");
  EXPECT_EQ(none.exit_code, 64);
  EXPECT_EQ(none.out.rfind("Usage: basecheck", 0), 0u) << none.out;
  EXPECT_EQ(Basecheck("a b c").exit_code, 64);
}

// --version and the options are never read as a path or a base name: a
// refusal says why and where to read more.
TEST(CheckerCliTest, VersionShortOptionsAndUnknownOptions) {
  const std::string version = "basecheck (POSTCULL " POSTCULL_VERSION
                              ") - checks a Searchlight BBS 2.x message base\n"
                              "Copyright (c) 2026-2027 the POSTCULL authors\n"
                              "MIT License (the file LICENSE): free to use, copy, change and "
                              "pass on.\n"
                              "There is NO WARRANTY, to the extent permitted by law.\n";
  // The last case shows that --version wins over a directory that does not exist, which would
  // otherwise end in 66.
  for (const char* args : {"--version", "-V", "/nonexistent --version"}) {
    CliRun r = Basecheck(args);
    EXPECT_EQ(r.exit_code, 0) << args;
    EXPECT_EQ(r.out, version) << args;
  }
  CliRun h = Basecheck("-h");
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out, Basecheck("--help").out);
  EXPECT_NE(h.out.find("man basecheck"), std::string::npos) << h.out;
  const std::string try_help = "Try 'basecheck --help' for more information.\n";
  // "/tmp MAIL -v" also has three arguments, yet the unknown option is what gets reported.
  const struct {
    const char* args;
    std::string out;
  } refused[] = {
      {"--verison", "basecheck: unknown option \"--verison\"\n" + try_help},
      {"-x /tmp", "basecheck: unknown option \"-x\"\n" + try_help},
      {"/tmp MAIL -v", "basecheck: unknown option \"-v\"\n" + try_help},
      {"/tmp MAIL extra",
       "basecheck: too many arguments: give a directory and a base name at most\n" + try_help},
  };
  for (const auto& c : refused) {
    CliRun r = Basecheck(c.args);
    EXPECT_EQ(r.exit_code, 64) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // After "--" a name that begins with "-" is a base name.
  TempDir dir;
  std::filesystem::create_directory(dir / "-ODD");
  StandardBase().WriteTo(dir / "-ODD", "-ODD");
  // Without the "--", -odd would be refused as an unknown option with 64. The lower-case spelling
  // also has to find the upper-case directory and files.
  CliRun odd = Basecheck(dir.path() + " -- -odd");
  EXPECT_EQ(odd.exit_code, 0) << odd.out;
  EXPECT_NE(odd.out.find("-ODD: sound, 8 messages"), std::string::npos) << odd.out;
}

}  // namespace
}  // namespace postcull::checker
