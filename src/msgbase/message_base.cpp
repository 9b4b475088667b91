#include "msgbase/message_base.h"

#include <cstdint>
#include <limits>
#include <string>

#include "bbsfiles/subboard_list.h"
#include "msgbase/members.h"
#include "platform/little_endian.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

bool Contains(BaseFileSet files, BaseFileSet file) {
  return (files & file) != 0;
}

}  // namespace

std::int32_t BaseHeader::MessageCount() const {
  return LoadLE<std::int32_t>(&bytes[kBaseHeaderMessageCountOffset]);
}
std::int32_t BaseHeader::FirstMessage() const {
  return LoadLE<std::int32_t>(&bytes[kBaseHeaderFirstMessageOffset]);
}
std::int32_t BaseHeader::LastMessage() const {
  return LoadLE<std::int32_t>(&bytes[kBaseHeaderLastMessageOffset]);
}
void BaseHeader::SetMessageCount(std::int32_t v) {
  StoreLE(&bytes[kBaseHeaderMessageCountOffset], v);
}
void BaseHeader::SetFirstMessage(std::int32_t v) {
  StoreLE(&bytes[kBaseHeaderFirstMessageOffset], v);
}
void BaseHeader::SetLastMessage(std::int32_t v) {
  StoreLE(&bytes[kBaseHeaderLastMessageOffset], v);
}

std::int32_t MessageHeader::Get(std::size_t offset) const {
  return LoadLE<std::int32_t>(&bytes[offset]);
}
void MessageHeader::Put(std::size_t offset, std::int32_t v) {
  StoreLE(&bytes[offset], v);
}

std::string MessageHeader::FromName() const {
  return LoadCountedString(&bytes[kMsgFromNameOffset], kMsgFromNameRoom);
}
// The recipient's name is read only through its length byte; a length beyond
// the room before Date is clamped there, so no other field is read as a name.
std::string MessageHeader::ToName() const {
  return LoadCountedString(&bytes[kMsgToNameOffset], kMsgToNameRoom);
}
PackedDate MessageHeader::Date() const {
  return LoadPackedDate(&bytes[kMsgDateOffset]);
}
void MessageHeader::SetFromName(std::string_view v) {
  StoreCountedString(&bytes[kMsgFromNameOffset], kMsgFromNameRoom, v);
}
void MessageHeader::SetToName(std::string_view v) {
  StoreCountedString(&bytes[kMsgToNameOffset], kMsgToNameRoom, v);
}
void MessageHeader::SetDate(PackedDate v) {
  StorePackedDate(&bytes[kMsgDateOffset], v);
}

RecordNumber TextBlock::NextBlock() const {
  return LoadLE<std::int32_t>(&bytes[kTextNextBlockOffset]);
}
void TextBlock::SetNextBlock(RecordNumber v) {
  StoreLE(&bytes[kTextNextBlockOffset], v);
}

void RequireRecordSize(RecordFile& rf, std::uint16_t size) {
  if (rf.record_size != size) {
    AbortDamagedData(
        rf.file, "record size " + std::to_string(rf.record_size) + ", not " + std::to_string(size));
  }
}

void LinkWalk::Visit(RecordNumber record) {
  if (revisit_ == Revisit::kRefused && !seen_.insert(record).second) Abort();
  ++visited_;
  if (visited_ <= limit_) return;
  limit_ = RecordCount(file_);
  if (visited_ > limit_) Abort();
}

void LinkWalk::Follow(RecordNumber record) {
  // The record's position computed without the 32-bit wrap of RecordOffset.
  const std::int64_t position =
      (std::int64_t{record} - 1) * file_.record_size + std::int64_t{file_.data_offset};
  if (record < 1 || position > std::numeric_limits<std::int32_t>::max()) {
    AbortDamagedData(file_.file,
                     std::string("the ") + what_ + " links to record " + std::to_string(record));
  }
}

void LinkWalk::Abort() {
  AbortDamagedData(file_.file, std::string("the ") + what_ + " loops");
}

void ReadBaseHeader(RecordFile& file, BaseHeader& header) {
  SharedRead(file.file, header.bytes.data(), kBaseHeaderOffset,
             static_cast<std::uint16_t>(kBaseHeaderSize));
}

void WriteBaseHeader(RecordFile& file, const BaseHeader& header) {
  SharedWrite(file.file, header.bytes.data(), kBaseHeaderOffset,
              static_cast<std::uint16_t>(kBaseHeaderSize));
}

std::string BaseFilePath(const SubboardEntry& entry, std::string_view name,
                         std::string_view extension) {
  return entry.Path.str() + std::string(name) + std::string(extension);
}

bool OpenMessageBase(SubboardList& list, FileSharing& sharing, std::string_view name,
                     MessageBase& base, BaseFileSet files) {
  SubboardEntry* entry = FindSubboard(list, name);
  if (entry == nullptr) return false;
  // The entry's Path ends in a backslash as the BBS stores it; the names are
  // joined as they stand, and the full name is used even where FindSubboard
  // took an entry whose name only begins with or contains `name`.
  bool failed = false;

  if (Contains(files, kHeaderFileSet)) {
    CloseMessageBase(base);
    AssignRecordFile(base.HeaderFile, sharing, BaseFilePath(*entry, name, ".HDR"));
    if (!OpenRecordFile(base.HeaderFile)) {
      failed = true;
    } else {
      RequireRecordSize(base.HeaderFile, kMessageHeaderSize);
      // Record 1 must lie past the hash tables: a record written there would
      // overwrite index slots, and slots read as a record would be followed
      // as links.
      if (base.HeaderFile.data_offset < kHeaderDataEnd) {
        AbortDamagedData(base.HeaderFile.file, "data offset " +
                                                   std::to_string(base.HeaderFile.data_offset) +
                                                   " is inside the hash tables");
      }
      base.Name = name;
      ReadBaseHeader(base.HeaderFile, base.Header);
      // The base header's settings win over the directory record's.
      MergeBaseHeader(list, name, base.Header.bytes, "");
    }
  }
  if (Contains(files, kTextFileSet)) {
    AssignRecordFile(base.TextFile, sharing, BaseFilePath(*entry, name, ".MSG"));
    if (!failed) {
      if (!OpenRecordFile(base.TextFile)) {
        failed = true;
      } else {
        RequireRecordSize(base.TextFile, kTextBlockSize);
      }
    }
  }
  if (Contains(files, kMemberFileSet)) {
    AssignRecordFile(base.MemberFile, sharing, BaseFilePath(*entry, name, ".MBR"));
    if (!failed) {
      if (!OpenRecordFile(base.MemberFile)) {
        failed = true;
      } else {
        RequireMemberRecordSize(base.MemberFile);
      }
    }
  }
  return !failed;
}

void CloseMessageBase(MessageBase& base) {
  base.Known.Clear();
  if (base.HeaderFile.open) CloseRecordFile(base.HeaderFile);
  if (base.TextFile.open) CloseRecordFile(base.TextFile);
  if (base.MemberFile.open) CloseRecordFile(base.MemberFile);
}

void InitMessageBase(MessageBase& base) {
  base.HeaderFile = ClosedRecordFile;
  base.TextFile = ClosedRecordFile;
  base.MemberFile = ClosedRecordFile;
  base.Name = "";
  base.Header = BaseHeader{};
  base.Known.Clear();
}

void CloseBaseAtExit(MessageBase& base) {
  CloseMessageBase(base);
}

}  // namespace postcull
