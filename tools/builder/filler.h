// Deterministic filler for the bytes of a BBS file that POSTCULL does not interpret.
//
// The sample BBS must not hide a stray write: every byte that no field names carries a
// varied, non-zero value, so a test that compares whole files sees any byte that changed.
// The value depends only on a per-file seed and the byte's position in the file, so two
// writers (the builder, and the live writer adding a message to a base on disk) put the
// same filler into the same place, and their outputs can be compared byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace postcull::builder {

// The seed used by the builder and the live writer unless a description says otherwise.
inline constexpr std::uint64_t kDefaultSeed = 0x5EA1'1197'B0A2'D001ull;

// The seed of one file: its DOS file name (upper-cased, without directory) mixed with
// the description's seed. The same file name gives the same filler in any directory.
std::uint64_t FileSeed(std::string_view file_name, std::uint64_t seed);

// A filler byte: 01h to FFh.
std::uint8_t FillerByte(std::uint64_t file_seed, std::uint64_t position);

// A status byte of a record in use: 01h to FEh (never FFh, the free mark).
std::uint8_t LiveStatusByte(std::uint64_t file_seed, std::uint64_t position);

// Fills bytes [from, to) of `bytes` (whose index 0 is file position `base`) with filler.
void Fill(std::vector<std::uint8_t>& bytes, std::uint64_t file_seed, std::size_t from,
          std::size_t to, std::uint64_t base = 0);

// A small deterministic generator (splitmix64) for shuffles and demo data.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [0, n) for n > 0.
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace postcull::builder
