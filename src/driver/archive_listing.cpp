/*
 * Loads a whole archive into memory, then walks it entry by entry, printing what decodes and
 * resuming at a later signature after an entry that does not. The file is closed again before any
 * byte is judged or printed. The text functions treat an entry's blocks as one run of body bytes:
 * one finds where the text stops, the other splits the bytes before that point into lines.
 * ListArchive leaves through Terminate on success and failure alike, so nothing placed after a
 * call to it runs.
 */
#include "driver/archive_listing.h"

#include <algorithm>
#include <cstdio>

#include "dates/packed_date.h"
#include "driver/mail_scan.h"
#include "driver/open_failures.h"
#include "driver/run_sequence.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr std::uint8_t kReadOnlyDenyNone = 0x40;
constexpr std::size_t kLargestRead = 0xFFFF;

std::string TwoDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string When(const ArchiveEntry& e) {
  const int offset = e.utc_offset_minutes;
  // Hours and minutes come from the magnitude and the sign is printed separately, since dividing a
  // negative offset would give negative parts: -90 prints as UTC-01:30.
  const int hours = (offset < 0 ? -offset : offset) / 60;
  const int minutes = (offset < 0 ? -offset : offset) % 60;
  return std::to_string(e.date.year) + "-" + TwoDigits(e.date.month) + "-" + TwoDigits(e.date.day) +
         " " + TwoDigits(e.time.hour) + ":" + TwoDigits(e.time.minute) + ":" +
         TwoDigits(e.time.second) + " (UTC" + (offset < 0 ? "-" : "+") + TwoDigits(hours) + ":" +
         TwoDigits(minutes) + ")";
}

// An archive begins with an entry's signature (or, cut short in its first
// entry, with a part of it).
bool LooksLikeAnArchive(const std::vector<std::uint8_t>& bytes) {
  // Comparing no more bytes than the file holds keeps std::equal inside the vector; a file of
  // three bytes is tested against the first three of the signature.
  const std::size_t n = std::min(bytes.size(), sizeof kArchiveSignature);
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                    std::begin(kArchiveSignature));
}

[[noreturn]] void CannotRead(const std::string& path, DosError error) {
  WriteErrorLn("The archive " + path + " could not be read (" + ArchiveFailure(path, error) + ")");
  Terminate(kCannotOpenExitCode);
}

std::vector<std::uint8_t> ReadArchive(const std::string& path) {
  DosHandle handle = 0;
  DosError error = Os().Open(path, kReadOnlyDenyNone, handle);
  if (error != kDosOk) CannotRead(path, error);
  std::uint32_t size = 0;
  // The seek to the end yields the size, and the second seek goes back for reading. If either
  // fails, the vector stays empty and the loop is skipped, but the handle is still closed below.
  error = Os().Seek(handle, kSeekFromEnd, 0, size);
  std::uint32_t at = 0;
  if (error == kDosOk) error = Os().Seek(handle, kSeekFromStart, 0, at);
  std::vector<std::uint8_t> bytes(error == kDosOk ? size : 0);
  // A read's count is 16 bits wide, so a larger file takes several: 150000 bytes are asked for as
  // 65535, 65535 and 18930 when each read is filled. A shorter read only moves done less far.
  for (std::size_t done = 0; error == kDosOk && done < bytes.size();) {
    const auto n = static_cast<std::uint16_t>(std::min(bytes.size() - done, kLargestRead));
    std::uint16_t got = 0;
    error = Os().Read(handle, bytes.data() + done, n, got);
    // A successful read of nothing would leave done unchanged and repeat forever, so it becomes an
    // error.
    if (error == kDosOk && got == 0) error = kDosShortRead;
    done += got;
  }
  // Closed before the error test because CannotRead does not return.
  Os().Close(handle);
  if (error != kDosOk) CannotRead(path, error);
  return bytes;
}

void WriteEntry(const ArchiveEntry& e) {
  MessageHeader h;
  h.bytes = e.header;
  WriteLn("Message Number " + std::to_string(e.number) + "   deleted " + When(e));
  WriteWholeLn("  from " + e.header_path + ", board " + e.board);
  Write("  To: " + h.ToName());
  CursorToColumn(kReportValueColumn);
  WriteLn("Date:" + FormatDate(h.Date(), 0));
  Write("From: " + h.FromName());
  CursorToColumn(kReportValueColumn);
  WriteLn("Read: " + std::to_string(h.TimesRead()) + " Times");
  for (const std::string& line : ArchivedText(e)) WriteWholeLn(line);
  WriteLn();
}

}  // namespace

std::size_t ArchivedTextEnd(const ArchiveEntry& entry) {
  const std::size_t body = entry.blocks.size() * kTextBodySize;
  auto at = [&entry](std::size_t i) {
    return entry.blocks[i / kTextBodySize][kTextBodyOffset + i % kTextBodySize];
  };
  // The last block's bytes after its last CR LF are none of the text's.
  std::size_t end = body;
  // Body index at which the last block starts. An entry without blocks has body 0, where the
  // subtraction would wrap; it gets 0, the search below does not run and the result is 0.
  const std::size_t last_block = body < kTextBodySize ? 0 : body - kTextBodySize;
  // Searches backwards, so the first pair met is the last CR LF. Here i is one past the pair, and
  // the lower bound keeps both of its bytes inside the last block.
  for (std::size_t i = body; i >= last_block + 2; --i) {
    if (at(i - 2) == '\r' && at(i - 1) == '\n') {
      end = i;
      break;
    }
  }
  // A mark before that ends the text there; one in the slack after it is
  // slack too.
  for (std::size_t i = 0; i < end; ++i)
    if (at(i) == kTextEndNul || at(i) == kTextEndCtrlZ) return i;
  return end;
}

std::vector<std::string> ArchivedText(const ArchiveEntry& entry) {
  std::vector<std::string> lines;
  std::string line;
  bool after_cr = false;
  const std::size_t end = ArchivedTextEnd(entry);
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint8_t c = entry.blocks[i / kTextBodySize][kTextBodyOffset + i % kTextBodySize];
    // A CR ends the line at once, and an LF right after it is only the second half of that line
    // end. A, CR, LF, B, LF thus gives two lines, not three.
    if (c == '\r' || (c == '\n' && !after_cr)) {
      lines.push_back(line);
      line.clear();
    } else if (c >= 0x20 && c <= 0x7E) {
      line.push_back(static_cast<char>(c));
    }
    // Updated for dropped bytes too: a control byte between CR and LF makes the LF end a line of
    // its own.
    after_cr = c == '\r';
  }
  // Text stopped by a mark before its line end still yields its last line; an empty remainder adds
  // none.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void ListArchive(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadArchive(path);
  if (!bytes.empty() && !LooksLikeAnArchive(bytes)) {
    WriteErrorLn("The file " + path + " is not an archive of POSTCULL: nothing listed");
    Terminate(kDamagedDataExitCode);
  }
  std::size_t entries = 0, cut = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const ArchiveReading r = DecodeArchiveEntry(bytes.data() + at, bytes.size() - at);
    if (r.kind == ArchiveReading::kEnd) break;
    if (r.kind == ArchiveReading::kCut) {
      ++cut;
      WriteErrorLn("The entry at offset " + std::to_string(at) +
                   " of the archive is cut short or damaged: left out");
      // The search starts one byte further on; from at itself it could find the same entry's
      // signature again and never advance.
      at = NextArchiveSignature(bytes, at + 1);
      continue;
    }
    ++entries;
    WriteEntry(r.entry);
    at += r.size;
  }
  WriteLn(std::to_string(entries) + (entries == 1 ? " message" : " messages") + " in " + path +
          (cut == 0 ? "" : ", " + std::to_string(cut) + " entries cut short"));
  Terminate(cut == 0 ? 0 : kDamagedDataExitCode);
}

}  // namespace postcull
