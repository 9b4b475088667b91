// postcull --list-archive FILE: what a mail archive (mail_archive.h) holds,
// printed for a sysop. For each entry, in the order they were appended:
//
//   Message Number 12   deleted 2026-12-24 04:00:07 (UTC+01:00)
//     from C:\SLBBS\MAIL\MAIL.HDR, board C:\SLBBS
//     To: SYSOP                                        Date:10-23-26
//   From: MARY JONES                                   Read: 3 Times
//   <the text: its printable bytes, CR and LF as line ends>
//   (an empty line)
//
// The date is month-day-year, as the BBS shows it by default; the text is the
// bytes of its blocks' bodies that are printable ASCII (20h..7Eh), a CR or a
// LF ending a line, every other byte left out. An entry cut short or damaged
// is named by its offset, and the listing goes on at the next entry after it.
// The last line counts the entries (and those cut short).
//
// Exit codes: 0; 66 when the file cannot be opened or read.
#pragma once

#include <string>
#include <vector>

#include "msgbase/mail_archive.h"

namespace postcull {

// The lines of the text of an entry (its printable bytes).
std::vector<std::string> ArchivedText(const ArchiveEntry& entry);

// Prints what the archive `path` holds and ends the program.
[[noreturn]] void ListArchive(const std::string& path);

}  // namespace postcull
