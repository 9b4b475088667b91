// Bytes kept by position: seeded random sequences of every operation agree
// with a plain model (one optional byte per position), and the extents stay
// ordered, apart and within the join limit.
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

// Extents ordered, apart (they may touch), counted right, and none joined
// past the limit unless one range was kept that long whole.
::testing::AssertionResult WellFormed(const ByteExtents& e, std::size_t longest_put) {
  std::int64_t end = -1;
  std::size_t bytes = 0;
  for (const auto& [at, b] : e.Extents()) {
    if (b.empty()) return ::testing::AssertionFailure() << "empty extent at " << at;
    if (at < end) return ::testing::AssertionFailure() << "overlap at " << at;
    if (b.size() > std::max(ByteExtents::kJoinLimit, longest_put))
      return ::testing::AssertionFailure() << "extent of " << b.size() << " at " << at;
    end = at + static_cast<std::int64_t>(b.size());
    bytes += b.size();
  }
  if (bytes != e.Bytes()) return ::testing::AssertionFailure() << "Bytes() " << e.Bytes();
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
    std::size_t longest_put = 0;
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
          longest_put = std::max(longest_put, bytes.size());
          for (std::size_t k = 0; k < bytes.size(); ++k) model[i + k] = bytes[k];
          break;
        case 2:
          e.Fill(at, bytes.data(), bytes.size());
          longest_put = std::max(longest_put, bytes.size());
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
      ASSERT_TRUE(WellFormed(e, longest_put)) << "after step " << step;
    }
    e.Clear();
    EXPECT_TRUE(e.Empty());
    EXPECT_EQ(e.Bytes(), 0u);
  }
}

}  // namespace
}  // namespace postcull
