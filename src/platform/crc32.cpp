#include "platform/crc32.h"

#include <array>

namespace postcull {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

// Eight tables, so that eight bytes are taken a step ("slicing by 8"):
// table[0] is the byte-wise table, table[k][n] the CRC of byte n followed by
// k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::uint32_t n = 0; n < 256; ++n)
      t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFFu];
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = ~crc;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint32_t lo =
        c ^ (std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 |
             std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24);
    c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
        kTables[4][lo >> 24] ^ kTables[3][data[i + 4]] ^ kTables[2][data[i + 5]] ^
        kTables[1][data[i + 6]] ^ kTables[0][data[i + 7]];
  }
  for (; i < size; ++i) c = kTables[0][(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  return Crc32Update(0, data, size);
}

}  // namespace postcull
