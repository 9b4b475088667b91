// The command line: the number conversion, the argument rules and the
// refusals, and the usage text as it lands on the screen.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/report_text.h"
#include "platform/console.h"
#include "support/fake_platform.h"

namespace postcull {
namespace {

struct Conversion {
  const char* text;
  bool ok;
  std::int16_t value;
};

TEST(ConvertNumber, AcceptsBlanksSignDecimalAndDollarHexadecimal) {
  const Conversion cases[] = {
      {"30", true, 30},
      {"-7", true, -7},
      {"+7", true, 7},
      {" $1F", true, 31},      // blank, dollar, hex
      {"$1f", true, 31},       // hex in lower case
      {"   -$10", true, -16},  // sign before the dollar
      {"0", true, 0},
      {"-0", true, 0},
      {"000000000000060", true, 60},  // leading zeros do not overflow
      {"32767", true, 32767},
      {"-32768", true, -32768},
      {"$7FFF", true, 32767},
      {"-$8000", true, -32768},
  };
  for (const Conversion& c : cases) {
    std::int16_t value = 12345;
    EXPECT_TRUE(ConvertNumber(c.text, value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ConvertNumber, RefusesWhatIsNotANumberOrDoesNotFitSixteenBits) {
  const char* const refused[] = {
      "",      "   ",
      "3O",    "O3",
      "30 ",   "3 0",
      "+",     "-",
      "$",     "-$",
      "$G",    "1F",
      "1e3",   "3.5",
      "--3",   "+-3",
      "32768", "-32769",
      "65535", "$8000",
      "$FFFF", "99999999999999999999",
      "\t30",  "30\n",
  };
  for (const char* text : refused) {
    std::int16_t value = 12345;
    EXPECT_FALSE(ConvertNumber(text, value)) << '"' << text << '"';
    EXPECT_EQ(value, 12345) << "a refused text leaves the value alone: " << text;
  }
}

struct Parse {
  std::vector<std::string> args;
  CommandAction action;
  std::int16_t numdays;
  std::int16_t mtread;
  std::string refusal;
};

TEST(ParseCommandLine, ReadsTheArgumentsAsTheUsageTextGivesThem) {
  const Parse cases[] = {
      {{}, CommandAction::kUsage, 0, 0, ""},
      {{""}, CommandAction::kUsage, 0, 0, ""},
      {{"", "30"}, CommandAction::kUsage, 0, 0, ""},  // an empty directory: nothing is read
      {{"--help"}, CommandAction::kUsage, 0, 0, ""},
      {{"--version"}, CommandAction::kVersion, 0, 0, ""},
      {{"C:\\BBS1", "60"}, CommandAction::kRun, 60, 0, ""},
      {{"C:\\BBS1", "30", "1"}, CommandAction::kRun, 30, 1, ""},
      {{"C:\\BBS1", "30", "1", "x"}, CommandAction::kRun, 30, 0, ""},     // 4: MTREAD 0
      {{"C:\\BBS1", "30", "junk", "x"}, CommandAction::kRun, 30, 0, ""},  // third unread
      {{"C:\\BBS1", " $1F", "-7"}, CommandAction::kRun, 31, -7, ""},
      {{"C:\\BBS1"},
       CommandAction::kRefuse,
       0,
       0,
       "NUMDAYS is missing: it must be a number from -32768 to 32767"},
      {{"C:\\BBS1", "3O"},
       CommandAction::kRefuse,
       0,
       0,
       "NUMDAYS must be a number from -32768 to 32767, not \"3O\""},
      {{"C:\\BBS1", ""},
       CommandAction::kRefuse,
       0,
       0,
       "NUMDAYS must be a number from -32768 to 32767, not \"\""},
      {{"C:\\BBS1", "40000", "1"},
       CommandAction::kRefuse,
       0,
       0,
       "NUMDAYS must be a number from -32768 to 32767, not \"40000\""},
      {{"C:\\BBS1", "30", "one"},
       CommandAction::kRefuse,
       30,
       0,
       "MTREAD must be a number from -32768 to 32767, not \"one\""},
      {{"C:\\BBS1", "30", "-32769"},
       CommandAction::kRefuse,
       30,
       0,
       "MTREAD must be a number from -32768 to 32767, not \"-32769\""},
      {{"C:\\BBS1", "123456789012345678901234567890"},
       CommandAction::kRefuse,
       0,
       0,
       "NUMDAYS must be a number from -32768 to 32767, not \"12345678901234567890...\""},
      {{"--help", "30"}, CommandAction::kRun, 30, 0, ""},  // a directory named --help
  };
  for (const Parse& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << shown;
    if (c.action == CommandAction::kRun) {
      EXPECT_EQ(line.numdays, c.numdays) << shown;
      EXPECT_EQ(line.mtread, c.mtread) << shown;
      EXPECT_EQ(line.bbs_path, c.args[0]) << shown;
    }
    EXPECT_EQ(line.refusal, c.refusal) << shown;
  }
}

TEST(ParseCommandLine, KeepsTheFirstSixtyCharactersOfTheDirectory) {
  std::string dir = "C:\\" + std::string(70, 'D');
  CommandLine line = ParseCommandLine({dir, "30"});
  EXPECT_EQ(line.bbs_path, dir.substr(0, 60));
  EXPECT_EQ(ParseCommandLine({dir.substr(0, 60), "30"}).bbs_path, dir.substr(0, 60));
}

TEST(TitleLine, NamesTheProgramAndItsVersionOnOneRow) {
  std::string title = TitleLine();
  EXPECT_EQ(title.rfind("POSTCULL " POSTCULL_VERSION " ", 0), 0u) << title;
  EXPECT_LT(title.size(), 80u) << "a full row would wrap and leave an empty row behind";
}

TEST(WriteUsage, PrintsTheSixteenLinesWithTheirDashColumns) {
  testing::FakePlatform fake;
  InitConsole();
  WriteUsage();
  const std::vector<std::string>& expected = reporttext::kUsage;
  std::vector<std::string> lines = fake.ScreenLines();
  ASSERT_EQ(lines, expected);
  for (int i : {8, 9, 11, 13, 14}) EXPECT_EQ(lines[i - 1].find(" - "), 35u) << "line " << i;
  EXPECT_EQ(lines[9].find('-'), 69u);
  // Every character in the attribute found at start.
  for (const ScreenRow& row : fake.ScreenRows()) {
    for (const ScreenCell& cell : row) {
      if (cell.ch != ' ') {
        EXPECT_EQ(cell.attr, kDefaultAttribute);
      }
    }
  }
}

}  // namespace
}  // namespace postcull
