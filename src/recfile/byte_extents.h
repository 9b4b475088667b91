// Bytes of one file known by position: the write stage's layers, the bytes a
// change found, and the read cache each keep theirs in one of these.
//
// Owns a set of extents [begin, end), ordered by position, that never
// overlap; each holds the bytes of its range. Finding a range costs
// O(log n + k) for n extents kept and k extents the range meets, plus the
// bytes it copies: a read through a stage of a thousand staged writes costs
// what one through a stage of one does. The extents lie in one sorted array,
// so keeping or giving one up moves the entries after it (16 to 24 bytes
// each); the places a hold keeps mostly come in file order, so that is
// usually none, and the array, like the pool, keeps its room when cleared:
// a store used again allocates nothing. (A tree of nodes allocated one by
// one cost a run more in allocation than the moves do.)
//
// The bytes themselves lie in one pool per object, appended as they come: an
// extent is a place in the pool, so cutting one in two copies nothing, and
// an extent whose bytes end the pool grows in place when the next range
// kept begins where it ends (a file read forward is kept as one extent).
// Extents that touch otherwise stay side by side; a range that runs over
// several of them is still found whole. Bytes given up stay in the pool
// until it holds kCompactRatio times the bytes kept, when it is written
// afresh: the pool holds at most a few times what is kept, and never more
// than was put in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace postcull {

class ByteExtents {
 public:
  static constexpr std::size_t kCompactRatio = 4;
  static constexpr std::size_t kCompactFloor = 64 * 1024;  // pool bytes never compacted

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

  // Calls visit(position, bytes, count) for every extent, in position order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const Extent& e : extents_) visit(e.position, pool_.data() + e.at, e.size);
  }

  void Clear();
  bool Empty() const { return extents_.empty(); }
  std::size_t Bytes() const { return bytes_; }            // kept, over every extent
  std::size_t Count() const { return extents_.size(); }   // extents
  std::size_t PoolBytes() const { return pool_.size(); }  // kept and given up

 private:
  struct Extent {
    std::int64_t position = 0;  // in the file
    std::size_t at = 0;         // in pool_
    std::size_t size = 0;       // bytes, never 0
  };
  static std::int64_t End(const Extent& e) {
    return e.position + static_cast<std::int64_t>(e.size);
  }
  // The index of the first extent that ends after `position`, or Count().
  std::size_t FirstEndingAfter(std::int64_t position) const;
  // Every extent's bytes written afresh into a pool of their own.
  void Compact();

  std::vector<Extent> extents_;  // by position
  std::vector<std::uint8_t> pool_;
  std::size_t bytes_ = 0;
};

}  // namespace postcull
