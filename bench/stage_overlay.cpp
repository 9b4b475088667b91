// What a read through the write stage costs as the staged writes grow: a
// batch of deletions under one hold stages some 25 writes a deletion, and
// every read of every later deletion passes through them all. For each count
// of staged writes (fields, links and whole records of 256 bytes, spread over
// a 4 MB file as a batch's are, in changes of 25 writes, each sealed before
// the next): the time of one 256-byte read's overlay through the stage,
// beside the same overlay made by scanning every staged write in turn (what a
// stage that keeps its writes in a list costs); and what staging one write
// costs, beside putting it in a list.
//
// Usage: bench_stage_overlay [reads]   (default 200000 a count)
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "recfile/shared_file.h"
#include "recfile/write_stage.h"

namespace {

constexpr std::int32_t kFileLength = 4 << 20;
constexpr std::uint16_t kReadLength = 256;
constexpr int kChange = 25;  // writes a change (a deletion) stages; sealed after each

double Ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void ScanOverlay(const std::vector<postcull::StagedWrite>& writes, std::int32_t position,
                 std::uint8_t* buffer, std::uint16_t count) {
  const std::int64_t begin = position, end = begin + count;
  for (const postcull::StagedWrite& w : writes) {
    const std::int64_t from = std::max<std::int64_t>(begin, w.position);
    const std::int64_t to =
        std::min<std::int64_t>(end, w.position + static_cast<std::int64_t>(w.bytes.size()));
    if (from < to)
      std::copy(w.bytes.begin() + (from - w.position), w.bytes.begin() + (to - w.position),
                buffer + (from - begin));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long reads = argc > 1 ? std::atol(argv[1]) : 200000;
  if (reads <= 0) {
    std::fprintf(stderr, "usage: bench_stage_overlay [reads]\n");
    return 64;
  }
  std::printf("%8s %14s %14s %15s %14s\n", "writes", "stage ns/read", "scan ns/read",
              "stage ns/write", "list ns/write");
  for (const int count : {1, 25, 64, 2000, 20000}) {
    postcull::FileSharing sharing;
    postcull::SharedFile file;
    std::mt19937 rng(static_cast<unsigned>(count));
    auto below = [&](std::int32_t n) {
      return std::uniform_int_distribution<std::int32_t>(0, n - 1)(rng);
    };
    // Staging: whole batches staged afresh, the bytes made beforehand.
    struct Planned {
      std::int32_t at;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Planned> plan;
    for (int i = 0; i < count; ++i) {
      const std::int32_t sizes[] = {4, 4, 4, 6, 256};
      const std::int32_t n = sizes[below(5)];
      plan.push_back(
          {below(kFileLength - n),
           std::vector<std::uint8_t>(static_cast<std::size_t>(n), static_cast<std::uint8_t>(i))});
    }
    const int rounds = std::max(1, 40000 / count);
    auto stage_all = [&](postcull::WriteStage& batch) {
      int in_change = 0;
      for (const Planned& p : plan) {
        if (in_change == kChange) {
          batch.Seal();
          in_change = 0;
        }
        batch.Record(file, p.at, p.bytes.data(), static_cast<std::uint16_t>(p.bytes.size()));
        ++in_change;
      }
    };
    const double staging = Ns();
    for (int r = 0; r < rounds; ++r) {
      postcull::WriteStage batch(sharing);
      stage_all(batch);
    }
    const double recorded = (Ns() - staging) / (static_cast<double>(rounds) * count);
    std::vector<postcull::StagedWrite> list;
    const double listing = Ns();
    for (int r = 0; r < rounds; ++r) {
      list.clear();
      for (const Planned& p : plan) list.push_back(postcull::StagedWrite{&file, p.at, p.bytes});
    }
    const double listed = (Ns() - listing) / (static_cast<double>(rounds) * count);
    postcull::WriteStage stage(sharing);
    stage_all(stage);
    std::vector<std::int32_t> at(static_cast<std::size_t>(reads));
    for (auto& a : at) a = below(kFileLength - kReadLength);
    std::vector<std::uint8_t> buffer(kReadLength);
    std::uint64_t sum = 0;
    double start = Ns();
    for (const std::int32_t a : at) {
      stage.Overlay(file, a, buffer.data(), kReadLength);
      sum += buffer[0];
    }
    const double staged = (Ns() - start) / static_cast<double>(reads);
    start = Ns();
    for (const std::int32_t a : at) {
      ScanOverlay(list, a, buffer.data(), kReadLength);
      sum += buffer[0];
    }
    const double scanned = (Ns() - start) / static_cast<double>(reads);
    std::printf("%8d %14.1f %14.1f %15.1f %14.1f\n", count, staged, scanned, recorded, listed);
    if (sum == 1) std::printf(" \n");  // keeps the loops
  }
  return 0;
}
