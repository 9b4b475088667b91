// The texts a user asks for: the help (--help, -h), the version lines
// (--version, -V), and the line that follows a refused command line.
//
// The usage text that the program prints without arguments is the BBS's own
// tool's (command_line.h); the help is written for a Unix shell instead: its
// DOS paths are quoted ('C:\SLBBS'), so that an example typed as it stands
// reaches the program with its backslash, and it names the drive mapping and
// the exit codes, which a sysop setting up a scheduled run needs first.
//
// Every line fits kUsageWidth, so that none fills a screen row and wraps.
#pragma once

#include <string_view>

namespace postcull {

// The second line of a refusal, on the error stream after the reason.
inline constexpr std::string_view kTryHelpLine = "Try 'postcull --help' for more information.";

// The copyright holder and years, as the file LICENSE states them.
inline constexpr std::string_view kCopyrightLine = "Copyright (c) 2026-2027 the POSTCULL authors";

// The help text in the current attribute.
void WriteHelp();

// The version lines in the current attribute: the title line, the copyright
// and the licence.
void WriteVersion();

}  // namespace postcull
