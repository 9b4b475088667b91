#include "driver/command_line.h"

#include <algorithm>

#include "bbsfiles/system_config.h"
#include "platform/console.h"

#ifndef POSTCULL_VERSION
#error "POSTCULL_VERSION must be defined by the build"
#endif

namespace postcull {

namespace {

constexpr std::int32_t kLowest = -32768;
constexpr std::int32_t kHighest = 32767;
// Digits beyond this magnitude can only make the number larger: stop adding.
constexpr std::int64_t kMagnitudeCap = 1 << 20;

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

}  // namespace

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
    if (magnitude < kMagnitudeCap) magnitude = magnitude * base + d;
  }
  if (digits == 0) return false;
  std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < kLowest || signed_value > kHighest) return false;
  value = static_cast<std::int16_t>(signed_value);
  return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty() || args[0].empty()) return line;  // kUsage
  if (args.size() == 1 && args[0] == "--help") return line;
  if (args.size() == 1 && args[0] == "--version") {
    line.action = CommandAction::kVersion;
    return line;
  }
  line.bbs_path = args[0].substr(0, kBbsPathGiven);
  if (args.size() < 2) {
    line.action = CommandAction::kRefuse;
    line.refusal = "NUMDAYS is missing: it must be a number from -32768 to 32767";
    return line;
  }
  if (!ConvertNumber(args[1], line.numdays)) {
    line.action = CommandAction::kRefuse;
    line.refusal = Refusal("NUMDAYS", args[1]);
    return line;
  }
  // MTREAD is read only when it is the last of exactly three arguments.
  if (args.size() == 3 && !ConvertNumber(args[2], line.mtread)) {
    line.action = CommandAction::kRefuse;
    line.refusal = Refusal("MTREAD", args[2]);
    return line;
  }
  line.action = CommandAction::kRun;
  return line;
}

std::string TitleLine() {
  return "POSTCULL " POSTCULL_VERSION
         " - culls old private mail from a Searchlight BBS 2.x mail base";
}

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
}

}  // namespace postcull
