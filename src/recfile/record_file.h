// Record files: the BBS's data files with a 12-byte header, fixed-size records
// numbered from 1, a free list, and a nested lock on the header region.
//
// FileHeader, file offset 0, little-endian:
//   offset 0, 2 bytes: not interpreted; written back exactly as read
//   offset 2, 2 bytes: record size in bytes, unsigned
//   offset 4, 4 bytes: data offset, byte position of record 1, signed
//   offset 8, 4 bytes: free-list head, RecordNumber of the first free record
// Bytes 0..11 are also the file's lock region. A free record starts FFh, keeps
// byte 1, and holds the next free record's number in bytes 2..5.
//
// Invariants: record size and data offset are read from the file at open and
// never change while it is open; an open whose header cannot be locked or
// read, or whose record size is 0, fails, so no operation ever uses a record
// size of 0. The region is held exactly while the lock depth is above 0, and
// only the outermost LockFile and the last UnlockFile reach DOS.
#pragma once

#include <array>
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
inline constexpr std::size_t kRecordLinkSize = 6;

struct FileHeader {
  std::array<std::uint8_t, kFileHeaderSize> bytes{};  // the 12 bytes as on disk

  std::uint16_t RecordSize() const;
  std::int32_t DataOffset() const;
  RecordNumber FreeListHead() const;
  void SetFreeListHead(RecordNumber n);
};

struct RecordFile {
  SharedFile file;              // DOS handle, open state, path name
  bool open = false;            // true between a successful open and the close
  std::int16_t lock_depth = 0;  // outstanding successful LockFile calls
  std::uint16_t record_size = 0;
  std::int32_t data_offset = 0;
  FileHeader header;            // the last header read or written
};

extern RecordFile ClosedRecordFile;

void InitRecordFiles();
// Names the file; the owner does this before OpenRecordFile.
void AssignRecordFile(RecordFile& rf, std::string_view name);
bool OpenRecordFile(RecordFile& rf);
void CloseRecordFile(RecordFile& rf);
bool LockFile(RecordFile& rf);
void UnlockFile(RecordFile& rf);
void ReadFileHeader(RecordFile& rf, FileHeader& header);
void WriteFileHeader(RecordFile& rf, const FileHeader& header);
std::int32_t RecordOffset(const RecordFile& rf, RecordNumber n);
std::int32_t RecordCount(RecordFile& rf);
void ReadRecord(RecordFile& rf, RecordNumber n, void* buffer);
void WriteRecord(RecordFile& rf, RecordNumber n, const void* buffer);
void ReadRecordLink(RecordFile& rf, RecordNumber n, std::uint8_t (&link)[kRecordLinkSize]);
void WriteRecordLink(RecordFile& rf, RecordNumber n, const std::uint8_t (&link)[kRecordLinkSize]);
void FreeRecord(RecordFile& rf, RecordNumber n);

}  // namespace postcull
