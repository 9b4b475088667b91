// A tiny message-base writer for the checker's tests.
//
// A SampleBase describes messages in base-list order (Number, Id, recipient,
// the Id each replies to, the text blocks of its chain) and the member names;
// Build() lays out the three files as the BBS keeps them: thread chains in the
// order the BBS writes them (a reply after the messages that end its parent's
// replies), ThreadFirst, LastReply and ReplyCount to match, base and recipient
// lists with correct record hints, both hash chains in strictly descending
// key order, a balanced member tree, text use counts, and free lists for the
// records left over. Bytes that no field names carry varied values so that a
// check cannot lean on zeros. Tests then damage single fields and write the
// files to a temporary directory.
//
// It is written apart from the checker (it shares only the checker's layout
// constants) and apart from the sample-BBS builder, so that the checker's own
// tests do not depend on the builder being finished.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/counted_string.h"
#include "platform/little_endian.h"
#include "support/temp_dir.h"
#include "tools/checker/base_checker.h"
#include "tools/checker/base_image.h"

namespace postcull::checker::testing {

struct SampleMessage {
  std::int32_t number = 0;
  std::int32_t id = 0;
  std::string to;
  std::int32_t reply_to = 0;       // Id of the parent; 0 starts a thread
  std::vector<std::int32_t> text;  // block numbers of the text chain, in order
  std::string from = "SYSOP";
};

class SampleBase {
 public:
  // --- description ---
  std::vector<SampleMessage> messages;            // base-list order
  std::vector<std::string> members;               // names in record order
  std::int32_t text_blocks = 0;                   // blocks in the text file
  std::vector<std::int32_t> free_header_records;  // left free, in free-list order
  std::vector<std::int32_t> free_member_records;  // left free, in free-list order
  std::uint16_t member_record_size = 100;

  // --- built files ---
  std::vector<std::uint8_t> hdr, msg, mbr;

  void Build() {
    BuildHeaders();
    BuildMembers();
    BuildText();
  }

  // Header record of the message with that Number.
  std::int32_t RecordOf(std::int32_t number) const { return header_record_.at(number); }
  std::int32_t MemberRecordOf(const std::string& name) const { return member_record_.at(name); }

  // --- pokes for damage ---
  std::uint8_t* HeaderRecord(std::int32_t rec) {
    return hdr.data() + kHashTablesEnd + static_cast<std::size_t>(rec - 1) * kMessageHeaderSize;
  }
  std::uint8_t* Block(std::int32_t b) {
    return msg.data() + kFileHeaderSize + static_cast<std::size_t>(b - 1) * kTextBlockSize;
  }
  std::uint8_t* MemberRecord(std::int32_t m) {
    return mbr.data() + kTreeHeaderEnd + static_cast<std::size_t>(m - 1) * member_record_size;
  }
  void SetMessage32(std::int32_t number, std::size_t at, std::int32_t v) {
    StoreLE<std::int32_t>(HeaderRecord(RecordOf(number)) + at, v);
  }
  std::int32_t Message32(std::int32_t number, std::size_t at) {
    return LoadLE<std::int32_t>(HeaderRecord(RecordOf(number)) + at);
  }
  void SetMember32(const std::string& name, std::size_t at, std::int32_t v) {
    StoreLE<std::int32_t>(MemberRecord(MemberRecordOf(name)) + at, v);
  }
  static void Set32(std::vector<std::uint8_t>& file, std::size_t at, std::int32_t v) {
    StoreLE<std::int32_t>(file.data() + at, v);
  }
  static void Set16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t v) {
    StoreLE<std::uint16_t>(file.data() + at, v);
  }

  // Writes <name>.HDR, .MSG and .MBR (extension case as given) into dir.
  void WriteTo(const std::string& dir, const std::string& name = "MAIL",
               const std::string& hdr_ext = ".HDR", const std::string& msg_ext = ".MSG",
               const std::string& mbr_ext = ".MBR") const {
    WriteFile(dir + "/" + name + hdr_ext, hdr);
    WriteFile(dir + "/" + name + msg_ext, msg);
    WriteFile(dir + "/" + name + mbr_ext, mbr);
  }

  static void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  static std::string RecipientKey(const std::string& to) {
    std::string key = to.substr(0, std::min<std::size_t>(to.size(), kRecipientKeyLength));
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return key;
  }

 private:
  static void Fill(std::uint8_t* p, std::size_t n, std::uint32_t seed) {
    for (std::size_t i = 0; i < n; ++i)
      p[i] = static_cast<std::uint8_t>((seed * 31 + i * 7 + 3) & 0x7F);
  }

  void FileHeader(std::vector<std::uint8_t>& f, std::uint16_t record_size, std::int32_t data_offset,
                  std::int32_t free_head) {
    f[0] = 0x5A;
    f[1] = 0xA5;
    StoreLE<std::uint16_t>(f.data() + kHeaderRecordSize, record_size);
    StoreLE<std::int32_t>(f.data() + kHeaderDataOffset, data_offset);
    StoreLE<std::int32_t>(f.data() + kHeaderFreeHead, free_head);
  }

  static void LinkFree(std::uint8_t* rec, std::int32_t next) {
    rec[kRecordStatus] = kFreeMark;
    StoreLE<std::int32_t>(rec + kFreeNext, next);
  }

  std::int32_t IndexById(std::int32_t id) const {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].id == id) return static_cast<std::int32_t>(i);
    }
    return -1;
  }

  void BuildHeaders() {
    std::int32_t total = static_cast<std::int32_t>(messages.size() + free_header_records.size());
    hdr.assign(kHashTablesEnd + static_cast<std::size_t>(total) * kMessageHeaderSize, 0);
    FileHeader(hdr, kMessageHeaderSize, static_cast<std::int32_t>(kHashTablesEnd),
               free_header_records.empty() ? 0 : free_header_records.front());
    Fill(hdr.data() + kBaseHeaderOffset, kBaseHeaderSize, 1);
    header_record_.clear();
    std::vector<std::int32_t> rec_of(messages.size());
    std::size_t next_message = 0;
    for (std::int32_t r = 1; r <= total; ++r) {
      Fill(HeaderRecord(r), kMessageHeaderSize, static_cast<std::uint32_t>(r));
      if (std::find(free_header_records.begin(), free_header_records.end(), r) !=
          free_header_records.end()) {
        continue;
      }
      rec_of[next_message] = r;
      header_record_[messages[next_message].number] = r;
      ++next_message;
    }
    for (std::size_t i = 0; i < free_header_records.size(); ++i) {
      LinkFree(HeaderRecord(free_header_records[i]),
               i + 1 < free_header_records.size() ? free_header_records[i + 1] : 0);
    }

    // Threads: children in base order; the chain is the preorder of each tree.
    std::size_t n = messages.size();
    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
      std::int32_t parent = messages[i].reply_to == 0 ? -1 : IndexById(messages[i].reply_to);
      if (parent < 0) {
        roots.push_back(i);
      } else {
        children[static_cast<std::size_t>(parent)].push_back(i);
      }
    }
    std::vector<std::size_t> thread_first(n), last_reply(n), prev_in_chain(n, n),
        next_in_chain(n, n);
    for (std::size_t root : roots) {
      std::vector<std::size_t> order;
      // Preorder, and the last message of each subtree.
      std::vector<std::size_t> stack{root};
      while (!stack.empty()) {
        std::size_t m = stack.back();
        stack.pop_back();
        order.push_back(m);
        for (auto it = children[m].rbegin(); it != children[m].rend(); ++it) stack.push_back(*it);
      }
      for (std::size_t k = 0; k < order.size(); ++k) {
        thread_first[order[k]] = root;
        if (k > 0) prev_in_chain[order[k]] = order[k - 1];
        if (k + 1 < order.size()) next_in_chain[order[k]] = order[k + 1];
      }
      for (std::size_t k = order.size(); k-- > 0;) {
        std::size_t m = order[k];
        last_reply[m] = children[m].empty() ? m : last_reply[children[m].back()];
      }
    }

    // Recipient lists, by recipient key, in base order.
    std::map<std::string, std::vector<std::size_t>> lists;
    for (std::size_t i = 0; i < n; ++i) lists[RecipientKey(messages[i].to)].push_back(i);
    std::vector<std::size_t> rprev(n, n), rnext(n, n);
    for (auto& [key, list] : lists) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (k > 0) rprev[list[k]] = list[k - 1];
        if (k + 1 < list.size()) rnext[list[k]] = list[k + 1];
      }
    }

    auto number = [&](std::size_t i) { return i < n ? messages[i].number : 0; };
    auto id = [&](std::size_t i) { return i < n ? messages[i].id : 0; };
    auto record = [&](std::size_t i) { return i < n ? rec_of[i] : 0; };
    for (std::size_t i = 0; i < n; ++i) {
      const SampleMessage& m = messages[i];
      std::uint8_t* h = HeaderRecord(rec_of[i]);
      h[kMsgStatus] = 0;
      StoreLE<std::int32_t>(h + kMsgNumber, m.number);
      StoreLE<std::int32_t>(h + kMsgId, m.id);
      StoreLE<std::int32_t>(h + kMsgTextStart, m.text.empty() ? 0 : m.text.front());
      StoreCountedString(h + kMsgFromName, 29, m.from);
      StoreCountedString(h + kMsgToName, kMsgToNameCapacity, m.to);
      h[kMsgDate] = 93;
      h[kMsgDate + 1] = 4;
      h[kMsgDate + 2] = static_cast<std::uint8_t>(1 + i % 28);
      StoreLE<std::int32_t>(h + kMsgTimesRead, static_cast<std::int32_t>(i % 3));
      StoreLE<std::int32_t>(h + kMsgReplyCount, static_cast<std::int32_t>(children[i].size()));
      StoreLE<std::int32_t>(h + kMsgBasePrev, i == 0 ? 0 : number(i - 1));
      StoreLE<std::int32_t>(h + kMsgBaseNext, number(i + 1));
      StoreLE<std::int32_t>(h + kMsgBaseNextRecord, record(i + 1));
      StoreLE<std::int32_t>(h + kMsgThreadPrev, id(prev_in_chain[i]));
      StoreLE<std::int32_t>(h + kMsgThreadNext, id(next_in_chain[i]));
      StoreLE<std::int32_t>(h + kMsgThreadFirst, id(thread_first[i]));
      StoreLE<std::int32_t>(h + kMsgLastReply, id(last_reply[i]));
      StoreLE<std::int32_t>(h + kMsgReplyTo, m.reply_to);
      StoreLE<std::int32_t>(h + kMsgRecipientPrev, number(rprev[i]));
      StoreLE<std::int32_t>(h + kMsgRecipientNext, number(rnext[i]));
      StoreLE<std::int32_t>(h + kMsgRecipientNextRecord, record(rnext[i]));
    }
    StoreLE<std::int32_t>(hdr.data() + kBaseHeaderOffset + kBaseMessageCount,
                          static_cast<std::int32_t>(n));
    StoreLE<std::int32_t>(hdr.data() + kBaseHeaderOffset + kBaseFirstMessage,
                          n == 0 ? 0 : messages.front().number);
    StoreLE<std::int32_t>(hdr.data() + kBaseHeaderOffset + kBaseLastMessage,
                          n == 0 ? 0 : messages.back().number);

    // Hash chains: each bucket's headers in strictly descending key order.
    for (int kind = 0; kind < 2; ++kind) {
      std::size_t chain_at = kind == 0 ? kMsgNumberChain : kMsgIdChain;
      std::size_t table_at = kind == 0 ? kByNumberTable : kByIdTable;
      std::map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>> buckets;
      for (std::size_t i = 0; i < n; ++i) {
        std::int32_t key = kind == 0 ? messages[i].number : messages[i].id;
        buckets[key % 1024].push_back({key, rec_of[i]});
      }
      for (auto& [b, chain] : buckets) {
        std::sort(chain.begin(), chain.end(), [](auto a, auto c) { return a.first > c.first; });
        StoreLE<std::int32_t>(hdr.data() + table_at + 4 * static_cast<std::size_t>(b),
                              chain.front().second);
        for (std::size_t k = 0; k < chain.size(); ++k) {
          StoreLE<std::int32_t>(HeaderRecord(chain[k].second) + chain_at,
                                k + 1 < chain.size() ? chain[k + 1].second : 0);
        }
      }
    }
  }

  void BuildMembers() {
    std::int32_t total = static_cast<std::int32_t>(members.size() + free_member_records.size());
    mbr.assign(kTreeHeaderEnd + static_cast<std::size_t>(total) * member_record_size, 0);
    FileHeader(mbr, member_record_size, static_cast<std::int32_t>(kTreeHeaderEnd),
               free_member_records.empty() ? 0 : free_member_records.front());
    Fill(mbr.data() + kTreeRoot + 4, 8, 2);
    member_record_.clear();
    std::size_t next_member = 0;
    for (std::int32_t r = 1; r <= total; ++r) {
      Fill(MemberRecord(r), member_record_size, static_cast<std::uint32_t>(r + 1000));
      if (std::find(free_member_records.begin(), free_member_records.end(), r) !=
          free_member_records.end()) {
        continue;
      }
      std::uint8_t* m = MemberRecord(r);
      m[0] = 0;
      StoreLE<std::int32_t>(m + kLeftLink, 0);
      StoreLE<std::int32_t>(m + kRightLink, 0);
      StoreCountedString(m + kMemberName, kMemberNameCapacity, members[next_member]);
      StoreLE<std::int32_t>(m + kMemberFirstMessage, 0);
      StoreLE<std::int32_t>(m + kMemberLastMessage, 0);
      member_record_[members[next_member]] = r;
      ++next_member;
    }
    for (std::size_t i = 0; i < free_member_records.size(); ++i) {
      LinkFree(MemberRecord(free_member_records[i]),
               i + 1 < free_member_records.size() ? free_member_records[i + 1] : 0);
    }
    for (const SampleMessage& message : messages) {
      auto it = member_record_.find(RecipientKey(message.to));
      if (it == member_record_.end()) continue;
      std::uint8_t* m = MemberRecord(it->second);
      if (LoadLE<std::int32_t>(m + kMemberFirstMessage) == 0) {
        StoreLE<std::int32_t>(m + kMemberFirstMessage, message.number);
      }
      StoreLE<std::int32_t>(m + kMemberLastMessage, message.number);
    }
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    StoreLE<std::int32_t>(mbr.data() + kTreeRoot, Subtree(sorted, 0, sorted.size()));
  }

  // Root of a balanced tree over sorted[lo, hi).
  std::int32_t Subtree(const std::vector<std::string>& sorted, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return 0;
    std::size_t mid = (lo + hi) / 2;
    std::int32_t rec = member_record_.at(sorted[mid]);
    StoreLE<std::int32_t>(MemberRecord(rec) + kLeftLink, Subtree(sorted, lo, mid));
    StoreLE<std::int32_t>(MemberRecord(rec) + kRightLink, Subtree(sorted, mid + 1, hi));
    return rec;
  }

  void BuildText() {
    msg.assign(kFileHeaderSize + static_cast<std::size_t>(text_blocks) * kTextBlockSize, 0);
    std::vector<int> use(static_cast<std::size_t>(text_blocks) + 1, 0);
    std::vector<std::int32_t> next(static_cast<std::size_t>(text_blocks) + 1, -1);
    for (std::int32_t b = 1; b <= text_blocks; ++b) {
      Fill(Block(b), kTextBlockSize, static_cast<std::uint32_t>(b + 2000));
    }
    for (const SampleMessage& m : messages) {
      for (std::size_t k = 0; k < m.text.size(); ++k) {
        std::int32_t b = m.text[k];
        std::int32_t after = k + 1 < m.text.size() ? m.text[k + 1] : 0;
        if (next[b] != -1 && next[b] != after) throw std::logic_error("text chains disagree");
        next[b] = after;
        ++use[b];
      }
    }
    std::vector<std::int32_t> free_blocks;
    for (std::int32_t b = 1; b <= text_blocks; ++b) {
      if (use[b] == 0) {
        free_blocks.push_back(b);
        continue;
      }
      Block(b)[kTextUseCount] = static_cast<std::uint8_t>(use[b]);
      StoreLE<std::int32_t>(Block(b) + kTextNextBlock, next[b]);
    }
    for (std::size_t i = 0; i < free_blocks.size(); ++i) {
      LinkFree(Block(free_blocks[i]), i + 1 < free_blocks.size() ? free_blocks[i + 1] : 0);
    }
    FileHeader(msg, kTextBlockSize, static_cast<std::int32_t>(kFileHeaderSize),
               free_blocks.empty() ? 0 : free_blocks.front());
  }

  std::map<std::int32_t, std::int32_t> header_record_;
  std::map<std::string, std::int32_t> member_record_;
};

// The base most tests start from: two threads with a reply to a reply and a
// second reply, one single message, shared text (block 2 shared from the
// middle, blocks 6 and 7 shared whole), an empty text chain, a recipient
// written in lower case, one recipient without a member record, a member
// with no messages, hash chains of three keys (Numbers 1, 1025, 2049 in
// bucket 1), and free records in all three files.
inline SampleBase StandardBase() {
  SampleBase b;
  b.messages = {
      {1, 100, "ALICE", 0, {1, 2}, "BOB"},    {2, 1124, "BOB", 100, {3}, "ALICE"},
      {3, 101, "alice", 1124, {4, 2}, "BOB"}, {1025, 2148, "CAROL", 100, {5}, "DAVE"},
      {1026, 102, "BOB", 0, {6, 7}, "CAROL"}, {2049, 103, "NOBODY", 102, {6, 7}, "ALICE"},
      {5, 104, "DAVE", 0, {}, "EVE"},         {6, 1128, "ALICE", 102, {8}, "CAROL"},
  };
  b.members = {"CAROL", "ALICE", "EVE", "DAVE", "BOB"};
  b.text_blocks = 10;              // 9 and 10 stay free
  b.free_header_records = {3, 7};  // records 3 and 7 are free
  b.free_member_records = {2};     // member record 2 is free
  b.Build();
  return b;
}

using postcull::testing::TempDir;

// Writes the base into a fresh directory and checks it there.
inline CheckReport Check(const SampleBase& b) {
  TempDir dir;
  b.WriteTo(dir.path());
  return CheckBaseInDirectory(dir.path(), "MAIL");
}

// The lines of a report joined one per line, for readable failure output.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace postcull::checker::testing
