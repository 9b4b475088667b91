// What the whole-base check costs, as a recovery that worked a deletion out
// around a node's changes makes it before the record is let go
// (MessageBase::check_after_recovery): the checker (tools/checker) on a
// benchmark board's MAIL base, its three files read whole, then checked.
// Nothing here is part of the test suite.
//
// Usage: bench_check_time <board directory> [--repeat 3]
//   (a board of bench_make_board, or scripts/bench's cache: build/bench-cache/1000000-1)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/checker/base_checker.h"

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_check_time <board directory> [--repeat 3]\n");
    return 64;
  }
  const int repeat = argc > 3 && std::string(argv[2]) == "--repeat" ? std::atoi(argv[3]) : 3;
  const postcull::checker::BaseFiles files =
      postcull::checker::FindBaseFiles(std::string(argv[1]) + "/BBS", "MAIL");
  if (files.hdr.empty()) {
    std::fprintf(stderr, "bench_check_time: no MAIL base under %s/BBS\n", argv[1]);
    return 1;
  }
  for (int i = 0; i < repeat; ++i) {
    const double start = Now();
    const std::vector<std::uint8_t> hdr = ReadWhole(files.hdr), msg = ReadWhole(files.msg),
                                    mbr = ReadWhole(files.mbr);
    const double read = Now();
    const postcull::checker::CheckReport report = postcull::checker::CheckBaseImages(hdr, msg, mbr);
    const double checked = Now();
    std::printf("%d messages, %d text blocks: read %.2f s, checked %.2f s, whole %.2f s (%s)\n",
                report.messages, report.text_blocks, read - start, checked - read, checked - start,
                report.Sound() ? "sound" : "NOT sound");
  }
  return 0;
}
