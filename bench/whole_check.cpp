// What the check of a whole open base costs (CheckWholeBase, base_check.h),
// the check a recovery that worked around a node's changes makes before it
// lets its record go, under the base's three locks: the nodes wait for it.
// A benchmark board (bench/support/bench_base.h) of each size given is made
// once, opened as a run opens it, and checked --repeat times; the table gives
// the best time, the time per message, and the share of it spent reading the
// three files (the rest is the checker). Nothing here is part of the test
// suite.
//
// Usage: bench_whole_check [--messages 1000000] [--repeat 3]
//                          [--work build/bench-whole-check]
// --messages may be given more than once (each size in turn).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bbsfiles/subboard_list.h"
#include "bench/support/bench_base.h"
#include "driver/base_check.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "multitask/multitask.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace {

namespace fs = std::filesystem;
using namespace postcull;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timing {
  double check = 0;  // CheckWholeBase, best of the repeats
  double read = 0;   // reading the three files whole, best of the repeats
  std::uintmax_t bytes = 0;
};

// Reads the three files whole through the shared-file layer, as the check
// does, and throws the bytes away.
void ReadOnly(MessageBase& base) {
  for (RecordFile* rf : {&base.HeaderFile, &base.TextFile, &base.MemberFile}) {
    const std::int32_t size = SharedFileSize(rf->file, "bench");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (std::int32_t at = 0; at < size;) {
      const auto n = static_cast<std::uint16_t>(std::min(size - at, 0xFFFF));
      SharedRead(rf->file, bytes.data() + at, at, n);
      at += n;
    }
  }
}

Timing Measure(const std::string& dir, std::int32_t messages, int repeat) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  bench::WriteBenchBoard(dir, messages, 2, 1);
  FileSharing sharing;
  InitMultitasking(sharing.Tasker);
  InitRecordFiles(sharing);
  sharing.FileOpenMode = kDenyNoneReadWrite;
  sharing.MultinodeMode = true;
  SubboardList subboards;
  auto* entry = new SubboardEntry;  // the list owns its entries
  entry->Name = "MAIL";
  entry->Path = fs::absolute(dir).string() + "/BBS/MAIL/";
  subboards.SubboardListHead = entry;
  subboards.SubboardCount = 1;
  MessageBase base;
  InitMessageBase(base);
  InitMembers(base);
  if (!OpenMessageBase(subboards, sharing, "MAIL", base, kAllBaseFiles)) {
    std::fprintf(stderr, "the board in %s could not be opened\n", dir.c_str());
    std::exit(1);
  }
  Timing t;
  for (const char* ext : {"MAIL.HDR", "MAIL.MSG", "MAIL.MBR"})
    t.bytes += fs::file_size(dir + "/BBS/MAIL/" + ext);
  for (int r = 0; r < repeat; ++r) {
    // The caller's locks, as a recovery holds them.
    LockFile(base.HeaderFile);
    LockFile(base.MemberFile);
    LockFile(base.TextFile);
    double start = Now();
    const std::optional<std::string> problem = CheckWholeBase(base);
    const double check = Now() - start;
    start = Now();
    ReadOnly(base);
    const double read = Now() - start;
    UnlockFile(base.TextFile);
    UnlockFile(base.MemberFile);
    UnlockFile(base.HeaderFile);
    if (problem) {
      std::fprintf(stderr, "the benchmark base is not sound: %s\n", problem->c_str());
      std::exit(1);
    }
    t.check = r == 0 ? check : std::min(t.check, check);
    t.read = r == 0 ? read : std::min(t.read, read);
  }
  CloseMessageBase(base);
  FreeSubboardList(subboards);
  fs::remove_all(dir);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int32_t> sizes;
  int repeat = 3;
  std::string work = "build/bench-whole-check";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--messages")
      sizes.push_back(std::atoi(v.c_str()));
    else if (a == "--repeat")
      repeat = std::max(1, std::atoi(v.c_str()));
    else if (a == "--work")
      work = v;
  }
  if (sizes.empty()) sizes = {1000000};
  static HostPlatform host(RendererKind::kPlain);
  SetPlatform(&host);
  std::printf("CheckWholeBase on benchmark boards in %s (best of %d)\n", work.c_str(), repeat);
  std::printf(
      "| messages | MB | check s | µs/message | of it reading |\n|---:|---:|---:|---:|---:|\n");
  for (const std::int32_t n : sizes) {
    const Timing t = Measure(work, n, repeat);
    std::printf("| %d | %.1f | %.3f | %.2f | %.0f %% |\n", n, static_cast<double>(t.bytes) / 1e6,
                t.check, t.check / n * 1e6, t.read / t.check * 100);
  }
  return 0;
}
