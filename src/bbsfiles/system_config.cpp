#include "bbsfiles/system_config.h"

#include <algorithm>
#include <limits>
#include <string>

#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/shared_file.h"

namespace postcull {

CountedString<61> BbsPath;
SystemConfigRecord SystemConfig;
std::array<std::uint8_t, kNodeRecordSize> ThisNode{};
bool ConfigOpen = false;
bool NodesOpen = false;
bool ChatOpen = false;

namespace {

constexpr char kConfigFileName[] = "CONFIG.SL2";
constexpr char kNodesFileName[] = "NODES.SL2";
constexpr char kChatFileName[] = "CHAT.SL2";
constexpr char kBbsEnvironment[] = "SLBBS";
// Find-first attributes: read-only and archive; a hidden or system file is
// not found.
constexpr std::uint16_t kConfigSearchAttributes = kAttrReadOnly | kAttrArchive;

SharedFile ConfigFile;
SharedFile NodesFile;
SharedFile ChatFile;

// Whole records of `size` bytes in the open file. A file too long for a
// 16-bit count holds every record a 16-bit NodeCount can ask for.
std::int16_t RecordsIn(SharedFile& file, std::size_t size, std::string_view location) {
  std::int32_t count = SharedFileSize(file, location) / static_cast<std::int32_t>(size);
  return static_cast<std::int16_t>(std::min<std::int32_t>(count, INT16_MAX));
}

std::int32_t PositionOf(std::int32_t index, std::size_t size) {
  return index * static_cast<std::int32_t>(size);
}

// A file opened by an earlier call is closed before it is opened again, so
// its handle is not lost.
void ReopenGuard(SharedFile& file, bool& open) {
  if (open) CloseSharedFile(file);
  open = false;
}

DosError FindConfig(FoundFile& found) {
  return Os().FindFirst(BbsPath.str() + kConfigFileName, kConfigSearchAttributes, found);
}

// Every node's record must exist: zero records are added from the first
// missing index up to NodeCount, in rising order, overwriting a partial
// record at the end. Other nodes may be adding records meanwhile; they write
// the same zero records.
template <typename Write>
void FillToNodeCount(std::int16_t have, Write write) {
  static const std::array<std::uint8_t, kChatRecordSize> zero{};
  for (std::int32_t i = have; i <= SystemConfig.NodeCount(); ++i)
    write(zero.data(), static_cast<std::int16_t>(i));
}

bool OpenNodesFile() {
  // A configuration whose node number has no record among 0..NodeCount
  // would read past the end of NODES.SL2 or before its start; refuse it
  // before anything is written.
  std::int16_t node = SystemConfig.NodeNumber();
  std::int16_t count = SystemConfig.NodeCount();
  if (node < 0 || node > count) {
    CloseSystemFiles();
    AbortDamagedData(ConfigFile, "NodeNumber " + std::to_string(node) +
                                     " is outside 0..NodeCount (" + std::to_string(count) + ")");
  }
  ReopenGuard(NodesFile, NodesOpen);
  AssignFile(NodesFile, SystemConfig.DataPath() + kNodesFileName);
  if (OpenSharedFile(NodesFile) != kDosOk) {
    AssignFile(NodesFile, BbsPath.str() + kNodesFileName);
    if (OpenSharedFile(NodesFile) != kDosOk) return false;
  }
  NodesOpen = true;
  FillToNodeCount(NodeRecordCount(),
                  [](const std::uint8_t* zero, std::int16_t i) { WriteNodeRecord(zero, i); });
  ReadNodeRecord(ThisNode.data(), node);
  return true;
}

bool OpenChatFile() {
  std::string directory = SystemConfig.ChatPath();
  if (directory.empty()) directory = SystemConfig.DataPath();
  ReopenGuard(ChatFile, ChatOpen);
  AssignFile(ChatFile, directory + kChatFileName);
  // Only a file that does not exist is created: creating truncates, and a
  // CHAT.SL2 that exists but cannot be opened just now (a sharing conflict,
  // no handle left) holds the chat records of the nodes on line.
  DosError error = OpenSharedFile(ChatFile);
  if (error == kDosFileNotFound) error = CreateSharedFile(ChatFile);
  if (error != kDosOk) return false;
  ChatOpen = true;
  FillToNodeCount(ChatRecordCount(),
                  [](const std::uint8_t* zero, std::int16_t i) { WriteChatRecord(zero, i); });
  return true;
}

}  // namespace

std::int16_t SystemConfigRecord::NodeNumber() const {
  return LoadLE<std::int16_t>(&bytes[kConfigNodeNumberOffset]);
}
std::int16_t SystemConfigRecord::NodeCount() const {
  return LoadLE<std::int16_t>(&bytes[kConfigNodeCountOffset]);
}
std::int16_t SystemConfigRecord::ConfigVersion() const {
  return LoadLE<std::int16_t>(&bytes[kConfigVersionOffset]);
}
std::string SystemConfigRecord::DataPath() const {
  return LoadCountedString(&bytes[kConfigDataPathOffset], kConfigDataPathCapacity);
}
std::string SystemConfigRecord::ChatPath() const {
  return LoadCountedString(&bytes[kConfigChatPathOffset], kConfigChatPathCapacity);
}
std::uint8_t SystemConfigRecord::DateStyle() const {
  return bytes[kConfigDateStyleOffset];
}
std::uint8_t SystemConfigRecord::DelayMethod() const {
  return bytes[kConfigDelayMethodOffset];
}
std::uint8_t SystemConfigRecord::LabelColor() const {
  return bytes[kConfigLabelColorOffset];
}
std::uint8_t SystemConfigRecord::ValueColor() const {
  return bytes[kConfigValueColorOffset];
}
std::uint8_t SystemConfigRecord::ClosingColor() const {
  return bytes[kConfigClosingColorOffset];
}

void InitSystemFiles() {
  ConfigOpen = false;
  NodesOpen = false;
  ChatOpen = false;
  FileOpenMode = kDenyNoneReadWrite;
  BbsPath = "";
  SystemConfig.bytes.fill(0);
  ThisNode.fill(0);
  ConfigFile = SharedFile{};
  NodesFile = SharedFile{};
  ChatFile = SharedFile{};
}

bool OpenSystemFiles(SystemFileSet files) {
  bool result = true;
  if ((files & kConfigFile) != 0) {
    AddPathSeparator(BbsPath);
    FoundFile found;
    DosError error = FindConfig(found);
    if (error != kDosOk && BbsPath.empty()) {
      std::string from_environment = Os().GetEnvironment(kBbsEnvironment).value_or("");
      BbsPath = from_environment.substr(0, std::min(from_environment.size(), kBbsPathGiven));
      AddPathSeparator(BbsPath);
      error = FindConfig(found);
    }
    if (error != kDosOk) {
      result = false;
    } else {
      // The size tells the layout before anything is read: a file of any
      // other size was written by another version of the BBS.
      if (found.size != kConfigSize) AbortVersionMismatch();
      ReopenGuard(ConfigFile, ConfigOpen);
      AssignFile(ConfigFile, BbsPath.str() + kConfigFileName);
      if (OpenSharedFile(ConfigFile) != kDosOk) {
        result = false;
      } else {
        ConfigOpen = true;
        ReadSystemConfig();
        MultinodeMode = SystemConfig.NodeCount() > 1;
        DelayMethod = SystemConfig.DelayMethod();
        if (SystemConfig.ConfigVersion() < kRequiredConfigVersion) AbortVersionMismatch();
      }
    }
  }
  // NODES.SL2 and CHAT.SL2 need a configuration, loaded now or earlier.
  bool configured = SystemConfig.ConfigVersion() > 0;
  if (result && (files & kNodesFile) != 0 && configured) result = OpenNodesFile();
  if (result && (files & kChatFile) != 0 && configured) result = OpenChatFile();
  if (!result) CloseSystemFiles();
  return result;
}

void CloseSystemFiles() {
  // Close errors are ignored: there is nothing left to do about them. A flag
  // is cleared with its file, so a second call closes nothing (a DOS handle
  // number may meanwhile belong to another file).
  if (ConfigOpen) CloseSharedFile(ConfigFile);
  if (NodesOpen) CloseSharedFile(NodesFile);
  if (ChatOpen) CloseSharedFile(ChatFile);
  ConfigOpen = false;
  NodesOpen = false;
  ChatOpen = false;
}

void AddPathSeparator(std::string& path) {
  if (!path.empty() && path.back() != ':' && path.back() != '\\') path.push_back('\\');
}

void ReadSystemConfig() {
  // CONFIG.SL2 belongs to this node alone and is read once, with plain DOS
  // calls; a failure here is not retried (the fatal I/O stop).
  SystemConfig.bytes.fill(0);
  std::uint32_t at = 0;
  DosError error = Os().Seek(ConfigFile.handle, kSeekFromStart, 0, at);
  std::uint16_t done = 0;
  if (error == kDosOk)
    error = Os().Read(ConfigFile.handle, SystemConfig.bytes.data(),
                      static_cast<std::uint16_t>(kConfigSize), done);
  if (error == kDosOk && done < kConfigSize) error = kDosShortRead;
  if (error != kDosOk) FatalIoStop(error, "ReadSystemConfig");
}

std::int16_t NodeRecordCount() {
  return RecordsIn(NodesFile, kNodeRecordSize, "NodeRecordCount");
}

void ReadNodeRecord(std::uint8_t* buffer, std::int16_t index) {
  SharedRead(NodesFile, buffer, PositionOf(index, kNodeRecordSize), kNodeRecordSize);
}

void WriteNodeRecord(const std::uint8_t* buffer, std::int16_t index) {
  SharedWrite(NodesFile, buffer, PositionOf(index, kNodeRecordSize), kNodeRecordSize);
}

std::int16_t ChatRecordCount() {
  return RecordsIn(ChatFile, kChatRecordSize, "ChatRecordCount");
}

void WriteChatRecord(const std::uint8_t* buffer, std::int16_t index) {
  SharedWrite(ChatFile, buffer, PositionOf(index, kChatRecordSize), kChatRecordSize);
}

void AbortVersionMismatch() {
  WriteLn("Version mismatch -- Please run CONFIG program");
  CloseSystemFiles();
  Terminate(kVersionMismatchExitCode);
}

}  // namespace postcull
