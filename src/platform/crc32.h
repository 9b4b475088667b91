// CRC-32, the checksum of zip, PNG and Ethernet (polynomial EDB88320h,
// reflected, initial and final value FFFFFFFFh): CRC-32 of "123456789" is
// CBF43926h. The program's own files (the deletion journal, the archive)
// carry it over what they record, so that a record that was cut short while
// being written is told from a whole one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace postcull {

// The CRC-32 of `size` bytes at `data`.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);
// Goes on from the CRC-32 `crc` of earlier bytes: Crc32Update(Crc32(a), b)
// is the CRC-32 of a followed by b. Crc32Update(0, data) is Crc32(data).
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace postcull
