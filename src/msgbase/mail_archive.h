// Mail archive: a file of the program's own into which a run appends every
// message it deletes, just before the deletion's first write: its header
// and the blocks of its text chain exactly as the base held them, with the
// board, the base and the time of the deletion. `postcull --list-archive`
// reads it back.
//
// File: entries one after the other from offset 0, each appended whole at
// the end of the file. An entry (offsets from its start; little-endian):
//   offset  size  field
//        0     4  Signature    "PCA1" (kArchiveSignature)
//        4     4  EntrySize    bytes of the whole entry
//        8     4  Checksum     CRC-32 (crc32.h) of bytes 12 .. EntrySize - 1
//       12     2  Year         the time of the deletion, the host's local time
//       14     1  Month
//       15     1  Day
//       16     1  Hour
//       17     1  Minute
//       18     1  Second
//       19     1  zero
//       20     2  UtcOffset    local time minus UTC, in minutes, signed
//       22    61  Board        CountedString(60): the BBS directory of the run
//       83    80  HeaderPath   CountedString(79): the base's header file
//      163     9  BaseName     CountedString(8): the base's Name
//      172     4  Number       of the message
//      176     4  Record       its header record
//      180   256  Header       the MessageHeader as stored (message_base.h)
//      436     4  BlockCount
//      440        BlockCount text blocks of 256 bytes, as stored, in chain order
//
// An entry whose checksum fails, or that runs past the end of the file, was
// cut short (the run that wrote it could not finish it): a reader reports it
// and goes on at the next signature after it.
//
// Invariant: the program only ever appends; what an archive holds is never
// changed. A run whose archive cannot be written deletes nothing more: the
// message whose entry failed is not deleted, and the run ends with the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_errors.h"
#include "platform/platform.h"

namespace postcull {

inline constexpr char kArchiveSignature[4] = {'P', 'C', 'A', '1'};
inline constexpr std::size_t kArSignatureOffset = 0;
inline constexpr std::size_t kArEntrySizeOffset = 4;
inline constexpr std::size_t kArChecksumOffset = 8;
inline constexpr std::size_t kArCheckedOffset = 12;  // the checksum covers from here
inline constexpr std::size_t kArYearOffset = 12;
inline constexpr std::size_t kArMonthOffset = 14;
inline constexpr std::size_t kArDayOffset = 15;
inline constexpr std::size_t kArHourOffset = 16;
inline constexpr std::size_t kArMinuteOffset = 17;
inline constexpr std::size_t kArSecondOffset = 18;
inline constexpr std::size_t kArUtcOffsetOffset = 20;
inline constexpr std::size_t kArBoardOffset = 22;
inline constexpr std::size_t kArBoardRoom = 60;
inline constexpr std::size_t kArHeaderPathOffset = 83;
inline constexpr std::size_t kArHeaderPathRoom = 79;
inline constexpr std::size_t kArBaseNameOffset = 163;
inline constexpr std::size_t kArBaseNameRoom = 8;
inline constexpr std::size_t kArNumberOffset = 172;
inline constexpr std::size_t kArRecordOffset = 176;
inline constexpr std::size_t kArHeaderOffset = 180;
inline constexpr std::size_t kArHeaderSize = 256;
inline constexpr std::size_t kArBlockCountOffset = 436;
inline constexpr std::size_t kArFixedSize = 440;  // the blocks follow
inline constexpr std::size_t kArBlockSize = 256;

// One message as an archive keeps it.
struct ArchiveEntry {
  DosDate date;  // of the deletion
  DosTime time;
  std::int16_t utc_offset_minutes = 0;
  std::string board;        // the BBS directory
  std::string header_path;  // the base's header file
  std::string base_name;
  std::int32_t number = 0;
  std::int32_t record = 0;
  std::array<std::uint8_t, kArHeaderSize> header{};
  std::vector<std::array<std::uint8_t, kArBlockSize>> blocks;
};

std::vector<std::uint8_t> EncodeArchiveEntry(const ArchiveEntry& entry);

// What a reader finds at one place of an archive.
struct ArchiveReading {
  enum Kind : std::uint8_t { kEntry, kCut, kEnd } kind = kEnd;
  ArchiveEntry entry;    // kEntry
  std::size_t size = 0;  // kEntry: bytes of the entry
};
// Reads the entry at `bytes` (`available` bytes to the end of the file).
ArchiveReading DecodeArchiveEntry(const std::uint8_t* bytes, std::size_t available);

// Offset of the next signature at or after `from`; `size` when none.
std::size_t NextArchiveSignature(const std::vector<std::uint8_t>& bytes, std::size_t from);

// The archive a run appends to. The path is taken as every other path is
// (dos_path.h): a host path, or a DOS path on a mapped drive; an existing
// archive is found in any case. A new one is created under exactly the name
// given when the path is a host path (no drive letter), and with the case of
// its directory's names on a drive, as DOS names a new file.
class MailArchive {
 public:
  MailArchive() = default;
  MailArchive(const MailArchive&) = delete;
  MailArchive& operator=(const MailArchive&) = delete;
  ~MailArchive();

  // Opens the archive `path` for appending, creating it when absent. False
  // with the DOS error in `error` when it can be neither opened nor created.
  bool Open(std::string_view path, DosError& error);
  bool IsOpen() const { return open_; }
  const std::string& Path() const { return path_; }
  // Appends one entry whole. False, with the DOS error (kDosShortWrite for a
  // full disk), when it could not be written.
  bool Append(const ArchiveEntry& entry, DosError& error);
  void Close();

 private:
  std::string path_;
  DosHandle handle_ = 0;
  bool open_ = false;
};

// Why an archive could not be opened or written, for the line that says so.
std::string ArchiveErrorText(DosError error);

}  // namespace postcull
