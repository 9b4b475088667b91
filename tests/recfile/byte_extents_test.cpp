// Bytes kept by position: seeded random sequences of every operation agree
// with a plain model (one optional byte per position), the extents stay
// ordered and apart, and the pool is compacted as it fills with bytes given up.
#include "recfile/byte_extents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace postcull {
namespace {

constexpr std::int64_t kSpan = 20000;  // positions the sequences use

// Extents ordered, apart (they may touch) and counted right; the pool holds
// no more than the compaction allows, beyond the bytes of the last operation.
::testing::AssertionResult WellFormed(const ByteExtents& e, std::size_t last) {
  std::int64_t end = -1;
  std::size_t bytes = 0, count = 0;
  bool apart = true;
  e.ForEach([&](std::int64_t at, const std::uint8_t*, std::size_t n) {
    apart = apart && n > 0 && at >= end;
    end = at + static_cast<std::int64_t>(n);
    bytes += n;
    ++count;
  });
  if (!apart) return ::testing::AssertionFailure() << "extents overlap";
  if (bytes != e.Bytes() || count != e.Count())
    return ::testing::AssertionFailure() << "Bytes() " << e.Bytes() << ", Count() " << e.Count();
  const std::size_t allowed =
      std::max(ByteExtents::kCompactFloor, ByteExtents::kCompactRatio * e.Bytes()) + last;
  if (e.PoolBytes() > allowed) return ::testing::AssertionFailure() << "pool " << e.PoolBytes();
  return ::testing::AssertionSuccess();
}

TEST(ByteExtents, RandomOperationsAgreeWithAPlainModel) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](std::int64_t n) {
      return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng);
    };
    ByteExtents e;
    std::vector<std::optional<std::uint8_t>> model(kSpan);
    for (int step = 0; step < 3000; ++step) {
      // Lengths of fields, records and now and then a long block.
      const std::int64_t n = below(10) == 0 ? 1 + below(9000) : 1 + below(below(2) ? 8 : 300);
      const std::int64_t at = below(kSpan - n);
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
      const auto i = static_cast<std::size_t>(at);
      switch (below(5)) {
        case 0:
        case 1:
          e.Put(at, bytes.data(), bytes.size());
          for (std::size_t k = 0; k < bytes.size(); ++k) model[i + k] = bytes[k];
          break;
        case 2:
          e.Fill(at, bytes.data(), bytes.size());
          for (std::size_t k = 0; k < bytes.size(); ++k)
            if (!model[i + k]) model[i + k] = bytes[k];
          break;
        case 3:
          e.Update(at, bytes.data(), bytes.size());
          for (std::size_t k = 0; k < bytes.size(); ++k)
            if (model[i + k]) model[i + k] = bytes[k];
          break;
        default: {
          std::vector<std::uint8_t> laid = bytes, want = bytes, got(bytes.size(), 0xEE);
          e.LayOver(at, laid.data(), laid.size());
          bool whole = true;
          for (std::size_t k = 0; k < bytes.size(); ++k) {
            if (model[i + k]) want[k] = *model[i + k];
            whole = whole && model[i + k].has_value();
          }
          ASSERT_EQ(laid, want) << "LayOver at " << at << " of " << n;
          ASSERT_EQ(e.Get(at, got.data(), got.size()), whole) << "Get at " << at << " of " << n;
          if (whole) {
            ASSERT_EQ(got, want);
          } else {
            ASSERT_EQ(got, std::vector<std::uint8_t>(bytes.size(), 0xEE));  // untouched
          }
        }
      }
      ASSERT_TRUE(WellFormed(e, bytes.size())) << "after step " << step;
    }
    e.Clear();
    EXPECT_TRUE(e.Empty());
    EXPECT_EQ(e.Bytes(), 0u);
  }
}

}  // namespace
}  // namespace postcull
