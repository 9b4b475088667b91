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

// A text and the number it must give. The value is 16 bits wide, like the variable the conversion
// fills, so both ends of the range, -32768 and 32767, can be written in the table as they are.
struct Conversion {
  const char* text;
  bool ok;
  std::int16_t value;
};

// Leading blanks come first, then at most one sign, then an optional dollar that switches the
// digits to hexadecimal. The range is judged with the sign applied: "-$8000" is -(8 * 4096) =
// -32768 and fits, while "$8000" without the sign is 32768 and stands among the refused texts of
// the next test.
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
    // No row expects 12345, so a conversion that returned true without storing its result would
    // fail the comparison below.
    std::int16_t value = 12345;
    EXPECT_TRUE(ConvertNumber(c.text, value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// The whole text must be a number: a blank is welcome in front but not inside or behind, and a tab
// in front does not count as a blank. A sign or a dollar needs digits after it, and hexadecimal
// digits need the dollar. Hexadecimal is not read as a bit pattern: "$FFFF" is 65535 and too
// large, not -1.
TEST(ConvertNumber, RefusesWhatIsNotANumberOrDoesNotFitSixteenBits) {
  // The pairs put near misses side by side: the letter O for a zero, a sign given twice, and 32768
  // and -32769, each one step past its end of the range. The row of twenty nines is there for a
  // conversion that sums digits without watching for overflow.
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
    // The quotes in the message make an empty text or a trailing blank visible when a row fails.
    EXPECT_FALSE(ConvertNumber(text, value)) << '"' << text << '"';
    // A caller may rely on its variable keeping its old value after a refusal, so a conversion
    // must not store a partial result, such as the 3 of "3O", before it gives up.
    EXPECT_EQ(value, 12345) << "a refused text leaves the value alone: " << text;
  }
}

// An argument list and what the parser must make of it. The two numbers are compared for kRun rows
// only; the 30 in some refused rows shows how far the reading got and is not checked.
struct Parse {
  std::vector<std::string> args;
  CommandAction action;
  std::int16_t numdays;
  std::int16_t mtread;
  std::string refusal;
};

// A missing or empty directory asks for the usage text, even with a number after it. MTREAD may be
// left out and is then 0, but NUMDAYS may not, and a missing NUMDAYS is worded differently from an
// empty one. A refusal quotes at most twenty characters of the bad text: the thirty digits of the
// last row come back as their first twenty and "...".
TEST(ParseCommandLine, ReadsTheArgumentsAsTheUsageTextGivesThem) {
  const Parse cases[] = {
      {{}, CommandAction::kUsage, 0, 0, ""},
      {{""}, CommandAction::kUsage, 0, 0, ""},
      {{"", "30"}, CommandAction::kUsage, 0, 0, ""},  // an empty directory: nothing is read
      {{"--help"}, CommandAction::kHelp, 0, 0, ""},
      {{"--version"}, CommandAction::kVersion, 0, 0, ""},
      {{"C:\\BBS1", "60"}, CommandAction::kRun, 60, 0, ""},
      {{"C:\\BBS1", "30", "1"}, CommandAction::kRun, 30, 1, ""},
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
  };
  for (const Parse& c : cases) {
    std::string shown;
    // Brackets keep empty arguments visible and apart: the list of "" and "30" is shown as [][30].
    for (const std::string& a : c.args) shown += "[" + a + "]";
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << shown;
    // Indexing args[0] is sound only inside this branch, because a kRun row has a directory as its
    // first argument, while the first row of the table has no arguments at all.
    if (c.action == CommandAction::kRun) {
      EXPECT_EQ(line.numdays, c.numdays) << shown;
      EXPECT_EQ(line.mtread, c.mtread) << shown;
      EXPECT_EQ(line.bbs_path, c.args[0]) << shown;
    }
    // Compared for every row, so a command line that is accepted must also leave the refusal
    // empty.
    EXPECT_EQ(line.refusal, c.refusal) << shown;
  }
}

// An argument list with options and the flags it must set. The directory and the three flags are
// compared for kRun, kCheck and kDiscard; in the other rows they are only filled in.
struct Options {
  std::vector<std::string> args;
  CommandAction action;
  std::string dir;  // kRun, kCheck: the directory
  bool dry_run, verify, quiet;
  std::string refusal;
};

// Options stand before the directory; "--" ends them; whatever begins with
// "--" after it, or an unknown option, is refused, as is a fourth argument.
TEST(ParseCommandLine, TakesOptionsBeforeTheDirectoryAndRefusesWhatCouldBeMisread) {
  // Shared by the rows with more than three arguments. The count is judged before the values, so
  // "junk" as MTREAD is not what gets reported when two more words follow it. After "--" a
  // trailing "--dry-run" is one argument too many, whereas without the "--" it is named as a
  // misplaced option.
  const std::string too_many = "too many arguments: give the directory, NUMDAYS and MTREAD at most";
  // Some rows differ by one word to fix which rule wins. "--" alone gives the usage text, but
  // "--dry-run" alone is refused for want of a directory. "--help" wins over an option before it
  // and over the words behind it. "--check" and "--discard-unfinished" accept neither a number nor
  // a second option.
  const Options cases[] = {
      {{"--dry-run", "C:\\BBS1", "30", "1"},
       CommandAction::kRun,
       "C:\\BBS1",
       true,
       false,
       false,
       ""},
      {{"--verify", "--quiet", "C:\\BBS1", "30"},
       CommandAction::kRun,
       "C:\\BBS1",
       false,
       true,
       true,
       ""},
      {{"--dry-run", "--verify", "C:\\BBS1", "-7", "1"},
       CommandAction::kRun,
       "C:\\BBS1",
       true,
       true,
       false,
       ""},  // -7 is NUMDAYS
      {{"--", "--help", "30"}, CommandAction::kRun, "--help", false, false, false, ""},
      {{"--quiet", "--", "--odd dir", "30"},
       CommandAction::kRun,
       "--odd dir",
       false,
       false,
       true,
       ""},
      {{"-7", "30"}, CommandAction::kRun, "-7", false, false, false, ""},  // a directory named -7
      {{"--check", "C:\\BBS1"}, CommandAction::kCheck, "C:\\BBS1", false, false, false, ""},
      {{"--discard-unfinished", "C:\\BBS1"},
       CommandAction::kDiscard,
       "C:\\BBS1",
       false,
       false,
       false,
       ""},
      {{"--help", "30"}, CommandAction::kHelp, "", false, false, false, ""},
      {{"-h"}, CommandAction::kHelp, "", false, false, false, ""},
      {{"--dry-run", "--help", "C:\\BBS1", "30"},
       CommandAction::kHelp,
       "",
       false,
       false,
       false,
       ""},
      {{"--version", "C:\\BBS1"}, CommandAction::kVersion, "", false, false, false, ""},
      {{"--"}, CommandAction::kUsage, "", false, false, false, ""},
      // What a typo would turn into a deletion of unread mail.
      {{"C:\\BBS1", "30", "1", "--dry-run"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "\"--dry-run\" stands after the directory: options go before it"},
      {{"C:\\BBS1", "30", "--dry-run"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "\"--dry-run\" stands after the directory: options go before it"},
      {{"C:\\BBS1", "30", "1", "x"}, CommandAction::kRefuse, "", false, false, false, too_many},
      {{"C:\\BBS1", "30", "junk", "x", "y"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       too_many},
      {{"--", "C:\\BBS1", "30", "1", "--dry-run"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       too_many},
      {{"--dryrun", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "unknown option \"--dryrun\""},
      {{"--dry-run"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "the directory of CONFIG.SL2 is missing"},
      {{"--verify", ""},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "the directory of CONFIG.SL2 is missing"},
      {{"--check"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "the directory of CONFIG.SL2 is missing"},
      {{"--check", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "--check takes the directory of CONFIG.SL2 and nothing else"},
      {{"--check", "--dry-run", "C:\\BBS1"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "--check takes the directory of CONFIG.SL2 and nothing else"},
      // Dropping a record is never part of a run, a recovery or a check.
      {{"--discard-unfinished", "--recover", "C:\\BBS1"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "--discard-unfinished takes the directory of CONFIG.SL2 and nothing else"},
      {{"--discard-unfinished", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       false,
       false,
       false,
       "--discard-unfinished takes the directory of CONFIG.SL2 and nothing else"},
  };
  for (const Options& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.refusal, c.refusal) << shown;
    // These three actions work on a directory, so it must arrive unchanged and no flag may be set
    // that the arguments did not ask for.
    if (c.action == CommandAction::kRun || c.action == CommandAction::kCheck ||
        c.action == CommandAction::kDiscard) {
      EXPECT_EQ(line.bbs_path, c.dir) << shown;
      EXPECT_EQ(line.dry_run, c.dry_run) << shown;
      EXPECT_EQ(line.verify, c.verify) << shown;
      EXPECT_EQ(line.quiet, c.quiet) << shown;
    }
  }
}

// Like the table before, with NUMDAYS added, so that a row can show a dash word being read as a
// number and not as an option.
struct ShortOptions {
  std::vector<std::string> args;
  CommandAction action;
  std::string dir;       // kRun: the directory
  std::int16_t numdays;  // kRun: NUMDAYS
  bool dry_run, quiet;   // kRun
  std::string refusal;
};

// The short options stand for their long ones where options stand; any other
// word there that begins with "-" is an unknown option, unless it is a number,
// which is read (or refused) as a value, as without short options.
TEST(ParseCommandLine, TakesTheShortOptionsAndRefusesOtherDashWordsButNumbers) {
  // Appended to the quoted option in the rows where a known short option follows the directory.
  // "-x" is no option, so in that place it is refused as a bad MTREAD instead.
  const std::string after = " stands after the directory: options go before it";
  // Letter case counts: "-V" asks for the version and "-v" is unknown. Letters cannot be joined,
  // so "-qn" is one unknown word and not "-q" with "-n". A digit or a dollar must follow the dash
  // directly for a word to pass as a number, which is why "-+7" and "-" are refused. "$1E" is 16 +
  // 14 = 30.
  const ShortOptions cases[] = {
      {{"-q", "C:\\SLBBS", "30"}, CommandAction::kRun, "C:\\SLBBS", 30, false, true, ""},
      {{"-n", "C:\\BBS1", "30", "1"}, CommandAction::kRun, "C:\\BBS1", 30, true, false, ""},
      {{"-n", "-q", "C:\\BBS1", "-7"}, CommandAction::kRun, "C:\\BBS1", -7, true, true, ""},
      {{"-q", "--dry-run", "C:\\BBS1", "$1E"}, CommandAction::kRun, "C:\\BBS1", 30, true, true, ""},
      {{"-q", "--", "-n", "30"}, CommandAction::kRun, "-n", 30, false, true, ""},
      // A word of "-" and a digit or "$" is a number where options stand: a
      // directory, as it always was.
      {{"-7", "30"}, CommandAction::kRun, "-7", 30, false, false, ""},
      {{"-$1F", "30"}, CommandAction::kRun, "-$1F", 30, false, false, ""},
      {{"-V"}, CommandAction::kVersion, "", 0, false, false, ""},
      {{"-q", "-V", "C:\\BBS1", "30"}, CommandAction::kVersion, "", 0, false, false, ""},
      {{"-h", "C:\\BBS1", "30"}, CommandAction::kHelp, "", 0, false, false, ""},
      {{"-n", "-h"}, CommandAction::kHelp, "", 0, false, false, ""},
      {{"-x", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "unknown option \"-x\""},
      {{"-qn", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "unknown option \"-qn\""},
      {{"-v", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "unknown option \"-v\""},
      {{"-Q", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "unknown option \"-Q\""},
      {{"-", "30"}, CommandAction::kRefuse, "", 0, false, false, "unknown option \"-\""},
      {{"-q", "-+7", "30"}, CommandAction::kRefuse, "", 0, false, false, "unknown option \"-+7\""},
      {{"-q"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "the directory of CONFIG.SL2 is missing"},
      {{"-n", "--archive", "A.PCA", "C:\\BBS1", "30"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "--archive belongs to a run that deletes, not to --dry-run"},
      {{"-q", "--check", "C:\\BBS1"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "--check takes the directory of CONFIG.SL2 and nothing else"},
      // After the directory a short option is refused as a long one is (read
      // as MTREAD it would be 0); a negative number there stays a value.
      {{"C:\\BBS1", "30", "-n"}, CommandAction::kRefuse, "", 0, false, false, "\"-n\"" + after},
      {{"C:\\BBS1", "-q", "30"}, CommandAction::kRefuse, "", 0, false, false, "\"-q\"" + after},
      {{"-n", "C:\\BBS1", "30", "-h"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "\"-h\"" + after},
      {{"C:\\BBS1", "30", "-1"}, CommandAction::kRun, "C:\\BBS1", 30, false, false, ""},
      {{"-q", "C:\\BBS1", "-40000"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "NUMDAYS must be a number from -32768 to 32767, not \"-40000\""},
      {{"C:\\BBS1", "30", "-x"},
       CommandAction::kRefuse,
       "",
       0,
       false,
       false,
       "MTREAD must be a number from -32768 to 32767, not \"-x\""},
  };
  for (const ShortOptions& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.refusal, c.refusal) << shown;
    // A refused, help or version row has no directory or flags to compare, so only its action and
    // refusal count.
    if (c.action == CommandAction::kRun) {
      EXPECT_EQ(line.bbs_path, c.dir) << shown;
      EXPECT_EQ(line.numdays, c.numdays) << shown;
      EXPECT_EQ(line.dry_run, c.dry_run) << shown;
      EXPECT_EQ(line.quiet, c.quiet) << shown;
    }
  }
}

// Where the log line goes belongs to a run (a dry run too), and nowhere else.
TEST(ParseCommandLine, ReadsWhereTheLogLineGoes) {
  // The rows carry no action of their own, since the loop derives it from the refusal. "--log"
  // takes its file from the next word or after "=", but "--syslog" takes a value only after "=":
  // in "--syslog C:\BBS1 30" the next word is the directory, and the facility falls back to
  // daemon.
  const struct {
    std::vector<std::string> args;
    std::string log_file, syslog, refusal;
  } cases[] = {
      {{"--log", "/var/log/postcull.log", "C:\\BBS1", "30"}, "/var/log/postcull.log", "", ""},
      {{"--log=run.log", "--dry-run", "C:\\BBS1", "30"}, "run.log", "", ""},
      {{"--syslog", "C:\\BBS1", "30"}, "", "daemon", ""},
      {{"--syslog=local7", "--log", "a", "C:\\BBS1", "30"}, "a", "local7", ""},
      {{"--syslog=user", "C:\\BBS1", "30"},
       "",
       "",
       "--syslog takes daemon or local0 to local7, not \"user\""},
      {{"--syslog=local8", "C:\\BBS1", "30"},
       "",
       "",
       "--syslog takes daemon or local0 to local7, not \"local8\""},
      {{"--log"}, "", "", "--log needs a FILE"},
      {{"--log", "C:\\LOGS\\RUN.LOG", "C:\\BBS1", "30"},
       "",
       "",
       "--log takes a host path (/var/log/postcull.log), not \"C:\\LOGS\\RUN.LOG\""},
      {{"--log=", "C:\\BBS1", "30"}, "", "", "--log needs a FILE"},
      {{"--log", "a", "--check", "C:\\BBS1"},
       "",
       "",
       "--log and --syslog belong to a run, not to this one"},
      {{"--syslog", "--list-archive", "a"},
       "",
       "",
       "--log and --syslog belong to a run, not to this one"},
      {{"--syslog", "--recover", "C:\\BBS1"},
       "",
       "",
       "--log and --syslog belong to a run, not to this one"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.refusal, c.refusal) << shown;
    // An empty refusal means that the row is a run, so a new row for any other accepted action
    // would fail here.
    EXPECT_EQ(line.action, c.refusal.empty() ? CommandAction::kRun : CommandAction::kRefuse)
        << shown;
    // What a refused command line leaves in the two log fields is not laid down.
    if (c.refusal.empty()) {
      EXPECT_EQ(line.log_file, c.log_file) << shown;
      EXPECT_EQ(line.syslog, c.syslog) << shown;
    }
  }
}

TEST(ParseCommandLine, KeepsTheFirstSixtyCharactersOfTheDirectory) {
  // 3 + 70 = 73 characters, 13 more than are kept, so the cut falls among the D's and leaves "C:\"
  // with 57 of them.
  std::string dir = "C:\\" + std::string(70, 'D');
  CommandLine line = ParseCommandLine({dir, "30"});
  EXPECT_EQ(line.bbs_path, dir.substr(0, 60));
  EXPECT_EQ(line.bbs_argument, dir) << "kept whole, to name the cut when CONFIG.SL2 is not found";
  // Exactly sixty characters is the longest directory that passes through whole; a limit set one
  // too low would show here.
  EXPECT_EQ(ParseCommandLine({dir.substr(0, 60), "30"}).bbs_path, dir.substr(0, 60));
}

TEST(TitleLine, NamesTheProgramAndItsVersionOnOneRow) {
  std::string title = TitleLine();
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. The version joins the text around it as adjacent literals, so the macro must be a
  // string literal.
  EXPECT_EQ(title.rfind("POSTCULL " POSTCULL_VERSION " ", 0), 0u) << title;
  EXPECT_LT(title.size(), 80u) << "a full row would wrap and leave an empty row behind";
}

TEST(WriteUsage, PrintsTheSixteenLinesWithTheirDashColumnsThenTheOptions) {
  // Neither call below takes the fake as an argument, so it has to be in place before the console
  // is started; the screen is then read back from it.
  testing::FakePlatform fake;
  InitConsole();
  WriteUsage();
  const std::vector<std::string>& expected = reporttext::kUsage;
  std::vector<std::string> lines = fake.ScreenLines();
  // An ASSERT, because the checks below index fixed rows and would read past the end of a shorter
  // screen.
  ASSERT_EQ(lines, expected);
  // Lines are counted from 1 and the vector from 0, hence the i - 1. The match begins at the
  // blank, so column 35 puts the dash itself in column 36. A row without the dash yields npos and
  // fails as well.
  for (int i : {8, 9, 11, 13, 14}) EXPECT_EQ(lines[i - 1].find(" - "), 35u) << "line " << i;
  EXPECT_EQ(lines[9].find('-'), 69u);
  for (const std::string& l : lines) EXPECT_LE(l.size(), kUsageWidth) << "a full row wraps: " << l;
  // Every character in the attribute found at start.
  for (const ScreenRow& row : fake.ScreenRows()) {
    for (const ScreenCell& cell : row) {
      // Blank cells are passed over, so only the attribute of visible characters is held to the
      // default.
      if (cell.ch != ' ') {
        EXPECT_EQ(cell.attr, kDefaultAttribute);
      }
    }
  }
}

}  // namespace
}  // namespace postcull
