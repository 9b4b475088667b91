// Random, sound message bases for property tests. A seed gives a BaseDescription with:
//   - Numbers in small steps, in steps of 1024 (so they share a hash bucket) and in
//     jumps; Ids from the base's id_offset (1000, 0, 1024 or 3) or given explicitly, in
//     some bases all of them, small ones sharing buckets among them;
//   - threads with replies to replies (replies lean towards recent messages);
//   - recipients in mixed case, with CP437 bytes (not upper-cased) and longer than the
//     25 characters of a member name, one (ADAMS) that a member name (ADAM) begins;
//     some recipients without a member record, some members without mail;
//   - text chains of one to four blocks, generated texts, messages without text, and
//     text shared wholly or from a block on, after text of the sharer's own or not, also
//     from a message that shares itself;
//   - moved messages (their predecessors' hints name the freed old record);
//   - free header records (some still showing an old Number), free text blocks and free
//     member records; shuffled record placement; member records of 61, 100 or 128 bytes.
// The same seed always gives the same description.
#pragma once

#include <cstdint>
#include <string>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

struct RandomBaseOptions {
  int min_messages = 0;
  int max_messages = 40;
  bool allow_moved = true;  // moved messages (stale hints naming freed old records)
};

BaseDescription RandomBaseDescription(std::uint64_t seed, const RandomBaseOptions& options = {});

// Damage that leaves the base sound: makes about one in ten of the forward hints
// (BaseNextRecord, RecipientNextRecord) of base `base`'s messages stale, naming a free
// header record, any header record, no record (0) or a record past the end of the file.
// The program uses the hints only as hints; the same seed gives the same hints.
void MakeHintsStale(BuiltBbs& built, const std::string& base, std::uint64_t seed);

}  // namespace postcull::builder
