// basecheck: checks a message base and says whether it is sound.
//
//   basecheck [--] <host dir> [<base name, default MAIL>]
//   basecheck [--] <path to the .HDR file>
//   basecheck --help | -h | --version | -V
//
// Prints one line per problem, then the notes prefixed "note: ", then one
// summary line. Exit codes: 0 sound, 65 not sound, 66 a file could not be
// found or read, 64 a wrong command line. This is a tool for tests, demos
// and sysops, not part of the program, so it writes to the standard streams.
// Every argument that begins with "-" is an option, wherever it stands, so
// that an option is never read as a path or a base name; "--" ends them, for a
// path that begins with "-".
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/checker/base_checker.h"

namespace {

constexpr int kExitSound = 0;
constexpr int kExitUsage = 64;
constexpr int kExitNotSound = 65;
constexpr int kExitUnreadable = 66;

#ifndef POSTCULL_VERSION
#error "POSTCULL_VERSION must be defined by the build"
#endif

void PrintUsage(std::ostream& out) {
  out << "Usage: basecheck [--] <directory> [<base name>]\n"
         "       basecheck [--] <path to the base's .HDR file>\n"
         "       basecheck --help | -h | --version | -V\n"
         "\n"
         "Checks the message base <base name> (default MAIL): its .HDR, .MSG and .MBR\n"
         "files, found in <directory> or in its subdirectory <base name>, names matched\n"
         "without regard to case. Prints one line per problem, notes prefixed \"note: \",\n"
         "and a summary line.\n"
         "\n"
         "Exit codes: 0 the base is sound, 65 it is not, 66 a file could not be read,\n"
         "64 a wrong command line.\n"
         "\n"
         "More in the manual page: man basecheck\n";
}

void PrintVersion() {
  std::cout << "basecheck (POSTCULL " POSTCULL_VERSION
               ") - checks a Searchlight BBS 2.x message base\n"
               "Copyright (c) 2026-2027 the POSTCULL authors\n"
               "MIT License (the file LICENSE): free to use, copy, change and pass on.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n";
}

// A refused command line: the reason and where to read more, on standard error.
int Refuse(const std::string& reason) {
  std::cerr << "basecheck: " << reason << "\nTry 'basecheck --help' for more information.\n";
  return kExitUsage;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return s;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The base name of a header file path: its file name without the extension.
std::string StemOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = file.find_last_of('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options_ended || a.empty() || a[0] != '-') {
      paths.push_back(a);
    } else if (a == "--") {
      options_ended = true;
    } else if (a == "--help" || a == "-h") {
      PrintUsage(std::cout);
      return kExitSound;
    } else if (a == "--version" || a == "-V") {
      PrintVersion();
      return kExitSound;
    } else {
      return Refuse("unknown option \"" + a + "\"");
    }
  }
  if (paths.empty()) {
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  if (paths.size() > 2)
    return Refuse("too many arguments: give a directory and a base name at most");
  const std::string& target = paths[0];
  std::string label;
  postcull::checker::CheckReport report;
  if (IsDirectory(target)) {
    std::string name = paths.size() == 2 ? paths[1] : "MAIL";
    label = Upper(name);
    report = postcull::checker::CheckBaseInDirectory(target, name);
  } else if (paths.size() == 2) {
    std::cerr << "basecheck: " << target << " is not a directory\n";
    return kExitUnreadable;
  } else {
    label = Upper(StemOf(target));
    report = postcull::checker::CheckBaseAtHeader(target);
  }

  for (const std::string& p : report.problems) std::cout << p << '\n';
  for (const std::string& n : report.notes) std::cout << "note: " << n << '\n';
  if (!report.files_read) {
    std::cout << label << ": " << Plural(report.problems.size(), "problem", "problems")
              << ", files missing or unreadable\n";
    return kExitUnreadable;
  }
  if (report.Sound()) {
    std::cout << label << ": sound, " << Plural(report.messages, "message", "messages") << ", "
              << Plural(report.members, "member", "members") << ", "
              << Plural(report.text_blocks, "text block", "text blocks") << '\n';
    return kExitSound;
  }
  std::cout << label << ": " << Plural(report.problems.size(), "problem", "problems") << '\n';
  return kExitNotSound;
}
