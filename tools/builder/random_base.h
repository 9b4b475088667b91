// Random, sound message bases for property tests: a seed gives a BaseDescription with
// threads and replies to replies, several recipients in mixed case (some without a member
// record, some members without mail), Numbers and Ids that share hash buckets, text
// chains shared wholly and from a block on, free header, text and member records, moved
// messages with stale hints, and shuffled record placement. The same seed always gives
// the same description.
#pragma once

#include <cstdint>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

struct RandomBaseOptions {
  int max_messages = 40;
  bool allow_moved = true;  // moved messages (stale hints naming freed old records)
};

BaseDescription RandomBaseDescription(std::uint64_t seed, const RandomBaseOptions& options = {});

}  // namespace postcull::builder
