/*
 * Makes record files by filling an image with filler that depends on file name and seed, then
 * writing fields over it, so bytes that no setter reaches keep the filler. Records count from 1,
 * and 0 stands for no record: it ends the free list, marks a missing child in the tree and asks
 * PlaceRecords to choose. Record numbers have to be settled before the tree is built, since its
 * links are written into the records themselves.
 */
#include "tools/builder/record_image.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "tools/builder/filler.h"
#include "tools/layout/fields.h"

namespace postcull::builder {

RecordImage::RecordImage(std::string_view file_name, std::uint64_t seed, std::size_t size)
    : bytes_(size), file_seed_(FileSeed(file_name, seed)) {
  Fill(bytes_, file_seed_, 0, size);
}

void RecordImage::Put8(std::size_t at, std::uint8_t v) {
  if (at < bytes_.size()) bytes_[at] = v;
}

void RecordImage::Put16(std::size_t at, std::uint16_t v) {
  // Written whole or not at all: in an image of 10 bytes a value at 8 fits and one at 9 is
  // dropped.
  if (at + 2 <= bytes_.size()) StoreLE<std::uint16_t>(&bytes_[at], v);
}

void RecordImage::Put32(std::size_t at, std::int32_t v) {
  if (at + 4 <= bytes_.size()) StoreLE<std::int32_t>(&bytes_[at], v);
}

void RecordImage::PutBytes(std::size_t at, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) Put8(at + i, p[i]);
}

void RecordImage::PutString(std::size_t at, std::size_t capacity, std::string_view s) {
  // The capacity leaves out the length byte, so the field takes capacity + 1 bytes, and it must
  // not exceed 255. With 25, a text of 30 characters is stored as length 25 and its first 25.
  std::size_t n = std::min(s.size(), capacity);
  Put8(at, static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) Put8(at + 1 + i, static_cast<std::uint8_t>(s[i]));
}

void RecordImage::PutLiveStatus(std::size_t at) {
  Put8(at, LiveStatusByte(file_seed_, at));
}

void RecordImage::PutFileHeader(std::uint16_t record_size, std::int32_t data_offset,
                                RecordNumber free_head) {
  Put16(kHeaderRecordSize, record_size);
  Put32(kHeaderDataOffset, data_offset);
  Put32(kHeaderFreeHead, free_head);
}

void RecordImage::LinkFreeList(const std::vector<RecordNumber>& free_list,
                               std::uint16_t record_size, std::int32_t data_offset) {
  PutFileHeader(record_size, data_offset, free_list.empty() ? 0 : free_list.front());
  // For {7, 3, 5} the header names 7, 7 links to 3, 3 to 5 and 5 to 0. Only the mark and the link
  // are written, so the rest of a record stays as it was.
  for (std::size_t i = 0; i < free_list.size(); ++i) {
    std::size_t at = RecordAt(data_offset, record_size, free_list[i]);
    Put8(at, kFreeMark);
    Put32(at + kFreeNext, i + 1 < free_list.size() ? free_list[i + 1] : 0);
  }
}

bool NameLess(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed, and bytes from 80h up would then sort before the letters.
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

TreeLayout BuildBalancedTree(RecordImage& image, const std::vector<std::string>& names,
                             const std::vector<RecordNumber>& records, std::uint16_t record_size,
                             std::int32_t data_offset) {
  // Sorting indexes rather than names keeps each name with its record.
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return NameLess(names[a], names[b]); });
  TreeLayout layout;
  for (std::size_t i : order) layout.in_order.emplace_back(names[i], records[i]);
  // The middle of each range is the root of its subtree: a balanced tree whose in-order
  // walk is the sorted order.
  std::function<RecordNumber(std::size_t, std::size_t)> build = [&](std::size_t lo,
                                                                    std::size_t hi) {
    if (lo >= hi) return RecordNumber{0};
    std::size_t mid = lo + (hi - lo) / 2;
    // Both children come first because this record stores their numbers. Of four items, index 2 is
    // the root, with two on its left and one on its right.
    RecordNumber left = build(lo, mid);
    RecordNumber right = build(mid + 1, hi);
    RecordNumber n = layout.in_order[mid].second;
    std::size_t at = RecordAt(data_offset, record_size, n);
    image.Put32(at + kLeftLink, left);
    image.Put32(at + kRightLink, right);
    return n;
  };
  layout.root = build(0, layout.in_order.size());
  image.Put32(kTreeRoot, layout.root);
  return layout;
}

std::vector<RecordNumber> PlaceRecords(const std::vector<RecordNumber>& explicit_records,
                                       std::uint64_t shuffle_seed, const std::string& what) {
  const auto count = static_cast<RecordNumber>(explicit_records.size());
  std::vector<bool> taken(explicit_records.size() + 1, false);
  for (RecordNumber r : explicit_records) {
    if (r == 0) continue;
    if (r < 0 || r > count) {
      throw std::invalid_argument(what + ": record " + std::to_string(r) + " is outside 1.." +
                                  std::to_string(count));
    }
    if (taken[static_cast<std::size_t>(r)]) {
      throw std::invalid_argument(what + ": record " + std::to_string(r) + " given twice");
    }
    taken[static_cast<std::size_t>(r)] = true;
  }
  // Explicit records are distinct and in range by now, so exactly one open record is left for each
  // item without one. For {0, 3, 0} the open ones are 1 and 2, giving {1, 3, 2} unshuffled.
  std::vector<RecordNumber> open;
  for (RecordNumber r = 1; r <= count; ++r) {
    if (!taken[static_cast<std::size_t>(r)]) open.push_back(r);
  }
  if (shuffle_seed != 0) {
    SplitMix rng(shuffle_seed);
    // Only open records are swapped, so explicit ones stay put.
    for (std::size_t i = open.size(); i > 1; --i) {
      std::swap(open[i - 1], open[static_cast<std::size_t>(rng.Below(i))]);
    }
  }
  std::vector<RecordNumber> out(explicit_records.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < explicit_records.size(); ++i) {
    out[i] = explicit_records[i] != 0 ? explicit_records[i] : open[next++];
  }
  return out;
}

}  // namespace postcull::builder
