/*
 * Finds, reads and writes the member records of a message base, which form a tree ordered by name.
 * A lookup builds a key record holding only the cut, upper-cased name, lets the tree search
 * compare it with stored records, and reads the match into the caller's buffer. Lookups, reads and
 * writes check the file's record size before touching a record.
 */
#include "msgbase/members.h"

#include <algorithm>
#include <string>

#include "msgbase/message_base.h"
#include "platform/counted_string.h"
#include "platform/little_endian.h"
#include "recfile/record_tree.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

std::string NameAt(const std::uint8_t* record) {
  return LoadCountedString(record + kMemberNameOffset, kMemberNameRoom);
}

}  // namespace

// The upper bound keeps a record within the 128-byte buffer; the lower one guarantees the last
// field, 4 bytes at offset 57, is there.
void RequireMemberRecordSize(RecordFile& rf) {
  if (rf.record_size > kMemberRecordSize || rf.record_size < kMemberMinimumSize) {
    AbortDamagedData(rf.file, "record size " + std::to_string(rf.record_size) + ", not " +
                                  std::to_string(kMemberMinimumSize) + " to " +
                                  std::to_string(kMemberRecordSize));
  }
}

RecordNumber MemberRecord::LeftLink() const {
  return LoadLE<std::int32_t>(&bytes[kMemberLeftOffset]);
}
RecordNumber MemberRecord::RightLink() const {
  return LoadLE<std::int32_t>(&bytes[kMemberRightOffset]);
}
std::string MemberRecord::Name() const {
  return NameAt(bytes.data());
}
std::int32_t MemberRecord::FirstMessage() const {
  return LoadLE<std::int32_t>(&bytes[kMemberFirstMessageOffset]);
}
std::int32_t MemberRecord::LastMessage() const {
  return LoadLE<std::int32_t>(&bytes[kMemberLastMessageOffset]);
}
// The name is the tree's key, so changing it in a stored record without relinking that record
// would break the search order.
void MemberRecord::SetName(std::string_view name) {
  StoreCountedString(&bytes[kMemberNameOffset], kMemberNameRoom, name);
}
void MemberRecord::SetFirstMessage(std::int32_t v) {
  StoreLE(&bytes[kMemberFirstMessageOffset], v);
}
void MemberRecord::SetLastMessage(std::int32_t v) {
  StoreLE(&bytes[kMemberLastMessageOffset], v);
}

void InitMembers(MessageBase& base) {
  base.CurrentMember.bytes.fill(0);
  base.CurrentMemberRecord = 0;
}

// Tests the range itself instead of calling a locale-dependent function, so the result is the same
// on every host.
void UpcaseName(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
}

// The search key goes first and the stored record second; swapping them would reverse the search.
// Key "ANN" against stored "ANNA" gives kKeyBefore, "BOB" against "ANNA" gives kKeyAfter.
std::uint8_t CompareMemberNames(const std::uint8_t* key, const std::uint8_t* stored) {
  // std::string compares its characters as unsigned bytes, a prefix first.
  const int order = NameAt(key).compare(NameAt(stored));
  if (order < 0) return kKeyBefore;
  if (order == 0) return kKeyEqual;
  return kKeyAfter;
}

std::uint8_t CompareMemberNames(const MemberRecord& key, const MemberRecord& stored) {
  return CompareMemberNames(key.bytes.data(), stored.bytes.data());
}

void FindMember(MessageBase& base, std::string_view name, MemberRecord& member,
                RecordNumber& record) {
  // Cleared first, so every way out without a match reports 0.
  record = 0;
  RecordFile& mf = base.MemberFile;
  if (!mf.open) return;
  RequireMemberRecordSize(mf);

  MemberRecord key;
  std::string text(name.substr(0, std::min(name.size(), kMemberNameRoom)));
  UpcaseName(text);
  key.SetName(text);

  RecordNumber found = 0;
  RecordNumber parent = 0;
  // Starts as something other than kKeyEqual, so that only the search itself can report a match.
  std::uint8_t result = kKeyBefore;
  SearchTree(mf, key.bytes.data(), CompareMemberNames, found, parent, result);
  if (result == kKeyEqual) {
    ReadMember(base, member, found);
    record = found;
  }
}

void ReadMember(MessageBase& base, MemberRecord& member, RecordNumber record) {
  if (record <= 0) return;
  RecordFile& mf = base.MemberFile;
  RequireMemberRecordSize(mf);
  ReadRecord(mf, record, member.bytes.data());
}

// The whole record goes out, tree links included, so `member` should come from ReadMember with
// fields changed; one built from just a name would write zero links and cut off its subtrees.
void WriteMember(MessageBase& base, const MemberRecord& member, RecordNumber record) {
  if (record > 0) {
    RecordFile& mf = base.MemberFile;
    RequireMemberRecordSize(mf);
    WriteRecord(mf, record, member.bytes.data());
  }
  if (record == base.CurrentMemberRecord) base.CurrentMember = member;
}

}  // namespace postcull
