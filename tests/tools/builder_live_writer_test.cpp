// The live writer: a message added to a base on disk under the lock protocol gives the
// same bytes as the builder writing that base whole (text sharing included), uses the
// free lists, inserts new members into the tree, and waits for (or refuses) a lock another
// process holds; a read raises TimesRead and nothing else; a deletion leaves a sound base
// and touches nothing when the message is absent or the lock cannot be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "tests/tools/builder_test_util.h"
#include "tools/builder/bbs_builder.h"
#include "tools/builder/live_writer.h"
#include "tools/checker/base_checker.h"

namespace postcull::builder {
namespace {

namespace fs = std::filesystem;

class LiveWriterTest : public ::testing::Test {
 protected:
  BuiltBbs Write(const BaseDescription& base) {
    BbsDescription d;
    d.Mail() = base;
    BuiltBbs b = BuildBbs(d);
    WriteBbs(b, root_.string());
    return b;
  }
  LiveBaseFiles Files(const BuiltBbs& b) const {
    const BaseLayout& l = b.Base();
    return {(root_ / l.hdr_file).string(), (root_ / l.msg_file).string(),
            (root_ / l.mbr_file).string()};
  }
  std::vector<std::uint8_t> Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }
  // Compares the three files on disk with the images the builder makes of `expected`.
  void ExpectFilesEqualBuilt(const BuiltBbs& on_disk, const BaseDescription& expected) {
    BbsDescription d;
    d.Mail() = expected;
    BuiltBbs want = BuildBbs(d);
    const LiveBaseFiles f = Files(on_disk);
    EXPECT_TRUE(Same(Read(f.hdr), want.File(want.Base().hdr_file))) << "MAIL.HDR";
    EXPECT_TRUE(Same(Read(f.msg), want.File(want.Base().msg_file))) << "MAIL.MSG";
    EXPECT_TRUE(Same(Read(f.mbr), want.File(want.Base().mbr_file))) << "MAIL.MBR";
  }
  // Equal bytes, or the sizes and the first offsets that differ.
  static ::testing::AssertionResult Same(const std::vector<std::uint8_t>& got,
                                         const std::vector<std::uint8_t>& want) {
    if (got == want) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << got.size() << " bytes, expected " << want.size() << ";";
    int shown = 0;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()) && shown < 8; ++i) {
      if (got[i] == want[i]) continue;
      failure << " offset " << i << ": " << int(got[i]) << " for " << int(want[i]) << ";";
      ++shown;
    }
    return failure;
  }

  const postcull::testing::TempDir dir_{"builder-live"};
  const fs::path root_{dir_.path()};
};

MessageDescription Msg(std::int32_t number, std::int32_t reply_to, const std::string& to) {
  MessageDescription m;
  m.number = number;
  m.reply_to = reply_to;
  m.to = to;
  m.from = "NODE " + std::to_string(number % 3 + 1);
  m.age_days = number;
  m.times_read = number % 4;
  return m;
}

LiveMessage Live(const MessageDescription& m) {
  LiveMessage l;
  l.from = m.from;
  l.to = m.to;
  l.age_days = m.age_days;
  l.times_read = m.times_read;
  l.reply_to = m.reply_to;
  l.text = m.text;
  return l;
}

// A reply to the end of a reply subtree: the parent and two more ancestors end their
// replies at the new message. Byte for byte what the builder writes for the whole base.
TEST_F(LiveWriterTest, OneReplyGivesTheBuildersBytes) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "ALICE"), Msg(2, 1, "BOB"), Msg(3, 2, "ALICE"), Msg(4, 1, "bob"),
                   Msg(5, 3, "CAROL")};
  base.messages[2].text = std::string(400, 't');
  BuiltBbs b = Write(base);
  MessageDescription six = Msg(6, 5, "Alice");
  six.text = std::string(700, 's');
  LiveAddResult r = AddMessageLive(Files(b), Live(six));
  ASSERT_TRUE(r.added) << r.error;
  EXPECT_EQ(r.number, 6);
  EXPECT_EQ(r.id, 1006);
  EXPECT_EQ(r.record, 6);
  EXPECT_EQ(r.text_chain.size(), 3u);
  EXPECT_FALSE(r.new_member);
  base.messages.push_back(six);
  ExpectFilesEqualBuilt(b, base);
}

// A whole base written message by message by the live writer, from an empty base whose
// members exist: the same bytes as the builder's, hash collisions and threads included.
TEST_F(LiveWriterTest, ASequenceOfAddsGivesTheBuildersBytes) {
  BaseDescription empty;
  empty.members = {{.name = "ALICE"}, {.name = "BOB"}, {.name = "CAROL"}, {.name = "DAVE"}};
  BuiltBbs b = Write(empty);
  BaseDescription full = empty;
  const std::int32_t numbers[] = {1, 2, 5, 1025, 1029, 2049, 2050, 3073, 3074, 4097};
  const char* const to[] = {"ALICE", "BOB",  "alice", "Carol", "BOB",
                            "ALICE", "dave", "BOB",   "CAROL", "ALICE"};
  const std::int32_t reply_to[] = {0, 1, 1, 2, 0, 1025, 5, 2049, 1029, 2};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    MessageDescription m = Msg(numbers[i], reply_to[i], to[i]);
    LiveMessage l = Live(m);
    l.number = numbers[i];
    l.id = numbers[i] + 1000;  // the builder's Ids
    LiveAddResult r = AddMessageLive(Files(b), l);
    ASSERT_TRUE(r.added) << r.error;
    full.messages.push_back(m);
  }
  ExpectFilesEqualBuilt(b, full);
}

TEST_F(LiveWriterTest, FreeRecordsAreTakenFirstAndNewMembersHangInTheTree) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "MARY"), Msg(2, 0, "OLD USER"), Msg(3, 0, "mary"),
                   Msg(4, 0, "old user")};
  base.free_headers = {{.old_number = 77}, {}};
  base.free_text_blocks = 2;
  base.free_members = 1;
  base.recipients_without_member = {"OLD USER"};
  BuiltBbs b = Write(base);
  const BaseLayout& l = b.Base();
  // To a name without a member record: a member is made from the free record, and its
  // list starts at the oldest message to that name.
  LiveMessage m;
  m.to = "Old User";
  m.text = std::string(300, 'x');  // two blocks: both free blocks
  LiveAddResult r = AddMessageLive(Files(b), m);
  ASSERT_TRUE(r.added) << r.error;
  EXPECT_EQ(r.number, 5);
  EXPECT_EQ(r.record, l.header_free_list[0]);
  EXPECT_EQ(r.text_chain, l.text_free_list);
  EXPECT_TRUE(r.new_member);
  EXPECT_EQ(r.member_record, l.member_free_list[0]);
  auto hdr = Read(Files(b).hdr);
  auto msg = Read(Files(b).msg);
  auto mbr = Read(Files(b).mbr);
  EXPECT_EQ(Get32(hdr, 8), l.header_free_list[1]);
  EXPECT_EQ(Get32(msg, 8), 0);
  EXPECT_EQ(Get32(mbr, 8), 0);
  EXPECT_EQ(Get32(hdr, 12 + 83), 5);
  EXPECT_EQ(Get32(hdr, 12 + 95), 5);
  const std::size_t at = l.HeaderOffset(r.record);
  EXPECT_NE(hdr[at], 0xFF);
  EXPECT_EQ(Get32(hdr, at + 226), 4);  // RecipientPrev: the latest message to OLD USER
  EXPECT_EQ(Get32(hdr, l.HeaderOffset(l.Message(4).record) + 230), 5);
  EXPECT_EQ(Get32(hdr, l.HeaderOffset(l.Message(4).record) + 240), r.record);
  EXPECT_EQ(Get32(hdr, l.HeaderOffset(l.Message(4).record) + 202), 5);
  EXPECT_EQ(Get32(hdr, l.HeaderOffset(l.Message(4).record) + 236), r.record);
  EXPECT_EQ(msg[l.TextOffset(r.text_chain[0])], 1);
  EXPECT_EQ(Get32(msg, l.TextOffset(r.text_chain[0]) + 252), r.text_chain[1]);
  EXPECT_EQ(Get32(msg, l.TextOffset(r.text_chain[1]) + 252), 0);
  const std::size_t mat = l.MemberOffset(r.member_record);
  EXPECT_EQ(GetString(mbr, mat + 17, 25), "OLD USER");
  EXPECT_EQ(Get32(mbr, mat + 53), 2);
  EXPECT_EQ(Get32(mbr, mat + 57), 5);
  auto w = testing::WalkTree(mbr, 17, 25);
  ASSERT_FALSE(w.loop);
  std::vector<std::string> names;
  for (auto& [n, rec] : w.in_order) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"MARY", "OLD USER"}));

  // The same Number again, a Number below LastMessage, a reply to a missing message: refused
  // with nothing written.
  for (LiveMessage bad : {LiveMessage{.number = 5}, LiveMessage{.number = 3},
                          LiveMessage{.reply_to = 99}, LiveMessage{.id = 1001}}) {
    LiveAddResult refused = AddMessageLive(Files(b), bad);
    EXPECT_FALSE(refused.added);
    EXPECT_FALSE(refused.error.empty());
  }
  EXPECT_EQ(Read(Files(b).hdr), hdr);
  EXPECT_EQ(Read(Files(b).msg), msg);
  EXPECT_EQ(Read(Files(b).mbr), mbr);
}

// True when thread `tid` of this process is blocked in fcntl (a waiting lock call).
bool InFcntl(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_fcntl;
}

// Another process (here: another open file description) holds the .HDR lock: without
// waiting the add is refused and writes nothing; with waiting it completes once released,
// which happens when the add is seen blocked in its lock call.
TEST_F(LiveWriterTest, WaitsForTheHeaderLockOrRefuses) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "ALICE")};
  BuiltBbs b = Write(base);
  const LiveBaseFiles f = Files(b);
  const auto before = Read(f.hdr);
  int other = ::open(f.hdr.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(LockFileHeader(other, false));
  LiveAddResult r = AddMessageLive(f, LiveMessage{}, LiveOptions{.wait_for_locks = false});
  EXPECT_FALSE(r.added);
  EXPECT_EQ(Read(f.hdr), before);

  const auto writer = static_cast<pid_t>(::syscall(SYS_gettid));
  bool saw_waiting = false;
  std::thread release([other, writer, &saw_waiting] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(saw_waiting = InFcntl(writer)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UnlockFileHeader(other);
  });
  r = AddMessageLive(f, LiveMessage{});
  release.join();
  ::close(other);
  EXPECT_TRUE(saw_waiting) << "the add waited for the lock";
  EXPECT_TRUE(r.added) << r.error;
  EXPECT_EQ(r.number, 2);
  // After the add, no lock is left behind.
  int probe = ::open(f.hdr.c_str(), O_RDWR);
  EXPECT_TRUE(LockFileHeader(probe, false));
  ::close(probe);
}

// Shared text: a chain continued from another message's second block (with text of its
// own), and a message with no text of its own sharing a whole chain. The tails gain one
// use per sharer; the bytes are the builder's.
TEST_F(LiveWriterTest, SharedTextGivesTheBuildersBytes) {
  BaseDescription empty;
  empty.members = {{.name = "ALICE"}, {.name = "BOB"}};
  BuiltBbs b = Write(empty);
  BaseDescription full = empty;
  MessageDescription one = Msg(1, 0, "ALICE");
  one.text = std::string(600, 'o');  // three blocks
  MessageDescription two = Msg(2, 1, "BOB");
  two.text = "Quoting:";
  two.share_text_of = 1;
  two.share_from_block = 1;
  MessageDescription three = Msg(3, 0, "ALICE");
  three.share_text_of = 2;
  for (const MessageDescription& m : {one, two, three}) {
    LiveMessage l = Live(m);
    l.number = m.number;
    l.id = m.number + 1000;  // the builder's Ids
    l.share_text_of = m.share_text_of;
    l.share_from_block = m.share_from_block;
    LiveAddResult r = AddMessageLive(Files(b), l);
    ASSERT_TRUE(r.added) << r.error;
    full.messages.push_back(m);
  }
  ExpectFilesEqualBuilt(b, full);

  // A block past the end of the chain, and a message that is not there: refused, and
  // nothing is written.
  const auto hdr = Read(Files(b).hdr), msg = Read(Files(b).msg);
  for (LiveMessage bad :
       {LiveMessage{.share_text_of = 1, .share_from_block = 3}, LiveMessage{.share_text_of = 9}}) {
    LiveAddResult refused = AddMessageLive(Files(b), bad);
    EXPECT_FALSE(refused.added);
    EXPECT_FALSE(refused.error.empty());
  }
  EXPECT_EQ(Read(Files(b).hdr), hdr);
  EXPECT_EQ(Read(Files(b).msg), msg);
}

// A node's host files, open for several changes.
struct OpenBase {
  explicit OpenBase(const LiveBaseFiles& f)
      : hdr(f.hdr, false), msg(f.msg, false), mbr(f.mbr, false), base{hdr, msg, mbr} {}
  HostLiveFile hdr, msg, mbr;
  LiveBase base;
};

// A read raises TimesRead by one and changes nothing else; it gives the text chain as the
// builder laid it out. A Number not in the base is not found and writes nothing.
TEST_F(LiveWriterTest, AReadRaisesTimesReadAndReturnsTheText) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "ALICE"), Msg(2, 1, "BOB"), Msg(3, 0, "ALICE")};
  base.messages[1].text = std::string(300, 'r');
  BuiltBbs b = Write(base);
  OpenBase open(Files(b));
  LiveReadResult r = ReadMessageLive(open.base, 2);
  ASSERT_TRUE(r.found) << r.error;
  EXPECT_EQ(r.times_read, base.messages[1].times_read + 1);
  EXPECT_EQ(r.from, base.messages[1].from);
  EXPECT_EQ(r.to, "BOB");
  EXPECT_EQ(r.text_chain, b.Base().Message(2).text_chain);
  ASSERT_EQ(r.text_data.size(), 2 * kTextDataSize);
  EXPECT_EQ(std::string(r.text_data.begin(), r.text_data.begin() + 300), std::string(300, 'r'));
  base.messages[1].times_read += 1;
  ExpectFilesEqualBuilt(b, base);

  const auto hdr = Read(Files(b).hdr);
  EXPECT_FALSE(ReadMessageLive(open.base, 4).found);
  EXPECT_EQ(Read(Files(b).hdr), hdr);
}

// Deleting every message of a threaded base with shared text, one by one in a mixed
// order: after each deletion the checker finds the base sound with one message fewer;
// at the end every record is free. Deleting a Number again finds nothing and writes
// nothing.
TEST_F(LiveWriterTest, DeletionsLeaveASoundBaseDownToEmpty) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "ALICE"), Msg(2, 1, "BOB"),   Msg(3, 2, "ALICE"),
                   Msg(4, 1, "bob"),   Msg(5, 3, "CAROL"), Msg(1025, 0, "ALICE")};
  base.messages[1].share_text_of = 1;
  base.messages[4].text = std::string(500, 'c');
  base.messages[5].share_text_of = 5;
  base.messages[5].share_from_block = 1;
  BuiltBbs b = Write(base);
  const LiveBaseFiles f = Files(b);
  OpenBase open(f);
  int left = static_cast<int>(base.messages.size());
  for (std::int32_t n : {2, 5, 1, 1025, 4, 3}) {
    SCOPED_TRACE(n);
    LiveDeleteResult r = DeleteMessageLive(open.base, n);
    ASSERT_TRUE(r.deleted) << r.error;
    EXPECT_EQ(r.record, b.Base().Message(n).record);
    --left;
    checker::CheckReport report = checker::CheckBase(f.hdr, f.msg, f.mbr);
    EXPECT_TRUE(report.Sound()) << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.messages, left);
  }
  EXPECT_EQ(Get32(Read(f.hdr), 12 + 83), 0);
  const auto hdr = Read(f.hdr), msg = Read(f.msg), mbr = Read(f.mbr);
  LiveDeleteResult again = DeleteMessageLive(open.base, 3);
  EXPECT_FALSE(again.deleted);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(Read(f.hdr), hdr);
  EXPECT_EQ(Read(f.msg), msg);
  EXPECT_EQ(Read(f.mbr), mbr);
}

// A deletion or a read whose header lock another process holds (no waiting) fails and
// writes nothing.
TEST_F(LiveWriterTest, ADeletionOrReadWithoutTheLockWritesNothing) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "ALICE"), Msg(2, 1, "BOB")};
  BuiltBbs b = Write(base);
  const LiveBaseFiles f = Files(b);
  const auto before = Read(f.hdr);
  int other = ::open(f.hdr.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(LockFileHeader(other, false));
  OpenBase open(f);
  LiveDeleteResult d = DeleteMessageLive(open.base, 2);
  EXPECT_FALSE(d.deleted);
  EXPECT_NE(d.error, "");
  LiveReadResult r = ReadMessageLive(open.base, 2);
  EXPECT_FALSE(r.found);
  EXPECT_NE(r.error, "");
  ::close(other);
  EXPECT_EQ(Read(f.hdr), before);
}

// Chosen keys: with a step and a phase, the smallest key of that phase above LastMessage,
// the highest key and the floor; Ids likewise.
TEST_F(LiveWriterTest, ChosenKeysKeepToTheirPhaseAndFloors) {
  BaseDescription base;
  base.messages = {Msg(1, 0, "ALICE"), Msg(7, 0, "BOB")};  // Ids 1001 and 1007
  BuiltBbs b = Write(base);
  struct Case {
    std::int32_t number_floor, id_floor, step, phase;
    std::int32_t number, id;
  };
  for (const Case& c : {Case{0, 0, 3, 2, 8, 1010}, Case{20, 2000, 3, 1, 22, 2002},
                        Case{0, 0, 1, 0, 23, 2003}, Case{0, 0, 4, 4, 24, 2004}}) {
    LiveMessage m;
    m.number_floor = c.number_floor;
    m.id_floor = c.id_floor;
    m.key_step = c.step;
    m.key_phase = c.phase;
    LiveAddResult r = AddMessageLive(Files(b), m);
    ASSERT_TRUE(r.added) << r.error;
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.id, c.id);
  }
}

}  // namespace
}  // namespace postcull::builder
