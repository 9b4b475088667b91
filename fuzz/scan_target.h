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
//   - the run ends: it is cut off after kCallBudget platform calls, far more
//     than any run on these small boards makes, whatever their base header's
//     range of numbers (the scan visits only the numbers its walk of the hash
//     chains found, and of a damaged chain only those a lookup can find or
//     stop at), and a cut run is a finding.
//
// POSTCULL_FUZZ_SHOW=1 prints each run's exit code and screen on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace postcull::fuzz {

inline constexpr long kCallBudget = 150000;

// Runs one input; returns 0 (the fuzzer's "go on").
int RunScanInput(const std::uint8_t* data, std::size_t size);

}  // namespace postcull::fuzz
