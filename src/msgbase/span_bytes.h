// The bytes of one span of a journalled change, before or after it.
//
// A span is one field of a record, or a few fields that lie close together,
// so nearly all of them are short: those of up to kInlineBytes are kept in
// the object itself, and only a longer one (a freed record's whole link, a
// run of neighbours joined) takes room of its own. A deletion holds about a
// dozen spans, each with its bytes before and after: kept in place they cost
// no allocation at all. The interface is the part of a byte vector's that
// the spans' users need: size, the bytes in order, assign, and comparison
// with another span's bytes or with bytes read from a file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

namespace postcull {

class SpanBytes {
 public:
  static constexpr std::size_t kInlineBytes = 40;

  SpanBytes() = default;
  SpanBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }

  template <typename It>
  requires(!std::is_integral_v<It>) void assign(It first, It last) {
    Resize(static_cast<std::size_t>(std::distance(first, last)));
    std::copy(first, last, data());
  }
  void assign(std::size_t count, std::uint8_t value) {
    Resize(count);
    std::fill_n(data(), count, value);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return size_ <= kInlineBytes ? small_.data() : large_.data(); }
  const std::uint8_t* data() const { return size_ <= kInlineBytes ? small_.data() : large_.data(); }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }

  friend bool operator==(const SpanBytes& a, const SpanBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SpanBytes& a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Room for `count` bytes, whose values are then set by the caller.
  void Resize(std::size_t count) {
    size_ = count;
    if (count > kInlineBytes) large_.resize(count);
  }

  std::array<std::uint8_t, kInlineBytes> small_{};
  std::vector<std::uint8_t> large_;  // the bytes of a span longer than kInlineBytes
  std::size_t size_ = 0;
};

}  // namespace postcull
