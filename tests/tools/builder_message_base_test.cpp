// The sample builder's message bases: threads, hash chains, lists, members, shared text,
// free lists, stale hints and the damage helpers, read back with independent walks.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/tools/builder_test_util.h"
#include "tools/builder/bbs_builder.h"

namespace postcull::builder {
namespace {

using testing::BalancedHeight;
using testing::WalkTree;

// Reads the named fields of a message header back from the image.
struct Header {
  std::uint8_t status;
  std::int32_t number, id, number_chain, id_chain, text_start;
  std::string from, to;
  Date date;
  std::int32_t times_read, reply_count, base_prev, base_next, thread_prev, thread_next,
      thread_first, last_reply, reply_to, recipient_prev, recipient_next, base_next_record,
      recipient_next_record;
};

Header ReadHeader(const BuiltBbs& b, RecordNumber r, const std::string& base = "MAIL") {
  const BaseLayout& l = b.Base(base);
  const auto& f = b.File(l.hdr_file);
  const std::size_t at = l.HeaderOffset(r);
  Header h;
  h.status = f[at];
  h.number = Get32(f, at + 1);
  h.id = Get32(f, at + 5);
  h.number_chain = Get32(f, at + 9);
  h.id_chain = Get32(f, at + 13);
  h.text_start = Get32(f, at + 17);
  h.from = GetString(f, at + 21, 29);
  h.to = GetString(f, at + 51, 72);
  h.date = Date{f[at + 124], f[at + 125], f[at + 126]};
  h.times_read = Get32(f, at + 127);
  h.reply_count = Get32(f, at + 131);
  h.base_prev = Get32(f, at + 198);
  h.base_next = Get32(f, at + 202);
  h.thread_prev = Get32(f, at + 206);
  h.thread_next = Get32(f, at + 210);
  h.thread_first = Get32(f, at + 214);
  h.last_reply = Get32(f, at + 218);
  h.reply_to = Get32(f, at + 222);
  h.recipient_prev = Get32(f, at + 226);
  h.recipient_next = Get32(f, at + 230);
  h.base_next_record = Get32(f, at + 236);
  h.recipient_next_record = Get32(f, at + 240);
  return h;
}

Header ReadMessage(const BuiltBbs& b, std::int32_t number) {
  return ReadHeader(b, b.Base().Message(number).record);
}

MessageDescription Msg(std::int32_t number, std::int32_t reply_to = 0,
                       const std::string& to = "JOHN SMITH") {
  MessageDescription m;
  m.number = number;
  m.reply_to = reply_to;
  m.to = to;
  return m;
}

// A thread with replies to replies, worked out by hand. Written in Number order:
//   1; 2 re 1; 3 re 2; 4 re 1; 5 re 3; 6 (a thread of its own); 7 re 2.
// Each reply goes after the message that ends its parent's replies:
//   chain 1, 2, 3, 5, 7, 4
//   LastReply: 1 -> 4, 2 -> 7, 3 -> 5, others themselves; ReplyCount 1: 2, 2: 2, 3: 1.
TEST(BuilderThreads, RepliesToRepliesMatchTheHandWorkedThread) {
  BbsDescription d;
  d.Mail().messages = {Msg(1), Msg(2, 1), Msg(3, 2), Msg(4, 1), Msg(5, 3), Msg(6), Msg(7, 2)};
  d.Mail().header_shuffle_seed = 99;  // record numbers differ from Numbers
  BuiltBbs b = BuildBbs(d);
  auto id = [](std::int32_t n) { return n == 0 ? 0 : n + 1000; };
  struct Expect {
    std::int32_t number, prev, next, first, last_reply, reply_to, reply_count;
  };
  const Expect table[] = {
      {1, 0, 2, 1, 4, 0, 2}, {2, 1, 3, 1, 7, 1, 2}, {3, 2, 5, 1, 5, 2, 1}, {5, 3, 7, 1, 5, 3, 0},
      {7, 5, 4, 1, 7, 2, 0}, {4, 7, 0, 1, 4, 1, 0}, {6, 0, 0, 6, 6, 0, 0},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.number);
    Header h = ReadMessage(b, e.number);
    EXPECT_EQ(h.id, id(e.number));
    EXPECT_EQ(h.thread_prev, id(e.prev));
    EXPECT_EQ(h.thread_next, id(e.next));
    EXPECT_EQ(h.thread_first, id(e.first));
    EXPECT_EQ(h.last_reply, id(e.last_reply));
    EXPECT_EQ(h.reply_to, id(e.reply_to));
    EXPECT_EQ(h.reply_count, e.reply_count);
  }
  bool shuffled = false;
  for (const MessageLayout& m : b.Base().messages) shuffled |= m.record != m.number;
  EXPECT_TRUE(shuffled);

  d.Mail().messages.push_back(Msg(8, 9));
  EXPECT_THROW(BuildBbs(d), std::invalid_argument);  // a reply to a later message
}

// Every bucket's chain, walked from its slot, holds strictly descending keys of that
// bucket, and together the chains hold every live header exactly once.
void ExpectChainsSoundAndComplete(const BuiltBbs& b, std::size_t table, std::size_t link,
                                  std::size_t key_offset) {
  const BaseLayout& l = b.Base();
  const auto& f = b.File(l.hdr_file);
  std::set<RecordNumber> seen;
  for (std::size_t bucket = 0; bucket < 1024; ++bucket) {
    RecordNumber r = Get32(f, table + 4 * bucket);
    std::int64_t previous = INT64_MAX;
    while (r != 0) {
      ASSERT_TRUE(seen.insert(r).second) << "record " << r << " twice";
      const std::int32_t key = Get32(f, l.HeaderOffset(r) + key_offset);
      EXPECT_EQ(static_cast<std::size_t>(key % 1024), bucket);
      EXPECT_LT(key, previous);
      previous = key;
      r = Get32(f, l.HeaderOffset(r) + link);
    }
  }
  std::set<RecordNumber> live;
  for (const MessageLayout& m : l.messages) live.insert(m.record);
  EXPECT_EQ(seen, live);
}

TEST(BuilderIndex, EveryHashChainDescendingAndComplete) {
  BbsDescription d;
  // Numbers and Ids that share buckets, given out of order, placed shuffled.
  const std::int32_t numbers[] = {1025, 1, 3073, 2049, 5, 1029, 7, 4101, 2};
  const std::int32_t ids[] = {10, 1034, 2058, 3082, 4106, 11, 1035, 99, 5130};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    MessageDescription m = Msg(numbers[i]);
    m.id = ids[i];
    d.Mail().messages.push_back(m);
  }
  d.Mail().free_headers = {{}, {}};
  d.Mail().header_shuffle_seed = 7;
  BuiltBbs b = BuildBbs(d);
  ExpectChainsSoundAndComplete(b, 140, 9, 1);
  ExpectChainsSoundAndComplete(b, 4236, 13, 5);
  const auto& f = b.File(b.Base().hdr_file);
  auto chain = [&](std::size_t bucket) {
    std::vector<std::int32_t> keys;
    for (RecordNumber r = Get32(f, 140 + 4 * bucket); r != 0;
         r = Get32(f, b.Base().HeaderOffset(r) + 9)) {
      keys.push_back(Get32(f, b.Base().HeaderOffset(r) + 1));
    }
    return keys;
  };
  EXPECT_EQ(chain(1), (std::vector<std::int32_t>{3073, 2049, 1025, 1}));
  EXPECT_EQ(chain(5), (std::vector<std::int32_t>{4101, 1029, 5}));
  EXPECT_EQ(Get32(f, 140), 0);  // bucket 0 is empty

  d.Mail().messages.push_back(Msg(6));
  d.Mail().messages.back().id = 99;
  EXPECT_THROW(BuildBbs(d), std::invalid_argument);  // an Id given twice
}

TEST(BuilderLists, BaseListRecipientListsMembersAndHints) {
  BbsDescription d;
  BaseDescription& mail = d.Mail();
  mail.messages = {Msg(3, 0, "bob"),     Msg(10, 0, "Alice"), Msg(11, 0, "BOB"),
                   Msg(12, 0, "nobody"), Msg(20, 0, "alice"), Msg(21, 0, "Bob")};
  mail.members = {{.name = "Zed"}, {.name = "carol"}};
  mail.recipients_without_member = {"NOBODY"};
  mail.header_shuffle_seed = 3;
  mail.member_shuffle_seed = 5;
  BuiltBbs b = BuildBbs(d);
  const BaseLayout& l = b.Base();
  const auto& hdr = b.File(l.hdr_file);
  EXPECT_EQ(Get32(hdr, 12 + 83), 6);
  EXPECT_EQ(Get32(hdr, 12 + 91), 3);
  EXPECT_EQ(Get32(hdr, 12 + 95), 21);
  // The base list, walked forward by the hints and backward by numbers.
  std::vector<std::int32_t> forward;
  for (RecordNumber r = l.Message(3).record; r != 0;) {
    Header h = ReadHeader(b, r);
    forward.push_back(h.number);
    if (h.base_next == 0) {
      EXPECT_EQ(h.base_next_record, 0);
      break;
    }
    EXPECT_EQ(h.base_next_record, l.Message(h.base_next).record);
    EXPECT_EQ(ReadMessage(b, h.base_next).base_prev, h.number);
    r = h.base_next_record;
  }
  EXPECT_EQ(forward, (std::vector<std::int32_t>{3, 10, 11, 12, 20, 21}));
  // Recipient lists by upper-cased name.
  Header h = ReadMessage(b, 11);
  EXPECT_EQ(h.recipient_prev, 3);
  EXPECT_EQ(h.recipient_next, 21);
  EXPECT_EQ(h.recipient_next_record, l.Message(21).record);
  EXPECT_EQ(ReadMessage(b, 21).recipient_next, 0);
  EXPECT_EQ(ReadMessage(b, 21).recipient_next_record, 0);
  EXPECT_EQ(ReadMessage(b, 12).recipient_prev, 0);
  EXPECT_EQ(ReadMessage(b, 12).recipient_next, 0);
  EXPECT_EQ(ReadMessage(b, 12).to, "nobody");
  // Members: a balanced tree in name order, with their list ends.
  const auto& mbr = b.File(l.mbr_file);
  EXPECT_EQ(Get16(mbr, 2), 128);
  auto w = WalkTree(mbr, 17, 25);
  ASSERT_FALSE(w.loop);
  std::vector<std::string> names;
  for (auto& [n, r] : w.in_order) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"ALICE", "BOB", "CAROL", "ZED"}));
  EXPECT_EQ(w.height, BalancedHeight(4));
  for (const MemberLayout& m : l.members) {
    const std::size_t at = l.MemberOffset(m.record);
    EXPECT_EQ(GetString(mbr, at + 17, 25), m.name);
    EXPECT_EQ(Get32(mbr, at + 53), m.first_message) << m.name;
    EXPECT_EQ(Get32(mbr, at + 57), m.last_message) << m.name;
  }
  EXPECT_EQ(l.Member("bob").first_message, 3);
  EXPECT_EQ(l.Member("bob").last_message, 21);
  EXPECT_EQ(l.Member("alice").first_message, 10);
  EXPECT_EQ(l.Member("alice").last_message, 20);
  EXPECT_EQ(l.Member("carol").first_message, 0);
  EXPECT_THROW(l.Member("nobody"), std::out_of_range);
}

// Text chains shared wholly and from some block on: each block's use count is the number
// of headers whose chain reaches it. Free blocks carry the free mark and are linked.
TEST(BuilderText, SharedChainsUseCountsAndFreeList) {
  BbsDescription d;
  BaseDescription& mail = d.Mail();
  mail.messages = {Msg(1), Msg(2), Msg(3), Msg(4)};
  mail.messages[0].text = std::string(600, 'a');  // three blocks: 251 + 251 + 98
  mail.messages[1].share_text_of = 1;             // the whole chain of 1
  mail.messages[2].text = "own";
  mail.messages[2].share_text_of = 1;  // its own block, then 1's chain from block 1
  mail.messages[2].share_from_block = 1;
  mail.messages[3].no_text = true;
  mail.free_text_blocks = 2;
  mail.text_shuffle_seed = 11;
  BuiltBbs b = BuildBbs(d);
  const BaseLayout& l = b.Base();
  const auto& msg = b.File(l.msg_file);
  const auto& c1 = l.Message(1).text_chain;
  ASSERT_EQ(c1.size(), 3u);
  EXPECT_EQ(l.Message(2).text_chain, c1);
  ASSERT_EQ(l.Message(3).text_chain.size(), 3u);
  EXPECT_EQ(l.Message(3).text_chain[1], c1[1]);
  EXPECT_TRUE(l.Message(4).text_chain.empty());
  EXPECT_EQ(ReadMessage(b, 4).text_start, 0);
  EXPECT_EQ(ReadMessage(b, 2).text_start, c1[0]);
  EXPECT_EQ(ReadMessage(b, 3).text_start, l.Message(3).text_chain[0]);
  auto use = [&](RecordNumber r) { return msg[l.TextOffset(r)]; };
  auto next = [&](RecordNumber r) { return Get32(msg, l.TextOffset(r) + 252); };
  EXPECT_EQ(use(c1[0]), 2);
  EXPECT_EQ(use(c1[1]), 3);
  EXPECT_EQ(use(c1[2]), 3);
  EXPECT_EQ(use(l.Message(3).text_chain[0]), 1);
  EXPECT_EQ(next(c1[0]), c1[1]);
  EXPECT_EQ(next(c1[1]), c1[2]);
  EXPECT_EQ(next(c1[2]), 0);
  EXPECT_EQ(next(l.Message(3).text_chain[0]), c1[1]);
  EXPECT_EQ(msg[l.TextOffset(c1[0]) + 1], 'a');
  EXPECT_EQ(msg[l.TextOffset(c1[2]) + 98], 'a');
  EXPECT_EQ(msg.size(), 12u + 6 * 256);
  ASSERT_EQ(l.text_free_list.size(), 2u);
  EXPECT_EQ(Get32(msg, 8), l.text_free_list[0]);
  EXPECT_EQ(use(l.text_free_list[0]), 0xFF);
  EXPECT_EQ(Get32(msg, l.TextOffset(l.text_free_list[0]) + 2), l.text_free_list[1]);
  EXPECT_EQ(Get32(msg, l.TextOffset(l.text_free_list[1]) + 2), 0);
}

// A message that moved: its old record is free but still shows its Number at offset 1
// (byte 1 survives FreeRecord, bytes 2..4 are 0 at the list's tail), and the hints of its
// predecessors name that old record.
TEST(BuilderHints, MovedMessageLeavesStaleHintsAtItsFreedOldRecord) {
  BbsDescription d;
  BaseDescription& mail = d.Mail();
  mail.messages = {Msg(1), Msg(2, 0, "MARY"), Msg(3), Msg(4)};
  mail.messages[2].moved = true;
  mail.free_headers = {{.old_number = 300}};
  BuiltBbs b = BuildBbs(d);
  const BaseLayout& l = b.Base();
  const auto& hdr = b.File(l.hdr_file);
  const MessageLayout& m3 = l.Message(3);
  ASSERT_NE(m3.old_record, 0);
  ASSERT_EQ(l.header_free_list.size(), 2u);
  EXPECT_EQ(l.header_free_list.back(), m3.old_record);
  EXPECT_EQ(Get32(hdr, 8), l.header_free_list.front());
  const std::size_t old_at = l.HeaderOffset(m3.old_record);
  EXPECT_EQ(hdr[old_at], 0xFF);
  EXPECT_EQ(Get32(hdr, old_at + 1), 3);  // the old Number shows through
  EXPECT_EQ(Get32(hdr, old_at + 2), 0);  // the end of the free list
  // The first free record: an old Number of 300 keeps its low byte only.
  const std::size_t first_at = l.HeaderOffset(l.header_free_list.front());
  EXPECT_EQ(hdr[first_at], 0xFF);
  EXPECT_EQ(hdr[first_at + 1], 300 & 0xFF);
  EXPECT_EQ(Get32(hdr, first_at + 2), m3.old_record);
  // Stale hints in both lists of the predecessors.
  EXPECT_EQ(ReadMessage(b, 2).base_next_record, m3.old_record);
  EXPECT_EQ(ReadMessage(b, 1).recipient_next_record, m3.old_record);
  EXPECT_EQ(ReadMessage(b, 1).base_next_record, l.Message(2).record);
  // The live header is in the index; the old one is not.
  ExpectChainsSoundAndComplete(b, 140, 9, 1);
}

// Bytes that no field of the header names carry varied non-zero filler; live records never
// carry the free mark.
TEST(BuilderFiller, HeaderBaseHeaderAndMemberFillerIsNonZero) {
  BbsDescription d;
  d.Mail().messages = {Msg(1), Msg(2, 1), Msg(3)};
  BuiltBbs b = BuildBbs(d);
  const BaseLayout& l = b.Base();
  const auto& hdr = b.File(l.hdr_file);
  std::set<std::uint8_t> values;
  for (const MessageLayout& m : l.messages) {
    const std::size_t at = l.HeaderOffset(m.record);
    EXPECT_NE(hdr[at], 0xFF);
    for (std::size_t off = 135; off < 198; ++off) values.insert(hdr[at + off]);
    for (std::size_t off : {234u, 235u, 244u, 250u, 255u}) values.insert(hdr[at + off]);
  }
  for (std::size_t off : {87u, 99u, 107u, 113u, 127u}) values.insert(hdr[12 + off]);
  values.insert(hdr[0]);
  values.insert(hdr[1]);
  EXPECT_EQ(values.count(0), 0u);
  EXPECT_GT(values.size(), 100u);
  EXPECT_EQ(hdr.size(), 8332u + 3 * 256);
  EXPECT_EQ(Get16(hdr, 2), 256);
  EXPECT_EQ(Get32(hdr, 4), 8332);
  EXPECT_EQ(Get32(hdr, 8), 0);
  const auto& mbr = b.File(l.mbr_file);
  for (std::size_t off : {16u, 20u, 23u}) EXPECT_NE(mbr[off], 0);
  EXPECT_NE(mbr[l.MemberOffset(1) + 61], 0);
  EXPECT_NE(mbr[l.MemberOffset(1) + 127], 0);
}

TEST(BuilderDamage, RecordSizesAndLoops) {
  for (std::uint16_t size : {std::uint16_t{255}, std::uint16_t{300}}) {
    BbsDescription d;
    d.Mail().messages = {Msg(1), Msg(2)};
    d.Mail().header_record_size = size;
    BuiltBbs b = BuildBbs(d);
    const auto& hdr = b.File(b.Base().hdr_file);
    EXPECT_EQ(Get16(hdr, 2), size);
    EXPECT_EQ(hdr.size(), 8332u + 2u * size);
    EXPECT_EQ(ReadMessage(b, 2).base_prev, 1);
  }
  BbsDescription d;
  d.Mail().messages = {Msg(1), Msg(1025), Msg(1026, 1), Msg(2049)};
  d.Mail().messages[0].text = std::string(300, 'x');
  BuiltBbs b = BuildBbs(d);
  const BaseLayout& l = b.Base();
  LoopHashChain(b, "MAIL", IndexKind::kByNumber, 1);  // tail of 2049, 1025, 1
  EXPECT_EQ(ReadMessage(b, 1).number_chain, l.Message(2049).record);
  LoopHashChain(b, "MAIL", IndexKind::kById, 1026);  // the head of its own chain
  EXPECT_EQ(ReadMessage(b, 1026).id_chain, l.Message(1026).record);
  LoopThreadChain(b, "MAIL", 1026);
  EXPECT_EQ(ReadMessage(b, 1026).thread_next, 1001);
  LoopTextChain(b, "MAIL", 1);
  const auto& chain = l.Message(1).text_chain;
  EXPECT_EQ(Get32(b.File(l.msg_file), l.TextOffset(chain.back()) + 252), chain.front());
  LoopTree(b.File(l.mbr_file));
  EXPECT_TRUE(WalkTree(b.File(l.mbr_file), 17, 25).loop);
}

}  // namespace
}  // namespace postcull::builder
