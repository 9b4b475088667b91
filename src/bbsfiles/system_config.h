// System configuration and node files: the node's CONFIG.SL2, the node status
// file NODES.SL2 and the chat file CHAT.SL2.
//
// CONFIG.SL2 is one record of exactly kConfigSize bytes, held in SystemConfig
// byte for byte, read once and never written. The fields this program reads
// (little-endian; every other byte is carried unread):
//
//   offset  width  field          meaning
//       57      2  NodeNumber     signed: this node; index of its record in NODES.SL2
//       59      2  NodeCount      signed: nodes of the BBS; multinode when above 1
//       61      2  ConfigVersion  signed: layout version; 200 or more is required
//      155     46  DataPath       CountedString(45): prefix of NODES.SL2, USER.SL2,
//                                 SUBBOARD.SL2, FILEDIR.SL2; ends in "\" or is empty
//      201     61  ChatPath       CountedString(60): prefix of CHAT.SL2; empty: DataPath
//      811      1  DateStyle      0: month-day-year with "-", else day/month/year
//      816      1  DelayMethod    wait clock for the retries (multitask.h)
//     2147      1  LabelColor     text colour of labels and running text
//     2154      1  ValueColor     text colour of the report's values
//     2156      1  ClosingColor   text colour of the closing lines
//
// NODES.SL2: 128-byte NodeRecords, no header, record i (the node number, from
// 0) at byte i * 128. CHAT.SL2: 512-byte ChatRecords indexed the same way.
// Records this program adds are all zero bytes; a partial record at the end
// does not count and is overwritten when records are added. Other nodes use
// both files meanwhile: they are opened deny-none, and every transfer goes
// through SharedRead / SharedWrite, which wait out sharing conflicts; no
// region lock is taken on them.
//
// Invariant after a successful OpenSystemFiles with NODES.SL2: the node file
// holds records 0..NodeCount and 0 <= NodeNumber <= NodeCount (a
// configuration that says otherwise is refused as damaged data, exit code 65,
// before anything is written). This module registers no exit handler: the
// run driver and AbortVersionMismatch close its files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/counted_string.h"
#include "recfile/shared_file.h"

namespace postcull {

inline constexpr std::size_t kConfigSize = 6858;
inline constexpr std::size_t kConfigNodeNumberOffset = 57;
inline constexpr std::size_t kConfigNodeCountOffset = 59;
inline constexpr std::size_t kConfigVersionOffset = 61;
inline constexpr std::size_t kConfigDataPathOffset = 155;
inline constexpr std::size_t kConfigDataPathCapacity = 45;
inline constexpr std::size_t kConfigChatPathOffset = 201;
inline constexpr std::size_t kConfigChatPathCapacity = 60;
inline constexpr std::size_t kConfigDateStyleOffset = 811;
inline constexpr std::size_t kConfigDelayMethodOffset = 816;
inline constexpr std::size_t kConfigLabelColorOffset = 2147;
inline constexpr std::size_t kConfigValueColorOffset = 2154;
inline constexpr std::size_t kConfigClosingColorOffset = 2156;

// The lowest ConfigVersion of the Searchlight 2.x layout.
inline constexpr std::int16_t kRequiredConfigVersion = 200;
inline constexpr int kVersionMismatchExitCode = 1;

inline constexpr std::size_t kNodeRecordSize = 128;
inline constexpr std::size_t kChatRecordSize = 512;

// Room of BbsPath: 60 characters as given, one more for the added separator.
inline constexpr std::size_t kBbsPathGiven = 60;

// The node's configuration record, byte for byte as in CONFIG.SL2.
class SystemConfigRecord {
 public:
  std::array<std::uint8_t, kConfigSize> bytes{};

  std::int16_t NodeNumber() const;
  std::int16_t NodeCount() const;
  std::int16_t ConfigVersion() const;
  std::string DataPath() const;
  std::string ChatPath() const;
  std::uint8_t DateStyle() const;
  std::uint8_t DelayMethod() const;
  std::uint8_t LabelColor() const;
  std::uint8_t ValueColor() const;
  std::uint8_t ClosingColor() const;
};

// One run's system files: where CONFIG.SL2 is looked for, the configuration
// loaded from it, this node's record, and the three files with their open
// flags. The flags are true exactly while their file is open.
struct SystemFiles {
  // The directory in which CONFIG.SL2 is looked for. The run driver sets it
  // from the first argument cut to kBbsPathGiven characters.
  CountedString<61> BbsPath;
  SystemConfigRecord SystemConfig;                       // the node's configuration
  std::array<std::uint8_t, kNodeRecordSize> ThisNode{};  // this node's record of NODES.SL2
  bool ConfigOpen = false, NodesOpen = false, ChatOpen = false;
  SharedFile ConfigFile, NodesFile, ChatFile;
  FileSharing* sharing = nullptr;  // the run's terms; set by InitSystemFiles
};

// The terms the system files are shared on; a SystemFiles used before
// InitSystemFiles aborts (a fault of the program, not of the BBS's data).
FileSharing& SharingOf(const SystemFiles& sys);

using SystemFileSet = std::uint8_t;
inline constexpr SystemFileSet kConfigFile = 1 << 0;
inline constexpr SystemFileSet kNodesFile = 1 << 1;
inline constexpr SystemFileSet kChatFile = 1 << 2;

// Start-up step (after InitMultitasking and InitRecordFiles): all three files
// closed, FileOpenMode 42h, BbsPath empty, SystemConfig zero-filled; the
// files will be shared on `sharing`'s terms.
void InitSystemFiles(SystemFiles& sys, FileSharing& sharing);

// Opens the requested files; true when every one was opened. On false,
// CloseSystemFiles has been called. Does not return for a CONFIG.SL2 of the
// wrong size or version (exit code 1), a failed CONFIG.SL2 read (the fatal
// I/O stop), a NodeNumber outside 0..NodeCount (exit code 65) and
// unrecoverable node or chat file errors (exit code 2).
// CONFIG.SL2 is looked for in BbsPath (given its separator), or, when BbsPath
// is empty and it is not found there, in the directory of the environment
// variable SLBBS. Loading it sets MultinodeMode (NodeCount above 1) and
// DelayMethod of the run's FileSharing. NODES.SL2 is opened from DataPath,
// else from BbsPath, never created, and filled with zero records up to
// NodeCount; CHAT.SL2 is opened from ChatPath (or DataPath), created when it
// does not exist (never over an existing file that merely cannot be opened),
// and filled the same way.
bool OpenSystemFiles(SystemFiles& sys, SystemFileSet files);

// Closes each file whose flag is set, ignoring errors, and clears its flag,
// so a second call closes nothing.
void CloseSystemFiles(SystemFiles& sys);

// In place: a path that is not empty and does not end in ":", "\" or "/"
// (the host's separator) gets a "\" appended.
void AddPathSeparator(std::string& path);
// The same for a counted string; a separator that does not fit is dropped.
template <std::size_t N>
void AddPathSeparator(CountedString<N>& path) {
  std::string s = path.str();
  AddPathSeparator(s);
  path = s;
}

// Zero-fills SystemConfig and reads the one record of the open CONFIG.SL2
// through plain DOS calls; a failed or short read is the fatal I/O stop.
void ReadSystemConfig(SystemFiles& sys);

// Whole records of the open NODES.SL2 / CHAT.SL2 (size div record size).
std::int16_t NodeRecordCount(SystemFiles& sys);
void ReadNodeRecord(SystemFiles& sys, std::uint8_t* buffer, std::int16_t index);
void WriteNodeRecord(SystemFiles& sys, const std::uint8_t* buffer, std::int16_t index);
std::int16_t ChatRecordCount(SystemFiles& sys);
void WriteChatRecord(SystemFiles& sys, const std::uint8_t* buffer, std::int16_t index);

// "Version mismatch -- Please run CONFIG program", then `reason` (the size or
// version found and the one expected) as a diagnostic line when given, the
// system files closed, exit code 1.
[[noreturn]] void AbortVersionMismatch(SystemFiles& sys, std::string_view reason = {});

}  // namespace postcull
