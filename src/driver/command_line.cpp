/*
 * Turns the argument words into a CommandLine value that says what to do or why the line is
 * refused, and holds the fixed title and usage texts. ParseCommandLine calls ParseArguments, which
 * reads options up to the first other word, settles which action they ask for, and only then
 * converts the numbers through ConvertNumber. Refusals are returned as values and not printed, so
 * a caller must look at the action before it uses another field. Only WriteUsage prints.
 */
#include "driver/command_line.h"

#include <algorithm>

#include "bbsfiles/system_config.h"
#include "platform/console.h"
#include "platform/host_run_log.h"

#ifndef POSTCULL_VERSION
#error "POSTCULL_VERSION must be defined by the build"
#endif

namespace postcull {

namespace {

// These bounds are the range of std::int16_t, so the cast at the end of ConvertNumber cannot
// change the value.
constexpr std::int32_t kLowest = -32768;
constexpr std::int32_t kHighest = 32767;
// Digits beyond this magnitude can only make the number larger: stop adding.
constexpr std::int64_t kMagnitudeCap = 1 << 20;

// Gives -1 for a character that is no digit in the base in use. Letters count only when `hex` is
// set, so "1F" is no number while "$1F" is.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At most kQuotedValueRoom bytes of the value are shown, so the result never exceeds 25: two
// quotes, 20 bytes and "...". A value of exactly 20 bytes is shown whole, without the dots.
std::string Quoted(std::string_view value) {
  std::string quoted(1, '"');
  quoted.append(value.substr(0, std::min(value.size(), kQuotedValueRoom)));
  if (value.size() > kQuotedValueRoom) quoted.append("...");
  quoted.push_back('"');
  return quoted;
}

std::string Refusal(std::string_view name, std::string_view value) {
  return std::string(name) + " must be a number from -32768 to 32767, not " + Quoted(value);
}

// The long option that a short one stands for; any other word as it is.
std::string LongOption(const std::string& word) {
  // Only a whole word matches, so short options cannot be joined: "-qn" comes back unchanged and
  // ParseArguments refuses it as an unknown option.
  static constexpr std::string_view kShort[][2] = {
      {"-q", "--quiet"}, {"-n", "--dry-run"}, {"-V", "--version"}, {"-h", "--help"}};
  for (const auto& [short_name, long_name] : kShort) {
    if (word == short_name) return std::string(long_name);
  }
  return word;
}

// Whether a word where options stand is one: it begins with "-" and is no
// number ("-7", "-$1F"), so that a negative value is read, or refused, as a
// number.
bool IsOptionWord(std::string_view word) {
  if (word.empty() || word[0] != '-') return false;
  // A lone "-" counts as an option word and so is refused. "-$" counts as a number here and is
  // left for ConvertNumber, which rejects it for having no digits.
  return word.size() == 1 || !((word[1] >= '0' && word[1] <= '9') || word[1] == '$');
}

}  // namespace

// Takes the text apart in a fixed order: blanks, one sign, one "$", then digits to the very end.
// "$-5" and "7 " therefore fail, because "-" and the trailing blank are no digits. `value` is
// written only on success, which lets callers pass a field that already holds its default.
bool ConvertNumber(std::string_view text, std::int16_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  }
  const int base = hex ? 16 : 10;
  std::size_t digits = 0;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i, ++digits) {
    int d = DigitValue(text[i], hex);
    if (d < 0) return false;  // a character that belongs to no number
    // Once the cap is reached the magnitude stops growing, but the loop still checks that the
    // remaining characters are digits. The largest value possible is (1048575 * 16) + 15 =
    // 16777215, so a digit string of any length cannot overflow and still falls outside the range
    // test. Leading zeros do no harm.
    if (magnitude < kMagnitudeCap) magnitude = magnitude * base + d;
  }
  // Without this, "", "-" and "$" would all pass as 0.
  if (digits == 0) return false;
  // The sign is applied before the range test because the range is not symmetric: "-$8000" gives
  // -32768 and is accepted, while "$8000" gives 32768 and is refused. Hexadecimal does not wrap,
  // so "$FFFF" is refused too and not read as -1.
  std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < kLowest || signed_value > kHighest) return false;
  value = static_cast<std::int16_t>(signed_value);
  return true;
}

namespace {

// The order of the tests matters: each later block relies on the earlier ones having returned.
// Options come first, then the actions that need no directory, then the directory, then discard,
// check and recover, and last the dry-run rule and the numbers of a run.
CommandLine ParseArguments(const std::vector<std::string>& args) {
  CommandLine line;
  // Returns a copy of `line` as filled so far, so a refused result may carry values of options
  // read before the bad one.
  auto refuse = [&line](std::string refusal) {
    line.action = CommandAction::kRefuse;
    line.refusal = std::move(refusal);
    return line;
  };
  bool help = false, version = false, check = false, recover = false, archive = false;
  bool discard = false;
  bool formatted = false;  // --format given, even as text
  std::string list_archive;
  bool list = false;
  // value_of moves this forward too when it takes the next argument as a value; the loop's own
  // increment then steps past that value.
  std::size_t first = 0;  // the first argument that is not an option
  bool options_ended = false;
  // An option's value: after "=", or the next argument.
  auto value_of = [&](const std::string& a, std::string_view name, std::string& value) {
    // After "=" the next argument is never touched, so "--log=" is a missing value and does not
    // swallow the directory.
    if (a.size() > name.size() && a[name.size()] == '=') {
      value = a.substr(name.size() + 1);
    } else if (first + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "--unread-days -7" passes -7 to the
      // number conversion.
      value = args[++first];
    } else {
      value.clear();
    }
    return !value.empty();
  };
  auto named = [](const std::string& a, std::string_view name) {
    // The character after the name must be "=", which keeps options with a common beginning apart:
    // for "--keep-users=F" and the name "--keep-user", the character at index 11 is "s", so there
    // is no match.
    return a == name || (a.rfind(name, 0) == 0 && a.size() > name.size() && a[name.size()] == '=');
  };
  for (; first < args.size(); ++first) {
    const std::string a = LongOption(args[first]);
    if (a == "--") {
      // Steps past "--" itself, so that it does not become the directory.
      ++first;
      options_ended = true;
      break;
    }
    if (named(a, "--archive")) {
      archive = true;
      if (!value_of(a, "--archive", line.archive)) return refuse("--archive needs a FILE");
    } else if (named(a, "--list-archive")) {
      list = true;
      if (!value_of(a, "--list-archive", list_archive))
        return refuse("--list-archive needs a FILE");
    } else if (a == "--recover") {
      recover = true;
    } else if (a == "--discard-unfinished") {
      discard = true;
    } else if (a == "--durable") {
      line.durable = true;
    } else if (a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--dry-run") {
      line.dry_run = true;
    } else if (a == "--verify") {
      line.verify = true;
    } else if (a == "--quiet") {
      line.quiet = true;
    } else if (a == "--check") {
      check = true;
    } else if (named(a, "--log")) {
      if (!value_of(a, "--log", line.log_file)) return refuse("--log needs a FILE");
      // A host file: "C:\LOGS\RUN.LOG" would be made under that very name here.
      if (line.log_file.size() >= 2 && line.log_file[1] == ':')
        return refuse("--log takes a host path (/var/log/postcull.log), not " +
                      Quoted(line.log_file));
    } else if (named(a, "--unread-days")) {
      std::string value;
      std::int16_t days = 0;
      if (!value_of(a, "--unread-days", value))
        return refuse("--unread-days needs a number of days");
      if (!ConvertNumber(value, days)) return refuse(Refusal("--unread-days", value));
      line.unread_days = days;
    } else if (named(a, "--keep-newest")) {
      std::string value;
      std::int16_t most = 0;
      if (!value_of(a, "--keep-newest", value)) return refuse("--keep-newest needs a number");
      // ConvertNumber accepts negative numbers, so they have to be turned away here.
      if (!ConvertNumber(value, most) || most < 0)
        return refuse("--keep-newest must be a number from 0 to 32767, not " + Quoted(value));
      line.keep_newest = most;
    } else if (named(a, "--keep-users")) {
      std::string file;
      if (!value_of(a, "--keep-users", file)) return refuse("--keep-users needs a FILE");
      // Keep files and keep users add up when repeated; options that hold a single value keep the
      // last one given.
      line.keep_files.push_back(file);
    } else if (named(a, "--keep-user")) {
      std::string name;
      if (!value_of(a, "--keep-user", name)) return refuse("--keep-user needs a NAME");
      line.keep_users.push_back(name);
    } else if (a == "--summary") {
      line.summary = true;
    } else if (named(a, "--format")) {
      std::string format;
      // The result can be ignored: a missing value leaves `format` empty, which matches none of
      // the three names and is refused below.
      value_of(a, "--format", format);
      if (format == "text") {
        line.format = ReportFormat::kText;
      } else if (format == "json") {
        line.format = ReportFormat::kJson;
      } else if (format == "csv") {
        line.format = ReportFormat::kCsv;
      } else {
        return refuse("--format takes text, json or csv, not " + Quoted(format));
      }
      formatted = true;
    } else if (named(a, "--syslog")) {
      // The facility is optional, so it is read only after "=". In "--syslog C:\BBS1 60" the next
      // word remains the directory.
      line.syslog = a == "--syslog" ? "daemon" : a.substr(std::string_view("--syslog=").size());
      if (SyslogFacilityCode(line.syslog) < 0)
        return refuse("--syslog takes daemon or local0 to local7, not " + Quoted(line.syslog));
    } else if (IsOptionWord(a)) {
      return refuse("unknown option " + Quoted(a));
    } else {
      break;
    }
  }
  const std::vector<std::string> positional(args.begin() + static_cast<std::ptrdiff_t>(first),
                                            args.end());
  // After "--" the words are taken as they stand, so this check is skipped.
  if (!options_ended) {
    for (const std::string& a : positional) {
      // "-7" passes, being neither a long form nor one of the four short options, and can stand as
      // NUMDAYS.
      if (a.rfind("--", 0) == 0 || LongOption(a) != a) {
        return refuse(Quoted(a) + " stands after the directory: options go before it");
      }
    }
  }
  if (help) {
    line.action = CommandAction::kHelp;
    return line;
  }
  // Options that only make sense for a run. `formatted` is needed because "--format text" leaves
  // line.format at its default, where the field alone could not show that the option was given.
  const bool run_only = line.unread_days || !line.keep_users.empty() || !line.keep_files.empty() ||
                        line.keep_newest != 0 || line.summary || formatted;
  if (version) {
    line.action = CommandAction::kVersion;
    return line;
  }
  if (list) {
    if (!positional.empty() || line.dry_run || line.verify || line.quiet || check || recover ||
        discard || line.durable || archive || run_only) {
      return refuse("--list-archive takes the FILE and nothing else");
    }
    line.action = CommandAction::kListArchive;
    // The file was held in its own variable because --archive fills line.archive; with --archive
    // refused above, the field is free to carry the file to list.
    line.archive = list_archive;
    return line;
  }
  const bool options = line.dry_run || line.verify || line.quiet || check || recover || discard ||
                       line.durable || archive || run_only;
  // An empty first argument counts as a missing directory.
  if (positional.empty() || positional[0].empty()) {
    if (!options) return CommandLine{};  // kUsage, as without any argument
    return refuse("the directory of CONFIG.SL2 is missing");
  }
  line.bbs_argument = positional[0];
  line.bbs_path = positional[0].substr(0, kBbsPathGiven);
  // Settled before the separate blocks below, which therefore need not test run_only again. The
  // message names one action, in the same order in which those blocks are tried.
  if (run_only && (discard || check || recover)) {
    return refuse(
        std::string(discard ? "--discard-unfinished"
                    : check ? "--check"
                            : "--recover") +
        " takes none of --unread-days, --keep-user(s), --keep-newest, --summary, --format");
  }
  // This tests the format's value, not whether the option was given, so "--quiet --format text"
  // passes.
  if (line.quiet && (line.summary || line.format != ReportFormat::kText)) {
    return refuse(std::string(line.summary ? "--summary" : "--format") +
                  " prints to standard output, which --quiet leaves empty");
  }
  if (discard) {
    if (line.dry_run || line.verify || line.quiet || check || recover || line.durable || archive ||
        positional.size() != 1) {
      return refuse("--discard-unfinished takes the directory of CONFIG.SL2 and nothing else");
    }
    line.action = CommandAction::kDiscard;
    return line;
  }
  if (check) {
    // `discard` is absent from this list because that case has already returned.
    if (line.dry_run || line.verify || line.quiet || recover || line.durable || archive ||
        positional.size() != 1) {
      return refuse("--check takes the directory of CONFIG.SL2 and nothing else");
    }
    line.action = CommandAction::kCheck;
    return line;
  }
  if (recover) {
    // line.durable is left out on purpose of the condition: --durable may accompany --recover.
    if (line.dry_run || line.verify || line.quiet || archive || positional.size() != 1) {
      return refuse("--recover takes the directory of CONFIG.SL2 (and --durable) and nothing else");
    }
    line.action = CommandAction::kRecover;
    return line;
  }
  if (line.dry_run && (line.durable || archive)) {
    return refuse(std::string(line.durable ? "--durable" : "--archive") +
                  " belongs to a run that deletes, not to --dry-run");
  }
  if (positional.size() > 3) {
    return refuse("too many arguments: give the directory, NUMDAYS and MTREAD at most");
  }
  // Guarantees that positional[1] exists for the conversion below.
  if (positional.size() < 2) {
    return refuse("NUMDAYS is missing: it must be a number from -32768 to 32767");
  }
  if (!ConvertNumber(positional[1], line.numdays)) return refuse(Refusal("NUMDAYS", positional[1]));
  // With only two arguments the conversion is skipped and mtread stays 0.
  if (positional.size() == 3 && !ConvertNumber(positional[2], line.mtread)) {
    return refuse(Refusal("MTREAD", positional[2]));
  }
  line.action = CommandAction::kRun;
  return line;
}

}  // namespace

// Adds the one rule that depends on the finished action: a log destination needs a run. "--check
// --log F DIR" parses well in ParseArguments and is refused here.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line = ParseArguments(args);
  const bool logged = !line.log_file.empty() || !line.syslog.empty();
  // A line already refused passes through, so its own, more exact message is kept.
  if (logged && line.action != CommandAction::kRun && line.action != CommandAction::kRefuse &&
      line.action != CommandAction::kUsage && line.action != CommandAction::kVersion) {
    // Starts from a fresh value, so nothing parsed from the line goes out with this refusal.
    CommandLine refused;
    refused.action = CommandAction::kRefuse;
    refused.refusal = "--log and --syslog belong to a run, not to this one";
    return refused;
  }
  return line;
}

std::string TitleLine() {
  // The pieces are joined as adjacent literals, so the build must define POSTCULL_VERSION as a
  // quoted string.
  return "POSTCULL " POSTCULL_VERSION
         " - culls old private mail from a Searchlight BBS 2.x mail base";
}

// Keep each printed line within kUsageWidth. Count the printed form, in which the doubled
// backslash of a path is one character.
void WriteUsage() {
  WriteLn(TitleLine());
  WriteLn("                   For Searchlight BBS version 2.xx");
  WriteLn();
  WriteLn("SYNTAX:");
  WriteLn();
  WriteLn("POSTCULL [Path To CONFIG.SL2 File] [NUMDAYS] {MTREAD}");
  WriteLn();
  WriteLn("Where: [Path To CONFIG.SL2]         - Your current node's CONFIG.SL2 - REQUIRED");
  WriteLn("       [NUMDAYS]                    - Start date (in days) to delete mail");
  WriteLn("                                                                     - REQUIRED");
  WriteLn("       {MTREAD}                     - Minimum Times Read For Deletion");
  WriteLn(" Ex:");
  WriteLn("     POSTCULL C:\\BBS1 60            - Kill ALL Mail 60 days or older");
  WriteLn("     POSTCULL C:\\BBS1 30 1          - Kill ALL Mail 30 days or older");
  WriteLn("                                      that has been read at least one time");
  WriteLn();
  WriteLn("Options, before the directory (-- ends them):");
  WriteLn("  --dry-run show what would be deleted; change nothing, lock nothing");
  WriteLn("  --verify  check the MAIL base before and after the run (reads it whole)");
  WriteLn("  --check   check the MAIL base only (reads it whole): POSTCULL --check C:\\BBS1");
  WriteLn("  --quiet   print nothing but failure lines (for a scheduled run)");
  WriteLn("  --log FILE, --syslog[=local0..7]  keep the log line in FILE, the system log");
  WriteLn("  --archive FILE  keep each message deleted in FILE, written before it goes");
  WriteLn("  --list-archive FILE  print what an archive holds, and nothing else");
  WriteLn("  --durable each deletion survives a power cut too (the disk is synced)");
  WriteLn("  --recover finish a deletion cut short, only that: POSTCULL --recover C:\\BBS1");
  WriteLn("  --discard-unfinished  forget a deletion cut short; the base stays as it is");
  WriteLn("  --help    all options in full (also -h)   --version  the version (also -V)");
  WriteLn("More in the manual page: man postcull");
}

}  // namespace postcull
