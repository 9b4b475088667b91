/*
 * Prints the two texts that a user can ask for without naming a board: the help and the version
 * lines. RunProgram switches the console to plain text, calls one of the two and then ends the
 * program with exit code 0. The help is a constant table written out row by row, while the version
 * lines combine a title from a call, a constant from the header and fixed sentences.
 */
#include "driver/help_text.h"

#include "driver/command_line.h"
#include "platform/console.h"

namespace postcull {

namespace {

// One element is one screen line, printed in this order, so the second line of a description has
// to stay right under its option. The comma after each literal matters: without it the compiler
// joins two neighbours into one long line. Backslashes and double quotes are escaped, so the
// source is wider than the screen: C:\\SLBBS is 9 characters here and 8 when printed. Option names
// and exit codes are plain text, not tied to ParseCommandLine or the exit code constants, so a
// change there has to be repeated here.
constexpr std::string_view kHelp[] = {
    "Usage: postcull [OPTION]... DIRECTORY NUMDAYS [MTREAD]",
    "  or:  postcull --check DIRECTORY",
    "  or:  postcull [--durable] --recover DIRECTORY",
    "  or:  postcull --discard-unfinished DIRECTORY",
    "  or:  postcull --list-archive FILE",
    "Deletes every message of a Searchlight BBS 2.x board's MAIL base that is at",
    "least NUMDAYS days old and was read at least MTREAD times (0 when not given).",
    "DIRECTORY holds the node's CONFIG.SL2: a DOS path ('C:\\SLBBS', quoted for the",
    "shell) or a host path. NUMDAYS and MTREAD lie in -32768..32767, in decimal or",
    "after a $ in hexadecimal.",
    "",
    "  postcull 'C:\\SLBBS' 60          delete all mail 60 days or older",
    "  postcull 'C:\\SLBBS' 30 1        ... 30 days or older, read at least once",
    "  postcull -n 'C:\\SLBBS' 30 1     show what that would delete; change nothing",
    "  postcull --check 'C:\\SLBBS'     check the MAIL base; change nothing",
    "  postcull --keep-user Sysop --unread-days 180 'C:\\SLBBS' 30 1",
    "                                 ... and unread mail 180 days or older, but",
    "                                 never mail to or from the sysop",
    "",
    "Options, before DIRECTORY (-- ends them):",
    "  -n, --dry-run         show what would be deleted; change and lock nothing",
    "      --verify          check the MAIL base before and after the run",
    "      --check           check the MAIL base only (reads it whole)",
    "  -q, --quiet           print nothing on success (failures still go to stderr)",
    "      --log FILE        append the log line to FILE (a host path)",
    "      --syslog[=FAC]    send the log line to the system log (daemon, local0-7)",
    "      --archive FILE    keep each message deleted in FILE, before it goes",
    "      --list-archive FILE  print what an archive holds",
    "      --unread-days D   also delete mail never read and at least D days old",
    "      --keep-user NAME  never delete mail to or from NAME (repeatable)",
    "      --keep-users FILE  the same for each name in FILE, one a line",
    "      --keep-newest N   keep the newest N messages of each mailbox",
    "      --summary         end with a line per recipient: deleted, kept by rule",
    "      --format FORMAT   text, json or csv on standard output (man postcull)",
    "      --durable         each deletion survives a power cut too (disk synced)",
    "      --recover         finish a deletion cut short, and nothing else",
    "      --discard-unfinished  forget a deletion cut short; the base stays",
    "  -h, --help            this text",
    "  -V, --version         the version, the copyright and the licence",
    "",
    "Environment:",
    "  POSTCULL_DRIVE_x      the host directory of drive x: (x a capital letter),",
    "                        as the emulator maps it: POSTCULL_DRIVE_C=/srv/dos/c",
    "  POSTCULL_CURRENT_DRIVE  the letter of the current drive (C when not set)",
    "  NO_COLOR              plain text also on a terminal",
    "",
    "Exit codes:",
    "  0    the run went through (deleting or not); a sound base for --check",
    "  1    CONFIG.SL2 of the wrong size or version",
    "  2    a read, write or sharing error the retries did not overcome",
    "  64   the command line was refused; nothing was opened",
    "  65   damaged data; a damaged base or a pending deletion (--check, --verify)",
    "  66   a file could not be opened; nothing was done",
    "  75   a node's lock kept the base or a message: try again later",
    "  255  interrupted (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, a closed output pipe)",
    "  any other: the DOS error number of a stop (\"Runtime error NNN at ...\")",
    "",
    "More in the manual page: man postcull",
};

}  // namespace

void WriteHelp() {
  // The loop takes its bounds from the table, so a line can be added or removed with no count to
  // adjust; an empty element comes out as a blank line.
  for (std::string_view line : kHelp) WriteLn(line);
}

void WriteVersion() {
  WriteLn(TitleLine());
  WriteLn(kCopyrightLine);
  // The licence is named in words and the file LICENSE is not read, so a change of licence has to
  // be made in both places.
  WriteLn("MIT License (the file LICENSE): free to use, copy, change and pass on.");
  WriteLn("There is NO WARRANTY, to the extent permitted by law.");
}

}  // namespace postcull
