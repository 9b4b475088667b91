/*
 * Plans a message base in memory, writes it as three byte images (.HDR, .MSG, .MBR), and can
 * afterwards put loops into the links of a finished image. BuildMessageBase first turns the
 * descriptions into Planned messages and Blocks that refer to each other by index. It then has
 * PlaceRecords give them record numbers, and only after that writes bytes, because a link on disk
 * needs the final record, Number or Id of its target. The BaseLayout it returns tells where
 * everything went. The Loop functions rely on that layout to find the one link they overwrite, so
 * they can run only on a base already built.
 */
#include "tools/builder/message_base_image.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "tools/builder/record_image.h"

namespace postcull::builder {

namespace {

// Indices start at 0, so "no message" and "no block" need a value outside them. On disk the same
// thing is a 0; number_of, id_of and hint_of make that change when the header is written.
constexpr int kNone = -1;

// One message with everything the BBS would have worked out by the time it was written.
struct Planned {
  // The int links below are positions in the vector of messages after it is sorted by Number, so
  // they mean nothing before the sort, and the vector must not be reordered once they are set.
  MessageDescription d;
  std::int32_t number = 0;
  std::int32_t id = 0;
  Date date;
  std::string recipient;  // upper-cased ToName, first 25 characters
  int parent = kNone;     // index of the message it answers
  int root = kNone;       // index of its thread's first message
  int thread_prev = kNone;
  int thread_next = kNone;
  int last_reply = kNone;  // index of the message that ends its replies (itself if none)
  std::int32_t reply_count = 0;
  std::vector<int> own_blocks;  // indices into the block list
  std::vector<int> chain;       // every block of its text chain
  // Together with chain_busy this gives three states: untouched, being composed, composed. Meeting
  // a busy message again means the text sharing leads back to itself.
  bool chain_done = false;
  bool chain_busy = false;
  RecordNumber record = 0;
  // Stays 0 unless the message is described as moved; the code tests for 0 to tell the two cases
  // apart.
  RecordNumber old_record = 0;
  int base_next = kNone;
  int base_prev = kNone;
  int recipient_next = kNone;
  int recipient_prev = kNone;
};

// One piece of text, at most kTextDataSize bytes. A block has a single next, so messages that
// share it must also share everything after it; a chain can join another but never leave it again.
struct Block {
  std::string text;
  int next = kNone;  // the next block of the chain(s) through it
  int use_count = 0;
  RecordNumber record = 0;
};

std::string Str(std::int32_t v) {
  return std::to_string(v);
}

}  // namespace

// Number 5 from SYSOP to JOHN SMITH gives "Message 5 from SYSOP to JOHN SMITH." and a line end.
// The text depends on nothing else, so a test can work it out again.
std::string GeneratedText(std::int32_t number, const std::string& from, const std::string& to) {
  return "Message " + Str(number) + " from " + from + " to " + to + ".\r\n";
}

// Descriptions that contradict themselves end in std::invalid_argument. The three entries of files
// are set in the last steps, so such a throw leaves the map as it was.
BaseLayout BuildMessageBase(const BaseDescription& base, const std::string& name,
                            const std::string& hdr_key, const std::string& msg_key,
                            const std::string& mbr_key, std::uint64_t seed,
                            std::map<std::string, std::vector<std::uint8_t>>& files) {
  const std::string what = "base " + name;

  // --- Numbers, Ids, dates, Number order ---
  std::vector<Planned> msgs;
  std::int32_t previous = 0;
  for (const MessageDescription& d : base.messages) {
    Planned m;
    m.d = d;
    // A Number left at 0 follows the message described just before it, not the highest so far: 0,
    // 10, 0 become 1, 10, 11, while 10, 3, 0 become 10, 3, 4.
    m.number = d.number != 0 ? d.number : previous + 1;
    previous = m.number;
    // The default Id is the Number shifted by id_offset: Number 5 with an offset of 1000 gets Id
    // 1005.
    m.id = d.id != 0 ? d.id : m.number + base.id_offset;
    // 0 stands for "none" in the link fields, and a negative key would give a negative bucket in
    // the modulo further down.
    if (m.number <= 0 || m.id <= 0) {
      throw std::invalid_argument(what + ": Numbers and Ids must be positive (message " +
                                  Str(m.number) + ", Id " + Str(m.id) + ")");
    }
    m.date = d.date ? *d.date : DaysFromToday(-d.age_days);
    // Folded the same way as member_key does below, so that recipients and member names can be
    // compared as plain strings.
    m.recipient = UpcaseName(d.to).substr(0, kMemberNameCapacity);
    msgs.push_back(std::move(m));
  }
  // From here on a message's index is also its rank by Number. The base list, the recipient lists
  // and the "earlier message" test for replies all depend on this.
  std::stable_sort(msgs.begin(), msgs.end(),
                   [](const Planned& a, const Planned& b) { return a.number < b.number; });
  std::map<std::int32_t, int> by_number;
  std::set<std::int32_t> ids;
  for (int i = 0; i < static_cast<int>(msgs.size()); ++i) {
    if (!by_number.emplace(msgs[i].number, i).second) {
      throw std::invalid_argument(what + ": Number " + Str(msgs[i].number) + " given twice");
    }
    if (!ids.insert(msgs[i].id).second) {
      throw std::invalid_argument(what + ": Id " + Str(msgs[i].id) + " given twice");
    }
  }
  const int n = static_cast<int>(msgs.size());
  for (int i = 0; i < n; ++i) {
    msgs[i].base_prev = i > 0 ? i - 1 : kNone;
    msgs[i].base_next = i + 1 < n ? i + 1 : kNone;
  }

  // --- Threads, as the BBS grows them: each reply goes after the message that ends its
  // parent's replies, and becomes the end of the replies of every ancestor that ended
  // there. ---
  for (int i = 0; i < n; ++i) {
    Planned& m = msgs[i];
    m.last_reply = i;
    if (m.d.reply_to == 0) {
      m.root = i;
      continue;
    }
    auto it = by_number.find(m.d.reply_to);
    // The parent must have a smaller index, since its root and last_reply are read below and are
    // filled in only once the loop has passed it. This also refuses a message that answers itself.
    if (it == by_number.end() || it->second >= i) {
      throw std::invalid_argument(what + ": message " + Str(m.number) + " replies to " +
                                  Str(m.d.reply_to) + ", which is not an earlier message");
    }
    const int p = it->second;
    // Taken before the ancestor loop, which overwrites the parent's last_reply but still has to
    // compare with the old value.
    const int e = msgs[p].last_reply;
    m.parent = p;
    m.root = msgs[p].root;
    m.thread_prev = e;
    m.thread_next = msgs[e].thread_next;
    if (m.thread_next != kNone) msgs[m.thread_next].thread_prev = i;
    msgs[e].thread_next = i;
    // Say 2 and 3 answer 1, then 4 answers 2. The replies of 2 end at 2 itself, so 4 goes between
    // 2 and 3 and the thread reads 1, 2, 4, 3. Message 2 now ends at 4; message 1 ended at 3, not
    // at 2, so the climb stops there and 1 keeps 3.
    for (int a = p; a != kNone && msgs[a].last_reply == e; a = msgs[a].parent) {
      msgs[a].last_reply = i;
    }
    ++msgs[p].reply_count;
  }

  // --- Text: each message's own blocks, in Number order; then the chains ---
  std::vector<Block> blocks;
  for (int i = 0; i < n; ++i) {
    Planned& m = msgs[i];
    std::string text = m.d.text;
    // A message that only shares text gets no generated text, so its chain starts directly in the
    // other message's blocks.
    if (text.empty() && !m.d.no_text && m.d.share_text_of == 0)
      text = GeneratedText(m.number, m.d.from, m.d.to);
    // A text one byte longer than kTextDataSize takes two blocks, the second holding a single
    // byte. An empty text makes no block at all.
    for (std::size_t at = 0; at < text.size(); at += kTextDataSize) {
      Block b;
      b.text = text.substr(at, kTextDataSize);
      // The new block's index is the list's size before the push. Links are indices because
      // pointers into blocks would break when the vector grows.
      if (!m.own_blocks.empty())
        blocks[static_cast<std::size_t>(m.own_blocks.back())].next =
            static_cast<int>(blocks.size());
      m.own_blocks.push_back(static_cast<int>(blocks.size()));
      blocks.push_back(std::move(b));
    }
  }
  // Works depth first: the message whose text is shared is composed before its chain is copied, so
  // sharing may pass through several messages and in any Number order.
  std::function<void(int)> compose = [&](int i) {
    Planned& m = msgs[i];
    if (m.chain_done) return;
    if (m.chain_busy) {
      throw std::invalid_argument(what + ": text sharing of message " + Str(m.number) +
                                  " goes round in a circle");
    }
    m.chain_busy = true;
    m.chain = m.own_blocks;
    if (m.d.share_text_of != 0) {
      auto it = by_number.find(m.d.share_text_of);
      if (it == by_number.end() || it->second == i) {
        throw std::invalid_argument(what + ": message " + Str(m.number) +
                                    " shares the text of unknown message " +
                                    Str(m.d.share_text_of));
      }
      compose(it->second);
      const std::vector<int>& other = msgs[it->second].chain;
      const auto from = static_cast<std::size_t>(m.d.share_from_block);
      // Block 0 of an empty chain is refused too, so a message without text can't be shared from.
      if (m.d.share_from_block < 0 || from >= other.size()) {
        throw std::invalid_argument(what + ": message " + Str(m.number) + " shares block " +
                                    Str(m.d.share_from_block) + " of message " +
                                    Str(m.d.share_text_of) + ", whose chain is shorter");
      }
      // If A has blocks 0, 1, 2 and B has its own block 3 and shares A from block 1, then 3 links
      // to 1 and B's chain is 3, 1, 2. Only B's own last block is relinked; A's chain stays as it
      // is.
      if (!m.own_blocks.empty()) {
        blocks[static_cast<std::size_t>(m.own_blocks.back())].next = other[from];
      }
      m.chain.insert(m.chain.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
    }
    m.chain_busy = false;
    m.chain_done = true;
  };
  for (int i = 0; i < n; ++i) compose(i);
  // Counted once the chains are complete, one for each message that passes through a block. In the
  // example of A and B above, blocks 1 and 2 get 2, blocks 0 and 3 get 1.
  for (const Planned& m : msgs) {
    for (int b : m.chain) ++blocks[static_cast<std::size_t>(b)].use_count;
  }
  for (const Block& b : blocks) {
    // The count is stored in one byte and has to stay below kFreeMark, so 254 users is the most a
    // block can have.
    if (b.use_count >= kFreeMark) {
      throw std::invalid_argument(what + ": a text block is shared by 255 or more messages");
    }
  }

  // --- Header records: messages, free headers, old records of moved messages ---
  std::vector<RecordNumber> explicit_headers;
  for (const Planned& m : msgs) explicit_headers.push_back(m.d.record);
  for (const FreeHeaderDescription& f : base.free_headers) explicit_headers.push_back(f.record);
  std::vector<int> moved;
  for (int i = 0; i < n; ++i) {
    if (msgs[i].d.moved) {
      moved.push_back(i);
      explicit_headers.push_back(0);
    }
  }
  std::vector<RecordNumber> header_records =
      PlaceRecords(explicit_headers, base.header_shuffle_seed, what + " headers");
  std::size_t slot = 0;
  for (Planned& m : msgs) m.record = header_records[slot++];
  std::vector<RecordNumber> header_free;
  // The described free headers come first, so header_free[k] belongs to base.free_headers[k]; the
  // old Numbers written later rely on that.
  for (std::size_t k = 0; k < base.free_headers.size(); ++k) {
    header_free.push_back(header_records[slot++]);
  }
  // The old record joins the free list although a full copy of the message is still written into
  // it.
  for (int i : moved) {
    msgs[i].old_record = header_records[slot++];
    header_free.push_back(msgs[i].old_record);
  }

  // --- Text records ---
  std::vector<RecordNumber> explicit_blocks(blocks.size() + std::size_t(base.free_text_blocks), 0);
  std::vector<RecordNumber> block_records =
      PlaceRecords(explicit_blocks, base.text_shuffle_seed, what + " text blocks");
  for (std::size_t b = 0; b < blocks.size(); ++b) blocks[b].record = block_records[b];
  std::vector<RecordNumber> text_free(
      block_records.begin() + static_cast<std::ptrdiff_t>(blocks.size()), block_records.end());

  // --- Members ---
  auto member_key = [](const std::string& s) {
    return UpcaseName(s).substr(0, kMemberNameCapacity);
  };
  std::vector<std::string> member_names;
  std::vector<RecordNumber> explicit_members;
  std::set<std::string> member_set;
  for (const MemberDescription& md : base.members) {
    std::string key = member_key(md.name);
    // Names are compared after folding, so two that differ only in letter case count as the same
    // member.
    if (!member_set.insert(key).second) {
      throw std::invalid_argument(what + ": member " + key + " given twice");
    }
    member_names.push_back(key);
    explicit_members.push_back(md.record);
  }
  // Adds a member for each recipient not listed yet. recipients_without_member holds back only
  // these additions; a member described explicitly stays even if it is named there.
  if (base.members_for_recipients) {
    std::set<std::string> without;
    for (const std::string& s : base.recipients_without_member) without.insert(member_key(s));
    for (const Planned& m : msgs) {
      if (without.count(m.recipient) != 0 || member_set.count(m.recipient) != 0) continue;
      member_set.insert(m.recipient);
      member_names.push_back(m.recipient);
      explicit_members.push_back(0);
    }
  }
  const std::size_t member_count = member_names.size();
  for (int k = 0; k < base.free_members; ++k) explicit_members.push_back(0);
  std::vector<RecordNumber> member_records =
      PlaceRecords(explicit_members, base.member_shuffle_seed, what + " members");
  std::vector<RecordNumber> member_free(
      member_records.begin() + static_cast<std::ptrdiff_t>(member_count), member_records.end());
  // Cuts off the free records, copied to member_free just above, so that member_records matches
  // member_names entry for entry again.
  member_records.resize(member_count);

  // --- Recipient lists: every message addressed to one name, in Number order ---
  std::map<std::string, std::vector<int>> by_recipient;
  // Indices are added in rising order, so each list is in Number order without sorting. Recipients
  // without a member record are linked here as well.
  for (int i = 0; i < n; ++i) by_recipient[msgs[i].recipient].push_back(i);
  for (auto& [key, list] : by_recipient) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      msgs[list[k]].recipient_prev = k > 0 ? list[k - 1] : kNone;
      msgs[list[k]].recipient_next = k + 1 < list.size() ? list[k + 1] : kNone;
    }
  }

  // --- The header file ---
  const std::uint16_t hrs = base.header_record_size;
  const std::int32_t hdo = base.header_data_offset;
  RecordImage hdr(name + ".HDR", seed, static_cast<std::size_t>(hdo) + header_records.size() * hrs);
  auto number_of = [&](int i) { return i == kNone ? 0 : msgs[i].number; };
  auto id_of = [&](int i) { return i == kNone ? 0 : msgs[i].id; };
  // A forward hint names the header where the BBS last saw that message: its old record
  // when it has moved since.
  auto hint_of = [&](int i) {
    if (i == kNone) return RecordNumber{0};
    return msgs[i].old_record != 0 ? msgs[i].old_record : msgs[i].record;
  };
  // Hash chains: strictly descending keys from the head of every bucket.
  std::map<int, std::vector<int>> number_buckets, id_buckets;
  for (int i = 0; i < n; ++i) {
    // Keys 1, 1025 and 2049 all fall into bucket 1 of 1024. Sorted downwards by link_buckets, the
    // head is 2049, which leads to 1025, then to 1, whose link is 0.
    number_buckets[msgs[i].number % static_cast<int>(kBucketCount)].push_back(i);
    id_buckets[msgs[i].id % static_cast<int>(kBucketCount)].push_back(i);
  }
  std::vector<RecordNumber> number_chain(static_cast<std::size_t>(n), 0);
  std::vector<RecordNumber> id_chain(static_cast<std::size_t>(n), 0);
  // Only buckets with messages get a head later, so the empty ones have to be set to 0 here rather
  // than keep what the image was filled with.
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    hdr.Put32(kByNumberTable + 4 * b, 0);
    hdr.Put32(kByIdTable + 4 * b, 0);
  }
  auto link_buckets = [&](std::map<int, std::vector<int>>& buckets, std::size_t table,
                          std::vector<RecordNumber>& chain, bool by_id) {
    for (auto& [bucket, list] : buckets) {
      std::sort(list.begin(), list.end(), [&](int a, int b) {
        return by_id ? msgs[a].id > msgs[b].id : msgs[a].number > msgs[b].number;
      });
      hdr.Put32(table + 4 * static_cast<std::size_t>(bucket), msgs[list.front()].record);
      // Stops one short of the end: the smallest key of a bucket keeps the 0 its chain entry
      // started with.
      for (std::size_t k = 0; k + 1 < list.size(); ++k) {
        chain[static_cast<std::size_t>(list[k])] = msgs[list[k + 1]].record;
      }
    }
  };
  link_buckets(number_buckets, kByNumberTable, number_chain, false);
  link_buckets(id_buckets, kByIdTable, id_chain, true);

  // Used for a message's record and for the old record of a moved one, with the same contents. A
  // field that would run past the record's end is left out, so a small header_record_size can't
  // spill into the next record.
  auto write_header = [&](int i, RecordNumber record) {
    const Planned& m = msgs[i];
    const std::size_t at = RecordAt(hdo, hrs, record);
    const std::size_t end = at + hrs;
    auto put32 = [&](std::size_t off, std::int32_t v) {
      if (at + off + 4 <= end) hdr.Put32(at + off, v);
    };
    auto put_string = [&](std::size_t off, std::size_t cap, const std::string& v) {
      // The 1 is the length byte in front of the characters; the room for the whole capacity must
      // fit, however short the string is.
      if (at + off + 1 + cap <= end) hdr.PutString(at + off, cap, v);
    };
    hdr.PutLiveStatus(at + kMsgStatus);
    put32(kMsgNumber, m.number);
    put32(kMsgId, m.id);
    put32(kMsgNumberChain, number_chain[static_cast<std::size_t>(i)]);
    put32(kMsgIdChain, id_chain[static_cast<std::size_t>(i)]);
    put32(kMsgTextStart,
          m.chain.empty() ? 0 : blocks[static_cast<std::size_t>(m.chain.front())].record);
    put_string(kMsgFromName, kMsgFromNameCapacity, m.d.from);
    put_string(kMsgToName, kMsgToNameCapacity, m.d.to);
    if (at + kMsgDate + 3 <= end) {
      hdr.Put8(at + kMsgDate, m.date.year);
      hdr.Put8(at + kMsgDate + 1, m.date.month);
      hdr.Put8(at + kMsgDate + 2, m.date.day);
    }
    put32(kMsgTimesRead, m.d.times_read);
    put32(kMsgReplyCount, m.reply_count);
    // Mind the kind of key: base and recipient links hold Numbers, thread links hold Ids, and the
    // two NextRecord fields hold record numbers.
    put32(kMsgBasePrev, number_of(m.base_prev));
    put32(kMsgBaseNext, number_of(m.base_next));
    put32(kMsgThreadPrev, id_of(m.thread_prev));
    put32(kMsgThreadNext, id_of(m.thread_next));
    put32(kMsgThreadFirst, id_of(m.root));
    put32(kMsgLastReply, id_of(m.last_reply));
    put32(kMsgReplyTo, id_of(m.parent));
    put32(kMsgRecipientPrev, number_of(m.recipient_prev));
    put32(kMsgRecipientNext, number_of(m.recipient_next));
    // A value in the description wins over the computed hint, which lets a base be built with a
    // hint that points elsewhere.
    put32(kMsgBaseNextRecord, m.d.base_next_record ? *m.d.base_next_record : hint_of(m.base_next));
    put32(kMsgRecipientNextRecord,
          m.d.recipient_next_record ? *m.d.recipient_next_record : hint_of(m.recipient_next));
  };
  // Must come before LinkFreeList: the old records of moved messages are on the free list, and
  // writing them afterwards would put a live status over their free marks.
  for (int i = 0; i < n; ++i) {
    write_header(i, msgs[i].record);
    if (msgs[i].old_record != 0) write_header(i, msgs[i].old_record);
  }
  for (std::size_t k = 0; k < base.free_headers.size(); ++k) {
    if (base.free_headers[k].old_number != 0) {
      hdr.Put32(RecordAt(hdo, hrs, header_free[k]) + kMsgNumber, base.free_headers[k].old_number);
    }
  }
  hdr.LinkFreeList(header_free, hrs, hdo);
  // The base header.
  {
    const std::size_t b = kBaseHeaderOffset;
    hdr.Put16(b + kBaseValue, base.value);
    hdr.PutBytes(b + kBaseFlagsA, base.flags_a.data(), 4);
    hdr.PutString(b + kBaseText40, 40, base.text40);
    hdr.PutString(b + kBaseText25, 25, base.text25);
    hdr.Put8(b + kBaseOptionB, base.option_b);
    // The count can be set apart from the real number of messages, while FirstMessage and
    // LastMessage always come from the messages themselves and are 0 in an empty base.
    hdr.Put32(b + kBaseMessageCount, base.message_count ? *base.message_count : n);
    hdr.Put32(b + kBaseFirstMessage, n > 0 ? msgs.front().number : 0);
    hdr.Put32(b + kBaseLastMessage, n > 0 ? msgs.back().number : 0);
    hdr.PutBytes(b + kBaseFlagsB, base.flags_b.data(), 4);
    hdr.Put8(b + kBaseOptionA, base.option_a);
  }

  // --- The text file ---
  const std::uint16_t trs = base.text_record_size;
  const std::int32_t tdo = base.text_data_offset;
  RecordImage msg(name + ".MSG", seed, static_cast<std::size_t>(tdo) + block_records.size() * trs);
  for (const Block& b : blocks) {
    const std::size_t at = RecordAt(tdo, trs, b.record);
    msg.Put8(at + kTextUseCount, static_cast<std::uint8_t>(b.use_count));
    // Text that doesn't fit a short record is cut off. Bytes behind a short text are not cleared
    // and keep what the image already held there.
    for (std::size_t k = 0; k < b.text.size() && kTextData + k < trs; ++k) {
      msg.Put8(at + kTextData + k, static_cast<std::uint8_t>(b.text[k]));
    }
    if (kTextNextBlock + 4 <= trs) {
      msg.Put32(at + kTextNextBlock,
                b.next == kNone ? 0 : blocks[static_cast<std::size_t>(b.next)].record);
    }
  }
  msg.LinkFreeList(text_free, trs, tdo);

  // --- The member file ---
  const std::uint16_t mrs = base.member_record_size;
  const std::int32_t mdo = base.member_data_offset;
  RecordImage mbr(name + ".MBR", seed,
                  static_cast<std::size_t>(mdo) + (member_count + member_free.size()) * mrs);
  mbr.PutFileHeader(mrs, mdo, 0);
  std::vector<MemberLayout> member_layouts;
  for (std::size_t k = 0; k < member_count; ++k) {
    const std::size_t at = RecordAt(mdo, mrs, member_records[k]);
    const std::size_t end = at + mrs;
    MemberLayout ml;
    ml.name = member_names[k];
    ml.record = member_records[k];
    // A member nobody has written to has no list here and keeps the layout's default first and
    // last message.
    auto it = by_recipient.find(ml.name);
    if (it != by_recipient.end()) {
      ml.first_message = msgs[it->second.front()].number;
      ml.last_message = msgs[it->second.back()].number;
    }
    mbr.PutLiveStatus(at);
    if (at + kMemberName + 1 + kMemberNameCapacity <= end) {
      mbr.PutString(at + kMemberName, kMemberNameCapacity, ml.name);
    }
    if (at + kMemberFirstMessage + 4 <= end) mbr.Put32(at + kMemberFirstMessage, ml.first_message);
    if (at + kMemberLastMessage + 4 <= end) mbr.Put32(at + kMemberLastMessage, ml.last_message);
    member_layouts.push_back(ml);
  }
  mbr.LinkFreeList(member_free, mrs, mdo);
  // Takes names and records as two parallel lists, so neither may be sorted alone before this
  // call.
  TreeLayout tree = BuildBalancedTree(mbr, member_names, member_records, mrs, mdo);

  // --- Layout ---
  BaseLayout layout;
  layout.name = name;
  layout.hdr_file = hdr_key;
  layout.msg_file = msg_key;
  layout.mbr_file = mbr_key;
  layout.header_record_size = hrs;
  layout.header_data_offset = hdo;
  layout.text_record_size = trs;
  layout.text_data_offset = tdo;
  layout.member_record_size = mrs;
  layout.member_data_offset = mdo;
  for (const Planned& m : msgs) {
    MessageLayout ml;
    ml.number = m.number;
    ml.id = m.id;
    ml.record = m.record;
    ml.old_record = m.old_record;
    // Lists the shared blocks too, so one record can appear in the chains of several messages.
    for (int b : m.chain) ml.text_chain.push_back(blocks[static_cast<std::size_t>(b)].record);
    ml.recipient = m.recipient;
    layout.messages.push_back(std::move(ml));
  }
  // Sorts only the layout's copies; the records in the file stay where they were placed.
  std::sort(member_layouts.begin(), member_layouts.end(),
            [](const MemberLayout& a, const MemberLayout& b) { return NameLess(a.name, b.name); });
  layout.members = std::move(member_layouts);
  layout.member_tree = std::move(tree);
  layout.header_free_list = std::move(header_free);
  layout.text_free_list = std::move(text_free);
  layout.member_free_list = std::move(member_free);

  // The image bytes are moved out, so the images can't be used after this. An entry already under
  // the same key is replaced.
  files[hdr_key] = std::move(hdr.bytes());
  files[msg_key] = std::move(msg.bytes());
  files[mbr_key] = std::move(mbr.bytes());
  return layout;
}

// ---------------------------------------------------------------------------------------
// Damage

void LoopHashChain(BuiltBbs& built, const std::string& base_name, IndexKind kind,
                   std::int32_t number) {
  BaseLayout& base = built.Base(base_name);
  std::vector<std::uint8_t>& hdr = built.File(base.hdr_file);
  const MessageLayout& m = base.Message(number);
  const std::int32_t key = kind == IndexKind::kByNumber ? m.number : m.id;
  const std::size_t table = kind == IndexKind::kByNumber ? kByNumberTable : kByIdTable;
  const std::size_t link = kind == IndexKind::kByNumber ? kMsgNumberChain : kMsgIdChain;
  // The head is read from the image, not worked out again, so it is whatever the bucket holds at
  // this moment.
  const RecordNumber head = Get32(hdr, table + 4 * static_cast<std::size_t>(key % 1024));
  // The message is on this chain, so a walk from the head comes back to the head. With 2049, 1025,
  // 1 and the loop at 1025, the walk repeats 2049 and 1025 and never reaches 1. Looping the head
  // itself makes it point to itself.
  Put32(hdr, base.HeaderOffset(m.record) + link, head);
}

void LoopThreadChain(BuiltBbs& built, const std::string& base_name, std::int32_t number) {
  BaseLayout& base = built.Base(base_name);
  std::vector<std::uint8_t>& hdr = built.File(base.hdr_file);
  const std::size_t at = base.HeaderOffset(base.Message(number).record);
  // Both fields hold Ids, so the value can be copied as it is. In the thread 1, 2, 4, 3 a loop at
  // 4 leads back to 1 and cuts 3 off from a forward walk; the ThreadPrev links are not touched.
  Put32(hdr, at + kMsgThreadNext, Get32(hdr, at + kMsgThreadFirst));
}

void LoopTextChain(BuiltBbs& built, const std::string& base_name, std::int32_t number) {
  BaseLayout& base = built.Base(base_name);
  const MessageLayout& m = base.Message(number);
  // An empty chain has no last block to change, and back() on it would be undefined.
  if (m.text_chain.empty()) throw std::invalid_argument("message has no text to loop");
  std::vector<std::uint8_t>& msg = built.File(base.msg_file);
  // A chain of one block points to itself. If the last block is shared, the other messages that
  // pass through it run into the loop as well.
  Put32(msg, base.TextOffset(m.text_chain.back()) + kTextNextBlock, m.text_chain.front());
}

}  // namespace postcull::builder
