#include "msgbase/mail_archive.h"

#include <algorithm>

#include "platform/counted_string.h"
#include "platform/crc32.h"
#include "platform/little_endian.h"

namespace postcull {

namespace {

constexpr std::uint8_t kReadWriteDenyNone = 0x42;
// A write takes a 16-bit byte count, so this is the most one call can transfer.
constexpr std::size_t kLargestTransfer = 0xFFFF;

}  // namespace

std::vector<std::uint8_t> EncodeArchiveEntry(const ArchiveEntry& e) {
  const std::size_t size = kArFixedSize + kArBlockSize * e.blocks.size();
  // Starting from zeros gives byte 19, which no store below touches, the fixed value the layout
  // promises. With two blocks the size is 440 + 2 * 256 = 952.
  std::vector<std::uint8_t> bytes(size, 0);
  std::copy(std::begin(kArchiveSignature), std::end(kArchiveSignature), bytes.begin());
  StoreLE(&bytes[kArEntrySizeOffset], static_cast<std::int32_t>(size));
  StoreLE(&bytes[kArYearOffset], e.date.year);
  bytes[kArMonthOffset] = e.date.month;
  bytes[kArDayOffset] = e.date.day;
  bytes[kArHourOffset] = e.time.hour;
  bytes[kArMinuteOffset] = e.time.minute;
  bytes[kArSecondOffset] = e.time.second;
  StoreLE(&bytes[kArUtcOffsetOffset], e.utc_offset_minutes);
  StoreCountedString(&bytes[kArBoardOffset], kArBoardRoom, e.board);
  StoreCountedString(&bytes[kArHeaderPathOffset], kArHeaderPathRoom, e.header_path);
  StoreCountedString(&bytes[kArBaseNameOffset], kArBaseNameRoom, e.base_name);
  StoreLE(&bytes[kArNumberOffset], e.number);
  StoreLE(&bytes[kArRecordOffset], e.record);
  std::copy(e.header.begin(), e.header.end(), bytes.begin() + kArHeaderOffset);
  StoreLE(&bytes[kArBlockCountOffset], static_cast<std::int32_t>(e.blocks.size()));
  for (std::size_t i = 0; i < e.blocks.size(); ++i)
    std::copy(e.blocks[i].begin(), e.blocks[i].end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(kArFixedSize + i * kArBlockSize));
  // Comes last because it covers everything from byte 12 on; a field stored after it would make
  // the entry fail its own check. The entry size at offset 4 lies outside the covered range.
  StoreLE(&bytes[kArChecksumOffset], Crc32(&bytes[kArCheckedOffset], size - kArCheckedOffset));
  return bytes;
}

ArchiveReading DecodeArchiveEntry(const std::uint8_t* bytes, std::size_t available) {
  ArchiveReading r;
  if (available == 0) return r;
  // Set ahead of the checks so that each early return below reports a cut entry; only the end of
  // the function changes it to kEntry.
  r.kind = ArchiveReading::kCut;
  if (available < kArFixedSize ||
      !std::equal(std::begin(kArchiveSignature), std::end(kArchiveSignature), bytes))
    return r;
  const std::int32_t size = LoadLE<std::int32_t>(bytes + kArEntrySizeOffset);
  const std::int32_t blocks = LoadLE<std::int32_t>(bytes + kArBlockCountOffset);
  // Negative values are ruled out before the casts to unsigned, and the size must fit the bytes at
  // hand before the checksum reads that far. Since the checksum does not cover the size field, the
  // size is also matched against the block count: one block requires exactly 696.
  if (size < static_cast<std::int32_t>(kArFixedSize) ||
      static_cast<std::size_t>(size) > available || blocks < 0 ||
      static_cast<std::size_t>(size) !=
          kArFixedSize + kArBlockSize * static_cast<std::size_t>(blocks))
    return r;
  const auto usize = static_cast<std::size_t>(size);
  if (Crc32(bytes + kArCheckedOffset, usize - kArCheckedOffset) !=
      LoadLE<std::uint32_t>(bytes + kArChecksumOffset))
    return r;
  ArchiveEntry& e = r.entry;
  e.date.year = LoadLE<std::uint16_t>(bytes + kArYearOffset);
  e.date.month = bytes[kArMonthOffset];
  e.date.day = bytes[kArDayOffset];
  e.time.hour = bytes[kArHourOffset];
  e.time.minute = bytes[kArMinuteOffset];
  e.time.second = bytes[kArSecondOffset];
  e.utc_offset_minutes = LoadLE<std::int16_t>(bytes + kArUtcOffsetOffset);
  e.board = LoadCountedString(bytes + kArBoardOffset, kArBoardRoom);
  e.header_path = LoadCountedString(bytes + kArHeaderPathOffset, kArHeaderPathRoom);
  e.base_name = LoadCountedString(bytes + kArBaseNameOffset, kArBaseNameRoom);
  e.number = LoadLE<std::int32_t>(bytes + kArNumberOffset);
  e.record = LoadLE<std::int32_t>(bytes + kArRecordOffset);
  std::copy(bytes + kArHeaderOffset, bytes + kArHeaderOffset + kArHeaderSize, e.header.begin());
  e.blocks.resize(static_cast<std::size_t>(blocks));
  for (std::size_t i = 0; i < e.blocks.size(); ++i) {
    const std::uint8_t* block = bytes + kArFixedSize + i * kArBlockSize;
    std::copy(block, block + kArBlockSize, e.blocks[i].begin());
  }
  r.kind = ArchiveReading::kEntry;
  r.size = usize;
  return r;
}

// To get past a cut entry, `from` must lie beyond that entry's first byte, or the same signature
// is found again. A match may also be message text that happens to hold these four bytes, so it
// still has to pass DecodeArchiveEntry.
std::size_t NextArchiveSignature(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  const auto at =
      std::search(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())),
                  bytes.end(), std::begin(kArchiveSignature), std::end(kArchiveSignature));
  return static_cast<std::size_t>(at - bytes.begin());
}

MailArchive::~MailArchive() {
  Close();
}

bool MailArchive::Open(std::string_view path, DosError& error) {
  Close();
  path_ = std::string(path);
  // An archive that is there is found as any file is (in any case); a new
  // one of a host path gets exactly the name the sysop gave, one on a drive
  // the case of its directory, as DOS would name it. A link the sysop names
  // is his choice, and followed.
  error = Os().OpenWith(path_, kReadWriteDenyNone, kOpenExisting | kCreateAbsent | kNameAsGiven,
                        handle_);
  open_ = error == kDosOk;
  return open_;
}

// Seeks to the end for every entry, then writes in pieces: 256 blocks make 65976 bytes, sent as
// 65535 and 441. A failure midway leaves the bytes already written in the file, and a reader sees
// them as a cut entry.
bool MailArchive::Append(const ArchiveEntry& entry, DosError& error) {
  const std::vector<std::uint8_t> bytes = EncodeArchiveEntry(entry);
  std::uint32_t end = 0;
  error = Os().Seek(handle_, kSeekFromEnd, 0, end);
  for (std::size_t done = 0; error == kDosOk && done < bytes.size();) {
    const auto n = static_cast<std::uint16_t>(std::min(bytes.size() - done, kLargestTransfer));
    std::uint16_t written = 0;
    error = Os().Write(handle_, bytes.data() + done, n, written);
    // DOS reports a full disk as a successful write of fewer bytes, so the shortfall is turned
    // into an error here, which also ends the loop.
    if (error == kDosOk && written < n) error = kDosShortWrite;
    done += written;
  }
  return error == kDosOk;
}

void MailArchive::Close() {
  // Makes a second call harmless, as when the destructor runs after an explicit Close.
  if (!open_) return;
  open_ = false;
  Os().Close(handle_);
}

std::string ArchiveErrorText(DosError error) {
  switch (error) {
    case kDosFileNotFound:
      return "file not found";
    case kDosPathNotFound:
      return "its directory is not there";
    case kDosTooManyOpenFiles:
      return "too many open files";
    case kDosAccessDenied:
      return "access denied";
    case kDosInvalidDrive:
      return "its drive is not mapped";
    case kDosShortWrite:
      return "the disk is full";
    default:
      return "DOS error " + std::to_string(error);
  }
}

}  // namespace postcull
