// Writes a benchmark board: bench_make_board <dir> <messages> <nodes> [seed]
// (bench/support/bench_base.h). The benchmark script caches what it writes.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bench/support/bench_base.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_make_board <dir> <messages> <nodes> [seed]\n");
    return 64;
  }
  try {
    postcull::bench::WriteBenchBoard(argv[1], std::atoi(argv[2]), std::atoi(argv[3]),
                                     argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_make_board: %s\n", e.what());
    return 1;
  }
  return 0;
}
