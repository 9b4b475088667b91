// A simulated node deletes as the BBS deletes: the live writer's deletion, made on the
// files on disk, leaves every byte as the program's own deletion does (the oracle of the
// end-to-end tests), message after message, on random bases with threads, replies to
// replies, shared text, stale hints naming freed records, and recipients without a member
// record. The stress tests rely on this: what the nodes delete is what the BBS would.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/board_test.h"
#include "tools/builder/live_writer.h"
#include "tools/builder/random_base.h"

namespace postcull::e2e {
namespace {

class LiveNodeDeletion : public BoardTest {};

// Each base is deleted whole twice: in Number order (so every stale hint is met while
// the message it names is still there) and in a shuffled order.
TEST_F(LiveNodeDeletion, EveryDeletionGivesTheProgramsBytes) {
  int deletions = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    b::BbsDescription d = Board();
    d.Mail() = b::RandomBaseDescription(seed, {.max_messages = 24});
    std::vector<std::int32_t> ascending;
    const b::BuiltBbs plan = b::BuildBbs(d);
    for (const b::MessageLayout& m : plan.Base().messages) ascending.push_back(m.number);
    std::vector<std::int32_t> shuffled = ascending;
    b::SplitMix rng(seed * 0x9E37'79B9'7F4A'7C15ull + 5);
    for (std::size_t i = shuffled.size(); i > 1; --i) {
      std::swap(shuffled[i - 1], shuffled[rng.Below(i)]);
    }
    for (const std::vector<std::int32_t>& order : {ascending, shuffled}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", order " + ::testing::PrintToString(order));
      Fresh();
      Write(d);
      const b::BaseLayout& layout = built.Base();
      b::HostLiveFile hdr(HostPath(layout.hdr_file), false);
      b::HostLiveFile msg(HostPath(layout.msg_file), false);
      b::HostLiveFile mbr(HostPath(layout.mbr_file), false);
      b::LiveBase base{hdr, msg, mbr, d.seed};
      std::vector<std::int32_t> deleted;
      for (std::int32_t n : order) {
        b::LiveDeleteResult r = b::DeleteMessageLive(base, n);
        ASSERT_TRUE(r.deleted) << "message " << n << ": " << r.error;
        deleted.push_back(n);
        ++deletions;
        ASSERT_TRUE(SameTree(Files(), ExpectedAfterDeleting(built, deleted)))
            << "after deleting " << ::testing::PrintToString(deleted);
      }
    }
  }
  EXPECT_GT(deletions, 400);
}

}  // namespace
}  // namespace postcull::e2e
