// What the deletion journal costs, and what --durable costs on top of it:
// the same deletions made three ways on fresh copies of one benchmark board
// (bench/support/bench_base.h), in this process on the host platform, as the
// scan makes them (the header lock around each):
//   none      the journal switched off (as no run of the program is)
//   journal   every deletion journalled (MAIL.PCJ), as every run does
//   durable   journalled, the journal committed before the first write and
//             the three files before the record is marked done (--durable)
// Each mode deletes the first --deletions messages of a base of --messages,
// in Number order, and is timed as a whole; the table gives the time per
// deletion and the cost over `none`. Nothing here is part of the test suite.
//
// Usage: bench_journal_cost [--messages 20000] [--deletions 2000] [--nodes 2]
//                           [--work build/bench-journal] [--repeat 3]
// --work names the directory the boards are made in: its file system is the
// one whose commits are measured (tmpfs commits cost nothing).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bbsfiles/subboard_list.h"
#include "bench/support/bench_base.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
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

struct Mode {
  const char* name;
  bool journal, durable;
};

// Seconds to delete messages 1..deletions from a fresh board in `dir`.
double Deletions(const std::string& dir, std::int32_t messages, std::int32_t deletions, int nodes,
                 const Mode& mode) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  bench::WriteBenchBoard(dir, messages, nodes, 1);
  FileSharing sharing;
  InitMultitasking(sharing.Tasker);
  InitRecordFiles(sharing);
  sharing.FileOpenMode = kDenyNoneReadWrite;
  sharing.MultinodeMode = nodes > 1;
  SubboardList subboards;
  auto* entry = new SubboardEntry;  // the list owns its entries
  entry->Name = "MAIL";
  entry->Path = fs::absolute(dir).string() + "/BBS/MAIL/";
  subboards.SubboardListHead = entry;
  subboards.SubboardCount = 1;
  MessageBase base;
  InitMessageBase(base);
  InitMembers(base);
  base.journal.enabled = mode.journal;
  base.journal.durable = mode.durable;
  if (!OpenMessageBase(subboards, sharing, "MAIL", base, kAllBaseFiles)) {
    std::fprintf(stderr, "the board in %s could not be opened\n", dir.c_str());
    std::exit(1);
  }
  const double start = Now();
  for (std::int32_t n = 1; n <= deletions; ++n) {
    LockFile(base.HeaderFile);
    DeleteMessage(base, n);
    UnlockFile(base.HeaderFile);
  }
  CloseMessageBase(base);
  const double seconds = Now() - start;
  FreeSubboardList(subboards);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t messages = 20000, deletions = 2000;
  int nodes = 2, repeat = 3;
  std::string work = "build/bench-journal";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--messages")
      messages = std::atoi(v.c_str());
    else if (a == "--deletions")
      deletions = std::atoi(v.c_str());
    else if (a == "--nodes")
      nodes = std::atoi(v.c_str());
    else if (a == "--work")
      work = v;
    else if (a == "--repeat")
      repeat = std::atoi(v.c_str());
  }
  deletions = std::min(deletions, messages);
  static HostPlatform host(RendererKind::kPlain);
  SetPlatform(&host);
  const Mode modes[] = {{"none", false, false}, {"journal", true, false}, {"durable", true, true}};
  double best[3] = {0, 0, 0};
  for (int r = 0; r < repeat; ++r) {
    for (int m = 0; m < 3; ++m) {
      const double s = Deletions(work + "/" + modes[m].name, messages, deletions, nodes, modes[m]);
      best[m] = r == 0 ? s : std::min(best[m], s);
    }
  }
  std::printf("%d deletions from a base of %d messages, %d node%s, in %s (best of %d)\n", deletions,
              messages, nodes, nodes == 1 ? "" : "s", work.c_str(), repeat);
  std::printf("| mode | s | µs/deletion | over none |\n|---|---:|---:|---:|\n");
  for (int m = 0; m < 3; ++m) {
    const double per = best[m] / deletions * 1e6;
    const double none = best[0] / deletions * 1e6;
    std::printf("| %s | %.3f | %.1f | %s |\n", modes[m].name, best[m], per,
                m == 0 ? "—"
                       : (std::to_string(static_cast<int>((per - none) / none * 100 + 0.5)) +
                          " % (+" + std::to_string(static_cast<int>(per - none + 0.5)) + " µs)")
                             .c_str());
  }
  fs::remove_all(work);
  return 0;
}
