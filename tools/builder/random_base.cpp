/*
 * Turns a seed into a description of a message base and, separately, spoils next-record hints in a
 * base already built. Messages are drawn one by one in ascending Number order, and replies and
 * shared texts refer only to messages drawn earlier. Two running records carry state between
 * messages: the Ids already taken, and the length of each text chain, which bounds where a later
 * message may join it. Free records, idle members and shuffle seeds follow once the messages are
 * done. The hint pass needs the finished layout and file bytes, and draws from a stream of its
 * own.
 */
#include "tools/builder/random_base.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "tools/builder/filler.h"

namespace postcull::builder {

namespace {

// Draws from a SplitMix stream.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t Next() { return rng_.Next(); }
  // Uniform in [0, n) for n > 0.
  int Below(int n) { return static_cast<int>(rng_.Below(static_cast<std::uint64_t>(n))); }
  // Uniform in [lo, hi].
  int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
  // Below(100) gives 0 to 99, so 0 percent never hits and 100 always does.
  bool Chance(int percent) { return Below(100) < percent; }

 private:
  SplitMix rng_;
};

// Blocks of a text of `size` bytes.
int BlocksOf(std::size_t size) {
  // Rounds up; an empty text takes 0 blocks.
  return static_cast<int>((size + kTextDataSize - 1) / kTextDataSize);
}

}  // namespace

BaseDescription RandomBaseDescription(std::uint64_t seed, const RandomBaseOptions& options) {
  // Everything comes from this one stream, so adding, removing or reordering a draw changes all
  // that follows it for the same seed.
  Draw draw(seed * 0x2545'F491'4F6C'DD1Dull + 17);
  static const char* const kNames[] = {
      "JOHN SMITH",
      "john smith",
      "Mary Jones",
      "MARY JONES",
      "BOB",
      "bob",
      "ALICE WONG",
      "Old User",
      "NOBODY HOME",
      "SYSOP",
      "jos\x82 garc\xA1\x61",  // CP437 e and i with acute accents: the BBS leaves them as they are
      "A VERY LONG NAME OF MORE THAN 25 CHARS",
      "ADAMS"};  // ADAM, a member, sorts before
  const auto name = [&] { return kNames[draw.Below(static_cast<int>(std::size(kNames)))]; };

  BaseDescription b;
  b.id_offset =
      std::array<std::int32_t, 4>{1000, 0, 1024, 3}[static_cast<std::size_t>(draw.Below(4))];
  const bool all_ids_explicit = draw.Chance(40);
  // Bounds that cross are mended here: a minimum of 5 with a maximum of 3 gives exactly 5
  // messages.
  const int lo = std::max(0, options.min_messages);
  const int n = draw.Between(lo, std::max(lo, options.max_messages));
  std::int32_t number = 0;
  std::set<std::int32_t> ids;
  std::vector<int> chain_blocks;  // the length of each message's text chain
  for (int i = 0; i < n; ++i) {
    MessageDescription m;
    const int step = draw.Below(20);
    // Each step is at least 1, so Numbers are positive, unique and ascending. A multiple of 1024
    // leaves Number mod 1024 as it was: 5 and 2053 share bucket 5.
    number += step < 11   ? draw.Between(1, 3)
              : step < 16 ? 1024 * draw.Between(1, 3)
                          : draw.Between(2, 3000);
    m.number = number;
    const std::int32_t from_offset = number + b.id_offset;
    // An explicit Id drawn earlier may already hold number + id_offset: with offset 1000, an Id of
    // 1005 forces Number 5 to get an explicit one.
    if (all_ids_explicit || draw.Chance(30) || ids.count(from_offset) != 0) {
      std::int32_t id = 0;
      do {
        switch (draw.Below(3)) {
          case 0:
            id = draw.Between(1, 5000);
            break;
          case 1: {
            // Two statements: the order of the draws must not be the compiler's.
            const std::int32_t bucket = draw.Between(0, 4);
            // The remainder picks the hash bucket: 3, 1027 and 2051 all land in bucket 3. This
            // case has only 15 Ids, so the loop relies on the other cases to find a free one.
            id = 1024 * bucket + draw.Between(1, 3);  // a few shared buckets
            break;
          }
          default:
            id = 100000 + number * 3 + draw.Between(0, 2);
            break;
        }
      } while (ids.count(id) != 0);
      m.id = id;
    }
    // Id 0 stands for the offset rule, so the Id that results is what gets reserved.
    ids.insert(m.id != 0 ? m.id : from_offset);
    m.from = name();
    m.to = name();
    m.age_days = draw.Between(-20, 479);
    m.times_read = draw.Between(-1, 20);
    if (i > 0 && draw.Chance(60)) {
      // Clamping to i keeps the parent at index 0 or above: for i = 2, a distance of 4 becomes 2
      // and picks message 0.
      const int parent = draw.Chance(50) ? i - std::min(i, draw.Between(1, 4)) : draw.Below(i);
      m.reply_to = b.messages[static_cast<std::size_t>(parent)].number;
    }
    int chain = 0;
    if (i > 0 && draw.Chance(25)) {
      const int other = draw.Below(i);
      const int other_chain = chain_blocks[static_cast<std::size_t>(other)];
      // A message without text has nothing to share; this one then falls through to a text of its
      // own below.
      if (other_chain > 0) {
        m.share_text_of = b.messages[static_cast<std::size_t>(other)].number;
        // Stays below other_chain, so at least one block is shared.
        m.share_from_block = draw.Chance(50) ? 0 : draw.Below(other_chain);
        if (draw.Chance(50)) {
          m.text = draw.Chance(50) ? "Own words first."
                                   : std::string(static_cast<std::size_t>(draw.Between(252, 600)),
                                                 static_cast<char>('A' + draw.Below(26)));
        }
        // Two own blocks before a chain of 3 joined at block 1 make 2 + 3 - 1 = 4.
        chain = BlocksOf(m.text.size()) + other_chain - m.share_from_block;
      }
    }
    if (m.share_text_of == 0) {
      const int kind = draw.Below(10);
      if (kind == 0) {
        m.no_text = true;
      } else if (kind == 1) {
        chain = 1;  // the builder's generated text
      } else {
        // At least one byte, since an empty text without no_text asks for the generated one.
        m.text = std::string(static_cast<std::size_t>(draw.Between(1, 900)),
                             static_cast<char>('a' + draw.Below(26)));
        chain = BlocksOf(m.text.size());
      }
    }
    // With allow_moved off no draw is made, so the same seed then gives different later messages
    // too.
    m.moved = options.allow_moved && draw.Chance(10);
    chain_blocks.push_back(chain);
    b.messages.push_back(m);
  }
  for (const char* nobody : {"OLD USER", "NOBODY HOME"}) {
    if (draw.Chance(50)) b.recipients_without_member.push_back(nobody);
  }
  for (const char* idle : {"ADAM", "CAROL DAY", "ZACHARY WITHOUT MAIL", "ZED"}) {
    if (draw.Chance(40)) b.members.push_back({.name = idle});
  }
  for (int k = draw.Between(0, 3); k > 0; --k) {
    b.free_headers.push_back({.old_number = draw.Chance(50) ? draw.Between(1, 300) : 0});
  }
  b.free_text_blocks = draw.Between(0, 3);
  b.free_members = draw.Between(0, 2);
  // Setting the low bit keeps the seed non-zero, because 0 means unshuffled.
  b.header_shuffle_seed = draw.Chance(70) ? draw.Next() | 1 : 0;
  b.text_shuffle_seed = draw.Chance(70) ? draw.Next() | 1 : 0;
  b.member_shuffle_seed = draw.Chance(70) ? draw.Next() | 1 : 0;
  b.member_record_size =
      std::array<std::uint16_t, 4>{128, 128, 61, 100}[static_cast<std::size_t>(draw.Below(4))];
  return b;
}

void MakeHintsStale(BuiltBbs& built, const std::string& base, std::uint64_t seed) {
  BaseLayout& layout = built.Base(base);
  std::vector<std::uint8_t>& hdr = built.File(layout.hdr_file);
  // Counts whole records only; a partial one at the end is dropped by the division.
  const int records =
      static_cast<int>((hdr.size() - static_cast<std::size_t>(layout.header_data_offset)) /
                       layout.header_record_size);
  Draw draw(seed * 0x9E37'79B9'7F4A'7C15ull + 5);
  for (const MessageLayout& m : layout.messages) {
    for (std::size_t field : {kMsgBaseNextRecord, kMsgRecipientNextRecord}) {
      // Drawn for each field separately, so one message may lose both hints, one or neither.
      if (draw.Below(10) != 0) continue;
      RecordNumber hint = 0;
      switch (draw.Below(4)) {
        case 0:
          // With an empty free list the hint stays 0.
          if (!layout.header_free_list.empty()) {
            hint = layout.header_free_list[static_cast<std::size_t>(
                draw.Below(static_cast<int>(layout.header_free_list.size())))];
          }
          break;
        case 1:
          hint = draw.Between(1, records);
          break;
        case 2:
          hint = 0;
          break;
        default:
          // With 50 records this names 51 to 55.
          hint = records + draw.Between(1, 5);
          break;
      }
      Put32(hdr, layout.HeaderOffset(m.record) + field, hint);
    }
  }
}

}  // namespace postcull::builder
