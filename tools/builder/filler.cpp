/*
 * Derives filler by hashing instead of by running a generator: a file's name and seed give one
 * 64-bit file seed, and that seed with a byte's position gives the byte. A single byte can
 * therefore be recomputed alone, in any order. Only SplitMix keeps state between calls.
 */
#include "tools/builder/filler.h"

namespace postcull::builder {

namespace {

std::uint64_t Mix(std::uint64_t z) {
  z += 0x9E37'79B9'7F4A'7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t FileSeed(std::string_view file_name, std::uint64_t seed) {
  std::uint64_t h = Mix(seed);
  for (char c : file_name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Folding ASCII letters by hand keeps locale out of it: "nodes.sl2" and "NODES.SL2" give one
    // seed.
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 0x20);
    h = Mix(h ^ u);
  }
  return h;
}

std::uint8_t FillerByte(std::uint64_t file_seed, std::uint64_t position) {
  return static_cast<std::uint8_t>(Mix(file_seed ^ Mix(position)) % 255 + 1);
}

std::uint8_t LiveStatusByte(std::uint64_t file_seed, std::uint64_t position) {
  // Modulo 254 leaves 0 to 253, so adding 1 ends at 254.
  return static_cast<std::uint8_t>(Mix(file_seed ^ Mix(position)) % 254 + 1);
}

void Fill(std::vector<std::uint8_t>& bytes, std::uint64_t file_seed, std::size_t from,
          std::size_t to, std::uint64_t base) {
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
    bytes[i] = FillerByte(file_seed, base + i);
  }
}

std::uint64_t SplitMix::Next() {
  state_ += 0x9E37'79B9'7F4A'7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
  return z ^ (z >> 31);
}

}  // namespace postcull::builder
