/*
 * Adds, reads and deletes one message at a time in a base of three files: headers, text blocks and
 * members. These operations take the header file's lock first and hold it until their last change
 * is written, taking the text and member locks inside it. Their failures come back as an error
 * string in the result, while the LiveRecords objects release held locks as they go out of scope.
 * Base and recipient lists link messages by Number and threads link them by Id, but hash chains
 * and free lists link by record number.
 */
#include "tools/builder/live_writer.h"

#include <algorithm>
#include <limits>

#include "tools/builder/live_records.h"
#include "tools/builder/message_base_image.h"

namespace postcull::builder {

namespace {

using live::Bytes;
using live::ChainPlace;
using live::Find;
using live::FindInChain;
using live::FindMemberRecord;
using live::kIdIndex;
using live::kNumberIndex;
using live::L32;
using live::LiveRecords;
using live::MemberPlace;
using live::RecipientKey;
using live::S32;

// The smallest key above `above` that is `phase` modulo `step`.
std::int32_t KeyAbove(std::int32_t above, std::int32_t step, std::int32_t phase) {
  step = std::max<std::int32_t>(step, 1);
  // A C++ remainder takes the sign of the dividend, so a phase of -1 with step 4 is first brought
  // to 3.
  phase = ((phase % step) + step) % step;
  if (above > std::numeric_limits<std::int32_t>::max() - 2 * step) {
    throw LiveError("no key is left above " + std::to_string(above));
  }
  std::int32_t k = std::max<std::int32_t>(above, 0) + 1;
  // For above 10, step 4 and phase 1, k starts at 11. The inner remainder is (1 - 3) % 4 = -2,
  // which becomes 2, and the result is 13, the next key that is 1 modulo 4.
  return k + ((phase - k % step) % step + step) % step;
}

// The text blocks of a chain from `first`, as read: their records and their data bytes.
struct TextChain {
  // The two members run in step: the data of blocks[k] starts at k * kTextDataSize, which
  // AddMessageLive relies on when it cuts off a shared tail.
  std::vector<RecordNumber> blocks;
  Bytes data;
};

// A first block of 0 gives an empty chain. Blocks are copied at full data size, so the bytes
// behind the end of the text come along too. LoadHeader must have been called on the file.
TextChain ReadTextChain(LiveRecords& msg, RecordNumber first) {
  TextChain chain;
  for (RecordNumber b = first, steps = 0; b != 0; ++steps) {
    if (steps > msg.count()) throw LiveError(msg.path() + ": a text chain loops");
    Bytes block = msg.ReadRecord(b);
    chain.blocks.push_back(b);
    chain.data.insert(chain.data.end(), block.begin() + kTextData,
                      block.begin() + kTextData + kTextDataSize);
    b = L32(block, kTextNextBlock);
  }
  return chain;
}

// Field offsets are fixed while the record size comes from the file, so a record that is too short
// would let L32 and S32 reach past the buffer.
void RequireRecordSize(LiveRecords& f, std::size_t size, const char* what) {
  if (f.record_size() < size) {
    throw LiveError(f.path() + ": " + what + " of " + std::to_string(f.record_size()) + " bytes");
  }
}

}  // namespace

LiveAddResult AddMessageLive(LiveBase& base, const LiveMessage& m) {
  LiveAddResult result;
  try {
    // Declared inside the try block, so that an exception destroys these objects, and with them
    // releases the locks, before the handler builds its result.
    LiveRecords hdr(base.hdr, base.seed);
    LiveRecords msg(base.msg, base.seed);
    LiveRecords mbr(base.mbr, base.seed);
    hdr.Lock();
    hdr.LoadHeader();
    RequireRecordSize(hdr, kMsgRecipientNextRecord + 4, "header records");
    Bytes base_header(kBaseHeaderSize);
    hdr.ReadAt(kBaseHeaderOffset, base_header.data(), base_header.size());
    const std::int32_t last_message = L32(base_header, kBaseLastMessage);

    // --- Checks before anything is written ---
    const std::int32_t number =
        m.number != 0
            ? m.number
            : KeyAbove(
                  std::max({last_message, live::HighestKey(hdr, kNumberIndex), m.number_floor}),
                  m.key_step, m.key_phase);
    // LastMessage plays no part here because it is a Number; an automatic Id only has to pass the
    // highest indexed Id and the caller's floor.
    const std::int32_t id = m.id != 0
                                ? m.id
                                : KeyAbove(std::max(live::HighestKey(hdr, kIdIndex), m.id_floor),
                                           m.key_step, m.key_phase);
    if (number <= 0 || id <= 0) throw LiveError("Numbers and Ids are positive");
    // The message is appended to the end of the base list, so a Number given by the caller must
    // pass LastMessage to keep the list ascending.
    if (number <= last_message) {
      throw LiveError("Number " + std::to_string(number) + " is not above LastMessage " +
                      std::to_string(last_message));
    }
    // Both places are used much later, by link_in. They stay valid because the header lock is held
    // throughout and nothing before link_in changes a hash chain.
    const ChainPlace number_place = FindInChain(hdr, kNumberIndex, number);
    const ChainPlace id_place = FindInChain(hdr, kIdIndex, id);
    if (number_place.found != 0) throw LiveError("Number " + std::to_string(number) + " exists");
    if (id_place.found != 0) throw LiveError("Id " + std::to_string(id) + " exists");
    Bytes parent;
    RecordNumber parent_record = 0;
    if (m.reply_to != 0) {
      parent_record = Find(hdr, kNumberIndex, m.reply_to, &parent);
      if (parent_record == 0) {
        throw LiveError("message " + std::to_string(m.reply_to) + " to reply to is not there");
      }
    }
    RecordNumber shared_start = 0;
    if (m.share_text_of != 0) {
      Bytes other;
      if (Find(hdr, kNumberIndex, m.share_text_of, &other) == 0) {
        throw LiveError("message " + std::to_string(m.share_text_of) +
                        " whose text to share is not there");
      }
      shared_start = L32(other, kMsgTextStart);
    }
    // Upper-cased first and cut second, the same way as RecipientKey, so that the two can be
    // compared directly.
    const std::string recipient = UpcaseName(m.to).substr(0, kMemberNameCapacity);

    // --- 1. Text blocks ---
    std::string text = m.text;
    // Text is generated only when the caller gave none, did not ask for an empty message and
    // shares no other message's text.
    if (text.empty() && !m.no_text && m.share_text_of == 0) {
      text = GeneratedText(number, m.from, m.to);
    }
    std::vector<RecordNumber> chain;
    // Without own or shared text the text file is not even locked, and the header later stores a
    // text start of 0.
    if (!text.empty() || m.share_text_of != 0) {
      msg.Lock();
      msg.LoadHeader();
      RequireRecordSize(msg, kTextNextBlock + 4, "text blocks");
      // The shared tail: the other chain from the block asked for, every block of it
      // able to take one more use.
      TextChain tail;
      if (m.share_text_of != 0) {
        TextChain whole = ReadTextChain(msg, shared_start);
        // This also refuses a message that has no text: its chain is empty, so even block 0 is out
        // of range.
        if (m.share_from_block < 0 ||
            static_cast<std::size_t>(m.share_from_block) >= whole.blocks.size()) {
          throw LiveError("message " + std::to_string(m.share_text_of) + " has no text block " +
                          std::to_string(m.share_from_block) + " to share");
        }
        // Sharing from block 2, for example, drops two block numbers and 2 * kTextDataSize bytes
        // from the front.
        const auto from = static_cast<std::size_t>(m.share_from_block);
        tail.blocks.assign(whole.blocks.begin() + static_cast<std::ptrdiff_t>(from),
                           whole.blocks.end());
        tail.data.assign(whole.data.begin() + static_cast<std::ptrdiff_t>(from * kTextDataSize),
                         whole.data.end());
        // Checked for the whole tail before a block is allocated or written. A count of 253 may
        // still become 254, but one more would reach the free mark.
        for (RecordNumber b : tail.blocks) {
          if (msg.ReadRecord(b)[kTextUseCount] >= kFreeMark - 1) {
            throw LiveError("text block " + std::to_string(b) + " is used 254 times already");
          }
        }
      }
      // Rounds up: kTextDataSize + 1 characters need two blocks, and an empty text needs none, so
      // a message can consist of a shared tail alone.
      const std::size_t blocks = (text.size() + kTextDataSize - 1) / kTextDataSize;
      // All the blocks are allocated before the first is written, because each stores the record
      // number of its successor.
      for (std::size_t k = 0; k < blocks; ++k) chain.push_back(msg.Allocate());
      // The last own block leads into the shared tail, or ends the chain with 0.
      const RecordNumber after_own = tail.blocks.empty() ? 0 : tail.blocks.front();
      for (std::size_t k = 0; k < blocks; ++k) {
        Bytes block = msg.FreshRecord(chain[k]);
        block[kTextUseCount] = 1;
        const std::string piece = text.substr(k * kTextDataSize, kTextDataSize);
        // A short last piece leaves the filler behind it in place, and text_data reports those
        // bytes as well.
        std::copy(piece.begin(), piece.end(), block.begin() + kTextData);
        S32(block, kTextNextBlock, k + 1 < blocks ? chain[k + 1] : after_own);
        msg.WriteRecord(chain[k], block);
        result.text_data.insert(result.text_data.end(), block.begin() + kTextData,
                                block.begin() + kTextData + kTextDataSize);
      }
      // With no own blocks the free list has not been touched, so there is no head to store.
      if (blocks > 0) msg.StoreFreeHead();
      for (RecordNumber b : tail.blocks) {
        Bytes block = msg.ReadRecord(b);
        ++block[kTextUseCount];
        msg.WriteRecord(b, block);
      }
      // Own blocks come first and the tail second, so the result lists the chain in reading order.
      chain.insert(chain.end(), tail.blocks.begin(), tail.blocks.end());
      result.text_data.insert(result.text_data.end(), tail.data.begin(), tail.data.end());
      msg.Unlock();
    }

    // --- 2. The header record ---
    const RecordNumber record = hdr.Allocate();
    // Taken off the free list before the contents are written. Until then no hash chain names the
    // record, so the lookups in between cannot reach it.
    hdr.StoreFreeHead();

    // --- The recipient's member and the previous message of its list ---
    mbr.Lock();
    mbr.LoadHeader();
    MemberPlace member = FindMemberRecord(mbr, recipient);
    std::int32_t recipient_prev = 0;
    std::int32_t recipient_first = 0;  // for a new member: the oldest message to it
    if (member.found != 0) {
      recipient_prev = L32(mbr.ReadRecord(member.found), kMemberLastMessage);
    }
    // The member file is released during the header work, so this lookup serves only to find the
    // recipient's previous message. The tree is searched again under a new lock before it is
    // changed.
    mbr.Unlock();
    if (member.found == 0) {
      // Messages to a name without a member record are still linked among themselves:
      // find the latest one by walking the base list back, then its list's start.
      std::int32_t cur = last_message;
      // Walking back from LastMessage, the first match is the latest message to this name. A
      // Number that can no longer be found ends the walk without an error.
      for (RecordNumber steps = 0; cur != 0 && recipient_prev == 0; ++steps) {
        if (steps > hdr.count()) throw LiveError(hdr.path() + ": the base list loops");
        Bytes h;
        if (Find(hdr, kNumberIndex, cur, &h) == 0) break;
        if (RecipientKey(h) == recipient) recipient_prev = cur;
        cur = L32(h, kMsgBasePrev);
      }
      recipient_first = recipient_prev;
      for (RecordNumber steps = 0; recipient_first != 0; ++steps) {
        if (steps > hdr.count()) throw LiveError(hdr.path() + ": a recipient list loops");
        Bytes h;
        if (Find(hdr, kNumberIndex, recipient_first, &h) == 0) break;
        std::int32_t prev = L32(h, kMsgRecipientPrev);
        if (prev == 0) break;
        recipient_first = prev;
      }
    }

    // --- Thread place ---
    Bytes end_of_replies;
    RecordNumber end_record = 0;
    // These values describe a message that starts its own thread; a reply replaces them below.
    std::int32_t thread_prev = 0, thread_next = 0, thread_first = id, reply_to = 0;
    if (parent_record != 0) {
      reply_to = L32(parent, kMsgId);
      thread_first = L32(parent, kMsgThreadFirst);
      // LastReply names the message that ends the parent's replies, or the parent itself when it
      // has none. If it names Id 11, whose ThreadNext is 15, the new reply goes between 11 and 15.
      end_record = Find(hdr, kIdIndex, L32(parent, kMsgLastReply), &end_of_replies);
      if (end_record == 0) {  // a LastReply naming a deleted message: go after the parent
        end_record = parent_record;
        end_of_replies = parent;
      }
      thread_prev = L32(end_of_replies, kMsgId);
      thread_next = L32(end_of_replies, kMsgThreadNext);
    }

    // --- 3. The header, then both hash chains ---
    Bytes h = hdr.FreshRecord(record);
    // The image starts as non-zero filler, so fields whose value is 0 have to be stored explicitly
    // too; one left out would read as a link or count.
    S32(h, kMsgNumber, number);
    S32(h, kMsgId, id);
    S32(h, kMsgNumberChain, number_place.next);
    S32(h, kMsgIdChain, id_place.next);
    S32(h, kMsgTextStart, chain.empty() ? 0 : chain.front());
    PutString(h, kMsgFromName, kMsgFromNameCapacity, m.from);
    PutString(h, kMsgToName, kMsgToNameCapacity, m.to);
    // An explicit date wins over age_days, which is counted back from today.
    const Date date = m.date ? *m.date : DaysFromToday(-m.age_days);
    h[kMsgDate] = date.year;
    h[kMsgDate + 1] = date.month;
    h[kMsgDate + 2] = date.day;
    S32(h, kMsgTimesRead, m.times_read);
    S32(h, kMsgReplyCount, 0);
    S32(h, kMsgBasePrev, last_message);
    S32(h, kMsgBaseNext, 0);
    S32(h, kMsgThreadPrev, thread_prev);
    S32(h, kMsgThreadNext, thread_next);
    S32(h, kMsgThreadFirst, thread_first);
    // A message without replies names itself as its LastReply, which DeleteMessageLive uses as its
    // test for replies.
    S32(h, kMsgLastReply, id);
    S32(h, kMsgReplyTo, reply_to);
    S32(h, kMsgRecipientPrev, recipient_prev);
    S32(h, kMsgRecipientNext, 0);
    S32(h, kMsgBaseNextRecord, 0);
    S32(h, kMsgRecipientNextRecord, 0);
    // Written with both chain links filled in before a slot or header points to it, so neither
    // chain ever leads to an unfinished record.
    hdr.WriteRecord(record, h);
    auto link_in = [&](const live::IndexField& f, const ChainPlace& place) {
      if (place.prev == 0) {
        hdr.Write32(live::Slot(f, L32(h, f.key)), record);
      } else {
        // The predecessor is read afresh because one header can precede the new one in both
        // chains; the Id pass must keep the link that the Number pass has just written.
        Bytes p = hdr.ReadRecord(place.prev);
        S32(p, f.link, record);
        hdr.WriteRecord(place.prev, p);
      }
    };
    link_in(kNumberIndex, number_place);
    link_in(kIdIndex, id_place);

    // --- 4. The base list and the base header ---
    if (last_message != 0) {
      Bytes prev;
      RecordNumber r = Find(hdr, kNumberIndex, last_message, &prev);
      if (r != 0) {
        S32(prev, kMsgBaseNext, number);
        // The forward link is stored twice, as a Number and as a record number. The second serves
        // as a hint for Find when a neighbour is deleted.
        S32(prev, kMsgBaseNextRecord, record);
        hdr.WriteRecord(r, prev);
      }
    }
    hdr.ReadAt(kBaseHeaderOffset, base_header.data(), base_header.size());
    S32(base_header, kBaseMessageCount, L32(base_header, kBaseMessageCount) + 1);
    S32(base_header, kBaseLastMessage, number);
    // A FirstMessage of 0 means the base was empty, so the new message is both its first and its
    // last.
    if (L32(base_header, kBaseFirstMessage) == 0) S32(base_header, kBaseFirstMessage, number);
    hdr.WriteAt(kBaseHeaderOffset, base_header.data(), base_header.size());

    // --- 5a. The previous message of the recipient's list ---
    if (recipient_prev != 0) {
      Bytes prev;
      // This may be the same message as the end of the base list. Find reads it again, so the
      // links stored a moment ago are kept.
      RecordNumber r = Find(hdr, kNumberIndex, recipient_prev, &prev);
      if (r != 0) {
        S32(prev, kMsgRecipientNext, number);
        S32(prev, kMsgRecipientNextRecord, record);
        hdr.WriteRecord(r, prev);
      }
    }

    // --- 6. The thread ---
    if (parent_record != 0) {
      // The record is read again instead of using end_of_replies: if it was also the last message
      // of the base or of the recipient, its links have changed since that copy was made.
      Bytes e = hdr.ReadRecord(end_record);
      S32(e, kMsgThreadNext, id);
      hdr.WriteRecord(end_record, e);
      // When the reply lands inside a thread, the message behind it must point back to it.
      if (thread_next != 0) {
        Bytes f;
        RecordNumber r = Find(hdr, kIdIndex, thread_next, &f);
        if (r != 0) {
          S32(f, kMsgThreadPrev, id);
          hdr.WriteRecord(r, f);
        }
      }
      // Read only after the write above, since the end of the replies can be the parent itself.
      Bytes p = hdr.ReadRecord(parent_record);
      // Only the message answered directly counts the reply; its ancestors do not.
      S32(p, kMsgReplyCount, L32(p, kMsgReplyCount) + 1);
      hdr.WriteRecord(parent_record, p);
      // The parent and every ancestor whose replies ended where this reply now stands.
      const std::int32_t old_end = L32(parent, kMsgLastReply);
      RecordNumber a = parent_record;
      for (RecordNumber steps = 0; a != 0; ++steps) {
        if (steps > hdr.count()) throw LiveError(hdr.path() + ": a ReplyTo chain loops");
        Bytes anc = hdr.ReadRecord(a);
        // Suppose 10 is answered by 11 and then 15, and 16 now answers 11. Message 11 had itself
        // as LastReply and gets 16, while 10 has 15 and stops the climb. Had 10 ended at 11 as
        // well, it would get 16 too.
        if (L32(anc, kMsgLastReply) != old_end) break;
        S32(anc, kMsgLastReply, id);
        hdr.WriteRecord(a, anc);
        // A ReplyTo of 0 makes Find return 0, which ends the climb at the top of the thread.
        a = Find(hdr, kIdIndex, L32(anc, kMsgReplyTo), nullptr);
      }
    }

    // --- 5b. The member record ---
    mbr.Lock();
    mbr.LoadHeader();
    // Searched again because another node may have changed the tree since the first lookup; the
    // earlier record, parent and side are not relied on.
    member = FindMemberRecord(mbr, recipient);
    if (member.found != 0) {
      Bytes rec = mbr.ReadRecord(member.found);
      // A FirstMessage of 0 marks a member whose list was empty, so the list starts with this
      // message.
      if (L32(rec, kMemberFirstMessage) == 0) S32(rec, kMemberFirstMessage, number);
      S32(rec, kMemberLastMessage, number);
      mbr.WriteRecord(member.found, rec);
      result.member_record = member.found;
    } else {
      RequireRecordSize(mbr, kMemberLastMessage + 4, "member records");
      RecordNumber r = mbr.Allocate();
      Bytes rec = mbr.FreshRecord(r);
      // The fresh image is filler, so both child links must be cleared to make the record a leaf.
      S32(rec, kLeftLink, 0);
      S32(rec, kRightLink, 0);
      PutString(rec, kMemberName, kMemberNameCapacity, recipient);
      // Earlier messages to a name without a member record already form a list, so the new member
      // takes over its oldest message as the start.
      S32(rec, kMemberFirstMessage, recipient_first != 0 ? recipient_first : number);
      S32(rec, kMemberLastMessage, number);
      mbr.WriteRecord(r, rec);
      mbr.StoreFreeHead();
      // No parent means the tree was empty, so the new record becomes its root. Either way the
      // link to it is written last, after the record itself.
      if (member.parent == 0) {
        mbr.Write32(kTreeRoot, r);
      } else {
        Bytes p = mbr.ReadRecord(member.parent);
        S32(p, member.left ? kLeftLink : kRightLink, r);
        mbr.WriteRecord(member.parent, p);
      }
      result.member_record = r;
      result.new_member = true;
    }
    mbr.Unlock();
    // Released last, so a node that waits for this lock finds the lists, thread and member record
    // already updated together.
    hdr.Unlock();

    result.added = true;
    result.number = number;
    result.id = id;
    result.record = record;
    result.text_chain = chain;
  } catch (const std::exception& e) {
    // Clears what was filled in along the way, such as text_data and member_record, so a failed
    // result carries only the error.
    result = LiveAddResult{};
    result.error = e.what();
  }
  return result;
}

LiveAddResult AddMessageLive(const LiveBaseFiles& files, const LiveMessage& message,
                             const LiveOptions& options) {
  try {
    // The files must outlive the call below, whose LiveRecords hold references to them and unlock
    // them on destruction.
    HostLiveFile hdr(files.hdr, options.wait_for_locks);
    HostLiveFile msg(files.msg, options.wait_for_locks);
    HostLiveFile mbr(files.mbr, options.wait_for_locks);
    LiveBase base{hdr, msg, mbr, options.seed};
    // Errors while adding come back inside the result; the handler here is for files that cannot
    // be opened.
    return AddMessageLive(base, message);
  } catch (const LiveError& e) {
    LiveAddResult result;
    result.error = e.what();
    return result;
  }
}

// Reading also writes, as it raises TimesRead in the header, so the file has to be writable and
// its lock obtained.
LiveReadResult ReadMessageLive(LiveBase& base, std::int32_t number) {
  LiveReadResult result;
  try {
    LiveRecords hdr(base.hdr, base.seed);
    LiveRecords msg(base.msg, base.seed);
    hdr.Lock();
    hdr.LoadHeader();
    Bytes h;
    const RecordNumber record = Find(hdr, kNumberIndex, number, &h);
    // An unknown Number is not an error: found stays false, the error stays empty, and the
    // destructor releases the lock.
    if (record == 0) return result;
    // TimesRead counts on in 32 bits, as the BBS's counter does.
    const auto times =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(L32(h, kMsgTimesRead)) + 1u);
    S32(h, kMsgTimesRead, times);
    hdr.WriteRecord(record, h);
    // The text cannot change while the .HDR's lock is held: every change of a chain is
    // made under it.
    msg.LoadHeader();
    TextChain text = ReadTextChain(msg, L32(h, kMsgTextStart));
    hdr.Unlock();
    result.found = true;
    result.number = number;
    result.id = L32(h, kMsgId);
    result.times_read = times;
    result.from = GetString(h, kMsgFromName, kMsgFromNameCapacity);
    result.to = GetString(h, kMsgToName, kMsgToNameCapacity);
    result.date = Date{h[kMsgDate], h[kMsgDate + 1], h[kMsgDate + 2]};
    result.text_chain = std::move(text.blocks);
    result.text_data = std::move(text.data);
  } catch (const std::exception& e) {
    result = LiveReadResult{};
    result.error = e.what();
  }
  return result;
}

// Works from d, a copy of the header taken at the start, and reads each neighbour again before
// changing it. The order matters: lists, thread and member are relinked first, then the header
// leaves both hash chains and is freed, and the text goes last.
LiveDeleteResult DeleteMessageLive(LiveBase& base, std::int32_t number) {
  LiveDeleteResult result;
  try {
    LiveRecords hdr(base.hdr, base.seed);
    LiveRecords msg(base.msg, base.seed);
    LiveRecords mbr(base.mbr, base.seed);
    hdr.Lock();
    hdr.LoadHeader();
    RequireRecordSize(hdr, kMsgRecipientNextRecord + 4, "header records");
    Bytes d;
    const RecordNumber record = Find(hdr, kNumberIndex, number, &d);
    if (record == 0) return result;
    const std::int32_t id = L32(d, kMsgId);
    auto bounded = [&](RecordNumber& steps, const char* what) {
      if (++steps > hdr.count()) throw LiveError(hdr.path() + ": " + what + " loops");
    };

    // The followers of a thread's first message: the first of them starts the thread.
    if (L32(d, kMsgThreadFirst) == id) {
      // For the thread 10, 11, 12 with 10 deleted, the first pass sets new_first to 11, and both
      // 11 and 12 get 11 as their ThreadFirst.
      Bytes w = d;
      std::int32_t new_first = 0;
      for (RecordNumber steps = 0; L32(w, kMsgThreadNext) != 0;) {
        bounded(steps, "a thread chain");
        const RecordNumber r = Find(hdr, kIdIndex, L32(w, kMsgThreadNext), &w);
        if (r == 0) break;
        if (new_first == 0) new_first = L32(w, kMsgId);
        S32(w, kMsgThreadFirst, new_first);
        hdr.WriteRecord(r, w);
      }
    }
    // The message it answers.
    if (L32(d, kMsgReplyTo) != 0) {
      Bytes w;
      const RecordNumber r = Find(hdr, kIdIndex, L32(d, kMsgReplyTo), &w);
      if (r != 0) {
        // The count stops at 0 even if it was already there.
        if (L32(w, kMsgReplyCount) > 0) S32(w, kMsgReplyCount, L32(w, kMsgReplyCount) - 1);
        if (L32(w, kMsgLastReply) == id) {
          Bytes p;
          const bool prev_found =
              L32(d, kMsgThreadPrev) != 0 && Find(hdr, kIdIndex, L32(d, kMsgThreadPrev), &p) != 0;
          // The end of the replies moves back one place in the thread. If 11 was the only reply to
          // 10, its ThreadPrev is 10, so 10 names itself again and counts as having none. A
          // predecessor that cannot be found gives the same value.
          S32(w, kMsgLastReply, prev_found ? L32(p, kMsgId) : L32(w, kMsgId));
        }
        hdr.WriteRecord(r, w);
      }
    }
    // The replies that directly follow it.
    if (L32(d, kMsgLastReply) != id && L32(d, kMsgThreadNext) != 0) {
      Bytes w;
      RecordNumber r = Find(hdr, kIdIndex, L32(d, kMsgThreadNext), &w);
      for (RecordNumber steps = 0; r != 0 && L32(w, kMsgReplyTo) == id;) {
        bounded(steps, "a thread chain");
        // The replies stay in the thread but no longer name a message that is gone.
        S32(w, kMsgReplyTo, 0);
        hdr.WriteRecord(r, w);
        if (L32(w, kMsgThreadNext) == 0) break;
        r = Find(hdr, kIdIndex, L32(w, kMsgThreadNext), &w);
      }
    }
    // The neighbours in the base list, the recipient list and the thread chain.
    auto relink = [&](const live::IndexField& f, std::size_t key_field, RecordNumber hint,
                      auto change) {
      if (L32(d, key_field) == 0) return;
      Bytes w;
      // One message can be a neighbour in several lists at once, so it is read again for each
      // change, and earlier changes to it are kept.
      const RecordNumber r = Find(hdr, f, L32(d, key_field), &w, hint);
      if (r == 0) return;
      change(w);
      hdr.WriteRecord(r, w);
    };
    relink(kNumberIndex, kMsgBasePrev, 0, [&](Bytes& w) {
      S32(w, kMsgBaseNext, L32(d, kMsgBaseNext));
      S32(w, kMsgBaseNextRecord, L32(d, kMsgBaseNextRecord));
    });
    // Forward neighbours in the base and recipient lists are tried at their stored record number
    // first; the other calls pass 0 and go through the hash chain.
    relink(kNumberIndex, kMsgBaseNext, L32(d, kMsgBaseNextRecord),
           [&](Bytes& w) { S32(w, kMsgBasePrev, L32(d, kMsgBasePrev)); });
    relink(kNumberIndex, kMsgRecipientPrev, 0, [&](Bytes& w) {
      S32(w, kMsgRecipientNext, L32(d, kMsgRecipientNext));
      S32(w, kMsgRecipientNextRecord, L32(d, kMsgRecipientNextRecord));
    });
    relink(kNumberIndex, kMsgRecipientNext, L32(d, kMsgRecipientNextRecord),
           [&](Bytes& w) { S32(w, kMsgRecipientPrev, L32(d, kMsgRecipientPrev)); });
    relink(kIdIndex, kMsgThreadPrev, 0,
           [&](Bytes& w) { S32(w, kMsgThreadNext, L32(d, kMsgThreadNext)); });
    relink(kIdIndex, kMsgThreadNext, 0,
           [&](Bytes& w) { S32(w, kMsgThreadPrev, L32(d, kMsgThreadPrev)); });

    // The base header.
    Bytes base_header(kBaseHeaderSize);
    hdr.ReadAt(kBaseHeaderOffset, base_header.data(), base_header.size());
    if (L32(base_header, kBaseMessageCount) > 0) {
      S32(base_header, kBaseMessageCount, L32(base_header, kBaseMessageCount) - 1);
    }
    // Deleting the only message sets both ends to 0, because its BaseNext and BasePrev are 0.
    if (L32(base_header, kBaseFirstMessage) == number) {
      S32(base_header, kBaseFirstMessage, L32(d, kMsgBaseNext));
    }
    if (L32(base_header, kBaseLastMessage) == number) {
      S32(base_header, kBaseLastMessage, L32(d, kMsgBasePrev));
    }
    hdr.WriteAt(kBaseHeaderOffset, base_header.data(), base_header.size());

    // The recipient's member record.
    mbr.Lock();
    mbr.LoadHeader();
    const MemberPlace member = FindMemberRecord(mbr, RecipientKey(d));
    if (member.found != 0) {
      Bytes rec = mbr.ReadRecord(member.found);
      bool changed = false;
      if (L32(rec, kMemberFirstMessage) == number) {
        S32(rec, kMemberFirstMessage, L32(d, kMsgRecipientNext));
        changed = true;
      }
      if (L32(rec, kMemberLastMessage) == number) {
        S32(rec, kMemberLastMessage, L32(d, kMsgRecipientPrev));
        changed = true;
      }
      // Written only when the deleted message stood at an end of the member's list. The member
      // record stays in the tree even when the list becomes empty.
      if (changed) mbr.WriteRecord(member.found, rec);
    }
    mbr.Unlock();

    // Both hash chains, then the header record onto the free list.
    live::Unlink(hdr, kNumberIndex, number);
    live::Unlink(hdr, kIdIndex, id);
    hdr.Free(record);

    // The text chain.
    msg.Lock();
    msg.LoadHeader();
    RecordNumber steps = 0;
    // The start comes from the copy d, as the header record is already on the free list.
    for (RecordNumber b = L32(d, kMsgTextStart); b != 0;) {
      if (++steps > msg.count()) throw LiveError(msg.path() + ": a text chain loops");
      Bytes block = msg.ReadRecord(b);
      const RecordNumber next = L32(block, kTextNextBlock);
      // A block shared with another message only loses one use: a count of 2 becomes 1 and the
      // block stays. It is freed when its last use goes.
      if (block[kTextUseCount] > 1) {
        --block[kTextUseCount];
        msg.WriteRecord(b, block);
      } else {
        msg.Free(b);
      }
      // The successor was taken from the copy in memory before Free wrote over the block's first
      // bytes.
      b = next;
    }
    msg.Unlock();
    hdr.Unlock();
    result.deleted = true;
    result.id = id;
    result.record = record;
  } catch (const std::exception& e) {
    result = LiveDeleteResult{};
    result.error = e.what();
  }
  return result;
}

// Takes no lock, so the number can be out of date as soon as it is returned. Free records are
// counted too, and errors reach the caller as exceptions.
RecordNumber HeaderRecordCount(LiveBase& base) {
  LiveRecords hdr(base.hdr, base.seed);
  hdr.LoadHeader();
  return hdr.count();
}

std::optional<LiveListing> MessageAtRecord(LiveBase& base, RecordNumber record) {
  LiveRecords hdr(base.hdr, base.seed);
  hdr.LoadHeader();
  // Unlike ReadRecord, which throws for a number outside the file, this returns nothing. Only the
  // fields up to the text start are needed, so shorter header records than AddMessageLive demands
  // will do.
  if (record < 1 || record > hdr.count() || hdr.record_size() < kMsgTextStart + 4) {
    return std::nullopt;
  }
  Bytes h = hdr.ReadRecord(record);
  if (h[kMsgStatus] == kFreeMark) return std::nullopt;
  return LiveListing{L32(h, kMsgNumber), L32(h, kMsgId), L32(h, kMsgTextStart)};
}

}  // namespace postcull::builder
