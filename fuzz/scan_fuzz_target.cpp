// The libFuzzer entry of the scan target (scan_target.h). Linked into the
// libFuzzer binary (postcull_fuzzer) and into fuzz_replay, which runs saved
// inputs in any build.
#include <cstddef>
#include <cstdint>

#include "fuzz/scan_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return postcull::fuzz::RunScanInput(data, size);
}
