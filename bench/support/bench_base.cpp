/*
 * Generates a synthetic mail base and puts it in place of the one in a small generated board.
 * MakeMailBase works in two passes: it first draws recipients, threads and text blocks into arrays
 * indexed by message number, then lays these out as the bytes of the header, text and member
 * files. WriteBenchBoard has the builder write a complete board and then overwrites its three mail
 * files with those bytes. All random choices come from one seeded generator, so adding, dropping
 * or moving a draw changes everything drawn after it.
 */
#include "bench/support/bench_base.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tools/builder/bbs_builder.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::bench {

namespace {

namespace b = postcull::builder;
namespace l = postcull::layout;

// Signed, so that it can be mixed with message numbers without turning the arithmetic unsigned.
constexpr std::int32_t kBuckets = static_cast<std::int32_t>(l::kBucketCount);
constexpr int kLongestThread = 4;
// Bounds the threads that can still get replies. Past it, a new thread takes the place of a random
// open one.
constexpr std::size_t kOpenThreads = 64;
constexpr int kReplyPercent = 40;
constexpr int kSharePercent = 5;
// These sizes and offsets are also written into the files' own headers, where a reader finds them.
constexpr std::uint16_t kMemberRecordSize = 128;
constexpr std::int32_t kMemberDataOffset = 24;
constexpr std::int32_t kTextDataOffset = 12;

// Stores the lowest byte first. The cast to unsigned makes the shift well defined for negative
// values; the buffer must already reach past `at` + 3.
void Put32(std::vector<std::uint8_t>& f, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i)
    f[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}
void Put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// A length byte followed by the characters, with no terminator. Nothing is cut, so the string must
// fit its field.
void PutString(std::vector<std::uint8_t>& f, std::size_t at, const std::string& s) {
  f[at] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), f.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

// The zero padding makes alphabetical order the same as index order, which BuildTree needs for a
// valid search tree.
std::string MemberName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "MEMBER %05d", i + 1);
  return name;
}

// Member i of the sorted names goes to record i + 1; the tree over [from, to)
// is rooted at its middle. Returns the root's record (0 for none).
std::int32_t BuildTree(std::vector<std::uint8_t>& mbr, int from, int to) {
  // An empty range gives 0, the value that marks a missing child.
  if (from >= to) return 0;
  // Taking the middle keeps the tree balanced. For [0, 3) the root is index 1, record 2, with
  // records 1 and 3 as its children.
  const int mid = from + (to - from) / 2;
  const std::size_t at = kMemberDataOffset + std::size_t(mid) * kMemberRecordSize;
  Put32(mbr, at + l::kLeftLink, BuildTree(mbr, from, mid));
  Put32(mbr, at + l::kRightLink, BuildTree(mbr, mid + 1, to));
  return mid + 1;
}

}  // namespace

// With 0 messages the loops do nothing, and the result is a valid set of headers with an empty
// message list and members without mail.
MailFiles MakeMailBase(std::int32_t messages, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Draws 0 to 99, so 40 is true for 0 to 39. Each call uses up a draw.
  auto percent = [&](int p) { return std::uniform_int_distribution<int>(0, 99)(random) < p; };
  const std::int32_t n_max = messages;
  // Thread and reply links hold these ids, while the base and recipient links hold plain numbers.
  // Mixing them up would point to the wrong message.
  auto id_of = [](std::int32_t n) { return n + kIdOffset; };

  // Message fields, index n (1..N).
  std::vector<std::int32_t> thread_prev(n_max + 1), thread_next(n_max + 1), thread_first(n_max + 1),
      last_reply(n_max + 1), reply_to(n_max + 1), reply_count(n_max + 1), recipient(n_max + 1),
      text_start(n_max + 1);
  std::vector<std::vector<std::int32_t>> open;  // open threads: their messages in chain order
  std::vector<std::uint8_t> uses;               // use count of each text block, from block 1
  std::vector<std::int32_t> next_block;
  std::vector<std::int32_t> chain_length(n_max + 1);
  for (std::int32_t n = 1; n <= n_max; ++n) {
    recipient[n] = std::uniform_int_distribution<int>(0, kRecipients - 1)(random);
    const std::int32_t id = id_of(n);
    // Each message starts as a thread of its own; the reply branch below overwrites the first of
    // these.
    thread_first[n] = id;
    last_reply[n] = id;
    if (!open.empty() && percent(kReplyPercent)) {
      const std::size_t t = std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(random);
      std::vector<std::int32_t>& thread = open[t];
      // Replies go to the newest message only, so a thread is a straight chain and no message has
      // more than one reply.
      const std::int32_t parent = thread.back();
      reply_to[n] = id_of(parent);
      thread_prev[n] = id_of(parent);
      thread_next[parent] = id;
      thread_first[n] = thread_first[thread.front()];
      reply_count[parent] = 1;
      // Each message of the chain answers the one before, so every one's
      // replies end at the newest.
      for (std::int32_t m : thread) last_reply[m] = id;
      thread.push_back(n);
      if (thread.size() >= static_cast<std::size_t>(kLongestThread)) {
        // A full thread is closed by moving the last one into its place. The order of open threads
        // doesn't matter, as they are picked at random.
        open[t] = std::move(open.back());
        open.pop_back();
      }
    } else {
      if (open.size() >= kOpenThreads) {
        // The thread pushed out keeps its links and simply gets no more replies.
        open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(random)] = {n};
      } else {
        open.push_back({n});
      }
    }
    // Text: the text of the message before, or one or two blocks of its own.
    if (n > 1 && text_start[n - 1] != 0 && uses[text_start[n - 1] - 1] < 200 &&
        percent(kSharePercent)) {
      // The whole block chain is shared, so the count of every block in it goes up. Stopping at
      // 200 keeps the counts within a byte.
      text_start[n] = text_start[n - 1];
      for (std::int32_t blk = text_start[n]; blk != 0; blk = next_block[blk - 1]) ++uses[blk - 1];
    } else {
      const int blocks = percent(50) ? 1 : 2;
      text_start[n] = static_cast<std::int32_t>(uses.size()) + 1;
      for (int i = 0; i < blocks; ++i) {
        uses.push_back(1);
        // uses.size() is now this block's own number, so the next block is one more. Two blocks in
        // an empty file give block 1 a link to 2 and block 2 a link to 0, the end.
        next_block.push_back(i + 1 < blocks ? static_cast<std::int32_t>(uses.size()) + 1 : 0);
      }
    }
  }

  MailFiles f;
  // --- header file ---
  f.hdr.assign(l::kHashTablesEnd + std::size_t(n_max) * l::kMessageHeaderSize, 0);
  Put16(f.hdr, l::kHeaderRecordSize, l::kMessageHeaderSize);
  Put32(f.hdr, l::kHeaderDataOffset, l::kHdrDataOffset);
  const std::size_t base = l::kBaseHeaderOffset;
  PutString(f.hdr, base + l::kBaseText40, "Private electronic mail");
  PutString(f.hdr, base + l::kBaseText25, "Mail");
  Put32(f.hdr, base + l::kBaseMessageCount, n_max);
  Put32(f.hdr, base + l::kBaseFirstMessage, n_max > 0 ? 1 : 0);
  Put32(f.hdr, base + l::kBaseLastMessage, n_max);
  // Recipient lists, in Number order.
  std::vector<std::int32_t> first_of(kRecipients, 0), last_of(kRecipients, 0);
  std::vector<std::int32_t> recipient_prev(n_max + 1), recipient_next(n_max + 1);
  for (std::int32_t n = 1; n <= n_max; ++n) {
    const int r = recipient[n];
    // Appends n to its recipient's list: if messages 3 and 8 go to one member, 3 gets 8 as next
    // and 8 gets 3 as previous.
    if (last_of[r] != 0) {
      recipient_next[last_of[r]] = n;
      recipient_prev[n] = last_of[r];
    } else {
      first_of[r] = n;
    }
    last_of[r] = n;
  }
  // Worked out once, before the loop, so that all messages carry one of the same two dates.
  const b::Date old_date = b::DaysFromToday(-kOldAge), young_date = b::DaysFromToday(-kYoungAge);
  for (std::int32_t n = 1; n <= n_max; ++n) {
    const std::size_t at = l::kHashTablesEnd + std::size_t(n - 1) * l::kMessageHeaderSize;
    const std::int32_t id = id_of(n);
    Put32(f.hdr, at + l::kMsgNumber, n);
    Put32(f.hdr, at + l::kMsgId, id);
    // Numbers that are kBuckets apart share a bucket, so each chain runs downwards and ends at 0:
    // kBuckets + 5 links to 5, and 5 to 0. Ids differ from numbers by a constant, so their chains
    // have the same links.
    Put32(f.hdr, at + l::kMsgNumberChain, n > kBuckets ? n - kBuckets : 0);
    Put32(f.hdr, at + l::kMsgIdChain, n > kBuckets ? n - kBuckets : 0);
    Put32(f.hdr, at + l::kMsgTextStart, text_start[n]);
    PutString(f.hdr, at + l::kMsgFromName, n % 3 ? "SYSOP" : "A SENDER OF MAIL");
    PutString(f.hdr, at + l::kMsgToName, MemberName(recipient[n]));
    const b::Date d = percent(50) ? old_date : young_date;
    f.hdr[at + l::kMsgDate] = d.year;
    f.hdr[at + l::kMsgDate + 1] = d.month;
    f.hdr[at + l::kMsgDate + 2] = d.day;
    Put32(f.hdr, at + l::kMsgTimesRead, std::uniform_int_distribution<int>(0, 9)(random));
    Put32(f.hdr, at + l::kMsgReplyCount, reply_count[n]);
    Put32(f.hdr, at + l::kMsgBasePrev, n - 1);
    Put32(f.hdr, at + l::kMsgBaseNext, n < n_max ? n + 1 : 0);
    // Message n is stored in record n, so the record link equals the number link.
    Put32(f.hdr, at + l::kMsgBaseNextRecord, n < n_max ? n + 1 : 0);
    Put32(f.hdr, at + l::kMsgThreadPrev, thread_prev[n]);
    Put32(f.hdr, at + l::kMsgThreadNext, thread_next[n] != 0 ? thread_next[n] : 0);
    Put32(f.hdr, at + l::kMsgThreadFirst, thread_first[n]);
    Put32(f.hdr, at + l::kMsgLastReply, last_reply[n]);
    Put32(f.hdr, at + l::kMsgReplyTo, reply_to[n]);
    Put32(f.hdr, at + l::kMsgRecipientPrev, recipient_prev[n]);
    Put32(f.hdr, at + l::kMsgRecipientNext, recipient_next[n]);
    Put32(f.hdr, at + l::kMsgRecipientNextRecord, recipient_next[n]);
  }
  // Slots: the highest key of each bucket heads its chain.
  for (std::int32_t n = std::max(1, n_max - kBuckets + 1); n <= n_max; ++n) {
    // The last kBuckets numbers fall into different buckets, so each slot is written at most once.
    // Both tables hold n, not the id.
    Put32(f.hdr, l::kByNumberTable + 4 * std::size_t(n % kBuckets), n);
    Put32(f.hdr, l::kByIdTable + 4 * std::size_t(id_of(n) % kBuckets), n);
  }

  // --- text file ---
  f.msg.assign(kTextDataOffset + uses.size() * l::kTextBlockSize, 0);
  Put16(f.msg, l::kHeaderRecordSize, l::kTextBlockSize);
  Put32(f.msg, l::kHeaderDataOffset, kTextDataOffset);
  for (std::size_t i = 0; i < uses.size(); ++i) {
    const std::size_t at = kTextDataOffset + i * l::kTextBlockSize;
    f.msg[at + l::kTextUseCount] = uses[i];
    // The filler starts one letter further on in each block: "abc" in the first, "bcd" in the
    // second.
    for (std::size_t c = 0; c < l::kTextDataSize; ++c)
      f.msg[at + l::kTextData + c] = static_cast<std::uint8_t>('a' + (i + c) % 26);
    Put32(f.msg, at + l::kTextNextBlock, next_block[i]);
  }

  // --- member file ---
  f.mbr.assign(kMemberDataOffset + std::size_t(kRecipients) * kMemberRecordSize, 0);
  Put16(f.mbr, l::kHeaderRecordSize, kMemberRecordSize);
  Put32(f.mbr, l::kHeaderDataOffset, kMemberDataOffset);
  Put32(f.mbr, l::kTreeRoot, BuildTree(f.mbr, 0, kRecipients));
  for (int i = 0; i < kRecipients; ++i) {
    const std::size_t at = kMemberDataOffset + std::size_t(i) * kMemberRecordSize;
    PutString(f.mbr, at + l::kMemberName, MemberName(i));
    // first_of uses the same index as MemberName, so the lists match the names in the message
    // headers. A member without mail gets 0 for both ends.
    Put32(f.mbr, at + l::kMemberFirstMessage, first_of[i]);
    Put32(f.mbr, at + l::kMemberLastMessage, last_of[i]);
  }
  return f;
}

void WriteBenchBoard(const std::string& dir, std::int32_t messages, int nodes, std::uint64_t seed) {
  b::BbsDescription d;
  d.bbs_dir = "BBS";
  d.config.data_path = "C:\\BBS\\";
  d.config.node_number = 1;
  d.config.node_count = static_cast<std::int16_t>(nodes);
  // These are the paths the board's own configuration holds; `dir` only says where the files are
  // written on the host.
  for (b::SubboardDescription& s : d.subboards) s.path = "C:\\BBS\\" + s.name + "\\";
  d.Mail();
  const b::BuiltBbs built = b::BuildBbs(d);
  // Must come before the mail files are written, since it creates the directories and would
  // otherwise put its own small base over them.
  b::WriteBbs(built, dir);
  const MailFiles mail = MakeMailBase(messages, seed);
  const b::BaseLayout& layout = built.Base();
  const std::pair<const std::string*, const std::vector<std::uint8_t>*> files[] = {
      {&layout.hdr_file, &mail.hdr}, {&layout.msg_file, &mail.msg}, {&layout.mbr_file, &mail.mbr}};
  for (const auto& [key, bytes] : files) {
    std::ofstream out(dir + "/" + *key, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    // A failed open or write ends in an exception, so a caller never takes a half-written board
    // for a finished one.
    if (!out) throw std::runtime_error("cannot write " + dir + "/" + *key);
  }
}

}  // namespace postcull::bench
