// Bytes of one file known by position: the write stage's layers, the bytes a
// change found, and the read cache each keep theirs in one of these.
//
// Owns a set of extents [begin, end), ordered by position, that never
// overlap; each holds the bytes of its range. Every operation on a range
// costs O(log n + k) for n extents kept and k extents the range meets, plus
// the bytes it copies: a read through a stage of a thousand staged writes
// costs what one through a stage of one does.
//
// Extents that touch are joined while the joined extent stays within
// kJoinLimit bytes (a range written or read whole is kept whole, whatever its
// length); past that they stay side by side, and a range that runs over
// several of them is still found whole. The limit keeps a walk backwards over
// adjacent records from copying one growing extent again at every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace postcull {

class ByteExtents {
 public:
  static constexpr std::size_t kJoinLimit = 4096;
  using Map = std::map<std::int64_t, std::vector<std::uint8_t>>;  // begin -> the bytes

  // Keeps `count` bytes at `position`, over any kept there before.
  void Put(std::int64_t position, const std::uint8_t* bytes, std::size_t count);
  // Keeps the bytes at `position` only where nothing is kept yet: what is
  // kept stays as it was.
  void Fill(std::int64_t position, const std::uint8_t* bytes, std::size_t count);
  // Changes the kept bytes among [position, position + count) to `bytes`;
  // keeps nothing new.
  void Update(std::int64_t position, const std::uint8_t* bytes, std::size_t count);
  // Copies every kept byte among [position, position + count) to its place
  // in `buffer` (which holds the range); the others stay as they are.
  void LayOver(std::int64_t position, std::uint8_t* buffer, std::size_t count) const;
  // True, with the bytes in `out`, when every byte of the range is kept;
  // false, with `out` untouched, when one is not.
  bool Get(std::int64_t position, std::uint8_t* out, std::size_t count) const;

  void Clear();
  bool Empty() const { return extents_.empty(); }
  std::size_t Bytes() const { return bytes_; }  // kept, over every extent
  const Map& Extents() const { return extents_; }

 private:
  static std::int64_t End(const Map::const_iterator& it) {
    return it->first + static_cast<std::int64_t>(it->second.size());
  }
  // The first extent that ends after `position`, or end().
  Map::iterator FirstEndingAfter(std::int64_t position);
  Map::const_iterator FirstEndingAfter(std::int64_t position) const;
  // Joins the extent at `it` with the ones it touches, within kJoinLimit.
  void JoinAround(Map::iterator it);

  Map extents_;
  std::size_t bytes_ = 0;
};

}  // namespace postcull
