// Message base files: a subboard's three record files, their records, and the
// opening and closing of a base.
//
// A base is three record files that share one base name and lie in the
// subboard's directory: the header file (".HDR": base header, two hash indexes,
// one MessageHeader per message), the text file (".MSG": chains of 256-byte
// text blocks that several messages may share) and the member file (".MBR":
// one MemberRecord per member, a record tree; members.h). All integers are
// little-endian and go through LoadLE/StoreLE. Every record this program
// changes is read whole, changed in the named fields and written back whole,
// so bytes that no field names are written back exactly as read.
//
// Header file (".HDR"):
//   offset     0, 12 bytes    FileHeader (record_file.h)
//   offset    12, 128 bytes   BaseHeader
//   offset   140, 4096 bytes  ByNumber hash table, 1024 RecordNumber slots (message_index.h)
//   offset  4236, 4096 bytes  ById hash table, 1024 slots
//   data offset, 256 per record: MessageHeader records, numbered from 1
//
// BaseHeader (128 bytes at header-file offset 12; offsets within it):
//    0  16-bit          Value         subboard setting, copied into the subboard entry at open
//    2  4 bytes         FlagsA        subboard setting
//    6  CountedString40 Text40        subboard setting
//   47  CountedString25 Text25        subboard setting
//   80  8-bit           OptionB       subboard setting
//   83  32-bit signed   MessageCount  number of messages in the base
//   91  32-bit signed   FirstMessage  Number of the first message of the base list, 0 if empty
//   95  32-bit signed   LastMessage   Number of the last message of the base list, 0 if empty
//  108  4 bytes         FlagsB        subboard setting
//  112  8-bit           OptionA       subboard setting
// Only MessageCount, FirstMessage and LastMessage are ever changed here.
//
// MessageHeader (one 256-byte record of the header file):
//    0  8-bit   Status               FFh on a free record
//    1  32-bit  Number               message number, key of the ByNumber index
//    5  32-bit  Id                   second identity, key of the ById index; threads use it
//    9  32-bit  NumberChain          next header of the same ByNumber hash chain, 0 at the end
//   13  32-bit  IdChain              next header of the same ById hash chain
//   17  32-bit  TextStart            first TextBlock of the message, 0 for none
//   21  CountedString FromName       sender (room for 29 characters)
//   51  CountedString ToName         recipient (room for 72 characters, up to Date)
//  124  3 bytes PackedDate Date
//  127  32-bit  TimesRead
//  131  32-bit  ReplyCount           number of replies to this message
//  198  32-bit  BasePrev             Number of the previous message of the base list
//  202  32-bit  BaseNext             Number of the next message of the base list
//  206  32-bit  ThreadPrev           Id of the previous message of the thread chain
//  210  32-bit  ThreadNext           Id of the next message of the thread chain
//  214  32-bit  ThreadFirst          Id of the first message of the thread
//  218  32-bit  LastReply            Id of the message ending this one's replies (own Id: none)
//  222  32-bit  ReplyTo              Id of the message this one answers, 0 for none
//  226  32-bit  RecipientPrev        Number of the previous message of the recipient list
//  230  32-bit  RecipientNext        Number of the next message of the recipient list
//  236  32-bit  BaseNextRecord       record of the BaseNext header: a hint, may be stale
//  240  32-bit  RecipientNextRecord  record of the RecipientNext header: a hint, may be stale
// Bytes 135..197, 234..235 and 244..255 are not interpreted.
//
// Text file (".MSG"): FileHeader, then TextBlock records of 256 bytes:
//    0  8-bit   UseCount   headers whose chain reaches this block (FFh on a free block)
//    1  251 bytes          message body, not interpreted
//  252  32-bit  NextBlock  next block of the chain, 0 at the end
//
// Member file (".MBR"): FileHeader, TreeHeader at 12, then MemberRecords of the
// file's record size, at most 128 bytes (members.h).
//
// Beside the three files lies the base's deletion journal (".PCJ",
// deletion_journal.h), named when the header file opens and owned by the
// base while it is open.
//
// Invariants: an open base's header and text files have 256-byte records and
// its member file records of 61..128 bytes, and its header file's data offset
// is at least kHeaderDataEnd; a base whose files say otherwise is
// refused at open as damaged data (exit code 65). Every walk over links in the
// base's files is bounded by the record count of its file (LinkWalk).
// An open base's files are closed by CloseBaseAtExit at every end of the
// program (the run that owns the base registers it), which also releases a
// header lock still held. The message index, the members and the deletion
// work on the MessageBase they are given. What the base knows of its hash
// chains (Known) belongs to the open base: opening and closing forget it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bbsfiles/subboard_list.h"
#include "dates/packed_date.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/known_index.h"
#include "msgbase/members.h"
#include "platform/counted_string.h"
#include "recfile/record_file.h"

namespace postcull {

// --- header file layout -------------------------------------------------------
inline constexpr std::int32_t kBaseHeaderOffset = 12;
inline constexpr std::size_t kBaseHeaderSize = 128;
inline constexpr std::int32_t kIndexTablesOffset = 140;  // ByNumber table; ById follows
inline constexpr std::int32_t kIndexSlotCount = 1024;
inline constexpr std::int32_t kIndexSlotSize = 4;
inline constexpr std::int32_t kIndexTableSize = kIndexSlotCount * kIndexSlotSize;  // 4096
// End of the header data (base header and both tables): the lowest data offset.
inline constexpr std::int32_t kHeaderDataEnd = kIndexTablesOffset + 2 * kIndexTableSize;  // 8332
inline constexpr std::uint16_t kMessageHeaderSize = 256;
inline constexpr std::uint16_t kTextBlockSize = 256;

// --- BaseHeader field offsets ----------------------------------------------------
inline constexpr std::size_t kBaseHeaderValueOffset = 0;
inline constexpr std::size_t kBaseHeaderFlagsAOffset = 2;
inline constexpr std::size_t kBaseHeaderText40Offset = 6;
inline constexpr std::size_t kBaseHeaderText25Offset = 47;
inline constexpr std::size_t kBaseHeaderOptionBOffset = 80;
inline constexpr std::size_t kBaseHeaderMessageCountOffset = 83;
inline constexpr std::size_t kBaseHeaderFirstMessageOffset = 91;
inline constexpr std::size_t kBaseHeaderLastMessageOffset = 95;
inline constexpr std::size_t kBaseHeaderFlagsBOffset = 108;
inline constexpr std::size_t kBaseHeaderOptionAOffset = 112;

// --- MessageHeader field offsets ---------------------------------------------------
inline constexpr std::size_t kMsgStatusOffset = 0;
inline constexpr std::size_t kMsgNumberOffset = 1;
inline constexpr std::size_t kMsgIdOffset = 5;
inline constexpr std::size_t kMsgNumberChainOffset = 9;
inline constexpr std::size_t kMsgIdChainOffset = 13;
inline constexpr std::size_t kMsgTextStartOffset = 17;
inline constexpr std::size_t kMsgFromNameOffset = 21;
inline constexpr std::size_t kMsgFromNameRoom = 29;
inline constexpr std::size_t kMsgToNameOffset = 51;
inline constexpr std::size_t kMsgDateOffset = 124;
inline constexpr std::size_t kMsgToNameRoom = kMsgDateOffset - kMsgToNameOffset - 1;  // 72
inline constexpr std::size_t kMsgTimesReadOffset = 127;
inline constexpr std::size_t kMsgReplyCountOffset = 131;
inline constexpr std::size_t kMsgBasePrevOffset = 198;
inline constexpr std::size_t kMsgBaseNextOffset = 202;
inline constexpr std::size_t kMsgThreadPrevOffset = 206;
inline constexpr std::size_t kMsgThreadNextOffset = 210;
inline constexpr std::size_t kMsgThreadFirstOffset = 214;
inline constexpr std::size_t kMsgLastReplyOffset = 218;
inline constexpr std::size_t kMsgReplyToOffset = 222;
inline constexpr std::size_t kMsgRecipientPrevOffset = 226;
inline constexpr std::size_t kMsgRecipientNextOffset = 230;
inline constexpr std::size_t kMsgBaseNextRecordOffset = 236;
inline constexpr std::size_t kMsgRecipientNextRecordOffset = 240;

// --- TextBlock field offsets ---------------------------------------------------------
inline constexpr std::size_t kTextUseCountOffset = 0;
inline constexpr std::size_t kTextBodyOffset = 1;
inline constexpr std::size_t kTextBodySize = 251;
inline constexpr std::size_t kTextNextBlockOffset = 252;

// The 128-byte base header as on disk.
struct BaseHeader {
  std::array<std::uint8_t, kBaseHeaderSize> bytes{};

  std::int32_t MessageCount() const;
  std::int32_t FirstMessage() const;
  std::int32_t LastMessage() const;
  void SetMessageCount(std::int32_t v);
  void SetFirstMessage(std::int32_t v);
  void SetLastMessage(std::int32_t v);
};

// One 256-byte message header as on disk.
struct MessageHeader {
  std::array<std::uint8_t, kMessageHeaderSize> bytes{};

  std::uint8_t Status() const { return bytes[kMsgStatusOffset]; }
  std::int32_t Number() const { return Get(kMsgNumberOffset); }
  std::int32_t Id() const { return Get(kMsgIdOffset); }
  RecordNumber NumberChain() const { return Get(kMsgNumberChainOffset); }
  RecordNumber IdChain() const { return Get(kMsgIdChainOffset); }
  RecordNumber TextStart() const { return Get(kMsgTextStartOffset); }
  std::string FromName() const;  // at most 29 characters
  std::string ToName() const;    // at most 72 characters
  PackedDate Date() const;
  std::int32_t TimesRead() const { return Get(kMsgTimesReadOffset); }
  std::int32_t ReplyCount() const { return Get(kMsgReplyCountOffset); }
  std::int32_t BasePrev() const { return Get(kMsgBasePrevOffset); }
  std::int32_t BaseNext() const { return Get(kMsgBaseNextOffset); }
  std::int32_t ThreadPrev() const { return Get(kMsgThreadPrevOffset); }
  std::int32_t ThreadNext() const { return Get(kMsgThreadNextOffset); }
  std::int32_t ThreadFirst() const { return Get(kMsgThreadFirstOffset); }
  std::int32_t LastReply() const { return Get(kMsgLastReplyOffset); }
  std::int32_t ReplyTo() const { return Get(kMsgReplyToOffset); }
  std::int32_t RecipientPrev() const { return Get(kMsgRecipientPrevOffset); }
  std::int32_t RecipientNext() const { return Get(kMsgRecipientNextOffset); }
  RecordNumber BaseNextRecord() const { return Get(kMsgBaseNextRecordOffset); }
  RecordNumber RecipientNextRecord() const { return Get(kMsgRecipientNextRecordOffset); }

  void SetStatus(std::uint8_t v) { bytes[kMsgStatusOffset] = v; }
  void SetNumber(std::int32_t v) { Put(kMsgNumberOffset, v); }
  void SetId(std::int32_t v) { Put(kMsgIdOffset, v); }
  void SetNumberChain(RecordNumber v) { Put(kMsgNumberChainOffset, v); }
  void SetIdChain(RecordNumber v) { Put(kMsgIdChainOffset, v); }
  void SetTextStart(RecordNumber v) { Put(kMsgTextStartOffset, v); }
  void SetFromName(std::string_view v);
  void SetToName(std::string_view v);
  void SetDate(PackedDate v);
  void SetTimesRead(std::int32_t v) { Put(kMsgTimesReadOffset, v); }
  void SetReplyCount(std::int32_t v) { Put(kMsgReplyCountOffset, v); }
  void SetBasePrev(std::int32_t v) { Put(kMsgBasePrevOffset, v); }
  void SetBaseNext(std::int32_t v) { Put(kMsgBaseNextOffset, v); }
  void SetThreadPrev(std::int32_t v) { Put(kMsgThreadPrevOffset, v); }
  void SetThreadNext(std::int32_t v) { Put(kMsgThreadNextOffset, v); }
  void SetThreadFirst(std::int32_t v) { Put(kMsgThreadFirstOffset, v); }
  void SetLastReply(std::int32_t v) { Put(kMsgLastReplyOffset, v); }
  void SetReplyTo(std::int32_t v) { Put(kMsgReplyToOffset, v); }
  void SetRecipientPrev(std::int32_t v) { Put(kMsgRecipientPrevOffset, v); }
  void SetRecipientNext(std::int32_t v) { Put(kMsgRecipientNextOffset, v); }
  void SetBaseNextRecord(RecordNumber v) { Put(kMsgBaseNextRecordOffset, v); }
  void SetRecipientNextRecord(RecordNumber v) { Put(kMsgRecipientNextRecordOffset, v); }

 private:
  std::int32_t Get(std::size_t offset) const;
  void Put(std::size_t offset, std::int32_t v);
};

// One 256-byte block of a text chain as on disk.
struct TextBlock {
  std::array<std::uint8_t, kTextBlockSize> bytes{};

  std::uint8_t UseCount() const { return bytes[kTextUseCountOffset]; }
  void SetUseCount(std::uint8_t v) { bytes[kTextUseCountOffset] = v; }
  RecordNumber NextBlock() const;
  void SetNextBlock(RecordNumber v);
};

// Which files an open opens.
using BaseFileSet = std::uint8_t;
inline constexpr BaseFileSet kHeaderFileSet = 1 << 0;
inline constexpr BaseFileSet kTextFileSet = 1 << 1;
inline constexpr BaseFileSet kMemberFileSet = 1 << 2;
inline constexpr BaseFileSet kAllBaseFiles = kHeaderFileSet | kTextFileSet | kMemberFileSet;

struct MessageBase {
  RecordFile HeaderFile;       // the ".HDR" file
  RecordFile TextFile;         // the ".MSG" file
  RecordFile MemberFile;       // the ".MBR" file
  CountedString<8> Name;       // the name given to the open, cut to 8; set once the header opened
  BaseHeader Header;           // base header as read at open, and as last written by a deletion
  MemberRecord CurrentMember;  // a copy of one member record (members.h)
  RecordNumber CurrentMemberRecord = 0;  // its record number, 0 for none
  KnownIndex Known;  // what a scan learned of the hash chains (known_index.h); empty when closed
  DeletionJournal journal;  // beside the header file (deletion_journal.h); named at open
  // The whole base's check, made after a recovery that worked a deletion out
  // around a node's changes and before its record is let go
  // (deletion_recovery.h): nullopt when the base is sound, otherwise its
  // first problem. Unset, no check is made (the recovery's own check of the
  // headers around the message still is). The program sets it to the
  // checker; it is kept across opens and closes of the base.
  std::function<std::optional<std::string>(MessageBase&)> check_after_recovery;
};

// The DOS path of one of the base's files: the entry's Path, the name given
// and the extension (".HDR", ".MSG", ".MBR"), joined as they stand.
std::string BaseFilePath(const SubboardEntry& entry, std::string_view name,
                         std::string_view extension);

// Opens the requested files of the subboard `name`, whose directory is the
// Path of its subboard entry (FindSubboard). Paths are directory + name +
// extension joined as they stand, the full name used. Opens in the order
// header, text, member; after the first failure the remaining requested files
// are named but not opened, and files that opened stay open. Opening the
// header file first closes whatever the base had open and reads the base
// header, which is merged into the subboard entry. Returns true when every
// requested file opened; false, touching nothing, when no entry is found.
// A file whose record size this program cannot handle ends the program as
// damaged data (exit code 65).
// The files are shared on `sharing`'s terms; the entry is looked for, and
// its settings merged, in `list`.
bool OpenMessageBase(SubboardList& list, FileSharing& sharing, std::string_view name,
                     MessageBase& base, BaseFileSet files);
// Closes the journal (removing it when nothing in it is unfinished;
// deletion_journal.h) and whichever of the three files are open (header,
// text, member), and forgets what was known of the chains.
void CloseMessageBase(MessageBase& base);
// Commits whichever of the three files are open to the disk (shared_file.h).
void CommitBaseFiles(MessageBase& base);
// Reads / writes the 128-byte base header at offset 12; no lock is taken here.
void ReadBaseHeader(RecordFile& file, BaseHeader& header);
void WriteBaseHeader(RecordFile& file, const BaseHeader& header);
// Start-up step: the base's files closed, no name, no header.
void InitMessageBase(MessageBase& base);
// Exit handler of the run that owns the base: closes it (releasing any
// header lock still held) as CloseMessageBase does, but without waiting for
// a lock to decide whether the journal can go.
void CloseBaseAtExit(MessageBase& base);

// Ends the program as damaged data unless `rf`'s records are `size` bytes:
// a record read into a fixed buffer of the wrong size would not fit it.
void RequireRecordSize(RecordFile& rf, std::uint16_t size);

// Bounds a walk over links in one file. Call Visit() with each record the
// walk has read, before acting on it: a walk that would visit more records
// than its file holds is going round a loop in damaged data, and the program
// ends with the line "Damaged data in <path>: the <what> loops" and exit code
// 65. (A link past the end of the file fails its read first: exit code 2.)
// The record count is taken at the first visit, and taken again before giving
// up, since a node may have added records meanwhile. A walk that changes each
// record it passes, and so must not pass one twice, also remembers the
// records it has visited and ends the program at the first one it meets again.
// Call Follow() with each link before reading the record it names: a link
// below 1, or one so large that its byte position does not fit in 32 bits, is
// damaged data too ("... the <what> links to record <n>"). Record positions
// are 32-bit, so such a number would address bytes in front of record 1 (in
// the header file, the hash tables) or, wrapped round, another record under a
// second number, and the walk would read them as a record of its own and
// write them back as one.
class LinkWalk {
 public:
  enum class Revisit : std::uint8_t { kCounted, kRefused };
  LinkWalk(RecordFile& file, const char* what, Revisit revisit = Revisit::kCounted)
      : file_(file), what_(what), revisit_(revisit) {}
  void Follow(RecordNumber record);
  void Visit(RecordNumber record);

 private:
  [[noreturn]] void Abort();
  RecordFile& file_;
  const char* what_;
  Revisit revisit_;
  std::int32_t visited_ = 0;
  std::int32_t limit_ = -1;                // not yet known
  std::unordered_set<RecordNumber> seen_;  // only for Revisit::kRefused
};

}  // namespace postcull
