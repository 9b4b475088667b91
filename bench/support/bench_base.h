// Large sample mail bases for the benchmarks, made directly and fast (a
// million messages in seconds), in the layout the builder writes
// (tools/layout/bbs_layout.h) and sound by the checker's rules:
//   - Numbers 1..N in the base list, Ids Number + 1000, message n in header
//     record n; both hash chains of every bucket in descending key order;
//   - kRecipients recipients (members "MEMBER 00001" ...), each message to one
//     of them, a recipient list per member, the member tree balanced;
//   - threads of up to four messages, each reply answering the message before
//     it in its thread, threads interleaved in Number order;
//   - one or two text blocks per message, one message in twenty sharing the
//     text of the message before it;
//   - ages: half the messages (drawn) kOldAge days old, the others kYoungAge;
//     TimesRead 0..9. So NUMDAYS kHalfDays selects about half, 0 all, 32767
//     none (MTREAD 0).
// The rest of the board (configuration, node, user and subboard files) comes
// from the builder, with the MAIL base in C:\BBS\MAIL\ and CONFIG.SL2 in C:\BBS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postcull::bench {

inline constexpr int kRecipients = 400;
inline constexpr int kOldAge = 400;
inline constexpr int kYoungAge = 5;
inline constexpr int kHalfDays = 200;
inline constexpr std::int32_t kIdOffset = 1000;

struct MailFiles {
  std::vector<std::uint8_t> hdr, msg, mbr;
};

// The MAIL base of `messages` messages; the same arguments give the same bytes
// (dates relative to today).
MailFiles MakeMailBase(std::int32_t messages, std::uint64_t seed);

// Writes a whole board under `dir` (drive C): BBS/CONFIG.SL2 and the rest,
// with `nodes` nodes (2 or more: every change is made under the region locks),
// and the MAIL base of `messages` messages.
void WriteBenchBoard(const std::string& dir, std::int32_t messages, int nodes, std::uint64_t seed);

}  // namespace postcull::bench
