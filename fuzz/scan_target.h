// The fuzz target's work for one input: the board it names, patched as it
// says (board_input.h), loaded into a fresh fake DOS (in memory; Exit throws
// FakeExit), and the whole program run on it in process with the input's
// command line, as a sysop would run it.
//
// What must hold after every input; a broken rule prints one line on
// standard error and aborts, which the fuzzer records as a finding:
//   - the program ends through its platform's Exit; any other exception
//     escapes the target and is a finding of its own;
//   - the exit code is one the program gives: 0, 1, 2, 65, 66, or the DOS
//     error number that its "Runtime error" line names;
//   - no file is created, and no file of the board grows, except NODES.SL2
//     as the run adds the missing node records (zero records up to NodeCount
//     of the CONFIG.SL2 it read); CONFIG.SL2, USER.SL2 and SUBBOARD.SL2,
//     which the program only reads, keep every byte.
//
// The known slow path: when the scan cannot learn the base's hash chains
// (one of them is damaged), it looks up every number from the base header's
// FirstMessage to its LastMessage, so a damaged LastMessage far past the end
// makes one run last as long as that walk (about 2.5 million numbers a second
// on the host). A run is cut off after kCallBudget platform calls; a cut run
// whose scan range is longer than kLongestScan numbers is that path and is let
// go, any other cut run is a finding (something else does not end).
//
// POSTCULL_FUZZ_SHOW=1 prints each run's exit code and screen on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace postcull::fuzz {

inline constexpr long kCallBudget = 150000;
inline constexpr std::int64_t kLongestScan = 10000;

// Runs one input; returns 0 (the fuzzer's "go on").
int RunScanInput(const std::uint8_t* data, std::size_t size);

}  // namespace postcull::fuzz
