// Length-prefixed strings as the BBS stores them.
//
// A CountedString(N) is one length byte followed by room for N characters,
// N + 1 bytes in a record. In memory it is a std::string that never holds more
// than N characters: assigning a longer text keeps its first N. Comparison is
// byte by byte, case-sensitive, a prefix sorting first (std::string's order on
// unsigned bytes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace postcull {

template <std::size_t N>
class CountedString {
 public:
  static constexpr std::size_t kCapacity = N;
  CountedString() = default;
  CountedString(std::string_view s) { Assign(s); }  // NOLINT: implicit, like the BBS's own strings
  CountedString& operator=(std::string_view s) {
    Assign(s);
    return *this;
  }
  void Assign(std::string_view s) { text_.assign(s.substr(0, std::min(s.size(), N))); }
  // Appends what still fits.
  void Append(std::string_view s) { Assign(text_ + std::string(s)); }
  const std::string& str() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  char back() const { return text_.back(); }
  bool operator==(const CountedString& o) const { return text_ == o.text_; }

 private:
  std::string text_;
};

// Reads the counted string whose length byte is at p, taking at most cap
// characters (a damaged length byte above the field's room is clamped).
inline std::string LoadCountedString(const std::uint8_t* p, std::size_t cap) {
  std::size_t n = std::min<std::size_t>(p[0], cap);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

// Stores s as a counted string at p with room for cap characters; s is cut to
// cap. The bytes after the text are left as they were.
inline void StoreCountedString(std::uint8_t* p, std::size_t cap, std::string_view s) {
  std::size_t n = std::min(s.size(), cap);
  p[0] = static_cast<std::uint8_t>(n);
  std::copy_n(s.data(), n, p + 1);
}

}  // namespace postcull
