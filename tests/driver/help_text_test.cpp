// The help, the version lines and the manual page's environment: what a
// sysop setting up a board reads first, so each must hold what it promises
// and name only what the program takes.
#include "driver/help_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/report_text.h"
#include "msgbase/known_index.h"
#include "platform/call_log.h"
#include "platform/console.h"
#include "platform/dos_path.h"
#include "platform/host_platform.h"
#include "support/fake_platform.h"

namespace postcull {
namespace {

std::vector<std::string> HelpLines() {
  testing::FakePlatform fake;
  InitConsole();
  WriteHelp();
  return fake.ScreenLines();
}

bool Names(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(WriteHelp, NamesTheDriveVariableAndEveryExitCodeAndQuotesEveryDosPath) {
  const std::vector<std::string> lines = HelpLines();
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "Usage: postcull [OPTION]... DIRECTORY NUMDAYS [MTREAD]");
  for (const std::string& l : lines) EXPECT_LE(l.size(), kUsageWidth) << "a full row wraps: " << l;
  EXPECT_TRUE(Names(lines, "POSTCULL_DRIVE_x"));
  for (const char* code : {"  0 ", "  1 ", "  2 ", "  64 ", "  65 ", "  66 ", "  255 "}) {
    bool listed = false;
    for (const std::string& l : lines) listed = listed || l.rfind(code, 0) == 0;
    EXPECT_TRUE(listed) << "exit code" << code;
  }
  // A DOS path typed unquoted loses its backslash to the shell.
  int dos_paths = 0;
  for (const std::string& l : lines) {
    for (std::size_t at = l.find("C:\\"); at != std::string::npos; at = l.find("C:\\", at + 1)) {
      ++dos_paths;
      EXPECT_TRUE(at > 0 && l[at - 1] == '\'' && l.find('\'', at) != std::string::npos) << l;
    }
  }
  EXPECT_GE(dos_paths, 4);
}

// Every option word the help shows is one the command line takes: none is
// refused as unknown, and a short one does what its long one does.
TEST(WriteHelp, NamesOnlyOptionsTheCommandLineTakes) {
  const std::regex option(R"((^|[ ,(\[])(--?[A-Za-z][-A-Za-z]*))");
  std::set<std::string> named;
  for (const std::string& l : HelpLines()) {
    for (std::sregex_iterator it(l.begin(), l.end(), option), end; it != end; ++it) {
      named.insert((*it)[2]);
    }
  }
  for (const char* expected : {"-n", "--dry-run", "-q", "--quiet", "-h", "--help", "-V",
                               "--version", "--check", "--archive", "--recover"}) {
    EXPECT_EQ(named.count(expected), 1u) << expected;
  }
  for (const std::string& word : named) {
    std::vector<std::string> args = {word};
    if (word == "--archive" || word == "--list-archive") args.push_back("X.PCA");
    args.insert(args.end(), {"C:\\BBS1", "30"});
    const CommandLine line = ParseCommandLine(args);
    EXPECT_EQ(line.refusal.find("unknown option"), std::string::npos) << word;
  }
}

TEST(WriteVersion, PrintsTheTitleTheCopyrightOfTheLicenceFileAndTheLicence) {
  testing::FakePlatform fake;
  InitConsole();
  WriteVersion();
  const std::vector<std::string> expected = {
      reporttext::kTitle,
      "Copyright (c) 2026-2027 the POSTCULL authors",
      "MIT License (the file LICENSE): free to use, copy, change and pass on.",
      "There is NO WARRANTY, to the extent permitted by law.",
  };
  EXPECT_EQ(fake.ScreenLines(), expected);
  std::ifstream licence(POSTCULL_SOURCE_DIR "/LICENSE");
  ASSERT_TRUE(licence) << "LICENSE at the top of the sources";
  std::stringstream text;
  text << licence.rdbuf();
  EXPECT_EQ(text.str().rfind("MIT License\n", 0), 0u);
  EXPECT_NE(text.str().find(std::string(kCopyrightLine) + "\n"), std::string::npos);
}

// The manual page's ENVIRONMENT names every variable the installed program
// reads, by the names the code reads them under.
TEST(ManualPage, NamesEveryVariableTheProgramReads) {
  std::ifstream page(POSTCULL_SOURCE_DIR "/doc/postcull.1");
  ASSERT_TRUE(page);
  std::stringstream text;
  text << page.rdbuf();
  const std::string environment = text.str().substr(text.str().find(".SH ENVIRONMENT"));
  const std::string section = environment.substr(0, environment.find(".SH ", 1));
  for (const std::string& variable :
       {std::string(kDriveVariablePrefix) + "X", std::string(kCurrentDriveVariable),
        std::string(kCallCountsVariable), std::string(kIoRecordVariable),
        std::string(kIoRecordBytesVariable), std::string(kChainWalkVariable) + "=head",
        std::string("NO_COLOR")}) {
    EXPECT_NE(section.find(variable), std::string::npos) << variable;
  }
}

}  // namespace
}  // namespace postcull
