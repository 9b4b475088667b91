// The command line and the usage text.
//
//   POSTCULL [options] <directory of CONFIG.SL2> <NUMDAYS> [<MTREAD>]
//   POSTCULL --check <directory of CONFIG.SL2>
//   POSTCULL [--durable] --recover <directory of CONFIG.SL2>
//   POSTCULL --discard-unfinished <directory of CONFIG.SL2>
//   POSTCULL --list-archive <FILE>
//
// An option with a value takes it as the next argument or after "="
// ("--archive FILE", "--archive=FILE"). --durable and --archive belong to a
// run that deletes (--durable to --recover too), not to a dry run or a check.
//
// The first argument is the BBS directory (only its first 60 characters are
// used); NUMDAYS is the minimum age in days of a message to delete; MTREAD,
// the third, the minimum number of times it must have been read (0 when not
// given). Four or more arguments are refused: with them the BBS's own tool
// reads MTREAD as 0, so that a typo (or an option put last) would delete
// unread mail.
//
// Options are the arguments that begin with "-" and stand before the first
// other argument; "--" ends them, so a directory whose name begins with "-"
// can still be given. A word of a "-" and a digit or "$" is a number, never an
// option: "-7" is an argument, and "-99999" as NUMDAYS is refused as a number,
// as it was before there were short options. The short
// options stand for long ones: "-q" --quiet, "-n" --dry-run, "-V" --version,
// "-h" --help, each a word of its own. An unknown option, and an option
// (long, or one of the short ones) after the other arguments, is refused.
// "--help" and "--version" win over everything else on the line.
//
// Numbers are written as the BBS's own tools take them: leading blanks, an
// optional sign, then decimal digits or "$" and hexadecimal digits in either
// case (" $1F" is 31, "-7" is -7). A NUMDAYS or MTREAD that is missing, is not
// a number in that form, or lies outside -32768..32767 is refused before any
// file is opened: a NUMDAYS read as 0 would select every message not dated
// after today, so a mistyped "3O" must not reach the scan.
//
// --log FILE (also --log=FILE) and --syslog[=FACILITY] belong to a run (a
// dry run too): they say where its log line goes (run_log.h).
//
// The cull policy and the report (cull_policy.h, run_report.h) belong to a
// run, a dry run too:
//   --unread-days D      never read and at least D days old is culled too (D
//                        in the form and range of NUMDAYS)
//   --keep-user NAME     mail to or from NAME is kept (repeatable)
//   --keep-users FILE    the same for each name of FILE, one a line (repeatable)
//   --keep-newest N      the newest N of each mailbox are kept (0..32767)
//   --summary            the summary by recipient after the total line
//   --format FORMAT      text (the default), json or csv on standard output
// --summary and --format print to standard output, which --quiet leaves
// empty: the two are refused beside it.
//
// ParseCommandLine only reads; the program (program.h) prints and ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run_report.h"

namespace postcull {

// Exit code of a refused command line: nothing was opened.
inline constexpr int kBadCommandLineExitCode = 64;

// Longest line of the usage text, so that no line fills a screen row and
// wraps.
inline constexpr std::size_t kUsageWidth = 79;

// Longest part of a refused value that the refusal line quotes, so that the
// line stays within one screen row.
inline constexpr std::size_t kQuotedValueRoom = 20;

// What the command line asks for.
enum class CommandAction : std::uint8_t {
  kUsage,        // no first argument: the usage text, exit code 0
  kHelp,         // "--help" or "-h": the help text (help_text.h), exit code 0
  kVersion,      // "--version" or "-V": the version lines (help_text.h), exit code 0
  kRefuse,       // a bad option, count or value: the refusal line, the pointer to --help,
                 // on the error stream, exit code 64
  kRun,          // run the maintenance with the values below
  kCheck,        // "--check <directory>": check the MAIL base, change nothing
  kRecover,      // "--recover <directory>": finish an unfinished deletion, nothing else
  kDiscard,      // "--discard-unfinished <directory>": drop the journal's pending record
  kListArchive,  // "--list-archive <file>": print what an archive holds
};

struct CommandLine {
  CommandAction action = CommandAction::kUsage;
  std::string bbs_path;      // the first argument, cut to 60 characters
  std::string bbs_argument;  // the first argument as given
  std::int16_t numdays = 0;  // NUMDAYS
  std::int16_t mtread = 0;   // MTREAD, 0 unless given
  bool dry_run = false;      // --dry-run
  bool verify = false;       // --verify
  bool quiet = false;        // --quiet
  bool durable = false;      // --durable
  std::string archive;       // --archive FILE; kListArchive: the file to list
  std::string refusal;       // kRefuse: one line naming the argument and its value
  std::string log_file;      // --log FILE: the log line appended there (a host path)
  std::string syslog;        // --syslog[=FACILITY]: the log line to the system log, with
                             // "daemon" (the default) or "local0".."local7"; "" for none
  std::optional<std::int16_t> unread_days;    // --unread-days D
  std::vector<std::string> keep_users;        // --keep-user NAME, in the order given
  std::vector<std::string> keep_files;        // --keep-users FILE, in the order given
  std::int32_t keep_newest = 0;               // --keep-newest N
  bool summary = false;                       // --summary
  ReportFormat format = ReportFormat::kText;  // --format
};

// Reads the arguments (without the program name).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The number conversion: true with `value` set when `text` is a number of the
// form above within -32768..32767; false, `value` untouched, otherwise.
bool ConvertNumber(std::string_view text, std::int16_t& value);

// "POSTCULL <version> - ...": the first line of the usage text and the
// closing line of a run.
std::string TitleLine();

// The usage text in the current attribute: the sixteen lines of the BBS's
// own tool, then the options and where the manual page is.
void WriteUsage();

}  // namespace postcull
