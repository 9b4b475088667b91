#include "recfile/byte_extents.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace postcull {

ByteExtents::Map::iterator ByteExtents::FirstEndingAfter(std::int64_t position) {
  auto it = extents_.upper_bound(position);
  if (it != extents_.begin()) {
    auto before = std::prev(it);
    if (End(before) > position) return before;
  }
  return it;
}

ByteExtents::Map::const_iterator ByteExtents::FirstEndingAfter(std::int64_t position) const {
  auto it = extents_.upper_bound(position);
  if (it != extents_.begin()) {
    auto before = std::prev(it);
    if (End(before) > position) return before;
  }
  return it;
}

void ByteExtents::JoinAround(Map::iterator it) {
  auto next = std::next(it);
  if (next != extents_.end() && next->first == End(it) &&
      it->second.size() + next->second.size() <= kJoinLimit) {
    it->second.insert(it->second.end(), next->second.begin(), next->second.end());
    extents_.erase(next);
  }
  if (it == extents_.begin()) return;
  auto before = std::prev(it);
  if (End(before) == it->first && before->second.size() + it->second.size() <= kJoinLimit) {
    before->second.insert(before->second.end(), it->second.begin(), it->second.end());
    extents_.erase(it);
  }
}

void ByteExtents::Put(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  auto it = FirstEndingAfter(position);
  // Inside one extent (the same field or record again): changed in place.
  if (it != extents_.end() && it->first <= position && End(it) >= end) {
    std::memcpy(it->second.data() + (position - it->first), bytes, count);
    return;
  }
  // Every extent the range meets gives up the part of it that the range covers.
  while (it != extents_.end() && it->first < end) {
    const std::int64_t begin_of = it->first;
    const std::int64_t end_of = End(it);
    if (begin_of < position) {  // its head stays; it ends inside the range
      bytes_ -= static_cast<std::size_t>(end_of - position);
      it->second.resize(static_cast<std::size_t>(position - begin_of));
      ++it;
    } else if (end_of > end) {  // its tail stays, as an extent of its own
      std::vector<std::uint8_t> tail(it->second.begin() + (end - begin_of), it->second.end());
      bytes_ -= static_cast<std::size_t>(end - begin_of);
      it = extents_.erase(it);
      extents_.emplace_hint(it, end, std::move(tail));
      break;
    } else {
      bytes_ -= it->second.size();
      it = extents_.erase(it);
    }
  }
  auto placed = extents_.emplace(position, std::vector<std::uint8_t>(bytes, bytes + count)).first;
  bytes_ += count;
  JoinAround(placed);
}

void ByteExtents::Fill(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  std::int64_t at = position;
  for (auto it = FirstEndingAfter(position); it != extents_.end() && it->first < end; ++it) {
    if (it->first > at) gaps.emplace_back(at, it->first);
    at = std::max(at, End(it));
  }
  if (at < end) gaps.emplace_back(at, end);
  for (const auto& [from, to] : gaps)
    Put(from, bytes + (from - position), static_cast<std::size_t>(to - from));
}

void ByteExtents::Update(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  for (auto it = FirstEndingAfter(position); it != extents_.end() && it->first < end; ++it) {
    const std::int64_t from = std::max(position, it->first);
    const std::int64_t to = std::min(end, End(it));
    std::memcpy(it->second.data() + (from - it->first), bytes + (from - position),
                static_cast<std::size_t>(to - from));
  }
}

void ByteExtents::LayOver(std::int64_t position, std::uint8_t* buffer, std::size_t count) const {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  for (auto it = FirstEndingAfter(position); it != extents_.end() && it->first < end; ++it) {
    const std::int64_t from = std::max(position, it->first);
    const std::int64_t to = std::min(end, End(it));
    std::memcpy(buffer + (from - position), it->second.data() + (from - it->first),
                static_cast<std::size_t>(to - from));
  }
}

bool ByteExtents::Get(std::int64_t position, std::uint8_t* out, std::size_t count) const {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  std::int64_t at = position;
  for (auto it = FirstEndingAfter(position); at < end; ++it) {
    if (it == extents_.end() || it->first > at) return false;
    at = End(it);
  }
  LayOver(position, out, count);
  return true;
}

void ByteExtents::Clear() {
  extents_.clear();
  bytes_ = 0;
}

}  // namespace postcull
