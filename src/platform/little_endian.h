// Little-endian field access for the BBS's on-disk records.
//
// Every integer in the BBS files is little-endian. All code reads and writes
// such fields through this one pair of helpers, never by casting a struct over
// a byte buffer, so that layout and byte order are explicit at every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace postcull {

// Returns the integer of type T stored little-endian at p.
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
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

}  // namespace postcull
