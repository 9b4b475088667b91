// The benchmarks' fast generator makes bases the independent checker finds
// sound, with what the benchmark's criteria rely on: about half the messages
// old, threads, replies and shared text.
#include "bench/support/bench_base.h"

#include <gtest/gtest.h>

#include "tools/checker/base_checker.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::bench {
namespace {

namespace l = postcull::layout;

// Reads a little-endian 32-bit value; the caller keeps at + 3 inside the file. The top byte is
// widened to unsigned first, since shifting a byte of 128 or more by 24 would overflow an int.
// Four bytes of FF give -1.
std::int32_t Get32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::int32_t>(f[at] | f[at + 1] << 8 | f[at + 2] << 16 |
                                   static_cast<std::uint32_t>(f[at + 3]) << 24);
}

TEST(BenchBase, SmallBasesAreSoundWithHalfOfThemOld) {
  for (std::int32_t messages : {0, 1, 2, 1023, 1024, 1025, 5000}) {
    SCOPED_TRACE(messages);
    const MailFiles f = MakeMailBase(messages, 42);
    const checker::CheckReport report = checker::CheckBaseImages(f.hdr, f.msg, f.mbr);
    std::string problems;
    for (const std::string& p : report.problems) problems += "\n  " + p;
    EXPECT_TRUE(report.Sound()) << problems;
    EXPECT_EQ(report.messages, messages);
    int replies = 0, shared = 0, old = 0;
    std::int32_t previous_text = -1;
    for (std::int32_t n = 1; n <= messages; ++n) {
      // Message numbers start at 1, so message 1 sits right after the hash tables.
      const std::size_t at = l::kHashTablesEnd + std::size_t(n - 1) * l::kMessageHeaderSize;
      replies += Get32(f.hdr, at + l::kMsgReplyTo) != 0;
      const std::int32_t text = Get32(f.hdr, at + l::kMsgTextStart);
      shared += text == previous_text;
      previous_text = text;
      // Counts as old the messages whose first date byte equals that of message 1.
      old += f.hdr[at + l::kMsgDate] != f.hdr[l::kHashTablesEnd + l::kMsgDate] ? 0 : 1;
    }
    // Smaller bases are too small for these shares. For 5000 messages, replies must exceed 1000,
    // shared texts 100, and old ones lie between 1667 and 3833.
    if (messages >= 1000) {
      EXPECT_GT(replies, messages / 5);
      EXPECT_GT(shared, messages / 50);
      EXPECT_GT(old, messages / 3);
      EXPECT_LT(old, messages * 2 / 3 + messages / 10 + 1);
    }
  }
}

TEST(BenchBase, TheSameSeedGivesTheSameBytes) {
  const MailFiles a = MakeMailBase(3000, 7), b = MakeMailBase(3000, 7);
  EXPECT_EQ(a.hdr, b.hdr);
  EXPECT_EQ(a.msg, b.msg);
  EXPECT_EQ(a.mbr, b.mbr);
}

}  // namespace
}  // namespace postcull::bench
