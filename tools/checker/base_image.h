// The three files of a message base, read whole into memory for checking.
//
// The checker reads a base with nothing but POSIX calls and the little-endian
// helpers, independently of the program's own record-file code, so that what
// it finds is a second opinion on what the program (or the BBS) wrote. A
// RecordFileImage is a snapshot: the file's bytes, its FileHeader fields, and
// how many whole records it holds. Nothing here trusts a link: every record
// access is by a number that the caller has tested with InRange.
//
// Record file header (all three files), file offset 0, 12 bytes:
//
//   | offset | width | field                                              |
//   |--------|-------|----------------------------------------------------|
//   |      0 |     2 | not interpreted                                    |
//   |      2 |     2 | record size in bytes, unsigned                     |
//   |      4 |     4 | data offset: byte position of record 1, signed     |
//   |      8 |     4 | free-list head: record number, 0 when empty        |
//
// A free record: byte 0 is FFh, bytes 2..5 the next free record (0 ends).
//
// Header file (.HDR): base header at 12 (128 bytes), ByNumber table at 140,
// ById table at 4236 (1024 slots of 4 bytes each), then 256-byte message
// headers from the data offset on:
//
//   | offset | width | field                  | offset | width | field                |
//   |--------|-------|------------------------|--------|-------|----------------------|
//   |      0 |     1 | Status (FFh free)      |    198 |     4 | BasePrev (Number)    |
//   |      1 |     4 | Number                 |    202 |     4 | BaseNext (Number)    |
//   |      5 |     4 | Id                     |    206 |     4 | ThreadPrev (Id)      |
//   |      9 |     4 | NumberChain (record)   |    210 |     4 | ThreadNext (Id)      |
//   |     13 |     4 | IdChain (record)       |    214 |     4 | ThreadFirst (Id)     |
//   |     17 |     4 | TextStart (block)      |    218 |     4 | LastReply (Id)       |
//   |     21 |    30 | FromName, counted      |    222 |     4 | ReplyTo (Id)         |
//   |     51 |    73 | ToName, counted        |    226 |     4 | RecipientPrev (Num.) |
//   |    124 |     3 | Date                   |    230 |     4 | RecipientNext (Num.) |
//   |    127 |     4 | TimesRead              |    236 |     4 | BaseNextRecord       |
//   |    131 |     4 | ReplyCount             |    240 |     4 | RecipientNextRecord  |
//
// Base header fields, relative to file offset 12: MessageCount at 83,
// FirstMessage at 91, LastMessage at 95 (all Numbers, 32-bit signed).
//
// Text file (.MSG): 256-byte blocks from the data offset on; UseCount at 0
// (the FFh free mark on a free block), NextBlock at 252.
//
// Member file (.MBR): tree root at file offset 12 (the tree header ends at
// 24); records of 61 to 128 bytes: left link at 1, right link at 5, Name
// (counted, 25) at 17, FirstMessage at 53, LastMessage at 57.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace postcull::checker {

// --- record file header and free records ---
inline constexpr std::size_t kFileHeaderSize = 12;
inline constexpr std::size_t kRecordSizeAt = 2;
inline constexpr std::size_t kDataOffsetAt = 4;
inline constexpr std::size_t kFreeHeadAt = 8;
inline constexpr std::size_t kFreeMarkAt = 0;
inline constexpr std::size_t kFreeNextAt = 2;
inline constexpr std::uint8_t kFreeMark = 0xFF;

// --- header file ---
inline constexpr std::size_t kBaseHeaderAt = 12;
inline constexpr std::size_t kBaseHeaderSize = 128;
inline constexpr std::size_t kMessageCountAt = kBaseHeaderAt + 83;
inline constexpr std::size_t kFirstMessageAt = kBaseHeaderAt + 91;
inline constexpr std::size_t kLastMessageAt = kBaseHeaderAt + 95;
inline constexpr std::size_t kSlotCount = 1024;
inline constexpr std::size_t kByNumberTableAt = kBaseHeaderAt + kBaseHeaderSize;  // 140
inline constexpr std::size_t kByIdTableAt = kByNumberTableAt + 4 * kSlotCount;    // 4236
inline constexpr std::size_t kHashTablesEnd = kByIdTableAt + 4 * kSlotCount;      // 8332
inline constexpr std::size_t kHeaderRecordSize = 256;

inline constexpr std::size_t kStatusAt = 0;
inline constexpr std::size_t kNumberAt = 1;
inline constexpr std::size_t kIdAt = 5;
inline constexpr std::size_t kNumberChainAt = 9;
inline constexpr std::size_t kIdChainAt = 13;
inline constexpr std::size_t kTextStartAt = 17;
inline constexpr std::size_t kFromNameAt = 21;
inline constexpr std::size_t kToNameAt = 51;
inline constexpr std::size_t kToNameRoom = 72;  // up to the Date at 124
inline constexpr std::size_t kDateAt = 124;
inline constexpr std::size_t kTimesReadAt = 127;
inline constexpr std::size_t kReplyCountAt = 131;
inline constexpr std::size_t kBasePrevAt = 198;
inline constexpr std::size_t kBaseNextAt = 202;
inline constexpr std::size_t kThreadPrevAt = 206;
inline constexpr std::size_t kThreadNextAt = 210;
inline constexpr std::size_t kThreadFirstAt = 214;
inline constexpr std::size_t kLastReplyAt = 218;
inline constexpr std::size_t kReplyToAt = 222;
inline constexpr std::size_t kRecipientPrevAt = 226;
inline constexpr std::size_t kRecipientNextAt = 230;
inline constexpr std::size_t kBaseNextRecordAt = 236;
inline constexpr std::size_t kRecipientNextRecordAt = 240;

// --- text file ---
inline constexpr std::size_t kTextBlockSize = 256;
inline constexpr std::size_t kUseCountAt = 0;
inline constexpr std::size_t kNextBlockAt = 252;

// --- member file ---
inline constexpr std::size_t kTreeRootAt = 12;
inline constexpr std::size_t kTreeHeaderEnd = 24;
inline constexpr std::size_t kLeftLinkAt = 1;
inline constexpr std::size_t kRightLinkAt = 5;
inline constexpr std::size_t kMemberNameAt = 17;
inline constexpr std::size_t kMemberNameRoom = 25;
inline constexpr std::size_t kMemberFirstAt = 53;
inline constexpr std::size_t kMemberLastAt = 57;
inline constexpr std::size_t kMemberMinSize = kMemberLastAt + 4;  // 61: room for every field
inline constexpr std::size_t kMemberMaxSize = 128;

// A recipient is matched to a member by the first 25 characters of ToName,
// upper-cased (a to z only), as the BBS looks members up.
inline constexpr std::size_t kRecipientKeyLength = 25;

// One record file, read whole.
struct RecordFileImage {
  std::string path;                 // host path as given
  std::string name;                 // file name part of the path, for report lines
  std::vector<std::uint8_t> bytes;  // the whole file
  std::string read_error;           // why the file could not be read; empty when it was
  std::uint16_t record_size = 0;    // from the file header
  std::int32_t data_offset = 0;     // from the file header
  std::int32_t free_head = 0;       // from the file header
  std::int32_t record_count = 0;    // whole records between the data offset and the end
  std::size_t trailing_bytes = 0;   // bytes after the last whole record

  bool Read() const { return read_error.empty(); }
  bool InRange(std::int32_t n) const { return n >= 1 && n <= record_count; }
  // Record n; requires InRange(n).
  const std::uint8_t* Record(std::int32_t n) const;
  // The 32-bit signed value at byte `at` of record n; requires InRange(n).
  std::int32_t Field32(std::int32_t n, std::size_t at) const;
  // The 32-bit signed value at file offset `at`; requires at + 4 <= bytes.size().
  std::int32_t FileField32(std::size_t at) const;
};

// Reads the file at `path` whole into `image` (path, name, bytes). On failure
// sets read_error to the system's reason and leaves bytes empty. Parses
// nothing: the caller checks the header with LayOut.
void ReadRecordFile(const std::string& path, RecordFileImage& image);

// Takes record size, data offset and free head from the file header and
// counts the whole records. Requires bytes.size() >= kFileHeaderSize, a
// record size above 0 and a data offset of at least kFileHeaderSize. A data
// offset beyond the end gives 0 records.
void LayOut(RecordFileImage& image);

}  // namespace postcull::checker
