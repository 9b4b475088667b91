// Record files: the BBS's data files with a 12-byte header, fixed-size records
// numbered from 1, a free list, and a nested lock on the header region.
//
// FileHeader, file offset 0, kFileHeaderSize bytes, little-endian:
//
//   offset  width  field
//        0      2  not interpreted; written back exactly as read
//        2      2  record size in bytes, unsigned (kHeaderRecordSizeOffset)
//        4      4  data offset: byte position of record 1, signed (kHeaderDataOffsetOffset)
//        8      4  free-list head: RecordNumber of the first free record, 0 for none
//                  (kHeaderFreeListOffset)
//
// Bytes 0..11 are also the file's lock region. A free record keeps its place;
// only its first kRecordLinkSize bytes are set when it is freed:
//
//   record offset  width  field
//               0      1  kFreeRecordMark (FFh)
//               1      1  left as it was
//               2      4  RecordNumber of the next free record, 0 at the end (kFreeNextOffset)
//
// Invariants: record size and data offset are read from the file at open and
// never change while it is open; an open whose header cannot be locked or
// read, or whose record size is 0, fails, so no operation ever uses a record
// size of 0. The region is held exactly while the lock depth is above 0, and
// only the outermost LockFile and the last UnlockFile reach DOS. The record
// count is taken at most once for each time the region is held. While the
// region is held, the program's output is held too (held_output.h): one
// holder from the outermost LockFile to the last UnlockFile, so that no
// write to a reader that does not read can keep a node from this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recfile/shared_file.h"

namespace postcull {

using RecordNumber = std::int32_t;

inline constexpr std::int32_t kFileHeaderSize = 12;
inline constexpr std::int32_t kHeaderReservedOffset = 0;
inline constexpr std::int32_t kHeaderRecordSizeOffset = 2;
inline constexpr std::int32_t kHeaderDataOffsetOffset = 4;
inline constexpr std::int32_t kHeaderFreeListOffset = 8;
inline constexpr std::uint8_t kFreeRecordMark = 0xFF;
inline constexpr std::size_t kFreeMarkOffset = 0;
inline constexpr std::size_t kFreeNextOffset = 2;
inline constexpr std::size_t kRecordLinkSize = 6;

struct FileHeader {
  std::array<std::uint8_t, kFileHeaderSize> bytes{};  // the 12 bytes as on disk

  std::uint16_t RecordSize() const;
  std::int32_t DataOffset() const;
  RecordNumber FreeListHead() const;
  void SetRecordSize(std::uint16_t size);
  void SetDataOffset(std::int32_t offset);
  void SetFreeListHead(RecordNumber n);
};

struct RecordFile {
  SharedFile file;              // DOS handle, open state, path name
  bool open = false;            // true between a successful open and the close
  std::int16_t lock_depth = 0;  // outstanding successful LockFile calls
  std::uint16_t record_size = 0;
  std::int32_t data_offset = 0;
  FileHeader header;  // the last header read or written
  // The record count taken while the lock is held, -1 until taken. No node
  // adds records to a file without its lock, so one count serves the whole
  // time the lock is held; it is forgotten when the region is released.
  std::int32_t count_while_locked = -1;
};

// The closed initial state of every RecordFile that lives for the whole run.
inline const RecordFile ClosedRecordFile{};

// Start-up: records the DOS version in `sharing` and turns MultinodeMode off.
void InitRecordFiles(FileSharing& sharing);
// Names the file (cut to 79 characters) and the terms it is shared on; the
// owner does this before OpenRecordFile.
void AssignRecordFile(RecordFile& rf, FileSharing& sharing, std::string_view name);
// Opens the named file with FileOpenMode and reads its header (under the
// lock). False, with nothing printed, when the file cannot be opened; false,
// with the file closed again, when it is shorter than a header, when the
// header cannot be locked (the LOCK line is then printed) or when its record
// size is 0.
bool OpenRecordFile(RecordFile& rf);
// Releases a lock still held, whatever its depth (one unlock call), then
// closes, ignoring errors. Does nothing when the file is not open.
void CloseRecordFile(RecordFile& rf);
// Nested lock of bytes 0..11: only the outermost call reaches LockRegion.
// False (and the LOCK line printed) when the region cannot be had; the depth
// then stays 0.
bool LockFile(RecordFile& rf);
// The same without the LOCK line: false with the DOS error in `error`, for a
// caller that reports the failure itself, later.
bool TryLockFile(RecordFile& rf, DosError& error);
// Undoes one LockFile; the last one releases the region (UNLOCK line on
// failure). Does nothing at depth 0.
void UnlockFile(RecordFile& rf);
// Reads bytes 0..11 into `header` under the lock. Returns false, leaving
// `header` as it was, when the lock could not be had. The header read also
// becomes rf.header.
bool ReadFileHeader(RecordFile& rf, FileHeader& header);
// Writes `header` to bytes 0..11 under the lock; false, writing nothing, when
// the lock could not be had. The header written also becomes rf.header.
bool WriteFileHeader(RecordFile& rf, const FileHeader& header);
// (n - 1) * record size + data offset, in 32 bits.
std::int32_t RecordOffset(const RecordFile& rf, RecordNumber n);
// Whole records in the file as seen through its handle (a partial last
// record is not counted); a failed length query is the fatal I/O stop. While
// the lock is held the length is asked for once: the first count taken under
// the lock stands until the region is released.
std::int32_t RecordCount(RecordFile& rf);
// Whole-record and link (first 6 bytes) transfers, through SharedRead and
// SharedWrite; they take no lock.
void ReadRecord(RecordFile& rf, RecordNumber n, void* buffer);
void WriteRecord(RecordFile& rf, RecordNumber n, const void* buffer);
void ReadRecordLink(RecordFile& rf, RecordNumber n, std::uint8_t (&link)[kRecordLinkSize]);
void WriteRecordLink(RecordFile& rf, RecordNumber n, const std::uint8_t (&link)[kRecordLinkSize]);
// Puts record n at the head of the free list: the header first, then the
// record's link (FFh, byte 1 kept, the previous head in bytes 2..5). Holds
// the header lock throughout (nested inside the caller's). Returns false and
// changes nothing when the lock cannot be had.
bool FreeRecord(RecordFile& rf, RecordNumber n);

}  // namespace postcull
