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

void ByteExtents::Compact() {
  std::vector<std::uint8_t> pool;
  pool.reserve(bytes_);
  for (auto& [position, piece] : extents_) {
    const auto from = pool_.begin() + static_cast<std::ptrdiff_t>(piece.at);
    piece.at = pool.size();
    pool.insert(pool.end(), from, from + static_cast<std::ptrdiff_t>(piece.size));
  }
  pool_ = std::move(pool);
}

void ByteExtents::Put(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  auto it = FirstEndingAfter(position);
  // Inside one extent (the same field or record again): changed in place.
  if (it != extents_.end() && it->first <= position && End(it) >= end) {
    std::memcpy(pool_.data() + it->second.at + (position - it->first), bytes, count);
    return;
  }
  // Every extent the range meets gives up the part of it that the range covers.
  while (it != extents_.end() && it->first < end) {
    const std::int64_t begin_of = it->first;
    const std::int64_t end_of = End(it);
    if (begin_of < position) {  // its head stays; it ends inside the range
      bytes_ -= static_cast<std::size_t>(end_of - position);
      it->second.size = static_cast<std::size_t>(position - begin_of);
      ++it;
    } else if (end_of > end) {  // its tail stays, as an extent of its own
      const Piece tail{it->second.at + static_cast<std::size_t>(end - begin_of),
                       static_cast<std::size_t>(end_of - end)};
      bytes_ -= static_cast<std::size_t>(end - begin_of);
      it = extents_.emplace_hint(extents_.erase(it), end, tail);
      break;
    } else {
      bytes_ -= it->second.size;
      it = extents_.erase(it);
    }
  }
  // `it` is now the first extent after the range: nothing is kept inside it.
  if (pool_.size() > kCompactFloor && pool_.size() > kCompactRatio * bytes_) Compact();
  bytes_ += count;
  // The extent ending here grows in place when its bytes end the pool.
  const auto next = it;
  if (next != extents_.begin()) {
    auto before = std::prev(next);
    if (End(before) == position && before->second.at + before->second.size == pool_.size()) {
      pool_.insert(pool_.end(), bytes, bytes + count);
      before->second.size += count;
      return;
    }
  }
  extents_.emplace_hint(next, position, Piece{pool_.size(), count});
  pool_.insert(pool_.end(), bytes, bytes + count);
}

void ByteExtents::Fill(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  std::int64_t at = position;
  // A range with nothing kept over it, or inside a gap, is one Put.
  auto it = FirstEndingAfter(position);
  if (it == extents_.end() || it->first >= end) return Put(position, bytes, count);
  // Each gap is kept as it is met: a Put into a gap before `it` meets no
  // extent, and leaves `it` where it is.
  for (; it != extents_.end() && it->first < end; ++it) {
    if (it->first > at) Put(at, bytes + (at - position), static_cast<std::size_t>(it->first - at));
    at = std::max(at, End(it));
  }
  if (at < end) Put(at, bytes + (at - position), static_cast<std::size_t>(end - at));
}

void ByteExtents::Update(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  for (auto it = FirstEndingAfter(position); it != extents_.end() && it->first < end; ++it) {
    const std::int64_t from = std::max(position, it->first);
    const std::int64_t to = std::min(end, End(it));
    std::memcpy(pool_.data() + it->second.at + (from - it->first), bytes + (from - position),
                static_cast<std::size_t>(to - from));
  }
}

void ByteExtents::LayOver(std::int64_t position, std::uint8_t* buffer, std::size_t count) const {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  for (auto it = FirstEndingAfter(position); it != extents_.end() && it->first < end; ++it) {
    const std::int64_t from = std::max(position, it->first);
    const std::int64_t to = std::min(end, End(it));
    std::memcpy(buffer + (from - position), pool_.data() + it->second.at + (from - it->first),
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
  pool_.clear();
  bytes_ = 0;
}

}  // namespace postcull
