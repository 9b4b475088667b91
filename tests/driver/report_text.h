// The screen text that a run must show, stated independently of the
// program's code: report lines composed as on a screen row, dates in the two
// layouts, and the fixed lines of a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace postcull::reporttext {

// `row` with `text` written from column `column` (counted from 1), padding
// with blanks when the row is shorter, overwriting when it is longer.
inline std::string Overlay(std::string row, std::size_t column, const std::string& text) {
  std::size_t at = column - 1;
  if (row.size() < at + text.size()) row.resize(at + text.size(), ' ');
  row.replace(at, text.size(), text);
  return row;
}

// " 1-01-87" (DateStyle 0) or " 1/01/87" (day first): the first field keeps a
// leading blank below 10, the other two are filled with zeros.
inline std::string DateText(builder::Date d, int date_style) {
  char text[16];
  if (date_style == 0) {
    std::snprintf(text, sizeof text, "%2d-%02d-%02d", d.month, d.day, d.year);
  } else {
    std::snprintf(text, sizeof text, "%2d/%02d/%02d", d.day, d.month, d.year);
  }
  return text;
}

struct Reported {
  std::int32_t number;
  std::string to, from;
  builder::Date date;
  std::int32_t times_read;
};

// The five lines of one message's report.
inline std::vector<std::string> ReportLines(const Reported& m, int date_style) {
  return {
      "Message Number " + std::to_string(m.number),
      "",
      Overlay("  To: " + m.to, 55, "Date:" + DateText(m.date, date_style)),
      Overlay("From: " + m.from, 55, "Read: " + std::to_string(m.times_read) + " Times"),
      "",
  };
}

inline const char* kScanning = "Scanning MAIL subboard, please wait......";

// The whole screen of a run that reached the mail base.
inline std::vector<std::string> RunScreen(const std::vector<Reported>& reports, int date_style,
                                          std::int32_t total, const std::string& title) {
  std::vector<std::string> lines = {kScanning, ""};
  for (const Reported& r : reports) {
    for (std::string& l : ReportLines(r, date_style)) lines.push_back(l);
  }
  lines.push_back("Total Messages Deleted: " + std::to_string(total));
  lines.push_back("");
  lines.push_back(title);
  return lines;
}

// The title line, and the usage text: the sixteen lines of the BBS's own
// tool, then the options.
inline const std::string kTitle =
    "POSTCULL " POSTCULL_VERSION " - culls old private mail from a Searchlight BBS 2.x mail base";

inline const std::vector<std::string> kUsage = {
    kTitle,
    "                   For Searchlight BBS version 2.xx",
    "",
    "SYNTAX:",
    "",
    "POSTCULL [Path To CONFIG.SL2 File] [NUMDAYS] {MTREAD}",
    "",
    "Where: [Path To CONFIG.SL2]         - Your current node's CONFIG.SL2 - REQUIRED",
    "       [NUMDAYS]                    - Start date (in days) to delete mail",
    "                                                                     - REQUIRED",
    "       {MTREAD}                     - Minimum Times Read For Deletion",
    " Ex:",
    "     POSTCULL C:\\BBS1 60            - Kill ALL Mail 60 days or older",
    "     POSTCULL C:\\BBS1 30 1          - Kill ALL Mail 30 days or older",
    "                                      that has been read at least one time",
    "",
    "Options, before the directory (-- ends them):",
    "  --dry-run show what would be deleted; change nothing, lock nothing",
    "  --verify  check the MAIL base before and after the run (reads it whole)",
    "  --check   check the MAIL base only (reads it whole): POSTCULL --check C:\\BBS1",
    "  --quiet   print nothing but failure lines (for a scheduled run)",
    "  --log FILE, --syslog[=local0..7]  keep the log line in FILE, the system log",
    "  --archive FILE  keep each message deleted in FILE, written before it goes",
    "  --list-archive FILE  print what an archive holds, and nothing else",
    "  --durable each deletion survives a power cut too (the disk is synced)",
    "  --recover finish a deletion cut short, only that: POSTCULL --recover C:\\BBS1",
    "  --discard-unfinished  forget a deletion cut short; the base stays as it is",
    "  --help    all options in full (also -h)   --version  the version (also -V)",
    "More in the manual page: man postcull",
};

// The lines of the usage text that the BBS's own tool prints.
inline constexpr std::size_t kUsageLinesOfTheBbsTool = 16;

}  // namespace postcull::reporttext
