// The sample-BBS builder: writes a complete Searchlight 2.x BBS directory, as the BBS
// itself would leave it, from a short description.
//
// A BbsDescription is a set of plain structs whose defaults make a small, sound BBS
// (one node, three users, a few subboards and file areas, an empty MAIL base), so a test
// states only what matters to it. BuildBbs turns it into file images plus the layout of
// every record it placed; WriteBbs puts the images on disk. The builder shares no code
// with the program, so it serves as an independent statement of what the files must hold.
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
// The file layouts it writes are stated in tools/layout/bbs_layout.h, shared with the
// base checker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/builder/filler.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::builder {

using RecordNumber = std::int32_t;

// The offsets of the formats (tools/layout/bbs_layout.h) are the builder's vocabulary:
// builder::kMsgNumber is layout::kMsgNumber. This header names them qualified, so that a
// test which also includes the program's headers (with offsets of the same names in
// namespace postcull) reads it unambiguously.
using namespace postcull::layout;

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
  std::size_t size = layout::kConfigSize;  // 6857 or 6859 for the wrong-size cases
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
  std::int32_t header_data_offset = layout::kHdrDataOffset;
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
  std::int32_t header_data_offset = layout::kHdrDataOffset;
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
// Stores `s` (cut to `capacity`) as a counted string; the bytes after it keep theirs.
void PutString(std::vector<std::uint8_t>& file, std::size_t offset, std::size_t capacity,
               const std::string& s);

// Upper-cases a to z only, as the BBS does with member names.
std::string UpcaseName(std::string name);

}  // namespace postcull::builder
