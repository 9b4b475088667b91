// Subboard directory: the BBS's message areas (SUBBOARD.SL2) or file areas
// (FILEDIR.SL2) as an in-memory list in the directory tree's key order.
//
// Both files are record files (record_file.h) organised as record trees
// (record_tree.h), in SystemConfig's DataPath. Each record is read into one
// buffer of kDirectoryBufferSize bytes; the bytes read, by record offset:
//
//   offset  width  SUBBOARD.SL2               FILEDIR.SL2
//        1      4  left link                  left link
//        5      4  right link                 right link
//       17      9  Name: CountedString(8)     Name: CountedString(8)
//       26     41  Path: CountedString(40)    Path: CountedString(40)
//       67     41  Text40: CountedString(40)  Text40: CountedString(40)
//      108      2  Value                      Value
//      110      4  FlagsA                     FlagsA
//      114  26/39  Text25: CountedString(25)  DirPath: CountedString(38)
//      140      1  OptionB                    (inside DirPath)
//      141      4  FlagsB                     (inside DirPath)
//      145      1  OptionA                    (inside DirPath)
//      153      1  -                          DirOption1
//      154      1  -                          DirOption2
//      155      2  -                          DirValue1
//      157      2  -                          DirValue2
//      159      1  -                          OptionA: 0 gives 0, any other 1
//
// The settings (Text40, Value, FlagsA, OptionA, FlagsB, Text25, OptionB and
// the Dir* values) are carried, not interpreted.
//
// The directory file is open only inside LoadSubboardList and is read
// without a lock, deny-none, while the BBS nodes may have it open. The list
// owns its entries; FreeSubboardList releases them. A directory file whose
// record size is above the buffer, or whose tree walk would visit more
// records than the file holds (a loop of links in damaged data), ends the
// program as damaged data (exit code 65), the file closed first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bbsfiles/system_config.h"
#include "platform/counted_string.h"
#include "recfile/record_file.h"

namespace postcull {

inline constexpr std::size_t kDirectoryBufferSize = 312;

inline constexpr std::size_t kDirNameOffset = 17;
inline constexpr std::size_t kDirNameCapacity = 8;
inline constexpr std::size_t kDirPathOffset = 26;
inline constexpr std::size_t kDirPathCapacity = 40;
inline constexpr std::size_t kDirText40Offset = 67;
inline constexpr std::size_t kDirText40Capacity = 40;
inline constexpr std::size_t kDirValueOffset = 108;
inline constexpr std::size_t kDirFlagsAOffset = 110;
inline constexpr std::size_t kDirText25Offset = 114;
inline constexpr std::size_t kDirText25Capacity = 25;
inline constexpr std::size_t kDirOptionBOffset = 140;
inline constexpr std::size_t kDirFlagsBOffset = 141;
inline constexpr std::size_t kDirOptionAOffset = 145;
inline constexpr std::size_t kDirDirPathOffset = 114;
inline constexpr std::size_t kDirDirPathCapacity = 38;
inline constexpr std::size_t kDirOption1Offset = 153;
inline constexpr std::size_t kDirOption2Offset = 154;
inline constexpr std::size_t kDirValue1Offset = 155;
inline constexpr std::size_t kDirValue2Offset = 157;
inline constexpr std::size_t kDirFileOptionAOffset = 159;

// BaseHeader settings merged into a subboard entry (offsets within the
// 128-byte BaseHeader, which lies at .HDR file offset 12).
inline constexpr std::size_t kBaseHeaderBytes = 128;
inline constexpr std::size_t kBaseValueOffset = 0;
inline constexpr std::size_t kBaseFlagsAOffset = 2;
inline constexpr std::size_t kBaseText40Offset = 6;
inline constexpr std::size_t kBaseText25Offset = 47;
inline constexpr std::size_t kBaseOptionBOffset = 80;
inline constexpr std::size_t kBaseFlagsBOffset = 108;
inline constexpr std::size_t kBaseOptionAOffset = 112;

enum class ListKind : std::uint8_t { kSubboards = 0, kFileDirs = 1 };

struct SubboardEntry {
  CountedString<8> Name;                 // name of the area; the key of FindSubboard
  CountedString<60> Path;                // a subboard's base directory, ending in "\" as stored
  CountedString<40> Text40;              // setting
  std::uint16_t Value = 0;               // setting
  std::array<std::uint8_t, 4> FlagsA{};  // setting: 32 flag bits
  std::uint8_t OptionA = 0;              // setting
  RecordNumber SourceRecord = 0;         // directory record the entry was loaded from
  SubboardEntry* Next = nullptr;         // next entry of the list
  // Subboard fields (ListKind::kSubboards):
  std::array<std::uint8_t, 4> FlagsB{};  // setting
  CountedString<25> Text25;              // setting
  std::uint8_t OptionB = 0;              // setting
  // File-area fields (ListKind::kFileDirs):
  CountedString<38> DirPath;     // directory of the area's files, drive and "\" added
  std::uint8_t DirOption1 = 0;   // setting
  std::uint8_t DirOption2 = 0;   // setting
  std::uint16_t DirValue1 = 0;   // setting
  std::uint16_t DirValue2 = 0;   // setting
  std::uint8_t PathDiffers = 0;  // 1 when DirPath (before a drive was added) differs from Path
  std::uint16_t Drive = 0;       // drive of DirPath: 1 = A
};

// One run's list of areas; it owns its entries and releases them when it goes.
struct SubboardList {
  SubboardEntry* SubboardListHead = nullptr;  // first entry, in tree order
  std::int16_t SubboardCount = 0;             // entries in the list

  SubboardList() = default;
  ~SubboardList();
  SubboardList(const SubboardList&) = delete;
  SubboardList& operator=(const SubboardList&) = delete;
};

// Replaces the list by the entries of SUBBOARD.SL2 (kSubboards) or
// FILEDIR.SL2 (kFileDirs) in the system files' DataPath, in tree order. A
// file that cannot be opened, or an empty tree, leaves the list empty
// without a message.
void LoadSubboardList(SubboardList& list, ListKind kind, const SystemFiles& sys);

// Releases every entry: head none, SubboardCount 0.
void FreeSubboardList(SubboardList& list);

// Byte for byte, case-sensitive. First pass: the first entry whose Name
// begins with `key`, replaced by any later entry whose Name equals `key` (the
// last such wins). When none begins with it, the first entry whose Name
// contains `key`. nullptr when there is none.
SubboardEntry* FindSubboard(const SubboardList& list, std::string_view key);

// Brings the entry named `name` (FindSubboard) up to date from a message
// base's 128-byte BaseHeader; a non-empty `path` also replaces Path (cut to
// 60). Nothing happens for a name that is not in the list.
void MergeBaseHeader(SubboardList& list, std::string_view name,
                     const std::array<std::uint8_t, kBaseHeaderBytes>& base_header,
                     std::string_view path);

// The current DOS drive, 1 = A.
std::uint16_t CurrentDrive();

// Drive from DirPath's "X:" prefix; without one (or with a colon first), the
// current drive, whose letter and ":" are put in front of DirPath (cut to 38).
void SetEntryDrive(SubboardEntry& e);

}  // namespace postcull
