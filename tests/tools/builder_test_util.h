// Helpers shared by the builder's tests: independent readers of the images the builder
// writes (tree walks, chain walks), kept apart from the builder's own code.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder::testing {

struct TreeWalk {
  std::vector<std::pair<std::string, RecordNumber>> in_order;
  int height = 0;
  bool loop = false;
};

// Walks a record tree whose names are CountedStrings at name_offset.
inline TreeWalk WalkTree(const std::vector<std::uint8_t>& file, std::size_t name_offset,
                         std::size_t capacity) {
  TreeWalk w;
  const std::uint16_t rs = Get16(file, kHeaderRecordSize);
  const std::int32_t data = Get32(file, kHeaderDataOffset);
  std::set<RecordNumber> seen;
  std::function<int(RecordNumber)> visit = [&](RecordNumber r) -> int {
    if (r == 0) return 0;
    if (!seen.insert(r).second) {
      w.loop = true;
      return 0;
    }
    std::size_t at = static_cast<std::size_t>(data) + std::size_t(r - 1) * rs;
    int hl = visit(Get32(file, at + kLeftLink));
    w.in_order.emplace_back(GetString(file, at + name_offset, capacity), r);
    int hr = visit(Get32(file, at + kRightLink));
    return 1 + std::max(hl, hr);
  };
  w.height = visit(Get32(file, kTreeRoot));
  return w;
}

// The smallest height of a binary tree of n nodes.
inline int BalancedHeight(std::size_t n) {
  int h = 0;
  while ((std::size_t{1} << h) - 1 < n) ++h;
  return h;
}

}  // namespace postcull::builder::testing
