#include "bbsfiles/system_config.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr char kConfigFileName[] = "CONFIG.SL2";
constexpr char kNodesFileName[] = "NODES.SL2";
constexpr char kChatFileName[] = "CHAT.SL2";
constexpr char kBbsEnvironment[] = "SLBBS";
// Find-first attributes: read-only and archive; a hidden or system file is
// not found.
constexpr std::uint16_t kConfigSearchAttributes = kAttrReadOnly | kAttrArchive;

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

DosError FindConfig(const SystemFiles& sys, FoundFile& found) {
  return Os().FindFirst(sys.BbsPath.str() + kConfigFileName, kConfigSearchAttributes, found);
}

// Every node's record must exist: zero records are added from the first
// missing index up to NodeCount, in rising order, overwriting a partial
// record at the end. Other nodes may be adding records meanwhile; they write
// the same zero records.
template <typename Write>
void FillToNodeCount(const SystemFiles& sys, std::int16_t have, Write write) {
  static const std::array<std::uint8_t, kChatRecordSize> zero{};
  for (std::int32_t i = have; i <= sys.SystemConfig.NodeCount(); ++i)
    write(zero.data(), static_cast<std::int16_t>(i));
}

bool OpenNodesFile(SystemFiles& sys) {
  const SystemConfigRecord& config = sys.SystemConfig;
  // A configuration whose node number has no record among 0..NodeCount
  // would read past the end of NODES.SL2 or before its start; refuse it
  // before anything is written.
  std::int16_t node = config.NodeNumber();
  std::int16_t count = config.NodeCount();
  if (node < 0 || node > count) {
    CloseSystemFiles(sys);
    AbortDamagedData(sys.ConfigFile, "NodeNumber " + std::to_string(node) +
                                         " is outside 0..NodeCount (" + std::to_string(count) +
                                         ")");
  }
  ReopenGuard(sys.NodesFile, sys.NodesOpen);
  AssignFile(sys.NodesFile, SharingOf(sys), config.DataPath() + kNodesFileName);
  if (OpenSharedFile(sys.NodesFile) != kDosOk) {
    AssignFile(sys.NodesFile, SharingOf(sys), sys.BbsPath.str() + kNodesFileName);
    if (OpenSharedFile(sys.NodesFile) != kDosOk) return false;
  }
  sys.NodesOpen = true;
  if (OpensReadOnly(SharingOf(sys))) {
    // A run that changes nothing adds no records: a record that is not there
    // yet reads as the zero record the fill would have written.
    sys.ThisNode.fill(0);
    if (node < NodeRecordCount(sys)) ReadNodeRecord(sys, sys.ThisNode.data(), node);
    return true;
  }
  FillToNodeCount(sys, NodeRecordCount(sys), [&sys](const std::uint8_t* zero, std::int16_t i) {
    WriteNodeRecord(sys, zero, i);
  });
  ReadNodeRecord(sys, sys.ThisNode.data(), node);
  return true;
}

bool OpenChatFile(SystemFiles& sys) {
  std::string directory = sys.SystemConfig.ChatPath();
  if (directory.empty()) directory = sys.SystemConfig.DataPath();
  ReopenGuard(sys.ChatFile, sys.ChatOpen);
  AssignFile(sys.ChatFile, SharingOf(sys), directory + kChatFileName);
  // Only a file that does not exist is created: creating truncates, and a
  // CHAT.SL2 that exists but cannot be opened just now (a sharing conflict,
  // no handle left) holds the chat records of the nodes on line.
  DosError error = OpenSharedFile(sys.ChatFile);
  if (error == kDosFileNotFound) error = CreateSharedFile(sys.ChatFile);
  if (error != kDosOk) return false;
  sys.ChatOpen = true;
  FillToNodeCount(sys, ChatRecordCount(sys), [&sys](const std::uint8_t* zero, std::int16_t i) {
    WriteChatRecord(sys, zero, i);
  });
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

FileSharing& SharingOf(const SystemFiles& sys) {
  if (sys.sharing == nullptr) std::abort();
  return *sys.sharing;
}

void InitSystemFiles(SystemFiles& sys, FileSharing& sharing) {
  sys.ConfigOpen = false;
  sys.NodesOpen = false;
  sys.ChatOpen = false;
  sharing.FileOpenMode = kDenyNoneReadWrite;
  sys.sharing = &sharing;
  sys.BbsPath = "";
  sys.SystemConfig.bytes.fill(0);
  sys.ThisNode.fill(0);
  sys.ConfigFile = SharedFile{};
  sys.NodesFile = SharedFile{};
  sys.ChatFile = SharedFile{};
}

bool OpenSystemFiles(SystemFiles& sys, SystemFileSet files) {
  bool result = true;
  const SystemConfigRecord& config = sys.SystemConfig;
  if ((files & kConfigFile) != 0) {
    AddPathSeparator(sys.BbsPath);
    FoundFile found;
    DosError error = FindConfig(sys, found);
    if (error != kDosOk && sys.BbsPath.empty()) {
      std::string from_environment = Os().GetEnvironment(kBbsEnvironment).value_or("");
      sys.BbsPath = from_environment.substr(0, std::min(from_environment.size(), kBbsPathGiven));
      AddPathSeparator(sys.BbsPath);
      error = FindConfig(sys, found);
    }
    if (error != kDosOk) {
      NoteOpenFailure(SharingOf(sys), sys.BbsPath.str() + kConfigFileName, error);
      result = false;
    } else {
      // The size tells the layout before anything is read: a file of any
      // other size was written by another version of the BBS.
      if (found.size != kConfigSize) {
        AbortVersionMismatch(sys, sys.BbsPath.str() + kConfigFileName + " is " +
                                      std::to_string(found.size) +
                                      " bytes long; the CONFIG.SL2 of Searchlight 2.x is " +
                                      std::to_string(kConfigSize));
      }
      ReopenGuard(sys.ConfigFile, sys.ConfigOpen);
      AssignFile(sys.ConfigFile, SharingOf(sys), sys.BbsPath.str() + kConfigFileName);
      if (OpenSharedFile(sys.ConfigFile) != kDosOk) {
        result = false;
      } else {
        sys.ConfigOpen = true;
        ReadSystemConfig(sys);
        SharingOf(sys).MultinodeMode = config.NodeCount() > 1;
        SharingOf(sys).Tasker.DelayMethod = config.DelayMethod();
        if (config.ConfigVersion() < kRequiredConfigVersion) {
          AbortVersionMismatch(sys, sys.BbsPath.str() + kConfigFileName + " has version " +
                                        std::to_string(config.ConfigVersion()) +
                                        "; Searchlight 2.x needs " +
                                        std::to_string(kRequiredConfigVersion) + " or more");
        }
      }
    }
  }
  // NODES.SL2 and CHAT.SL2 need a configuration, loaded now or earlier.
  bool configured = config.ConfigVersion() > 0;
  if (result && (files & kNodesFile) != 0 && configured) result = OpenNodesFile(sys);
  if (result && (files & kChatFile) != 0 && configured) result = OpenChatFile(sys);
  if (!result) CloseSystemFiles(sys);
  return result;
}

void CloseSystemFiles(SystemFiles& sys) {
  // Close errors are ignored: there is nothing left to do about them. A flag
  // is cleared with its file, so a second call closes nothing (a DOS handle
  // number may meanwhile belong to another file).
  if (sys.ConfigOpen) CloseSharedFile(sys.ConfigFile);
  if (sys.NodesOpen) CloseSharedFile(sys.NodesFile);
  if (sys.ChatOpen) CloseSharedFile(sys.ChatFile);
  sys.ConfigOpen = false;
  sys.NodesOpen = false;
  sys.ChatOpen = false;
}

void AddPathSeparator(std::string& path) {
  // On the host "/" separates directories too: a host path given as
  // "/srv/bbs/" already ends in its separator.
  if (!path.empty() && path.back() != ':' && path.back() != '\\' && path.back() != '/')
    path.push_back('\\');
}

void ReadSystemConfig(SystemFiles& sys) {
  // CONFIG.SL2 belongs to this node alone and is read once, with plain DOS
  // calls; a failure here is not retried (the fatal I/O stop).
  sys.SystemConfig.bytes.fill(0);
  std::uint32_t at = 0;
  DosError error = Os().Seek(sys.ConfigFile.handle, kSeekFromStart, 0, at);
  std::uint16_t done = 0;
  if (error == kDosOk)
    error = Os().Read(sys.ConfigFile.handle, sys.SystemConfig.bytes.data(),
                      static_cast<std::uint16_t>(kConfigSize), done);
  if (error == kDosOk && done < kConfigSize) error = kDosShortRead;
  if (error != kDosOk) FatalIoStop(error, "ReadSystemConfig");
}

std::int16_t NodeRecordCount(SystemFiles& sys) {
  return RecordsIn(sys.NodesFile, kNodeRecordSize, "NodeRecordCount");
}

void ReadNodeRecord(SystemFiles& sys, std::uint8_t* buffer, std::int16_t index) {
  SharedRead(sys.NodesFile, buffer, PositionOf(index, kNodeRecordSize), kNodeRecordSize);
}

void WriteNodeRecord(SystemFiles& sys, const std::uint8_t* buffer, std::int16_t index) {
  SharedWrite(sys.NodesFile, buffer, PositionOf(index, kNodeRecordSize), kNodeRecordSize);
}

std::int16_t ChatRecordCount(SystemFiles& sys) {
  return RecordsIn(sys.ChatFile, kChatRecordSize, "ChatRecordCount");
}

void WriteChatRecord(SystemFiles& sys, const std::uint8_t* buffer, std::int16_t index) {
  SharedWrite(sys.ChatFile, buffer, PositionOf(index, kChatRecordSize), kChatRecordSize);
}

void AbortVersionMismatch(SystemFiles& sys, std::string_view reason) {
  WriteErrorLn("Version mismatch -- Please run CONFIG program");
  if (!reason.empty()) Os().Diagnostic(reason);
  CloseSystemFiles(sys);
  Terminate(kVersionMismatchExitCode);
}

}  // namespace postcull
