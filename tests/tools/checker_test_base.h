// The checker's test bases: message bases made by the sample-BBS builder, held
// as their three file images, damaged by poking single fields (addressed
// through the builder's layout and the named offsets of
// tools/layout/bbs_layout.h) and checked in memory.
//
// A damage names the field it changes by its offset constant; the standard
// base places every header record, text block and member record explicitly,
// so the findings a test expects can name them.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/builder/bbs_builder.h"
#include "tools/checker/base_checker.h"

namespace postcull::checker::testing {

namespace b = postcull::builder;
using b::RecordNumber;
using postcull::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// A built base: its three file images and where the builder put each record.
struct TestBase {
  Bytes hdr, msg, mbr;
  b::BaseLayout layout;

  RecordNumber RecordOf(std::int32_t number) const { return layout.Message(number).record; }
  RecordNumber MemberRecordOf(const std::string& name) const { return layout.Member(name).record; }

  // A 32-bit field of header record `record`, of message `number`'s header, of
  // text block `block`, of member record `record` or of member `name`'s record.
  void Header32(RecordNumber record, std::size_t field, std::int32_t v) {
    b::Put32(hdr, layout.HeaderOffset(record) + field, v);
  }
  void Message32(std::int32_t number, std::size_t field, std::int32_t v) {
    Header32(RecordOf(number), field, v);
  }
  void Block32(RecordNumber block, std::size_t field, std::int32_t v) {
    b::Put32(msg, layout.TextOffset(block) + field, v);
  }
  void Member32(RecordNumber record, std::size_t field, std::int32_t v) {
    b::Put32(mbr, layout.MemberOffset(record) + field, v);
  }
  void MemberNamed32(const std::string& name, std::size_t field, std::int32_t v) {
    Member32(MemberRecordOf(name), field, v);
  }
  // A byte of a text block or of a member record.
  void Block8(RecordNumber block, std::size_t field, std::uint8_t v) {
    msg.at(layout.TextOffset(block) + field) = v;
  }
  void Member8(RecordNumber record, std::size_t field, std::uint8_t v) {
    mbr.at(layout.MemberOffset(record) + field) = v;
  }
  // A counted string of header record `record` or of member record `record`.
  void HeaderString(RecordNumber record, std::size_t field, std::size_t capacity,
                    const std::string& s) {
    b::PutString(hdr, layout.HeaderOffset(record) + field, capacity, s);
  }
  void MemberString(RecordNumber record, std::size_t field, std::size_t capacity,
                    const std::string& s) {
    b::PutString(mbr, layout.MemberOffset(record) + field, capacity, s);
  }
  // A field at a file offset (FileHeader, base header, hash tables, tree header).
  static void File32(Bytes& file, std::size_t at, std::int32_t v) { b::Put32(file, at, v); }
  static void File16(Bytes& file, std::size_t at, std::uint16_t v) { b::Put16(file, at, v); }

  CheckReport Check() const { return CheckBaseImages(hdr, msg, mbr); }

  // Writes <name>.HDR, .MSG and .MBR (extensions spelled as given) into dir.
  void WriteTo(const std::string& dir, const std::string& name = "MAIL",
               const std::string& hdr_ext = ".HDR", const std::string& msg_ext = ".MSG",
               const std::string& mbr_ext = ".MBR") const {
    WriteFile(dir + "/" + name + hdr_ext, hdr);
    WriteFile(dir + "/" + name + msg_ext, msg);
    WriteFile(dir + "/" + name + mbr_ext, mbr);
  }

  static void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
};

// Builds the base `description` as subboard MAIL's.
inline TestBase Build(const b::BaseDescription& description) {
  b::BbsDescription d;
  d.Mail() = description;
  b::BuiltBbs built = b::BuildBbs(d);
  const b::BaseLayout& layout = built.Base();
  return TestBase{built.File(layout.hdr_file), built.File(layout.msg_file),
                  built.File(layout.mbr_file), layout};
}

// Message `number` with Id `id` to `to`, answering message `reply_to` (a
// Number; 0 starts a thread), in header record `record`.
inline b::MessageDescription Message(std::int32_t number, std::int32_t id, const std::string& to,
                                     std::int32_t reply_to, RecordNumber record = 0) {
  b::MessageDescription m;
  m.number = number;
  m.id = id;
  m.to = to;
  m.reply_to = reply_to;
  m.record = record;
  return m;
}

// Text of one block (up to 251 bytes) and of two.
inline const std::string kOneBlock = "A message of one text block.";
inline const std::string kTwoBlocks(400, 't');

// The base most tests start from: two threads with a reply to a reply and a
// second reply, one single message, shared text (from a block on and whole),
// a message without text, a recipient written in lower case, one recipient
// without a member record, a member with no messages, hash chains of three
// keys (Numbers 1, 1025, 2049 in bucket 1; Ids 100, 1124, 2148 in bucket
// 100), and free records in all three files. It lays out as follows.
//   header records: 1 msg 1 (Id 100), 2 msg 2 (Id 1124), 3 free, 4 msg 3 (Id 101),
//     5 msg 1025 (Id 2148), 6 msg 1026 (Id 102), 7 free, 8 msg 2049 (Id 103),
//     9 msg 2053 (Id 104), 10 msg 2054 (Id 1128); header free list 3 -> 7.
//   base list: 1, 2, 3, 1025, 1026, 2049, 2053, 2054.
//   ByNumber bucket 1: 2049 -> 1025 -> 1 (records 8, 5, 1); bucket 2: 1026 -> 2;
//     bucket 5: 2053; bucket 6: 2054.
//   ById bucket 100: 2148 -> 1124 -> 100 (records 5, 2, 1); bucket 104: 1128 -> 104.
//   threads: 100, 1124, 101, 2148 (101 replies to 1124, the others to 100);
//     102, 103, 1128 (both reply to 102); 104 alone.
//   members: 1 CAROL (root), 2 free, 3 ALICE, 4 EVE, 5 DAVE, 6 BOB;
//     tree CAROL(BOB(ALICE, -), EVE(DAVE, -)).
//   recipient lists: ALICE 1, 3, 2054; BOB 2, 1026; CAROL 1025; DAVE 2053; EVE
//     empty; 2049 is to NOBODY, who has no member record.
//   text: msg 1 1 -> 2, msg 2 3, msg 3 4 -> 2, msg 1025 5, msgs 1026 and 2049
//     6 -> 7, msg 2054 8, msg 2053 none; blocks 9 -> 10 free.
inline b::BaseDescription StandardDescription() {
  b::BaseDescription d;
  d.messages = {
      Message(1, 100, "ALICE", 0, 1),   Message(2, 1124, "BOB", 1, 2),
      Message(3, 101, "alice", 2, 4),   Message(1025, 2148, "CAROL", 1, 5),
      Message(1026, 102, "BOB", 0, 6),  Message(2049, 103, "NOBODY", 1026, 8),
      Message(2053, 104, "DAVE", 0, 9), Message(2054, 1128, "ALICE", 1026, 10),
  };
  d.messages[0].text = kTwoBlocks;
  d.messages[1].text = kOneBlock;
  d.messages[2].text = kOneBlock;  // then message 1's chain from its block 2 on
  d.messages[2].share_text_of = 1;
  d.messages[2].share_from_block = 1;
  d.messages[3].text = kOneBlock;
  d.messages[4].text = kTwoBlocks;
  d.messages[5].share_text_of = 1026;  // the whole chain, no text of its own
  d.messages[6].no_text = true;
  d.messages[7].text = kOneBlock;
  d.free_headers = {{.record = 3}, {.record = 7}};
  d.free_text_blocks = 2;
  d.members_for_recipients = false;
  d.members = {{"CAROL", 1}, {"ALICE", 3}, {"EVE", 4}, {"DAVE", 5}, {"BOB", 6}};
  d.free_members = 1;
  d.member_record_size = 100;
  return d;
}

inline TestBase StandardBase() {
  return Build(StandardDescription());
}

// Checks the base in memory.
inline CheckReport Check(const TestBase& base) {
  return base.Check();
}

// The lines of a report joined one per line, for readable failure output.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace postcull::checker::testing
