#include "tools/builder/random_base.h"

#include <string>
#include <vector>

#include "tools/builder/filler.h"

namespace postcull::builder {

BaseDescription RandomBaseDescription(std::uint64_t seed, const RandomBaseOptions& options) {
  SplitMix rng(seed * 0x2545'F491'4F6C'DD1Dull + 17);
  auto chance = [&](int percent) { return static_cast<int>(rng.Below(100)) < percent; };
  static const char* const kNames[] = {"JOHN SMITH", "john smith",
                                       "Mary Jones", "MARY JONES",
                                       "BOB",        "bob",
                                       "ALICE WONG", "Old User",
                                       "SYSOP",      "A VERY LONG NAME OF MORE THAN 25 CHARS"};
  BaseDescription b;
  const int n =
      options.max_messages > 0
          ? static_cast<int>(rng.Below(static_cast<std::uint64_t>(options.max_messages) + 1))
          : 0;
  std::int32_t number = 0;
  std::vector<int> own_blocks;  // own block count of each message (0 for sharers)
  int moved = 0;
  for (int i = 0; i < n; ++i) {
    MessageDescription m;
    // Small steps, with now and then a jump of a multiple of 1024, so buckets collide.
    number += 1 + static_cast<std::int32_t>(rng.Below(3));
    if (chance(15)) number += 1024 * static_cast<std::int32_t>(1 + rng.Below(3));
    m.number = number;
    m.id = chance(50) ? 0 : 100000 + number * 3 + static_cast<std::int32_t>(rng.Below(3));
    m.from = kNames[rng.Below(std::size(kNames))];
    m.to = kNames[rng.Below(std::size(kNames))];
    m.age_days = static_cast<int>(rng.Below(500)) - 20;
    m.times_read = static_cast<std::int32_t>(rng.Below(7)) - 1;
    if (i > 0 && chance(60)) {
      m.reply_to =
          b.messages[static_cast<std::size_t>(rng.Below(static_cast<std::uint64_t>(i)))].number;
    }
    int own = 0;
    if (i > 0 && chance(20)) {
      const int other = static_cast<int>(rng.Below(static_cast<std::uint64_t>(i)));
      if (own_blocks[static_cast<std::size_t>(other)] > 0) {
        m.share_text_of = b.messages[static_cast<std::size_t>(other)].number;
        m.share_from_block = static_cast<int>(
            rng.Below(static_cast<std::uint64_t>(own_blocks[static_cast<std::size_t>(other)])));
        if (chance(50)) m.text = "Own words first.";
      }
    }
    if (m.share_text_of == 0) {
      if (chance(10)) {
        m.no_text = true;
      } else {
        m.text = std::string(1 + rng.Below(800), static_cast<char>('a' + rng.Below(26)));
        own = static_cast<int>((m.text.size() + 250) / 251);
      }
    }
    if (options.allow_moved && moved < 2 && chance(8)) {
      m.moved = true;
      ++moved;
    }
    own_blocks.push_back(own);
    b.messages.push_back(m);
  }
  if (chance(50)) b.recipients_without_member = {"OLD USER"};
  if (chance(50)) b.members = {{.name = "CAROL DAY"}, {.name = "ZED"}};
  const int free_headers = static_cast<int>(rng.Below(4));
  for (int k = 0; k < free_headers; ++k) {
    b.free_headers.push_back({.old_number = static_cast<std::int32_t>(rng.Below(300))});
  }
  b.free_text_blocks = static_cast<int>(rng.Below(4));
  b.free_members = static_cast<int>(rng.Below(2));
  b.header_shuffle_seed = chance(70) ? rng.Next() | 1 : 0;
  b.text_shuffle_seed = chance(70) ? rng.Next() | 1 : 0;
  b.member_shuffle_seed = chance(70) ? rng.Next() | 1 : 0;
  return b;
}

}  // namespace postcull::builder
