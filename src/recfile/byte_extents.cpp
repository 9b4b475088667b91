#include "recfile/byte_extents.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace postcull {

std::size_t ByteExtents::FirstEndingAfter(std::int64_t position) const {
  const auto after =
      std::upper_bound(extents_.begin(), extents_.end(), position,
                       [](std::int64_t p, const Extent& e) { return p < e.position; });
  auto i = static_cast<std::size_t>(after - extents_.begin());
  if (i > 0 && End(extents_[i - 1]) > position) --i;
  return i;
}

void ByteExtents::Compact() {
  std::vector<std::uint8_t> pool;
  pool.reserve(bytes_);
  for (Extent& e : extents_) {
    const auto from = pool_.begin() + static_cast<std::ptrdiff_t>(e.at);
    e.at = pool.size();
    pool.insert(pool.end(), from, from + static_cast<std::ptrdiff_t>(e.size));
  }
  pool_ = std::move(pool);
}

void ByteExtents::Put(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  std::size_t i = FirstEndingAfter(position);
  const std::size_t n = extents_.size();
  // Inside one extent (the same field or record again): changed in place.
  if (i < n && extents_[i].position <= position && End(extents_[i]) >= end) {
    Extent& e = extents_[i];
    std::memcpy(pool_.data() + e.at + static_cast<std::size_t>(position - e.position), bytes,
                count);
    return;
  }
  // Every extent the range meets gives up the part of it that the range
  // covers: the one it begins in keeps its head, the one it ends in its
  // tail, and those it covers whole go.
  if (i < n && extents_[i].position < position) {
    Extent& e = extents_[i];
    bytes_ -= static_cast<std::size_t>(End(e) - position);
    e.size = static_cast<std::size_t>(position - e.position);
    ++i;
  }
  std::size_t covered_end = i;
  while (covered_end < n && End(extents_[covered_end]) <= end) {
    bytes_ -= extents_[covered_end].size;
    ++covered_end;
  }
  if (covered_end < n && extents_[covered_end].position < end) {
    Extent& e = extents_[covered_end];
    const auto cut = static_cast<std::size_t>(end - e.position);
    bytes_ -= cut;
    e.at += cut;
    e.size -= cut;
    e.position = end;
  }
  extents_.erase(extents_.begin() + static_cast<std::ptrdiff_t>(i),
                 extents_.begin() + static_cast<std::ptrdiff_t>(covered_end));
  // `i` is now the first extent after the range: nothing is kept inside it.
  if (pool_.size() > kCompactFloor && pool_.size() > kCompactRatio * bytes_) Compact();
  bytes_ += count;
  // The extent ending here grows in place when its bytes end the pool.
  if (i > 0) {
    Extent& before = extents_[i - 1];
    if (End(before) == position && before.at + before.size == pool_.size()) {
      pool_.insert(pool_.end(), bytes, bytes + count);
      before.size += count;
      return;
    }
  }
  extents_.insert(extents_.begin() + static_cast<std::ptrdiff_t>(i),
                  Extent{position, pool_.size(), count});
  pool_.insert(pool_.end(), bytes, bytes + count);
}

void ByteExtents::Fill(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  std::int64_t at = position;
  // A range with nothing kept over it, or inside a gap, is one Put.
  std::size_t i = FirstEndingAfter(position);
  if (i == extents_.size() || extents_[i].position >= end) return Put(position, bytes, count);
  // Each gap is kept as it is met. A Put into the gap before extent i meets
  // no extent, but may add one before it: i is found again from the gap's end.
  while (i < extents_.size() && extents_[i].position < end) {
    const std::int64_t begin_of = extents_[i].position;
    if (begin_of > at) {
      Put(at, bytes + (at - position), static_cast<std::size_t>(begin_of - at));
      i = FirstEndingAfter(begin_of);
    }
    at = std::max(at, End(extents_[i]));
    ++i;
  }
  if (at < end) Put(at, bytes + (at - position), static_cast<std::size_t>(end - at));
}

void ByteExtents::Update(std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  for (std::size_t i = FirstEndingAfter(position);
       i < extents_.size() && extents_[i].position < end; ++i) {
    const Extent& e = extents_[i];
    const std::int64_t from = std::max(position, e.position);
    const std::int64_t to = std::min(end, End(e));
    std::memcpy(pool_.data() + e.at + (from - e.position), bytes + (from - position),
                static_cast<std::size_t>(to - from));
  }
}

void ByteExtents::LayOver(std::int64_t position, std::uint8_t* buffer, std::size_t count) const {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  for (std::size_t i = FirstEndingAfter(position);
       i < extents_.size() && extents_[i].position < end; ++i) {
    const Extent& e = extents_[i];
    const std::int64_t from = std::max(position, e.position);
    const std::int64_t to = std::min(end, End(e));
    std::memcpy(buffer + (from - position), pool_.data() + e.at + (from - e.position),
                static_cast<std::size_t>(to - from));
  }
}

bool ByteExtents::Get(std::int64_t position, std::uint8_t* out, std::size_t count) const {
  const std::int64_t end = position + static_cast<std::int64_t>(count);
  std::int64_t at = position;
  const std::size_t first = FirstEndingAfter(position);
  for (std::size_t i = first; at < end; ++i) {
    if (i == extents_.size() || extents_[i].position > at) return false;
    at = End(extents_[i]);
  }
  // The extents first.. hold the range whole: the common case, one of them.
  const Extent& e = extents_[first];
  if (End(e) >= end) {
    std::memcpy(out, pool_.data() + e.at + (position - e.position), count);
    return true;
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
