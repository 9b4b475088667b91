#include "fuzz/fuzz_board.h"

#include <chrono>
#include <climits>

namespace postcull::fuzz {

namespace b = postcull::builder;

namespace {

// The builder's two-digit-year date `days` before kFuzzToday (negative: after).
b::Date DaysBefore(int days) {
  using namespace std::chrono;
  const year_month_day today{year{kFuzzToday.year}, month{kFuzzToday.month}, day{kFuzzToday.day}};
  const year_month_day then{sys_days{today} - std::chrono::days{days}};
  return b::Date{static_cast<std::uint8_t>(static_cast<int>(then.year()) % 100),
                 static_cast<std::uint8_t>(static_cast<unsigned>(then.month())),
                 static_cast<std::uint8_t>(static_cast<unsigned>(then.day()))};
}

b::MessageDescription Mail(std::int32_t number, int age_days, std::int32_t times_read,
                           const std::string& to, const std::string& from) {
  b::MessageDescription m;
  m.number = number;
  m.date = DaysBefore(age_days);
  m.times_read = times_read;
  m.to = to;
  m.from = from;
  return m;
}

b::BbsDescription Layout(std::int16_t node_count) {
  b::BbsDescription d;
  d.bbs_dir = "BBS";
  d.drives = {{'C', ""}};
  d.config.data_path = "C:\\BBS\\DATA\\";
  d.config.node_number = 1;
  d.config.node_count = node_count;
  d.config.delay_method = 3;  // no waits between lock attempts
  for (b::SubboardDescription& s : d.subboards) s.path = "C:\\BBS\\" + s.name + "\\";
  return d;
}

// Two nodes; a base whose deletions take every step: threads with replies,
// shared text blocks, a text of three blocks, a moved message's stale hints,
// free header and text records, and messages that stay.
b::BbsDescription ThreadedBoard() {
  b::BbsDescription d = Layout(2);
  d.nodes.byte_size = 2 * b::kNodeRecordSize;  // the run adds node 2's record
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      Mail(1, 400, 3, "JOHN SMITH", "MARY JONES"),    Mail(2, 400, 1, "MARY JONES", "JOHN SMITH"),
      Mail(3, 30, 1, "MARY JONES", "SYSOP"),          Mail(4, 29, 1, "SYSOP", "MARY JONES"),
      Mail(5, 0, 1, "JOHN SMITH", "SYSOP"),           Mail(6, -1, 4, "Mary Jones", "JOHN SMITH"),
      Mail(7, 30, 0, "JOHN SMITH", "SYSOP"),          Mail(8, 100, -5, "SYSOP", "JOHN SMITH"),
      Mail(9, 60, 2, "MARY JONES", "SYSOP"),          Mail(10, 31, 1, "SYSOP", "JOHN SMITH"),
      Mail(11, 45, INT32_MIN, "JOHN SMITH", "SYSOP"), Mail(20, 35, 1, "JOHN SMITH", "MARY JONES"),
  };
  mail.messages[1].reply_to = 1;
  mail.messages[8].reply_to = 1;
  mail.messages[9].share_text_of = 3;
  mail.messages[2].text = std::string(600, 'x');
  mail.messages[9].share_from_block = 1;
  mail.messages[11].moved = true;
  mail.free_headers = {{}, {.old_number = 13}};
  mail.free_text_blocks = 2;
  mail.header_shuffle_seed = 7;
  mail.text_shuffle_seed = 11;
  return d;
}

// One node (no locks at all); members without mail, a recipient without a
// member record, a deep member tree and a long thread.
b::BbsDescription MembersBoard() {
  b::BbsDescription d = Layout(1);
  d.users.users = {"SYSOP", "JOHN SMITH", "MARY JONES", "ALICE", "BOB"};
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      Mail(1, 90, 2, "ALICE", "BOB"),   Mail(2, 80, 1, "BOB", "ALICE"),
      Mail(3, 70, 5, "ALICE", "BOB"),   Mail(4, 60, 1, "CAROL", "SYSOP"),
      Mail(5, 50, 0, "BOB", "ALICE"),   Mail(6, 40, 3, "SYSOP", "CAROL"),
      Mail(7, 10, 9, "ALICE", "SYSOP"), Mail(8, 35, 1, "MARY JONES", "BOB"),
  };
  for (int i = 1; i < 7; ++i) mail.messages[i].reply_to = i;  // one thread, each answering the last
  mail.messages[5].text = std::string(300, 'y');
  mail.messages[6].share_text_of = 6;
  mail.members = {{"ZED"}, {"AARON"}, {"MIKE"}};
  mail.recipients_without_member = {"CAROL"};
  mail.free_members = 1;
  mail.id_offset = 5000;
  mail.member_shuffle_seed = 3;
  return d;
}

FuzzBoard Make(const std::string& name, const b::BbsDescription& description) {
  FuzzBoard board;
  board.name = name;
  board.built = b::BuildBbs(description);
  for (const auto& [key, bytes] : board.built.files) board.files[DosPathOfKey(key)] = bytes;
  return board;
}

}  // namespace

std::string DosPathOfKey(const std::string& key) {
  std::string dos = "C:\\" + key;
  for (char& c : dos)
    if (c == '/') c = '\\';
  return dos;
}

const std::vector<std::string>& PatchableFiles() {
  static const std::vector<std::string> files = {kConfigPath, kNodesPath, kUserPath, kSubboardPath,
                                                 kHdrPath,    kMsgPath,   kMbrPath,  kJournalPath};
  return files;
}

const std::vector<FuzzBoard>& FuzzBoards() {
  // Built once: the fuzzer calls the target millions of times in one process.
  static const std::vector<FuzzBoard> boards = {Make("threaded", ThreadedBoard()),
                                                Make("members", MembersBoard())};
  return boards;
}

}  // namespace postcull::fuzz
