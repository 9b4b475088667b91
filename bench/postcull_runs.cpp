// Whole runs of postcull on large benchmark boards, against the I/O floors,
// and the table of what they cost. Run by scripts/bench; nothing here is part
// of the test suite.
//
// For each size, each criterion (none, half, all of the mail selected) and
// each board (single node: no locks; multinode: every change under the region
// locks), a fresh copy of the cached board, then:
//   linear     a whole run of postcull, its output sent to a file: wall and
//              processor time, peak resident memory, the platform's counts of
//              its system calls (POSTCULL_CALL_COUNTS) and of the time the
//              header lock was held;
//   replay     the run again with its calls recorded (POSTCULL_IO_RECORD), and
//              bench_io_replay making exactly those calls on a fresh copy;
//   floor      bench_io_floor on a fresh copy: each header read once, each
//              text block and member record the run read once, the run's writes;
//   reference  postcull with POSTCULL_CHAIN_WALK=head. Above --reference-full
//              messages it runs on the first --reference-numbers numbers only
//              (LastMessage of the copy lowered) and its time is scaled up to
//              the whole range: exact for "none", an upper estimate for half
//              and all, where the reference's chains shorten as it deletes.
//
// Usage: bench_postcull_runs --bin <dir> --cache <dir> --work <dir>
//          [--sizes 10000,100000,250000,1000000] [--reference-full 100000]
//          [--reference-numbers 10000] [--strace] [--compare <dir>]
//
// --compare <dir>: instead, for each size and board with half of the mail
// selected, the program in --bin and the one in <dir> (an earlier build) on
// fresh copies of the same board, one after the other: wall time, all system
// calls per deletion and the header lock's holds (from the call counts), peak
// memory, pwrite calls and journal bytes per deletion (from their call
// records), and the
// floor (bench_io_floor on the call record of --bin's run: its reads, its
// writes, nothing else), its own loading time measured (--load-only) and
// taken off both it and the run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_base.h"
#include "bench/support/io_record.h"
#include "tools/layout/bbs_layout.h"

namespace {

namespace fs = std::filesystem;
namespace l = postcull::layout;
using postcull::bench::kHalfDays;

// Board rebuilds a cached board whose .stamp file holds another string than this one. Change it
// whenever WriteBenchBoard writes different bytes, or old boards go on being measured.
constexpr const char* kCacheVersion = "bench-board 1";
// The seed is part of neither the stamp nor the cache directory's name, so a new seed reaches
// existing boards only together with a new stamp.
constexpr std::uint64_t kSeed = 1;

struct Criterion {
  const char* name;
  // Handed to postcull as text in its argument list, so it is kept as a string.
  const char* numdays;
};
// The "none" entry is also the baseline: its call count is subtracted from that of the other runs
// to get calls per deletion. The names are compared as text further down.
constexpr Criterion kCriteria[] = {{"none", "32767"}, {"half", "200"}, {"all", "0"}};

// An exit_code of -1 means that no program has been run for this measure.
struct Measure {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
  int exit_code = -1;
};

// The monotonic clock isn't moved by changes to the system time, so differences between two calls
// are true durations.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs a program with `env` added, its output into `out`, in `cwd`.
Measure Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& out, const std::string& cwd) {
  Measure m;
  // The wall time spans fork, exec and exit, so process start-up is part of each measurement.
  const double start = Now();
  const pid_t child = fork();
  if (child == 0) {
    // Set in the child, after the fork, so one run's variables don't leak into the next.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Opened before the chdir below, so a relative `out` would be taken from the parent's
    // directory. Only standard output goes there; standard error stays the parent's.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    // execv wants non-const pointers but doesn't write through them. The strings belong to `argv`,
    // which outlives the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv doesn't search PATH, so the first argument must be a path. It returns only on failure,
    // and _exit then leaves without flushing the stdio buffers copied from the parent.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child. RUSAGE_CHILDREN would add up processor time over all
  // the children so far and keep the largest peak among them.
  wait4(child, &status, 0, &usage);
  m.wall = Now() - start;
  m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peak_kb = usage.ru_maxrss;
  // A run ended by a signal gets the shell's form of exit code: signal 9 becomes 137.
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

struct Counts {
  std::map<std::string, long long> calls;
  long peak_kb = -1;  // the run's own peak resident memory, when it reported one
  long long holds = 0;
  double hold_total_us = 0, hold_longest_us = 0;
  // System calls: a copy through a file's mapping is none.
  long long Total() const {
    long long t = 0;
    for (const auto& [k, v] : calls)
      if (k.rfind("mapped-", 0) != 0) t += v;
    return t;
  }
  long long Copies() const {
    auto get = [&](const char* k) { return calls.count(k) != 0 ? calls.at(k) : 0; };
    return get("mapped-read") + get("mapped-write");
  }
};

Counts ReadCounts(const std::string& path) {
  Counts c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string name;
    s >> name;
    if (name == "peak-kb") {
      s >> c.peak_kb;
    } else if (name == "hold") {
      long long holds = 0, total = 0, longest = 0;
      std::string p;
      s >> holds >> total >> longest >> p;
      std::string upper = p;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (upper.size() >= 4 && upper.substr(upper.size() - 4) == ".HDR") {
        c.holds = holds;
        c.hold_total_us = static_cast<double>(total) / 1e3;
        c.hold_longest_us = static_cast<double>(longest) / 1e3;
      }
    } else {
      long long v = 0;
      s >> v;
      c.calls[name] = v;
    }
  }
  return c;
}

// Takes the number from postcull's own summary, as in "Total Messages Deleted: 12". With no such
// line it returns -1, which the table treats like 0 and shows as a dash.
int Deleted(const std::string& output) {
  std::ifstream in(output);
  std::string line;
  const std::string prefix = "Total Messages Deleted: ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
  }
  return -1;
}

struct Options {
  std::string bin, cache, work;
  std::vector<int> sizes = {10000, 100000, 250000, 1000000};
  int reference_full = 100000;
  int reference_numbers = 10000;
  bool strace = false;
  std::string compare;  // an earlier build's directory
};

std::string Board(const Options& o, int size, int nodes) {
  // One directory for each pair of size and node count, such as "100000-2". The stamp lies beside
  // it, not in it, so FreshCopy doesn't copy it.
  const std::string dir = o.cache + "/" + std::to_string(size) + "-" + std::to_string(nodes);
  std::ifstream stamp(dir + ".stamp");
  std::string have;
  std::getline(stamp, have);
  if (have != kCacheVersion || !fs::exists(dir)) {
    fs::remove_all(dir);
    std::fprintf(stderr, "making the %d-message board (%d nodes)...\n", size, nodes);
    const double t = Now();
    postcull::bench::WriteBenchBoard(dir, size, nodes, kSeed);
    std::fprintf(stderr, "  made in %.1f s\n", Now() - t);
    // Written last: if a first build throws, no stamp exists and the next run builds the board
    // again.
    std::ofstream(dir + ".stamp") << kCacheVersion << "\n";
  }
  return dir;
}

// A fresh copy of `board` at `work` (the same path every time, so that a
// recorded run's paths name the copy a replay works on).
void FreshCopy(const std::string& board, const std::string& work) {
  // Removing the old copy first drops whatever the last run changed or added. Without it, fs::copy
  // would fail on the files already there.
  fs::remove_all(work);
  fs::copy(board, work, fs::copy_options::recursive);
}

// Lowers LastMessage of the copy's MAIL base to `last`.
void LowerLastMessage(const std::string& work, std::int32_t last) {
  // Opening for both input and output keeps the rest of the file; output alone would truncate it.
  std::fstream f(work + "/BBS/MAIL/MAIL.HDR", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(l::kBaseHeaderOffset + l::kBaseLastMessage));
  // Lowest byte first: 10000 is written as 10 27 00 00 in hexadecimal. Nothing else is changed, so
  // the hash chains keep the length they have in the full base.
  unsigned char b[4] = {static_cast<unsigned char>(last), static_cast<unsigned char>(last >> 8),
                        static_cast<unsigned char>(last >> 16),
                        static_cast<unsigned char>(last >> 24)};
  f.write(reinterpret_cast<const char*>(b), 4);
}

// One line of the table. `reference` stays empty when that run was skipped, and the line then
// shows dashes.
struct Row {
  int size = 0, nodes = 0;
  std::string criterion;
  Measure linear, replay, floor;
  Counts counts;
  int deleted = 0;
  std::optional<double> reference;  // seconds (whole range, scaled when bounded)
  bool reference_scaled = false;
  double reference_per_number_calls = 0;
};

// The path is the same for every board; main sets POSTCULL_DRIVE_C to the directory of the copy.
std::vector<std::string> PostcullArgs(const Options& o, const char* numdays) {
  return {o.bin + "/postcull", "C:\\BBS", numdays, "0"};
}

// What a call record says of a run's writes.
struct Writes {
  long long pwrites = 0, journal_pwrites = 0, journal_bytes = 0;  // write calls only
};
Writes WritesOf(const std::string& record) {
  Writes w;
  std::map<int, std::string> path_of;
  postcull::bench::MappedTransfers mapped;
  for (const postcull::bench::RecordedCall& c : postcull::bench::ReadCallRecord(record)) {
    if (c.op == 'O' || c.op == 'N') path_of[c.handle] = c.path;
    mapped.Note(c);
    if (c.op != 'W' || mapped.Copied(c)) continue;
    ++w.pwrites;
    std::string p = path_of[c.handle];
    for (char& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (p.size() >= 4 && p.substr(p.size() - 4) == ".PCJ") {
      ++w.journal_pwrites;
      w.journal_bytes += c.count;
    }
  }
  return w;
}

int Compare(Options& o, const std::string& copy, const std::string& out, const std::string& counts,
            const std::string& record) {
  o.compare = fs::absolute(o.compare).string();
  const Criterion& half = kCriteria[1];
  std::printf(
      "\n| messages | nodes | deletions | build | wall s | calls/deletion | copies/deletion | "
      "pwrite/deletion | journal pwrite/deletion | journal bytes/deletion | header holds | mean "
      "hold us | longest hold ms | peak MB | floor s | floor load s | (run-load)/(floor-load) | "
      "floor by calls s | (run-load)/(floor by calls-load) |\n");
  std::printf(
      "|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      "---:|---:|\n");
  for (int size : o.sizes) {
    for (int nodes : {1, 2}) {
      const std::string board = Board(o, size, nodes);
      const std::map<std::string, std::string> env = {{"POSTCULL_DRIVE_C", copy},
                                                      {"NO_COLOR", "1"}};
      auto with = [&](std::map<std::string, std::string> extra) {
        extra.insert(env.begin(), env.end());
        return extra;
      };
      Measure floor, load, floor_by_calls;
      for (const std::string& bin : {o.bin, o.compare}) {
        std::fprintf(stderr, "%d messages, %d node(s), %s...\n", size, nodes, bin.c_str());
        FreshCopy(board, copy);
        const Measure run = Spawn({bin + "/postcull", "C:\\BBS", half.numdays, "0"},
                                  with({{"POSTCULL_CALL_COUNTS", counts}}), out, copy);
        const int deleted = Deleted(out);
        const Counts calls = ReadCounts(counts);
        FreshCopy(board, copy);
        Spawn({bin + "/postcull", "C:\\BBS", half.numdays, "0"},
              with({{"POSTCULL_IO_RECORD", record}}), out, copy);
        const Writes w = WritesOf(record);
        if (bin == o.bin) {
          FreshCopy(board, copy);
          floor = Spawn({o.bin + "/bench_io_floor", record, out}, {}, "/dev/null", copy);
          FreshCopy(board, copy);
          load =
              Spawn({o.bin + "/bench_io_floor", record, out, "--load-only"}, {}, "/dev/null", copy);
          FreshCopy(board, copy);
          floor_by_calls =
              Spawn({o.bin + "/bench_io_floor", record, out, "--calls"}, {}, "/dev/null", copy);
        }
        const double d = deleted > 0 ? deleted : 1;
        const double holds = calls.holds > 0 ? static_cast<double>(calls.holds) : 1;
        std::printf(
            "| %d | %d | %d | %s | %.2f | %.1f | %.1f | %.1f | %.1f | %.0f | %lld | %.1f | %.2f | "
            "%.1f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
            size, nodes, deleted, bin == o.bin ? "this" : "earlier", run.wall,
            static_cast<double>(calls.Total()) / d, static_cast<double>(calls.Copies()) / d,
            static_cast<double>(w.pwrites) / d, static_cast<double>(w.journal_pwrites) / d,
            static_cast<double>(w.journal_bytes) / d, calls.holds, calls.hold_total_us / holds,
            calls.hold_longest_us / 1e3,
            static_cast<double>(calls.peak_kb >= 0 ? calls.peak_kb : run.peak_kb) / 1024.0,
            floor.wall, load.wall, (run.wall - load.wall) / (floor.wall - load.wall),
            floor_by_calls.wall, (run.wall - load.wall) / (floor_by_calls.wall - load.wall));
        std::fflush(stdout);
        if (run.exit_code != 0) {
          std::printf("a run ended with exit code %d\n", run.exit_code);
          return 1;
        }
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--bin")
      o.bin = next();
    else if (a == "--cache")
      o.cache = next();
    else if (a == "--work")
      o.work = next();
    else if (a == "--reference-full")
      o.reference_full = std::atoi(next().c_str());
    else if (a == "--reference-numbers")
      o.reference_numbers = std::atoi(next().c_str());
    else if (a == "--compare")
      o.compare = argv[++i];
    else if (a == "--strace")
      o.strace = true;
    else if (a == "--sizes") {
      o.sizes.clear();
      std::stringstream s(next());
      std::string v;
      while (std::getline(s, v, ',')) o.sizes.push_back(std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  if (o.bin.empty() || o.cache.empty() || o.work.empty()) {
    std::fprintf(stderr, "usage: bench_postcull_runs --bin <dir> --cache <dir> --work <dir> ...\n");
    return 64;
  }
  fs::create_directories(o.cache);
  fs::create_directories(o.work);
  // The runs start in their board's directory.
  o.bin = fs::absolute(o.bin).string();
  o.cache = fs::absolute(o.cache).string();
  o.work = fs::absolute(o.work).string();
  const std::string copy = o.work + "/board";
  const std::string out = o.work + "/output.txt";
  const std::string counts = o.work + "/counts.txt";
  const std::string record = o.work + "/calls.rec";
  std::vector<Row> rows;
  std::map<std::pair<int, int>, long long> scan_calls;   // (size, nodes) -> calls of "none"
  std::map<std::pair<int, int>, long long> scan_copies;  // (size, nodes) -> copies of "none"
  std::map<std::pair<int, int>, double> scan_reference_calls;

  if (!o.compare.empty()) return Compare(o, copy, out, counts, record);
  for (int size : o.sizes) {
    for (int nodes : {1, 2}) {
      const std::string board = Board(o, size, nodes);
      for (const Criterion& c : kCriteria) {
        Row row;
        row.size = size;
        row.nodes = nodes;
        row.criterion = c.name;
        const std::map<std::string, std::string> env = {{"POSTCULL_DRIVE_C", copy},
                                                        {"NO_COLOR", "1"}};
        auto with = [&](std::map<std::string, std::string> extra) {
          extra.insert(env.begin(), env.end());
          return extra;
        };
        std::fprintf(stderr, "%d messages, %s, %s...\n", size, c.name,
                     nodes > 1 ? "multinode" : "single node");
        FreshCopy(board, copy);
        row.linear =
            Spawn(PostcullArgs(o, c.numdays), with({{"POSTCULL_CALL_COUNTS", counts}}), out, copy);
        row.deleted = Deleted(out);
        row.counts = ReadCounts(counts);
        // The run's own high-water mark: the child's ru_maxrss also counts
        // the pages it shared with this process (which made the boards)
        // before its exec.
        if (row.counts.peak_kb >= 0) row.linear.peak_kb = row.counts.peak_kb;
        FreshCopy(board, copy);
        Spawn(PostcullArgs(o, c.numdays), with({{"POSTCULL_IO_RECORD", record}}), out, copy);
        FreshCopy(board, copy);
        row.replay = Spawn({o.bin + "/bench_io_replay", record, out}, {}, "/dev/null", copy);
        FreshCopy(board, copy);
        row.floor = Spawn({o.bin + "/bench_io_floor", record, out}, {}, "/dev/null", copy);
        if (o.strace && size == o.sizes.front() && nodes == 2 && row.criterion == "half") {
          FreshCopy(board, copy);
          const std::string trace = o.work + "/strace.txt";
          Spawn({"/usr/bin/strace", "-c", "-o", trace, o.bin + "/postcull", "C:\\BBS", c.numdays,
                 "0"},
                with({{"POSTCULL_CALL_COUNTS", counts}}), out, copy);
          const Counts again = ReadCounts(counts);
          std::printf("strace -c against the platform's counts (%d messages, half, multinode):\n",
                      size);
          std::ifstream st(trace);
          std::string line;
          std::map<std::string, long long> seen;
          while (std::getline(st, line)) {
            std::istringstream s(line);
            std::vector<std::string> f;
            std::string w;
            while (s >> w) f.push_back(w);
            if (f.size() >= 5 && std::isdigit(static_cast<unsigned char>(f[0][0])))
              seen[f.back()] = std::atoll(f[3].c_str());
          }
          auto get = [&](const char* k) { return again.calls.count(k) ? again.calls.at(k) : 0; };
          const struct {
            const char* syscall;
            long long platform;
          } pairs[] = {
              {"pread64", get("pread")},
              {"pwrite64", get("pwrite")},
              {"fcntl", get("lock") + get("unlock") + 2 * get("open")},
              {"write", get("write")},
              {"fstat", get("fstat") + get("open-check") / 3},
              {"newfstatat", get("fstat") + get("open-check") / 3},
          };
          for (const auto& p : pairs) {
            if (!seen.count(p.syscall) && std::strcmp(p.syscall, "fstat") == 0) continue;
            if (!seen.count(p.syscall) && std::strcmp(p.syscall, "newfstatat") == 0) continue;
            std::printf("  %-10s strace %10lld   platform %10lld\n", p.syscall,
                        seen.count(p.syscall) ? seen[p.syscall] : 0, p.platform);
          }
        }
        // The reference.
        if (size <= o.reference_full || o.reference_numbers > 0) {
          FreshCopy(board, copy);
          const bool bounded = size > o.reference_full;
          if (bounded) LowerLastMessage(copy, o.reference_numbers);
          const Measure r = Spawn(
              PostcullArgs(o, c.numdays),
              with({{"POSTCULL_CHAIN_WALK", "head"}, {"POSTCULL_CALL_COUNTS", counts}}), out, copy);
          const double numbers = bounded ? o.reference_numbers : size;
          row.reference = r.wall * (bounded ? static_cast<double>(size) / numbers : 1.0);
          row.reference_scaled = bounded;
          const Counts rc = ReadCounts(counts);
          if (row.criterion == "none") scan_reference_calls[{size, nodes}] = rc.Total() / numbers;
          row.reference_per_number_calls = rc.Total() / numbers;
        }
        if (row.criterion == "none") {
          scan_calls[{size, nodes}] = row.counts.Total();
          scan_copies[{size, nodes}] = row.counts.Copies();
        }
        rows.push_back(row);
      }
    }
  }

  std::printf(
      "\n| messages | selected | nodes | wall s | cpu s | calls/number | calls/deletion | "
      "copies/deletion | peak MB | run/replay | run/floor | reference s | reference/linear | "
      "header hold µs, mean (longest) |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    const long long scan = scan_calls[{r.size, r.nodes}];
    char per_deletion[32] = "—", copies[32] = "—";
    if (r.deleted > 0) {
      std::snprintf(per_deletion, sizeof per_deletion, "%.1f",
                    static_cast<double>(r.counts.Total() - scan) / r.deleted);
      std::snprintf(
          copies, sizeof copies, "%.1f",
          static_cast<double>(r.counts.Copies() - scan_copies[{r.size, r.nodes}]) / r.deleted);
    }
    char reference[48] = "—", ratio[32] = "—";
    if (r.reference) {
      std::snprintf(reference, sizeof reference, "%.1f%s", *r.reference,
                    r.reference_scaled ? " (scaled)" : "");
      std::snprintf(ratio, sizeof ratio, "%.0f", *r.reference / r.linear.wall);
    }
    char lock[48] = "—";
    if (r.nodes > 1 && r.deleted > 0)
      std::snprintf(lock, sizeof lock, "%.1f (longest %.0f)",
                    r.counts.hold_total_us / static_cast<double>(r.counts.holds),
                    r.counts.hold_longest_us);
    std::printf(
        "| %d | %s | %d | %.3f | %.3f | %.2f | %s | %s | %.1f | %.2f | %.2f | %s | %s | %s |\n",
        r.size, r.criterion.c_str(), r.nodes, r.linear.wall, r.linear.cpu,
        static_cast<double>(scan) / r.size, per_deletion, copies,
        static_cast<double>(r.linear.peak_kb) / 1024.0, r.linear.wall / r.replay.wall,
        r.linear.wall / r.floor.wall, reference, ratio, lock);
  }
  // The growth checks.
  std::printf("\n");
  auto find = [&](int size, const char* criterion, int nodes) -> const Row* {
    for (const Row& r : rows)
      if (r.size == size && r.criterion == criterion && r.nodes == nodes) return &r;
    return nullptr;
  };
  for (const Criterion& c : kCriteria) {
    for (int nodes : {1, 2}) {
      const Row* small = find(o.sizes.front(), c.name, nodes);
      const Row* big = find(o.sizes.back(), c.name, nodes);
      const Row* quarter = find(o.sizes.back() / 4, c.name, nodes);
      if (small && big && big != small) {
        std::printf("%s, %d node(s): peak memory grows %.1f bytes per message (%d to %d)", c.name,
                    nodes,
                    static_cast<double>(big->linear.peak_kb - small->linear.peak_kb) * 1024.0 /
                        (big->size - small->size),
                    small->size, big->size);
        if (quarter)
          std::printf("; t(%d)/t(%d) = %.2f", big->size, quarter->size,
                      big->linear.wall / quarter->linear.wall);
        std::printf("\n");
      }
    }
  }
  std::printf("nproc: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (const Row& r : rows) {
    if (r.linear.exit_code != 0) {
      std::printf("a run ended with exit code %d\n", r.linear.exit_code);
      return 1;
    }
  }
  return 0;
}
