// The sample-BBS builder: writes a complete Searchlight 2.x BBS directory, as the BBS
// itself would leave it, from a short description.
//
// A BbsDescription is a set of plain structs whose defaults make a small, sound BBS
// (one node, three users, a few subboards and file areas, an empty MAIL base), so a test
// states only what matters to it. BuildBbs turns it into file images plus the layout of
// every record it placed; WriteBbs puts the images on disk. The builder shares no code
// with the program (only the little-endian and counted-string helpers), so it serves as
// an independent statement of what the files must hold.
//
// What the builder guarantees:
//   - every field that POSTCULL reads is set exactly as described;
//   - every other byte carries varied non-zero filler (tools/builder/filler.h) that depends
//     on the file name and position only;
//   - record trees (SUBBOARD.SL2, FILEDIR.SL2, the member files) are balanced search trees
//     in byte-wise name order;
//   - a message base is what the BBS writes: both hash chains of every bucket in strictly
//     descending key order, the base list and each recipient list doubly linked in Number
//     order with their ends in the base header and the member records, thread chains with
//     each reply placed after the messages that end its parent's replies, text use counts
//     equal to the number of headers whose chain reaches the block, free lists linked as
//     FreeRecord links them.
// Damage (loops, stale hints, odd record sizes) is asked for explicitly.
//
// File layouts written here (offsets within the file or record; all integers little-endian):
//
//   FileHeader (offset 0 of every record file): 0 (2) varied, 2 (2) record size,
//     4 (4) data offset, 8 (4) free-list head. Free record: 0 FFh, 1 kept, 2 (4) next free.
//   TreeHeader (offset 12 of a tree file): 12 (4) root, 16 (8) varied.
//   Tree record: 1 (4) left link, 5 (4) right link.
//   CONFIG.SL2 (6858 bytes, no header): 57 NodeNumber, 59 NodeCount, 61 ConfigVersion
//     (16-bit each), 155 DataPath CountedString(45), 201 ChatPath CountedString(60),
//     811 DateStyle, 816 DelayMethod, 2147 LabelColor, 2154 ValueColor, 2156 ClosingColor.
//   NODES.SL2: 128-byte records from index 0; CHAT.SL2: 512-byte records from index 0.
//   USER.SL2 record: 1 Name CountedString(25) (not read by the program).
//   SUBBOARD.SL2 record: 17 Name CS(8), 26 Path CS(40), 67 Text40 CS(40), 108 Value (16),
//     110 FlagsA (4), 114 Text25 CS(25), 140 OptionB, 141 FlagsB (4), 145 OptionA.
//   FILEDIR.SL2 record: 17 Name, 26 Path, 67 Text40, 108 Value, 110 FlagsA as above,
//     114 DirPath CS(38), 153 DirOption1, 154 DirOption2, 155 DirValue1 (16),
//     157 DirValue2 (16), 159 OptionA source.
//   .HDR: 12 BaseHeader (128): 0 Value (16), 2 FlagsA (4), 6 Text40 CS(40), 47 Text25 CS(25),
//     80 OptionB, 83 MessageCount, 91 FirstMessage, 95 LastMessage (32 each), 108 FlagsB (4),
//     112 OptionA; 140 ByNumber table, 4236 ById table (1024 slots of 4 bytes each,
//     bucket = key mod 1024); MessageHeader records from the data offset (8332).
//   MessageHeader: 0 Status, 1 Number, 5 Id, 9 NumberChain, 13 IdChain, 17 TextStart,
//     21 FromName CS(29), 51 ToName CS(72), 124 Date (y, m, d), 127 TimesRead,
//     131 ReplyCount, 198 BasePrev, 202 BaseNext, 206 ThreadPrev, 210 ThreadNext,
//     214 ThreadFirst, 218 LastReply, 222 ReplyTo, 226 RecipientPrev, 230 RecipientNext,
//     236 BaseNextRecord, 240 RecipientNextRecord (32 bits each).
//   .MSG TextBlock (256): 0 UseCount, 1..251 text, 252 NextBlock.
//   .MBR MemberRecord (128): 1 left, 5 right, 17 Name CS(25), 53 FirstMessage,
//     57 LastMessage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/builder/filler.h"

namespace postcull::builder {

using RecordNumber = std::int32_t;

// ---------------------------------------------------------------------------------------
// Offsets (the builder's own statement of the formats; see the table above).

inline constexpr std::size_t kConfigSize = 6858;
inline constexpr std::size_t kConfigNodeNumber = 57;
inline constexpr std::size_t kConfigNodeCount = 59;
inline constexpr std::size_t kConfigVersion = 61;
inline constexpr std::size_t kConfigDataPath = 155;
inline constexpr std::size_t kConfigDataPathCapacity = 45;
inline constexpr std::size_t kConfigChatPath = 201;
inline constexpr std::size_t kConfigChatPathCapacity = 60;
inline constexpr std::size_t kConfigDateStyle = 811;
inline constexpr std::size_t kConfigDelayMethod = 816;
inline constexpr std::size_t kConfigLabelColor = 2147;
inline constexpr std::size_t kConfigValueColor = 2154;
inline constexpr std::size_t kConfigClosingColor = 2156;

inline constexpr std::size_t kNodeRecordSize = 128;
inline constexpr std::size_t kChatRecordSize = 512;

inline constexpr std::size_t kFileHeaderSize = 12;
inline constexpr std::size_t kHeaderRecordSize = 2;
inline constexpr std::size_t kHeaderDataOffset = 4;
inline constexpr std::size_t kHeaderFreeHead = 8;
inline constexpr std::size_t kTreeRoot = 12;
inline constexpr std::size_t kTreeHeaderEnd = 24;
inline constexpr std::size_t kLeftLink = 1;
inline constexpr std::size_t kRightLink = 5;
inline constexpr std::size_t kFreeNext = 2;
inline constexpr std::uint8_t kFreeMark = 0xFF;

inline constexpr std::size_t kDirName = 17;
inline constexpr std::size_t kDirPath = 26;
inline constexpr std::size_t kDirText40 = 67;
inline constexpr std::size_t kDirValue = 108;
inline constexpr std::size_t kDirFlagsA = 110;
inline constexpr std::size_t kDirText25 = 114;
inline constexpr std::size_t kDirOptionB = 140;
inline constexpr std::size_t kDirFlagsB = 141;
inline constexpr std::size_t kDirOptionA = 145;
inline constexpr std::size_t kDirDirPath = 114;
inline constexpr std::size_t kDirDirOption1 = 153;
inline constexpr std::size_t kDirDirOption2 = 154;
inline constexpr std::size_t kDirDirValue1 = 155;
inline constexpr std::size_t kDirDirValue2 = 157;
inline constexpr std::size_t kDirOptionASource = 159;

inline constexpr std::size_t kBaseHeaderOffset = 12;
inline constexpr std::size_t kBaseHeaderSize = 128;
inline constexpr std::size_t kBaseValue = 0;
inline constexpr std::size_t kBaseFlagsA = 2;
inline constexpr std::size_t kBaseText40 = 6;
inline constexpr std::size_t kBaseText25 = 47;
inline constexpr std::size_t kBaseOptionB = 80;
inline constexpr std::size_t kBaseMessageCount = 83;
inline constexpr std::size_t kBaseFirstMessage = 91;
inline constexpr std::size_t kBaseLastMessage = 95;
inline constexpr std::size_t kBaseFlagsB = 108;
inline constexpr std::size_t kBaseOptionA = 112;
inline constexpr std::size_t kByNumberTable = 140;
inline constexpr std::size_t kByIdTable = 4236;
inline constexpr std::size_t kBucketCount = 1024;
inline constexpr std::int32_t kHdrDataOffset = 4236 + 4096;  // 8332

inline constexpr std::size_t kMsgStatus = 0;
inline constexpr std::size_t kMsgNumber = 1;
inline constexpr std::size_t kMsgId = 5;
inline constexpr std::size_t kMsgNumberChain = 9;
inline constexpr std::size_t kMsgIdChain = 13;
inline constexpr std::size_t kMsgTextStart = 17;
inline constexpr std::size_t kMsgFromName = 21;
inline constexpr std::size_t kMsgFromNameCapacity = 29;
inline constexpr std::size_t kMsgToName = 51;
inline constexpr std::size_t kMsgToNameCapacity = 72;
inline constexpr std::size_t kMsgDate = 124;
inline constexpr std::size_t kMsgTimesRead = 127;
inline constexpr std::size_t kMsgReplyCount = 131;
inline constexpr std::size_t kMsgBasePrev = 198;
inline constexpr std::size_t kMsgBaseNext = 202;
inline constexpr std::size_t kMsgThreadPrev = 206;
inline constexpr std::size_t kMsgThreadNext = 210;
inline constexpr std::size_t kMsgThreadFirst = 214;
inline constexpr std::size_t kMsgLastReply = 218;
inline constexpr std::size_t kMsgReplyTo = 222;
inline constexpr std::size_t kMsgRecipientPrev = 226;
inline constexpr std::size_t kMsgRecipientNext = 230;
inline constexpr std::size_t kMsgBaseNextRecord = 236;
inline constexpr std::size_t kMsgRecipientNextRecord = 240;

inline constexpr std::size_t kTextUseCount = 0;
inline constexpr std::size_t kTextData = 1;
inline constexpr std::size_t kTextDataSize = 251;
inline constexpr std::size_t kTextNextBlock = 252;

inline constexpr std::size_t kMemberName = 17;
inline constexpr std::size_t kMemberNameCapacity = 25;
inline constexpr std::size_t kMemberFirstMessage = 53;
inline constexpr std::size_t kMemberLastMessage = 57;

// ---------------------------------------------------------------------------------------
// Dates

// A PackedDate as stored: two-digit year, month, day.
struct Date {
  std::uint8_t year = 24;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  bool operator==(const Date&) const = default;
};

// Today's host local date, and the date `days` from it (negative: in the past).
Date Today();
Date DaysFromToday(int days);

// ---------------------------------------------------------------------------------------
// The description

// How the file and directory names that come from DOS paths and the BBS's own file names
// are spelled on the host: DOSBox keeps them upper case, dosemu2 writes them in lower case.
enum class NameCase : std::uint8_t { kUpper, kLower };

// Where a system file lies: in the DataPath (as the BBS keeps it), in the BBS directory
// (the program's fallback), both, or nowhere.
enum class Placement : std::uint8_t { kDataPath, kBbsDir, kBoth, kAbsent };

struct ConfigDescription {
  bool present = true;
  std::size_t size = kConfigSize;  // 6857 or 6859 for the wrong-size cases
  std::int16_t node_number = 1;
  std::int16_t node_count = 1;
  std::int16_t config_version = 230;
  std::string data_path{};  // as stored: "" (current directory), "DATA\", "C:\SLBBS\DATA\"
  std::string chat_path{};  // as stored; "" means DataPath
  std::uint8_t date_style = 0;
  std::uint8_t delay_method = 0;
  std::uint8_t label_color = 0x0B;
  std::uint8_t value_color = 0x0F;
  std::uint8_t closing_color = 0x0E;
};

// NODES.SL2 (128-byte records) or CHAT.SL2 (512-byte records).
struct NodeFileDescription {
  Placement placement = Placement::kDataPath;
  std::optional<std::size_t> byte_size{};  // default (NodeCount + 1) records
};

struct UserFileDescription {
  bool present = true;
  std::uint16_t record_size = 200;
  std::int32_t data_offset = 12;
  std::vector<std::string> users = {"SYSOP", "JOHN SMITH", "MARY JONES"};
};

// SUBBOARD.SL2 or FILEDIR.SL2 as a file.
struct TreeFileOptions {
  bool present = true;
  std::uint16_t record_size = 160;  // above 312 for the refusal case
  std::int32_t data_offset = 24;
};

struct MessageDescription {
  std::int32_t number = 0;  // 0: the previous message's Number + 1 (the first: 1)
  std::int32_t id = 0;      // 0: Number + the base's id_offset
  std::string from = "SYSOP";
  std::string to = "JOHN SMITH";
  std::optional<Date> date{};  // when not set: age_days before today
  int age_days = 0;            // negative: in the future
  std::int32_t times_read = 0;
  std::int32_t reply_to = 0;  // Number of the message this one answers; 0 starts a thread
  std::string text{};         // "" gives a short generated text (unless no_text)
  bool no_text = false;       // TextStart 0 (when the text is not shared either)
  // Text sharing: after its own blocks (if any text is given), the chain continues with
  // the chain of message `share_text_of` (a Number) from that chain's block
  // `share_from_block` on (0: the whole chain). A shared message with no text of its own
  // has the same TextStart as the other.
  std::int32_t share_text_of = 0;
  int share_from_block = 0;
  RecordNumber record = 0;  // header record; 0: placed by the builder
  // The message was moved from an older header record: that record is on the header free
  // list still holding this message's header (FreeRecord changed only bytes 0 and 2..5),
  // and the BaseNextRecord / RecipientNextRecord hints of this message's predecessors name
  // the old record: stale hints. Old records are put at the tail of the free list, so with
  // one moved message whose Number is below 256 its old record still shows that Number.
  bool moved = false;
  // Overrides of this message's own hint fields (for any other kind of stale hint).
  std::optional<RecordNumber> base_next_record{};
  std::optional<RecordNumber> recipient_next_record{};
};

// A header record on the free list. old_number != 0 puts that Number into bytes 1..4
// before the record is freed (byte 1 then survives FreeRecord).
struct FreeHeaderDescription {
  std::int32_t old_number = 0;
  RecordNumber record = 0;  // 0: placed by the builder
};

struct MemberDescription {
  std::string name{};  // stored upper-cased, cut to 25 characters
  RecordNumber record = 0;
};

struct BaseDescription {
  std::vector<MessageDescription> messages{};  // any order; the base list is in Number order
  std::vector<MemberDescription> members{};    // members besides the recipients (may have no mail)
  bool members_for_recipients = true;          // a member record for every recipient...
  std::vector<std::string> recipients_without_member{};  // ...except these (any case)
  std::vector<FreeHeaderDescription> free_headers{};     // in free-list order, head first
  int free_text_blocks = 0;
  int free_members = 0;
  std::int32_t id_offset = 1000;
  // Record placement: 0 keeps the order of creation (messages in Number order, then free
  // records); any other value shuffles the records that have no explicit place.
  std::uint64_t header_shuffle_seed = 0;
  std::uint64_t text_shuffle_seed = 0;
  std::uint64_t member_shuffle_seed = 0;
  std::uint16_t header_record_size = 256;
  std::int32_t header_data_offset = kHdrDataOffset;
  std::uint16_t text_record_size = 256;
  std::int32_t text_data_offset = 12;
  std::uint16_t member_record_size = 128;
  std::int32_t member_data_offset = 24;
  // The BaseHeader's subboard settings.
  std::uint16_t value = 0x0123;
  std::array<std::uint8_t, 4> flags_a = {0x11, 0x22, 0x33, 0x44};
  std::string text40 = "Private electronic mail";
  std::string text25 = "Mail";
  std::uint8_t option_b = 0x05;
  std::array<std::uint8_t, 4> flags_b = {0x55, 0x66, 0x77, 0x88};
  std::uint8_t option_a = 0x01;
  std::optional<std::int32_t> message_count{};  // override of MessageCount
};

struct SubboardDescription {
  std::string name = "MAIL";    // CountedString(8); also the base file name
  std::string path = "MAIL\\";  // as stored (CountedString(40)): base files are path+name+ext
  std::string text40 = "Electronic mail";
  std::uint16_t value = 0x0321;
  std::array<std::uint8_t, 4> flags_a = {0xA1, 0xA2, 0xA3, 0xA4};
  std::string text25 = "Subboard";
  std::uint8_t option_b = 0x02;
  std::array<std::uint8_t, 4> flags_b = {0xB1, 0xB2, 0xB3, 0xB4};
  std::uint8_t option_a = 0x00;
  RecordNumber record = 0;  // 0: placed in description order
  std::optional<BaseDescription> base{};
};

struct FileDirDescription {
  std::string name = "UPLOADS";
  std::string path = "C:\\FILES\\UPLOADS\\";  // CountedString(40)
  std::string text40 = "New uploads";
  std::uint16_t value = 0x0456;
  std::array<std::uint8_t, 4> flags_a = {0xC1, 0xC2, 0xC3, 0xC4};
  std::string dir_path = "C:\\FILES\\UPLOADS\\";  // CountedString(38)
  std::uint8_t dir_option1 = 0x03;
  std::uint8_t dir_option2 = 0x04;
  std::uint16_t dir_value1 = 0x1234;
  std::uint16_t dir_value2 = 0x5678;
  std::uint8_t option_a_source = 0x07;  // byte 159
  RecordNumber record = 0;
};

struct BbsDescription {
  // Where CONFIG.SL2 goes, relative to the output root (host spelling, kept as given).
  std::string bbs_dir{};
  // DOS drives: letter -> directory relative to the output root (POSTCULL_DRIVE_X).
  std::map<char, std::string> drives = {{'C', ""}};
  // The program's current directory, relative to the output root, for DOS paths without a
  // drive; default: bbs_dir.
  std::optional<std::string> current_dir{};
  NameCase name_case = NameCase::kUpper;
  std::uint64_t seed = kDefaultSeed;

  ConfigDescription config{};
  NodeFileDescription nodes{};
  NodeFileDescription chat{};
  UserFileDescription users{};
  TreeFileOptions subboard_file{};
  TreeFileOptions filedir_file{};
  std::vector<SubboardDescription> subboards = DefaultSubboards();
  std::vector<FileDirDescription> file_dirs = DefaultFileDirs();

  // The subboard MAIL's base (the subboard and its base are created when absent).
  BaseDescription& Mail();
  SubboardDescription* FindSubboard(const std::string& name);

  static std::vector<SubboardDescription> DefaultSubboards();
  static std::vector<FileDirDescription> DefaultFileDirs();
};

// ---------------------------------------------------------------------------------------
// The result

struct MessageLayout {
  std::int32_t number = 0;
  std::int32_t id = 0;
  RecordNumber record = 0;                 // its header record
  RecordNumber old_record = 0;             // the freed old record of a moved message; 0 for none
  std::vector<RecordNumber> text_chain{};  // every block of its chain, shared ones included
  std::string recipient{};                 // the member name it is filed under (upper case)
};

struct MemberLayout {
  std::string name{};
  RecordNumber record = 0;
  std::int32_t first_message = 0;
  std::int32_t last_message = 0;
};

struct TreeLayout {
  RecordNumber root = 0;
  std::vector<std::pair<std::string, RecordNumber>> in_order{};  // name, record
};

struct BaseLayout {
  std::string name{};                              // the subboard name, e.g. "MAIL"
  std::string hdr_file{}, msg_file{}, mbr_file{};  // keys of BuiltBbs::files
  std::uint16_t header_record_size = 256;
  std::int32_t header_data_offset = kHdrDataOffset;
  std::uint16_t text_record_size = 256;
  std::int32_t text_data_offset = 12;
  std::uint16_t member_record_size = 128;
  std::int32_t member_data_offset = 24;
  std::vector<MessageLayout> messages{};  // in Number order (the base list)
  std::vector<MemberLayout> members{};    // in name order (the tree's order)
  TreeLayout member_tree{};
  std::vector<RecordNumber> header_free_list{};  // head first
  std::vector<RecordNumber> text_free_list{};
  std::vector<RecordNumber> member_free_list{};

  const MessageLayout& Message(std::int32_t number) const;  // throws when absent
  const MemberLayout& Member(const std::string& name) const;
  std::size_t HeaderOffset(RecordNumber n) const {
    return static_cast<std::size_t>(header_data_offset) + std::size_t(n - 1) * header_record_size;
  }
  std::size_t TextOffset(RecordNumber n) const {
    return static_cast<std::size_t>(text_data_offset) + std::size_t(n - 1) * text_record_size;
  }
  std::size_t MemberOffset(RecordNumber n) const {
    return static_cast<std::size_t>(member_data_offset) + std::size_t(n - 1) * member_record_size;
  }
};

struct BuiltBbs {
  // Every file, keyed by its host path relative to the output root, "/"-separated and
  // spelled in the description's NameCase (e.g. "CONFIG.SL2", "MAIL/MAIL.HDR").
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::string config_dir{};  // where CONFIG.SL2 lies ("" for the root), host spelling
  std::string config_file{}, nodes_file{}, chat_file{}, user_file{}, subboard_file{},
      filedir_file{};
  TreeLayout subboards{}, file_dirs{};
  std::map<std::string, BaseLayout> bases{};  // by subboard name

  std::vector<std::uint8_t>& File(const std::string& key);  // throws when absent
  const std::vector<std::uint8_t>& File(const std::string& key) const;
  BaseLayout& Base(const std::string& name = "MAIL");
  const BaseLayout& Base(const std::string& name = "MAIL") const;
};

// Builds the images. Throws std::invalid_argument for a description that cannot be built
// (duplicate Numbers or Ids, a reply to an unknown or later message, an unmapped drive,
// explicit record numbers that collide or leave a gap, ...).
BuiltBbs BuildBbs(const BbsDescription& description);

// Writes every file under host_dir, creating directories; throws std::runtime_error.
void WriteBbs(const BuiltBbs& built, const std::string& host_dir);

// ---------------------------------------------------------------------------------------
// Damage, applied to built images for the tests of refusals.

enum class IndexKind : std::uint8_t { kByNumber = 0, kById = 1 };

// The chain link of message `number`'s header in index `kind` points back to the head of
// its chain (to itself when it is the head): a loop.
void LoopHashChain(BuiltBbs& built, const std::string& base, IndexKind kind, std::int32_t number);
// The ThreadNext of message `number` names its thread's first message.
void LoopThreadChain(BuiltBbs& built, const std::string& base, std::int32_t number);
// The last block of message `number`'s text chain links back to its first block.
void LoopTextChain(BuiltBbs& built, const std::string& base, std::int32_t number);
// The deepest record of a tree file links back to the root (left link if free, else right).
void LoopTree(std::vector<std::uint8_t>& tree_file);

// Little-endian and counted-string access to a file image, for tests.
std::int32_t Get32(const std::vector<std::uint8_t>& file, std::size_t offset);
std::uint16_t Get16(const std::vector<std::uint8_t>& file, std::size_t offset);
void Put32(std::vector<std::uint8_t>& file, std::size_t offset, std::int32_t value);
void Put16(std::vector<std::uint8_t>& file, std::size_t offset, std::uint16_t value);
std::string GetString(const std::vector<std::uint8_t>& file, std::size_t offset,
                      std::size_t capacity);

// Upper-cases a to z only, as the BBS does with member names.
std::string UpcaseName(std::string name);

}  // namespace postcull::builder
