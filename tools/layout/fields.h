// Field access for the test oracles (the sample-BBS builder and the base checker).
//
// Every integer in the BBS files is little-endian, every string a CountedString: a
// length byte followed by room for N bytes. The oracles read and write such fields
// through this one pair of little-endian helpers and this one pair of counted-string
// helpers, never by casting a struct over a buffer. They are the oracles' own, written
// apart from the program's, so a fault in the program's field access cannot hide itself
// in the files the oracles build or judge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace postcull::layout {

// The integer of type T stored little-endian at p.
template <typename T>
inline T LoadLE(const std::uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | (U(p[i]) << (8 * i)));
  return static_cast<T>(v);
}

// Stores v little-endian at p (sizeof(T) bytes).
template <typename T>
inline void StoreLE(std::uint8_t* p, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// The counted string whose length byte is at p, at most `capacity` bytes (a length byte
// above the field's room, as damage may leave it, is clamped).
inline std::string LoadCountedString(const std::uint8_t* p, std::size_t capacity) {
  const std::size_t n = std::min<std::size_t>(p[0], capacity);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

// Stores s at p as a counted string with room for `capacity` bytes, cut to fit; the
// bytes after the text keep what they held.
inline void StoreCountedString(std::uint8_t* p, std::size_t capacity, std::string_view s) {
  const std::size_t n = std::min(s.size(), capacity);
  p[0] = static_cast<std::uint8_t>(n);
  std::copy_n(s.data(), n, p + 1);
}

}  // namespace postcull::layout
