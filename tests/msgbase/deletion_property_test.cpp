// Seeded property test of the deletion: a few hundred of the builder's random
// bases (tools/builder/random_base.h: threads with replies to replies, shared
// text, several recipients, members without mail and mail without members,
// free records, stale hints), each taken apart by a random sequence of
// DeleteMessage calls.
//
// After every deletion:
//   - every byte of the three files is what an independent model of the
//     deletion, kept over plain structs, says it must be;
//   - the lists and threads read back from the files are the original ones
//     without the deleted messages, in their original order;
//   - the independent checker finds the base sound;
//   - no region lock is left held.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "msgbase/base_fixture.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "tools/builder/random_base.h"

namespace postcull::msgtest {
namespace {

// Two separate routes lead from a base image to a verdict on a deletion. Parse turns the bytes
// into a Model, ModelDelete applies a deletion to its structs, and Render writes the accumulated
// result over the untouched original image to give the expected bytes. Independently, ShapeOf
// records the lists and threads at the start, Without strikes out the deleted messages, and
// LinkedAsShaped follows the links of a freshly parsed image to compare. The second route never
// consults the running model, so a misreading that the model shared with the deletion could still
// show up there. Model and image must be advanced by the same numbers in the same order, since
// neither is reset between deletions of one seed.
constexpr int kBases = 300;

// --- the model ---------------------------------------------------------------------

struct ModelMessage {
  // Links come in three currencies that must not be mixed: base and recipient links hold Numbers,
  // thread and reply links hold Ids, and hash chains and the *_record fields hold 1-based header
  // record numbers. Zero ends a list in each of them.
  std::int32_t number = 0, id = 0;
  std::int32_t record = 0;
  std::string recipient;  // ToName's first 25 characters, upper-cased
  std::int32_t number_chain = 0, id_chain = 0, text_start = 0;
  std::int32_t reply_count = 0;
  std::int32_t base_prev = 0, base_next = 0;
  // The head of a thread carries its own Id in thread_first, and a message without replies carries
  // its own Id in last_reply; ModelDelete tests for both.
  std::int32_t thread_prev = 0, thread_next = 0, thread_first = 0, last_reply = 0, reply_to = 0;
  std::int32_t recipient_prev = 0, recipient_next = 0;
  std::int32_t base_next_record = 0, recipient_next_record = 0;
};

// A text block as seen by the deletion. The free link is kept apart from next because the two sit
// at different offsets, 2 and 252, so a freed block still shows its old successor.
struct ModelBlock {
  std::uint8_t use = 0;
  std::int32_t next = 0;
  // Set when the use byte differs from the original; Render skips blocks without it. freed
  // additionally asks for the free link to be written.
  bool changed = false;
  bool freed = false;
  std::int32_t free_link = 0;
};

// The two ends of a member's recipient list, as Numbers, with the 1-based record that holds them.
// Both are 0 when the member has no mail.
struct ModelMember {
  std::int32_t record = 0;
  std::int32_t first = 0, last = 0;
};

// The whole base as structs, covering the live messages, the two hash tables, both free lists and
// the members' list ends. The two number_of maps must be kept in step with messages, because
// lookups by Id or record go through them.
struct Model {
  std::int32_t hdr_data_offset = 0, txt_data_offset = 0, mbr_data_offset = 0;
  std::uint16_t mbr_record_size = 0;
  std::map<std::int32_t, ModelMessage> messages;  // by Number
  std::map<std::int32_t, std::int32_t> number_of_id;
  std::map<std::int32_t, std::int32_t> number_of_record;
  std::int32_t count = 0, first = 0, last = 0;
  std::array<std::int32_t, 1024> number_slots{}, id_slots{};
  std::int32_t header_free_head = 0;
  std::map<std::int32_t, std::int32_t> freed_headers;  // record -> its free link
  // Kept because earlier deletions may have changed links in a header before it was freed itself.
  // Rendering it from the original image would bring the old links back.
  std::map<std::int32_t, ModelMessage> dead;           // record -> the header as last written
  std::map<std::int32_t, ModelBlock> blocks;
  std::int32_t text_free_head = 0;
  std::map<std::string, ModelMember> members;

  // Returns null for a Number that is not live. The pointer stays usable while other messages are
  // erased, as std::map nodes do not move, but not after its own entry goes.
  ModelMessage* ByNumber(std::int32_t n) {
    auto it = messages.find(n);
    return it == messages.end() ? nullptr : &it->second;
  }
  ModelMessage* ById(std::int32_t id) {
    auto it = number_of_id.find(id);
    return it == number_of_id.end() ? nullptr : ByNumber(it->second);
  }
};

// Cuts before upper-casing and touches only a to z, so other bytes stay as they are. The result is
// compared for exact equality with the member names from the layout.
std::string RecipientKey(std::string name) {
  name = name.substr(0, 25);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return name;
}

// Reads a base image into the model's structs (with the test's own offsets).
Model Parse(const BaseImage& img, const b::BaseLayout& layout) {
  Model m;
  m.hdr_data_offset = b::Get32(img.hdr, 4);
  m.txt_data_offset = b::Get32(img.msg, 4);
  m.mbr_data_offset = b::Get32(img.mbr, 4);
  m.mbr_record_size = b::Get16(img.mbr, 2);
  const std::int32_t headers =
      (static_cast<std::int32_t>(img.hdr.size()) - m.hdr_data_offset) / 256;
  for (std::int32_t r = 1; r <= headers; ++r) {
    // Records count from 1, so record 3 starts 512 bytes after the data offset.
    const std::size_t at = static_cast<std::size_t>(m.hdr_data_offset) + std::size_t(r - 1) * 256;
    // A first byte of 0xFF marks a free header. It is left out of messages, and its bytes reach
    // the expected image through the copy of the original.
    if (img.hdr[at] == 0xFF) continue;
    auto f = [&](std::size_t field) { return b::Get32(img.hdr, at + field); };
    ModelMessage x;
    x.record = r;
    x.number = f(b::kMsgNumber);
    x.id = f(b::kMsgId);
    x.recipient = RecipientKey(b::GetString(img.hdr, at + b::kMsgToName, 72));
    x.number_chain = f(b::kMsgNumberChain);
    x.id_chain = f(b::kMsgIdChain);
    x.text_start = f(b::kMsgTextStart);
    x.reply_count = f(b::kMsgReplyCount);
    x.base_prev = f(b::kMsgBasePrev);
    x.base_next = f(b::kMsgBaseNext);
    x.thread_prev = f(b::kMsgThreadPrev);
    x.thread_next = f(b::kMsgThreadNext);
    x.thread_first = f(b::kMsgThreadFirst);
    x.last_reply = f(b::kMsgLastReply);
    x.reply_to = f(b::kMsgReplyTo);
    x.recipient_prev = f(b::kMsgRecipientPrev);
    x.recipient_next = f(b::kMsgRecipientNext);
    x.base_next_record = f(b::kMsgBaseNextRecord);
    x.recipient_next_record = f(b::kMsgRecipientNextRecord);
    m.number_of_id[x.id] = x.number;
    m.number_of_record[r] = x.number;
    m.messages[x.number] = x;
  }
  m.count = b::Get32(img.hdr, 12 + 83);
  m.first = b::Get32(img.hdr, 12 + 91);
  m.last = b::Get32(img.hdr, 12 + 95);
  for (std::size_t s = 0; s < 1024; ++s) {
    // The tables are adjacent: 1024 slots of 4 bytes from 140 end at 4236, where the Id table
    // begins. A slot holds the record number of the first header in its chain.
    m.number_slots[s] = b::Get32(img.hdr, 140 + 4 * s);
    m.id_slots[s] = b::Get32(img.hdr, 4236 + 4 * s);
  }
  m.header_free_head = b::Get32(img.hdr, 8);
  const std::int32_t blocks = (static_cast<std::int32_t>(img.msg.size()) - m.txt_data_offset) / 256;
  for (std::int32_t r = 1; r <= blocks; ++r) {
    const std::size_t at = static_cast<std::size_t>(m.txt_data_offset) + std::size_t(r - 1) * 256;
    m.blocks[r] = ModelBlock{img.msg[at], b::Get32(img.msg, at + 252)};
  }
  m.text_free_head = b::Get32(img.msg, 8);
  // Which members exist and where they sit comes from the builder's layout; only the list ends are
  // read from the image. The same layout therefore serves for images taken after deletions.
  for (const b::MemberLayout& ml : layout.members) {
    const std::size_t at = static_cast<std::size_t>(m.mbr_data_offset) +
                           std::size_t(ml.record - 1) * m.mbr_record_size;
    m.members[ml.name] = {ml.record, b::Get32(img.mbr, at + 53), b::Get32(img.mbr, at + 57)};
  }
  return m;
}

// The deletion over the model, in the order its effects reach the files.
void ModelDelete(Model& m, std::int32_t number) {
  ModelMessage* found = m.ByNumber(number);
  if (found == nullptr) return;
  // A copy is needed because the entry is erased further down, while the text chain is still
  // walked from d afterwards.
  const ModelMessage d = *found;  // as read at the start; never written back

  if (d.thread_first == d.id) {  // the thread passes to d's follower
    // The first follower found becomes the head and its Id is stamped on the rest of the chain.
    // With Ids 5, 8, 9 and 5 deleted, new_first becomes 8, and both 8 and 9 get thread_first 8.
    std::int32_t next = d.thread_next;
    std::int32_t new_first = 0;
    while (next != 0) {
      ModelMessage* w = m.ById(next);
      if (w == nullptr) break;
      if (new_first == 0) new_first = w->id;
      w->thread_first = new_first;
      next = w->thread_next;
    }
  }
  if (d.reply_to != 0) {  // the parent
    // The parent may have been deleted earlier; the lookup then gives null and there is nothing to
    // adjust.
    if (ModelMessage* w = m.ById(d.reply_to)) {
      if (w->reply_count > 0) --w->reply_count;
      if (w->last_reply == d.id) {
        ModelMessage* p = d.thread_prev != 0 ? m.ById(d.thread_prev) : nullptr;
        // The message before d in the thread takes over as last reply. If parent 5 has the single
        // reply 8 right behind it, thread_prev is 5, so last_reply returns to the parent's own Id,
        // the mark for no replies.
        w->last_reply = p != nullptr ? p->id : w->id;
      }
    }
  }
  if (d.last_reply != d.id && d.thread_next != 0) {  // the replies right after d
    ModelMessage* w = m.ById(d.thread_next);
    // Only the unbroken run of replies directly behind d loses its reply_to. The walk stops at the
    // first message that answers something else, so a reply further along keeps the Id of the
    // deleted message.
    while (w != nullptr && w->reply_to == d.id) {
      w->reply_to = 0;
      w = w->thread_next != 0 ? m.ById(w->thread_next) : nullptr;
    }
  }
  if (d.base_prev != 0) {
    if (ModelMessage* w = m.ByNumber(d.base_prev)) {
      w->base_next = d.base_next;
      // The record number travels with the link and is copied as it stands, without checking that
      // it names the right header. A stale one stays stale, and the files are expected to show
      // exactly that.
      w->base_next_record = d.base_next_record;
    }
  }
  if (d.base_next != 0) {
    if (ModelMessage* w = m.ByNumber(d.base_next)) w->base_prev = d.base_prev;
  }
  if (d.recipient_prev != 0) {
    if (ModelMessage* w = m.ByNumber(d.recipient_prev)) {
      w->recipient_next = d.recipient_next;
      w->recipient_next_record = d.recipient_next_record;
    }
  }
  if (d.recipient_next != 0) {
    if (ModelMessage* w = m.ByNumber(d.recipient_next)) w->recipient_prev = d.recipient_prev;
  }
  if (d.thread_prev != 0) {
    if (ModelMessage* w = m.ById(d.thread_prev)) w->thread_next = d.thread_next;
  }
  if (d.thread_next != 0) {
    if (ModelMessage* w = m.ById(d.thread_next)) w->thread_prev = d.thread_prev;
  }
  if (m.count > 0) --m.count;
  if (m.first == d.number) m.first = d.base_next;
  if (m.last == d.number) m.last = d.base_prev;
  auto member = m.members.find(d.recipient);
  // Mail to a name without a member record has no list ends to correct, though its neighbours were
  // still relinked above.
  if (member != m.members.end()) {
    if (member->second.first == d.number) member->second.first = d.recipient_next;
    if (member->second.last == d.number) member->second.last = d.recipient_prev;
  }
  // Out of both hash chains.
  for (int kind = 0; kind < 2; ++kind) {
    const std::int32_t key = kind == 0 ? d.number : d.id;
    // Numbers and Ids a multiple of 1024 apart share a slot: 6 and 1030 both land in slot 6. The
    // key must not be negative, or the remainder would index before the table.
    std::int32_t& slot = (kind == 0 ? m.number_slots : m.id_slots)[key % 1024];
    auto link = [kind](ModelMessage& x) -> std::int32_t& {
      return kind == 0 ? x.number_chain : x.id_chain;
    };
    ModelMessage* previous = nullptr;
    for (std::int32_t r = slot; r != 0;) {
      ModelMessage& x = m.messages.at(m.number_of_record.at(r));
      // Comparing Numbers works for the Id chain too, since the question is only whether this
      // header is d's.
      if (x.number == d.number) {
        (previous == nullptr ? slot : link(*previous)) = link(x);
        break;
      }
      previous = &x;
      r = link(x);
    }
  }
  // Must come before the erase below, which destroys the entry being copied.
  m.dead[d.record] = m.messages.at(d.number);
  // The freed header is pushed on the front of the free list. With head 7, freeing record 3 stores
  // link 7 in it and makes 3 the head.
  m.freed_headers[d.record] = m.header_free_head;
  m.header_free_head = d.record;
  m.number_of_id.erase(d.id);
  m.number_of_record.erase(d.record);
  m.messages.erase(d.number);
  // The text chain.
  for (std::int32_t r = d.text_start; r != 0;) {
    ModelBlock& blk = m.blocks.at(r);
    // Text shared with other messages only loses one use; the block is freed when the last user
    // goes. The walk carries on either way, because use is counted per block.
    if (blk.use > 1) {
      --blk.use;
      blk.changed = true;
    } else {
      blk.use = 0xFF;
      blk.changed = blk.freed = true;
      blk.free_link = m.text_free_head;
      // Blocks are pushed in chain order, so they end up reversed. Freeing 4 then 5 with head 9
      // gives 4 the link 9, 5 the link 4, and head 5.
      m.text_free_head = r;
    }
    r = blk.next;
  }
}

// The bytes the model says the files hold: the original image with every
// field the deletion may change written from the model.
BaseImage Render(const Model& m, const BaseImage& original) {
  // Starting from the original makes the comparison strict: a byte outside the fields written
  // below is expected to be unchanged, including the remains in freed records.
  BaseImage img = original;
  std::vector<const ModelMessage*> written;
  for (const auto& [r, x] : m.dead) written.push_back(&x);
  for (const auto& [n, x] : m.messages) written.push_back(&x);
  for (const ModelMessage* xp : written) {
    const ModelMessage& x = *xp;
    const std::size_t at =
        static_cast<std::size_t>(m.hdr_data_offset) + std::size_t(x.record - 1) * 256;
    const std::pair<std::size_t, std::int32_t> fields[] = {
        {b::kMsgNumberChain, x.number_chain},
        {b::kMsgIdChain, x.id_chain},
        {b::kMsgReplyCount, x.reply_count},
        {b::kMsgBasePrev, x.base_prev},
        {b::kMsgBaseNext, x.base_next},
        {b::kMsgThreadPrev, x.thread_prev},
        {b::kMsgThreadNext, x.thread_next},
        {b::kMsgThreadFirst, x.thread_first},
        {b::kMsgLastReply, x.last_reply},
        {b::kMsgReplyTo, x.reply_to},
        {b::kMsgRecipientPrev, x.recipient_prev},
        {b::kMsgRecipientNext, x.recipient_next},
        {b::kMsgBaseNextRecord, x.base_next_record},
        {b::kMsgRecipientNextRecord, x.recipient_next_record},
    };
    for (const auto& [field, value] : fields) b::Put32(img.hdr, at + field, value);
  }
  for (const auto& [r, link] : m.freed_headers) {
    const std::size_t at = static_cast<std::size_t>(m.hdr_data_offset) + std::size_t(r - 1) * 256;
    // Laid over the link fields written above, so a freed header keeps its last links and gains
    // only the free mark and the free link at offset 2.
    img.hdr[at] = 0xFF;
    b::Put32(img.hdr, at + 2, link);
  }
  b::Put32(img.hdr, 8, m.header_free_head);
  b::Put32(img.hdr, 12 + 83, m.count);
  b::Put32(img.hdr, 12 + 91, m.first);
  b::Put32(img.hdr, 12 + 95, m.last);
  for (std::size_t s = 0; s < 1024; ++s) {
    b::Put32(img.hdr, 140 + 4 * s, m.number_slots[s]);
    b::Put32(img.hdr, 4236 + 4 * s, m.id_slots[s]);
  }
  for (const auto& [r, blk] : m.blocks) {
    if (!blk.changed) continue;
    const std::size_t at = static_cast<std::size_t>(m.txt_data_offset) + std::size_t(r - 1) * 256;
    img.msg[at] = blk.use;
    if (blk.freed) b::Put32(img.msg, at + 2, blk.free_link);
  }
  b::Put32(img.msg, 8, m.text_free_head);
  for (const auto& [name, mm] : m.members) {
    const std::size_t at = static_cast<std::size_t>(m.mbr_data_offset) +
                           std::size_t(mm.record - 1) * m.mbr_record_size;
    b::Put32(img.mbr, at + 53, mm.first);
    b::Put32(img.mbr, at + 57, mm.last);
  }
  return img;
}

// --- what the deletion means, read back from the files ------------------------------

struct Shape {
  std::vector<std::int32_t> base_list;                          // Numbers
  std::map<std::string, std::vector<std::int32_t>> recipients;  // member -> Numbers
  std::vector<std::vector<std::int32_t>> threads;               // Ids in chain order
};

// The lists are taken from the ascending order of Numbers, not from the base and recipient links,
// which gives LinkedAsShaped something independent to hold those links against. Threads do follow
// thread_next, starting from messages with no thread_prev.
Shape ShapeOf(const Model& m) {
  Shape s;
  for (const auto& [n, x] : m.messages) {
    s.base_list.push_back(n);
    if (m.members.count(x.recipient)) s.recipients[x.recipient].push_back(n);
  }
  std::set<std::int32_t> done;
  for (const auto& [n, x] : m.messages) {
    if (x.thread_prev != 0 || done.count(x.id)) continue;
    std::vector<std::int32_t> chain;
    for (std::int32_t id = x.id; id != 0 && !done.count(id);) {
      done.insert(id);
      // The Id is recorded before it is looked up, so a link to a missing message leaves a stray
      // Id in the chain and shows up as a difference. The done set stops a chain that loops.
      chain.push_back(id);
      auto it = m.number_of_id.find(id);
      id = it == m.number_of_id.end() ? 0 : m.messages.at(it->second).thread_next;
    }
    s.threads.push_back(chain);
  }
  std::sort(s.threads.begin(), s.threads.end());
  return s;
}

// The original shape without the deleted messages.
Shape Without(const Shape& original, const std::set<std::int32_t>& numbers,
              const std::set<std::int32_t>& ids) {
  Shape s;
  for (std::int32_t n : original.base_list) {
    if (!numbers.count(n)) s.base_list.push_back(n);
  }
  for (const auto& [name, list] : original.recipients) {
    for (std::int32_t n : list) {
      // A member whose mail is all gone gets no entry at all, which LinkedAsShaped reads as an
      // empty list.
      if (!numbers.count(n)) s.recipients[name].push_back(n);
    }
  }
  for (const auto& chain : original.threads) {
    std::vector<std::int32_t> kept;
    for (std::int32_t id : chain) {
      // Removing a message from the middle never splits a thread: 5, 8, 9 without 8 is the single
      // chain 5, 9.
      if (!ids.count(id)) kept.push_back(id);
    }
    if (!kept.empty()) s.threads.push_back(kept);
  }
  // Striking out a head can change the sort order. Threads 1, 4 and 2, 3 without 1 leave 4 and 2,
  // 3, which must compare as 2, 3 before 4.
  std::sort(s.threads.begin(), s.threads.end());
  return s;
}

// Walks the lists of a parsed image the way a reader of the base would.
::testing::AssertionResult LinkedAsShaped(const Model& m, const Shape& want) {
  std::vector<std::int32_t> walked;
  std::int32_t prev = 0;
  // The size limit ends the walk if the links loop; the list is then too long and fails the
  // comparison below. In an empty base first, last and prev are all 0, which passes.
  for (std::int32_t n = m.first; n != 0 && walked.size() <= m.messages.size();) {
    const auto it = m.messages.find(n);
    if (it == m.messages.end()) return ::testing::AssertionFailure() << "base list reaches " << n;
    if (it->second.base_prev != prev) return ::testing::AssertionFailure() << "BasePrev of " << n;
    walked.push_back(n);
    prev = n;
    n = it->second.base_next;
  }
  if (walked != want.base_list || m.last != prev ||
      m.count != static_cast<std::int32_t>(want.base_list.size())) {
    return ::testing::AssertionFailure() << "base list differs";
  }
  for (const auto& [name, mm] : m.members) {
    std::vector<std::int32_t> list;
    std::int32_t p = 0;
    for (std::int32_t n = mm.first; n != 0 && list.size() <= m.messages.size();) {
      const auto it = m.messages.find(n);
      if (it == m.messages.end() || it->second.recipient_prev != p) {
        return ::testing::AssertionFailure() << "recipient list of " << name << " at " << n;
      }
      list.push_back(n);
      p = n;
      n = it->second.recipient_next;
    }
    const auto w = want.recipients.find(name);
    const std::vector<std::int32_t> expected =
        w == want.recipients.end() ? std::vector<std::int32_t>{} : w->second;
    if (list != expected || mm.last != p) {
      return ::testing::AssertionFailure() << "recipient list of " << name << " differs";
    }
  }
  // Has to pass before the loop below, whose at() lookups rely on the wanted Ids being present in
  // the parsed image.
  if (ShapeOf(m).threads != want.threads) return ::testing::AssertionFailure() << "threads differ";
  for (const auto& chain : want.threads) {
    for (std::int32_t id : chain) {
      // Each message must name the current head of its thread, so after a head is deleted the
      // whole remainder has to carry the new one.
      if (m.messages.at(m.number_of_id.at(id)).thread_first != chain.front()) {
        return ::testing::AssertionFailure() << "ThreadFirst of Id " << id;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class DeletionPropertyTest : public BaseTest {};

TEST_F(DeletionPropertyTest, RandomBasesStaySoundAndMatchTheModel) {
  int deletions = 0;
  for (int seed = 0; seed < kBases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(0x5EED0000u + static_cast<unsigned>(seed));
    b::BbsDescription description;
    // At least one message is required, because the random length below is drawn from 1 to the
    // number of messages and the order's front and back are read.
    description.Mail() = b::RandomBaseDescription(static_cast<std::uint64_t>(seed),
                                                  {.min_messages = 1, .max_messages = 24});
    description.seed = static_cast<std::uint64_t>(seed) + 1;
    built = b::BuildBbs(description);
    b::MakeHintsStale(built, "MAIL", static_cast<std::uint64_t>(seed));

    InitRecordFiles(sharing);
    sharing.FileOpenMode = kDenyNoneReadWrite;
    // Odd seeds run in multinode mode and even ones without it, so both settings meet many
    // different bases.
    sharing.MultinodeMode = seed % 2 == 1;
    InitMessageBase(CurrentBase);
    InitMembers(CurrentBase);
    Install(built);
    OpenMail();
    const BaseImage original = Files();
    {
      // A base that was unsound from the start would make later findings meaningless, so the test
      // stops here instead of blaming the deletion.
      const checker::CheckReport r = CheckImage(original);
      ASSERT_TRUE(r.Sound()) << "built base not sound:" << Describe(r);
    }
    Model model = Parse(original, built.Base());
    const Shape shape = ShapeOf(model);

    // Every message in a random order, with repeats and strays mixed in.
    std::vector<std::int32_t> order;
    for (const auto& [n, x] : model.messages) order.push_back(n);
    std::shuffle(order.begin(), order.end(), rng);
    // Keeps a random-length prefix of the shuffle, so some runs empty the base and others leave
    // messages behind.
    order.resize(std::uniform_int_distribution<std::size_t>(1, order.size())(rng));
    // Turns a, b, c into a, b, a, c: the third call asks for a message already deleted, and the
    // files must not change.
    if (order.size() > 2) order.insert(order.begin() + 2, order.front());  // again
    // Adding 7168, a multiple of 1024, keeps the stray in the slot of the message deleted just
    // before it: 5 becomes 7173, again slot 5.
    order.push_back(order.back() + 1024 * 7);                              // never stored

    std::set<std::int32_t> gone_numbers, gone_ids;
    for (std::int32_t number : order) {
      SCOPED_TRACE("delete " + std::to_string(number));
      // The Id has to be noted before ModelDelete erases the entry. Repeats and strays find
      // nothing here, leaving the expected shape as it was.
      if (const ModelMessage* x = model.ByNumber(number)) {
        gone_numbers.insert(number);
        gone_ids.insert(x->id);
      }
      ModelDelete(model, number);
      fake.ClearCalls();
      Delete(number);
      ++deletions;

      const BaseImage now = Files();
      ExpectSameBase(now, Render(model, original));
      // Compares the files, parsed afresh, with the starting shape minus everything deleted so
      // far, not just the latest message.
      EXPECT_TRUE(LinkedAsShaped(Parse(now, built.Base()), Without(shape, gone_numbers, gone_ids)));
      const checker::CheckReport r = CheckImage(now);
      EXPECT_TRUE(r.Sound()) << Describe(r);
      for (const char* p : {kHdrPath, kMsgPath, kMbrPath}) EXPECT_EQ(fake.HeldRegionCount(p), 0);
      EXPECT_EQ(CurrentBase.HeaderFile.lock_depth, 0);
      if (HasFailure()) return;  // one seed's story is enough to read
    }
    CloseMessageBase(CurrentBase);
  }
  RecordProperty("deletions", deletions);
}

}  // namespace
}  // namespace postcull::msgtest
