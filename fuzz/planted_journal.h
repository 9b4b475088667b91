// Journals that the fuzz target plants beside a base (board_input.h): the
// files a run of the program left when it was killed just after one of its
// writes, made in process on a fake DOS holding the board as built, as the
// kill-point build makes them on the host. The same board and kill point
// give the same files; each is made once per process and kept.
#pragma once

#include <map>
#include <string>

#include "fuzz/fuzz_board.h"

namespace postcull::fuzz {

struct KilledRun {
  std::map<std::string, Bytes> files;  // every file the run left, by DOS path
  bool killed = false;                 // false: the run ended before the kill point
};

// The run of kKillCommandLine on board `board`, killed after write
// `kill_after` (1 for the first write to any file).
const KilledRun& KilledRunOf(std::size_t board, int kill_after);

}  // namespace postcull::fuzz
