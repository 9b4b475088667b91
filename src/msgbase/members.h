// Members: the member records of a base's member file (".MBR"), a record tree
// ordered by name, each holding the two ends of the member's recipient list.
// Works on the MemberFile of the MessageBase it is given.
//
// MemberRecord (a record of the member file; offsets within the record):
//    0  8-bit             Status        FFh on a free record
//    1  32-bit            left link     subtree of smaller names, 0 for none (record_tree.h)
//    5  32-bit            right link    subtree of greater names, 0 for none
//   17  CountedString(25) Name          the member's name in upper case; the tree's key
//   53  32-bit signed     FirstMessage  Number of the first message of the recipient list
//   57  32-bit signed     LastMessage   Number of the last message of the recipient list
// The record size is the member file's own, 61 to 128 bytes (an open refuses
// others); records are handled in 128-byte buffers, and bytes that the table
// does not name are written back as read.
//
// The tree's order is CompareMemberNames: byte-wise, unsigned, a prefix first.
// Stored names are upper case; a search upper-cases its key (a..z only), so a
// stored name with lower-case letters is never found.
//
// A base's CurrentMember is a copy of one member record, CurrentMemberRecord
// its record number (0 for none); a write of that record refreshes the copy.
// Nothing here takes the member file's lock: the deletion holds it around its
// search, read and write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recfile/record_file.h"

namespace postcull {

inline constexpr std::size_t kMemberRecordSize = 128;  // the buffers' size; the file's at most
inline constexpr std::size_t kMemberStatusOffset = 0;
inline constexpr std::size_t kMemberLeftOffset = 1;
inline constexpr std::size_t kMemberRightOffset = 5;
inline constexpr std::size_t kMemberNameOffset = 17;
inline constexpr std::size_t kMemberNameRoom = 25;
inline constexpr std::size_t kMemberFirstMessageOffset = 53;
inline constexpr std::size_t kMemberLastMessageOffset = 57;
inline constexpr std::size_t kMemberMinimumSize = 61;  // ends after LastMessage

struct MemberRecord {
  std::array<std::uint8_t, kMemberRecordSize> bytes{};

  std::uint8_t Status() const { return bytes[kMemberStatusOffset]; }
  RecordNumber LeftLink() const;
  RecordNumber RightLink() const;
  std::string Name() const;  // at most 25 characters
  std::int32_t FirstMessage() const;
  std::int32_t LastMessage() const;
  void SetName(std::string_view name);  // cut to 25; bytes after the text kept
  void SetFirstMessage(std::int32_t v);
  void SetLastMessage(std::int32_t v);
};

struct MessageBase;

// Start-up step: every byte of the base's CurrentMember 0, CurrentMemberRecord 0.
void InitMembers(MessageBase& base);

// Searches the member tree for `name` (its first 25 characters, upper-cased).
// Found: the member is read into `member` and `record` is its record number.
// Not found, or the member file closed: `record` is 0 and `member` untouched.
void FindMember(MessageBase& base, std::string_view name, MemberRecord& member,
                RecordNumber& record);

// Reads / writes member record `record`; a record number of 0 or less reads or
// writes nothing. A write of CurrentMemberRecord also refreshes CurrentMember.
void ReadMember(MessageBase& base, MemberRecord& member, RecordNumber record);
void WriteMember(MessageBase& base, const MemberRecord& member, RecordNumber record);

// The member tree's comparator (record_tree.h): kKeyBefore (0) if the key's
// Name sorts before the stored record's, kKeyEqual (1) if equal, kKeyAfter (2)
// if after.
std::uint8_t CompareMemberNames(const std::uint8_t* key, const std::uint8_t* stored);
std::uint8_t CompareMemberNames(const MemberRecord& key, const MemberRecord& stored);

// Ends the program as damaged data unless `rf`'s records hold every field of
// MemberRecord (61 bytes) and fit its 128-byte buffer.
void RequireMemberRecordSize(RecordFile& rf);

// Upper-cases a..z in place; every other byte, 80h and above included, stays.
void UpcaseName(std::string& text);

}  // namespace postcull
