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
// LF ending a line, every other byte left out, up to the end of the text.
// A text block records no length of the text it holds (message_base.h): what
// a block holds after the text is slack, the bytes it held before. So the
// text ends after the last CR LF of the chain's last block, the end of the
// text's last line (at the end of the chain when that block holds none), or
// before that at its first NUL (00h) or Ctrl-Z (1Ah), the marks a DOS text
// ends with, which no text holds within it. A last line stored without its
// CR LF is thus not shown; the archive keeps its bytes all the same. An entry cut short or damaged
// is named by its offset, and the listing goes on at the next entry after it. The last line counts
// the entries (and those cut short).
//
// Exit codes: 0; 65 when an entry was cut short, and (one line, nothing
// listed) for a file that is not an archive: one that does not begin with the
// signature (an empty file is an archive without entries); 66 when the file
// cannot be opened or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/mail_archive.h"

namespace postcull {

// The marks that end a text within its blocks.
inline constexpr std::uint8_t kTextEndNul = 0x00;
inline constexpr std::uint8_t kTextEndCtrlZ = 0x1A;

// Where the text of an entry ends, counted in the bytes of its blocks'
// bodies, one after the other (the rule above).
std::size_t ArchivedTextEnd(const ArchiveEntry& entry);
// The lines of the text of an entry (its printable bytes, up to its end).
std::vector<std::string> ArchivedText(const ArchiveEntry& entry);

// Prints what the archive `path` holds and ends the program.
[[noreturn]] void ListArchive(const std::string& path);

}  // namespace postcull
