// Learning the hash chains in passes over the header file gives the picture
// that walking every chain from its slot gives: on the builder's random bases,
// sound, and on the same bases with damage planted in the fields the chains
// are made of (a key, a link, a Status byte, a slot). On a sound base the
// passes read the file in a few reads of whole blocks of records, where the
// walks make one read a header and table.
#include "msgbase/known_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "msgbase/base_fixture.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "platform/little_endian.h"
#include "tools/builder/random_base.h"

namespace postcull::msgtest {
namespace {

using testing::FakeOp;

constexpr int kBases = 240;
constexpr std::int32_t kRecordsABlock = 128;  // the passes' reads

enum class Damage { kNone, kKey, kLink, kLiveOrphan, kFreedInChain, kSlot, kDuplicateKey };
constexpr Damage kDamages[] = {Damage::kNone,        Damage::kKey,          Damage::kLink,
                               Damage::kLiveOrphan,  Damage::kFreedInChain, Damage::kSlot,
                               Damage::kDuplicateKey};

// What a scan can ask of a learned index, over every key the file holds and
// the keys beside them.
struct Picture {
  bool known[2] = {false, false};
  std::vector<std::vector<std::int32_t>> places;
  std::vector<std::int32_t> visits;

  bool operator==(const Picture&) const = default;
};

Picture PictureOf(KnownIndex& index, const std::set<std::int32_t>& keys, std::int32_t first) {
  Picture p;
  for (IndexKind kind : {IndexKind::kByNumber, IndexKind::kById}) {
    p.known[static_cast<int>(kind)] = index.Known(kind);
    for (std::int32_t key : keys) {
      for (std::int32_t k : {key - 1, key, key + 1}) {
        const KnownIndex::Place place = index.Locate(kind, k);
        p.places.push_back(
            {static_cast<int>(kind), k, place.record, place.before, place.before_key, place.after});
      }
    }
  }
  for (std::optional<std::int32_t> n = index.FirstNumber(first); n && p.visits.size() < 5000;
       n = index.NextNumber(*n)) {
    p.visits.push_back(*n);
  }
  return p;
}

class KnownIndexTest : public BaseTest {
 protected:
  Bytes& Hdr() { return built.files.at(built.Base().hdr_file); }
  std::int32_t Records() {
    return static_cast<std::int32_t>((Hdr().size() - built.Base().header_data_offset) /
                                     built.Base().header_record_size);
  }
  std::uint8_t* HeaderBytes(RecordNumber r) { return Hdr().data() + built.Base().HeaderOffset(r); }

  void Plant(Damage damage, std::mt19937_64& random) {
    const b::BaseLayout& layout = built.Base();
    if (damage == Damage::kNone || layout.messages.empty()) return;
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const b::MessageLayout& m = layout.messages[pick(layout.messages.size())];
    std::uint8_t* h = HeaderBytes(m.record);
    const std::size_t field = pick(2) == 0 ? 0 : 4;  // the Number's fields or the Id's
    switch (damage) {
      case Damage::kKey:
        StoreLE(h + kMsgNumberOffset + field,
                static_cast<std::int32_t>(std::uniform_int_distribution<int>(-2, 3000)(random)));
        break;
      case Damage::kLink:
        StoreLE(h + kMsgNumberChainOffset + field,
                static_cast<std::int32_t>(
                    std::uniform_int_distribution<int>(-1, Records() + 2)(random)));
        break;
      case Damage::kLiveOrphan:
        // A record no chain reaches, holding a key of some slot.
        for (RecordNumber r = 1; r <= Records(); ++r) {
          if (HeaderBytes(r)[kMsgStatusOffset] != kFreeRecordMark) continue;
          HeaderBytes(r)[kMsgStatusOffset] = 0;
          StoreLE(HeaderBytes(r) + kMsgNumberOffset + field,
                  LoadLE<std::int32_t>(h + 1 + field) + 1);
          break;
        }
        break;
      case Damage::kFreedInChain:
        h[kMsgStatusOffset] = kFreeRecordMark;
        break;
      case Damage::kSlot: {
        const auto bucket = static_cast<std::int32_t>(pick(kIndexSlotCount));
        const std::size_t slot = static_cast<std::size_t>(
            BucketOffset(field == 0 ? IndexKind::kByNumber : IndexKind::kById, bucket));
        StoreLE(Hdr().data() + slot, static_cast<std::int32_t>(pick(Records() + 2)));
        break;
      }
      case Damage::kDuplicateKey: {
        const b::MessageLayout& other = layout.messages[pick(layout.messages.size())];
        std::memcpy(HeaderBytes(other.record) + kMsgNumberOffset + field,
                    h + kMsgNumberOffset + field, 4);
        break;
      }
      case Damage::kNone:
        break;
    }
  }

  std::set<std::int32_t> KeysOfTheFile() {
    std::set<std::int32_t> keys;
    for (RecordNumber r = 1; r <= Records(); ++r) {
      keys.insert(LoadLE<std::int32_t>(HeaderBytes(r) + kMsgNumberOffset));
      keys.insert(LoadLE<std::int32_t>(HeaderBytes(r) + kMsgIdOffset));
    }
    return keys;
  }

  int HeaderFileReads() const {
    int n = 0;
    for (const testing::FakeCall& c : fake.Calls())
      n += c.op == FakeOp::kRead && c.path == kHdrPath;
    return n;
  }
};

TEST_F(KnownIndexTest, PassesAndWalksLearnTheSamePictureOfSoundAndDamagedBases) {
  int sound_multi_block = 0, damaged_unknown = 0;
  for (int seed = 0; seed < kBases; ++seed) {
    const Damage damage = kDamages[seed % std::size(kDamages)];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", damage " +
                 std::to_string(static_cast<int>(damage)));
    std::mt19937_64 random(static_cast<std::uint64_t>(seed));
    b::BbsDescription d = MailDescription();
    const bool large = seed % 3 == 0;
    d.Mail() = b::RandomBaseDescription(
        static_cast<std::uint64_t>(seed),
        {.min_messages = large ? 150 : 0, .max_messages = large ? 420 : 60});
    built = b::BuildBbs(d);
    Plant(damage, random);
    Install(built);
    OpenMail();
    const std::set<std::int32_t> keys = KeysOfTheFile();
    const std::int32_t first = CurrentBase.Header.FirstMessage();

    KnownIndex walks;
    fake.ClearCalls();
    walks.Learn(CurrentBase, ChainLearning::kByWalks);
    const int walk_reads = HeaderFileReads();
    KnownIndex passes;
    fake.ClearCalls();
    passes.Learn(CurrentBase, ChainLearning::kInPasses);
    const int pass_reads = HeaderFileReads();

    const Picture by_walks = PictureOf(walks, keys, first);
    EXPECT_TRUE(PictureOf(passes, keys, first) == by_walks);
    if (damage == Damage::kNone && Records() > 0) {
      EXPECT_TRUE(by_walks.known[0] && by_walks.known[1]);
      // Three passes of blocks and the two tables, and not one walk.
      const int blocks = (Records() + kRecordsABlock - 1) / kRecordsABlock;
      EXPECT_EQ(pass_reads, 3 * blocks + 4);
      EXPECT_LT(pass_reads, walk_reads);
      sound_multi_block += blocks > 1;
    }
    if (damage != Damage::kNone) damaged_unknown += !by_walks.known[0] || !by_walks.known[1];
    CloseMessageBase(CurrentBase);
    if (HasFailure()) return;
  }
  // The cases reached what they are about.
  EXPECT_GT(sound_multi_block, 3);
  EXPECT_GT(damaged_unknown, 10);
}

// Long chains (hundreds of headers in one slot, so that a search crosses
// many fences) against a model of what is left of them, as the messages are
// forgotten one by one in a random order: every place and the scan's walk.
TEST_F(KnownIndexTest, LongChainsStayFoundAsTheirMessagesAreForgotten) {
  constexpr std::uint64_t kSeed = 20270102;
  std::printf("[ seed     ] long chains: %llu\n", static_cast<unsigned long long>(kSeed));
  std::mt19937_64 random(kSeed);
  b::BbsDescription d = MailDescription();
  for (std::int32_t k = 0; k < 300; ++k) d.Mail().messages.push_back(M());
  for (std::int32_t k = 0; k < 300; ++k) d.Mail().messages[k].number = 5 + 1024 * k;
  for (std::int32_t k = 0; k < 70; ++k) d.Mail().messages.push_back(M());
  for (std::int32_t k = 0; k < 70; ++k) d.Mail().messages[300 + k].number = 700 + 1024 * k;
  d.Mail().header_shuffle_seed = kSeed;
  built = b::BuildBbs(d);
  Install(built);
  OpenMail();
  KnownIndex index;
  ASSERT_TRUE(index.Learn(CurrentBase));

  std::vector<b::MessageLayout> left = built.Base().messages;
  std::shuffle(left.begin(), left.end(), random);
  auto check = [&](const std::vector<b::MessageLayout>& live) {
    for (IndexKind kind : {IndexKind::kByNumber, IndexKind::kById}) {
      std::map<std::int32_t, RecordNumber> keys;  // the model: key -> record
      for (const b::MessageLayout& m : live)
        keys[kind == IndexKind::kByNumber ? m.number : m.id] = m.record;
      for (const auto& [key, record] : keys) {
        for (std::int32_t k : {key - 1024, key - 1, key, key + 1, key + 1024}) {
          if (k <= 0) continue;
          KnownIndex::Place want;
          const std::int32_t slot = BucketOf(k);
          for (const auto& [other, r] : keys) {
            if (BucketOf(other) != slot) continue;
            if (other == k) want.record = r;
            if (other > k && (want.before == 0 || other < want.before_key)) {
              want.before = r;
              want.before_key = other;
            }
          }
          std::int32_t after_key = 0;
          for (const auto& [other, r] : keys) {
            if (BucketOf(other) == slot && other < k && other > after_key) {
              after_key = other;
              want.after = r;
            }
          }
          const KnownIndex::Place got = index.Locate(kind, k);
          ASSERT_EQ(got.record, want.record) << "key " << k;
          ASSERT_EQ(got.before, want.before) << "key " << k;
          ASSERT_EQ(got.before_key, want.before_key) << "key " << k;
          ASSERT_EQ(got.after, want.after) << "key " << k;
        }
      }
      if (kind == IndexKind::kByNumber) {
        std::vector<std::int32_t> visits;
        for (std::optional<std::int32_t> n = index.FirstNumber(1); n; n = index.NextNumber(*n))
          visits.push_back(*n);
        std::vector<std::int32_t> want;
        for (const auto& [key, record] : keys) want.push_back(key);
        ASSERT_EQ(visits, want);
      }
    }
  };
  check(left);
  while (!left.empty()) {
    const std::size_t n = std::min<std::size_t>(left.size(), 1 + random() % 7);
    for (std::size_t i = 0; i < n; ++i) {
      index.Forget(left.back().number, left.back().id);
      left.pop_back();
    }
    check(left);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace postcull::msgtest
