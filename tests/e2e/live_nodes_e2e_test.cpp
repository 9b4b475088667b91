// The program on a board that is on line: three simulated nodes (build/nodesim) post,
// read, delete and hold locks on the MAIL base (250 operations each, some seconds) while
// the program runs on it again and again, in multinode mode with real waits (DelayMethod 0),
// deleting mail at least 30 days old and read at least twice.
//
// Afterwards: the checker finds the base sound; every message that was there at the
// start or that a node posted is there with its text and its TimesRead (its reads
// counted), unless a node deleted it or a run reported it; every message that a run
// deleted met the criteria; a last run with the nodes gone leaves nothing that meets them;
// and the totals of the runs are what disappeared less what the nodes deleted.
//
// The kill variant ends runs with SIGKILL at random moments. After each kill the locks
// are free at once (the kernel drops a dead process's locks) and the nodes go on; what
// the checker finds then is recorded, and an unsound base is put back as it last was
// found sound, so that every kill is judged on its own. It reports; it does not demand
// soundness (a run killed in the middle of a deletion leaves it half made). Its nodes
// work for 10 s.
//
// Both print their figures (the seed first) on a line of their own and as test
// properties.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/board_test.h"
#include "e2e/live_support.h"
#include "support/lock_holder.h"
#include "tools/builder/random_base.h"
#include "tools/nodesim/base_snapshot.h"
#include "tools/nodesim/node_log.h"

namespace postcull::e2e {
namespace {

namespace ns = postcull::nodesim;

constexpr int kNodes = 3;
constexpr int kNumDays = 30;
constexpr int kMtRead = 2;
const std::vector<std::string> kCriteria = {"C:\\BBS", std::to_string(kNumDays),
                                            std::to_string(kMtRead)};

std::string NodesimBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/nodesim";
}

// A message there at the start or posted by a node.
struct Known {
  int age_days = 0;
  std::int32_t times_read = 0;  // at the start or when posted, then raised by each read
  std::uint64_t digest = 0;
};

// What one run showed: the messages it reported, with the TimesRead it showed, and its
// total (standard output); its LOCK lines, its notes of long waits and anything else on
// standard error beside the log line, and the log line's counts of deletions made and of
// messages kept for a lock not had.
struct RunFacts {
  std::map<std::int32_t, std::int32_t> reported;
  std::int64_t total = -1;
  int lock_lines = 0, long_waits = 0;
  std::vector<std::string> other_errors;
  std::int64_t logged_deleted = -1, logged_kept = -1;
  double seconds = 0;  // how long the run took, by its log line
};

RunFacts FactsOf(const ProgramRun& run) {
  RunFacts f;
  const std::string number = "Message Number ", total = "Total Messages Deleted: ";
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    const std::string& l = run.lines[i];
    if (l.rfind(number, 0) == 0 && i + 3 < run.lines.size()) {
      const std::string& from = run.lines[i + 3];
      const std::size_t read = from.rfind("Read: ");
      f.reported[std::stoi(l.substr(number.size()))] =
          read == std::string::npos ? -1 : std::stoi(from.substr(read + 6));
    } else if (l.rfind(total, 0) == 0) {
      f.total = std::stoll(l.substr(total.size()));
    }
  }
  for (const std::string& l : StderrLines(run)) {
    if (IsLogLine(l)) {
      const std::size_t scanned = l.find(" scanned, ");
      const std::size_t deleted = l.find(" deleted, ", scanned);
      if (scanned != std::string::npos && deleted != std::string::npos) {
        f.logged_deleted = std::stoll(l.substr(scanned + 10));
        f.logged_kept = std::stoll(l.substr(deleted + 10));
      }
      const std::size_t kept = l.find("(lock not had), ");
      if (kept != std::string::npos) f.seconds = std::stod(l.substr(kept + 16));
    } else if (l.rfind("LOCK Error", 0) == 0) {
      ++f.lock_lines;
    } else if (l.find("waiting for it") != std::string::npos) {
      ++f.long_waits;
    } else {
      f.other_errors.push_back(l);
    }
  }
  return f;
}

std::size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class LiveNodes : public BoardTest {
 protected:
  // A board with a random MAIL base of at least 30 messages, written; the ages of its
  // messages are noted.
  void WriteBoard(std::uint64_t seed) {
    b::BbsDescription d = Board();  // two nodes: MultinodeMode, DelayMethod 0
    for (;; ++seed) {
      d.Mail() = b::RandomBaseDescription(seed, {.max_messages = 60});
      if (d.Mail().messages.size() >= 30) break;
    }
    Write(d);
    for (const b::MessageDescription& m : d.Mail().messages) initial_ages_[m.number] = m.age_days;
  }
  std::string Hdr() const { return HostPath(built.Base().hdr_file); }
  std::string Msg() const { return HostPath(built.Base().msg_file); }
  std::string Mbr() const { return HostPath(built.Base().mbr_file); }
  std::string NodeLog(int k) const { return logs_ / ("node" + std::to_string(k) + ".log"); }

  // Nodes that end after `bound` ("--ops" or "--seconds") `value`.
  void StartNodes(const std::string& bound, const std::string& value, std::uint64_t seed) {
    std::int32_t top_number = 0, top_id = 0;
    for (const b::MessageLayout& m : built.Base().messages) {
      top_number = std::max(top_number, m.number);
      top_id = std::max(top_id, m.id);
    }
    for (int k = 1; k <= kNodes; ++k) {
      ProcessOptions o;
      o.env["POSTCULL_DRIVE_C"] = Root();
      o.stdout_path = logs_ / ("screen" + std::to_string(k));
      o.stderr_path = logs_ / ("stderr" + std::to_string(k));
      nodes_.push_back(std::make_unique<Process>(
          NodesimBinary(),
          std::vector<std::string>{
              "--base",     "C:\\BBS\\MAIL\\MAIL",
              "--node",     std::to_string(k),
              "--nodes",    std::to_string(kNodes),
              "--seed",     std::to_string(seed * 10 + static_cast<std::uint64_t>(k)),
              bound,        value,
              "--above",    std::to_string(top_number),
              "--id-above", std::to_string(top_id),
              "--pause-ms", "5-40",
              "--hold-ms",  "10-100",
              "--log",      NodeLog(k)},
          o));
    }
  }
  bool NodesRunning() {
    bool any = false;
    for (auto& n : nodes_) any = n->Running() || any;
    return any;
  }
  std::size_t NodeLines() const {
    std::size_t n = 0;
    for (int k = 1; k <= kNodes; ++k) n += LineCount(NodeLog(k));
    return n;
  }
  std::vector<ns::NodeLog> WaitForNodes() {
    std::vector<ns::NodeLog> logs;
    for (int k = 1; k <= kNodes; ++k) {
      node_exit_codes_.push_back(nodes_[static_cast<std::size_t>(k - 1)]->Wait());
      logs.push_back(ns::ReadNodeLogFile(NodeLog(k)));
    }
    return logs;
  }

  void Figure(const std::string& name, std::int64_t value) {
    RecordProperty(name, std::to_string(value));
    figures_ << " " << name << "=" << value;
  }
  void PrintFigures(const std::string& what) {
    std::cout << "[ figures  ] " << what << ":" << figures_.str() << std::endl;
  }

  TempDir logs_;  // node logs and screens, beside the board
  std::map<std::int32_t, int> initial_ages_;
  std::vector<std::unique_ptr<Process>> nodes_;
  std::vector<int> node_exit_codes_;
  std::ostringstream figures_;
};

TEST_F(LiveNodes, RunsAgainAndAgainWhileNodesWorkLoseNothingAndCountRight) {
  WriteBoard(41);
  std::map<std::int32_t, Known> known;
  for (const auto& [n, m] : ns::SnapshotBaseFiles(Hdr(), Msg()).messages) {
    known[n] = Known{initial_ages_.at(n), m.times_read, m.digest};
  }
  const std::size_t initial = known.size();

  // The nodes end by their count of operations, not by time, so that how
  // much they do does not hang on how loaded the machine is.
  Figure("seed", 41);
  StartNodes("--ops", "250", 41);
  std::vector<ProgramRun> runs;
  // Each run counts its calls and its holds of the header lock: the longest
  // hold of all the runs is a figure (a batch holds the locks for about a
  // millisecond or two; a node waits that long at most).
  std::int64_t longest_hold_us = 0, holds = 0;
  auto counted_run = [&] {
    RunOptions options;
    const std::string counts = logs_ / "counts";
    options.env["POSTCULL_CALL_COUNTS"] = counts;
    ProgramRun run = Run(kCriteria, options);
    std::ifstream in(counts);
    std::string word, path;
    long long n = 0, total = 0, longest = 0;
    while (in >> word) {
      if (word != "hold") {
        in.ignore(1 << 20, '\n');
        continue;
      }
      in >> n >> total >> longest >> path;
      if (path.size() >= 8 && path.substr(path.size() - 8) == "MAIL.HDR") {
        holds += n;
        longest_hold_us = std::max<std::int64_t>(longest_hold_us, longest / 1000);
      }
    }
    return run;
  };
  while (NodesRunning()) runs.push_back(counted_run());
  const std::vector<ns::NodeLog> logs = WaitForNodes();
  const std::size_t runs_with_nodes = runs.size();
  runs.push_back(counted_run());  // the nodes gone: whatever is still due goes now

  // The nodes: each ended by its time, with nothing failed.
  ns::NodeTotals ops;
  for (int k = 0; k < kNodes; ++k) {
    SCOPED_TRACE("node " + std::to_string(k + 1));
    const ns::NodeLog& log = logs[static_cast<std::size_t>(k)];
    EXPECT_EQ(node_exit_codes_[static_cast<std::size_t>(k)], 0);
    EXPECT_TRUE(log.ended);
    EXPECT_TRUE(log.errors.empty()) << ::testing::PrintToString(log.errors);
    EXPECT_TRUE(log.malformed.empty()) << ::testing::PrintToString(log.malformed);
    ops.operations += log.totals.operations;
    ops.posts += log.totals.posts;
    ops.reads += log.totals.reads;
    ops.deletes += log.totals.deletes;
    ops.holds += log.totals.holds;
    ops.misses += log.totals.misses;
    ops.lock_refusals += log.totals.lock_refusals;
  }

  // What the nodes did, in the order of each node's log (a message is read or deleted
  // only while it is there, so the order between nodes does not matter).
  std::set<std::int32_t> deleted_by_nodes;
  for (const ns::NodeLog& log : logs) {
    for (const ns::PostEntry& p : log.posts) {
      EXPECT_EQ(known.count(p.number), 0u) << "Number " << p.number << " posted twice";
      known[p.number] = Known{p.age_days, p.times_read, p.digest};
    }
  }
  for (const ns::NodeLog& log : logs) {
    for (const ns::ReadEntry& r : log.reads) {
      ASSERT_EQ(known.count(r.number), 1u) << "a read of message " << r.number;
      EXPECT_EQ(r.digest, known[r.number].digest) << "message " << r.number << " read";
      ++known[r.number].times_read;
    }
    for (const ns::DeleteEntry& d : log.deletes) {
      EXPECT_TRUE(deleted_by_nodes.insert(d.number).second) << "message " << d.number;
    }
  }

  // What the runs did.
  std::map<std::int32_t, std::int32_t> reported;  // Number -> TimesRead shown
  std::int64_t total_deleted = 0, long_waits = 0;
  double longest_run = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const ProgramRun& run = runs[i];
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
    const RunFacts facts = FactsOf(run);
    EXPECT_GE(facts.total, 0) << "no total line";
    EXPECT_EQ(facts.logged_deleted, facts.total) << run.stderr_text;
    EXPECT_EQ(facts.logged_kept, 0) << run.stderr_text;
    EXPECT_EQ(facts.lock_lines, 0) << "a node held a lock past the run's patience";
    EXPECT_TRUE(facts.other_errors.empty()) << run.stderr_text;
    total_deleted += std::max<std::int64_t>(facts.total, 0);
    long_waits += facts.long_waits;
    longest_run = std::max(longest_run, facts.seconds);
    for (const auto& [n, times] : facts.reported) {
      EXPECT_EQ(reported.count(n), 0u) << "message " << n << " reported by two runs";
      reported[n] = times;
    }
  }

  const checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
  const ns::BaseSnapshot after = ns::SnapshotBaseFiles(Hdr(), Msg());
  EXPECT_EQ(after.duplicates, 0);
  std::size_t gone = 0, deleted_by_runs = 0;
  for (const auto& [n, k] : known) {
    SCOPED_TRACE("message " + std::to_string(n));
    auto present = after.messages.find(n);
    const bool by_node = deleted_by_nodes.count(n) != 0;
    if (present != after.messages.end()) {
      EXPECT_FALSE(by_node) << "deleted by a node, yet there";
      EXPECT_EQ(present->second.digest, k.digest) << "its text changed";
      EXPECT_EQ(present->second.times_read, k.times_read) << "a read was lost";
      // The last run had the base to itself: nothing that met the criteria is left.
      EXPECT_FALSE(k.age_days > kNumDays && k.times_read >= kMtRead) << "still due";
      continue;
    }
    ++gone;
    if (by_node) continue;
    ++deleted_by_runs;
    ASSERT_EQ(reported.count(n), 1u) << "gone, but no node and no run deleted it";
    EXPECT_GE(k.age_days, kNumDays - 1) << "deleted, though too young";
    EXPECT_GE(reported[n], kMtRead) << "deleted, though read too rarely";
    EXPECT_LE(reported[n], k.times_read);
  }
  for (const auto& [n, m] : after.messages) {
    EXPECT_EQ(known.count(n), 1u) << "message " << n << " came from nowhere";
  }
  EXPECT_EQ(total_deleted, static_cast<std::int64_t>(gone - deleted_by_nodes.size()))
      << "the runs' totals against what disappeared less what the nodes deleted";
  // A run reports a message only once it holds its locks and has found it: every message
  // reported was deleted by that run, none by a node.
  EXPECT_EQ(total_deleted, static_cast<std::int64_t>(reported.size()));
  for (const auto& [n, times] : reported) {
    EXPECT_EQ(after.messages.count(n), 0u) << "message " << n << " reported, yet there";
    EXPECT_EQ(deleted_by_nodes.count(n), 0u)
        << "message " << n << " reported, but a node deleted it";
  }
  EXPECT_EQ(static_cast<std::size_t>(report.messages), after.messages.size());

  // The test means something only if everyone worked.
  EXPECT_GT(ops.posts, 100);
  EXPECT_GT(ops.deletes, 20);
  EXPECT_GT(deleted_by_runs, 20u);
  EXPECT_GE(runs_with_nodes, 2u);

  Figure("nodes", kNodes);
  Figure("node_operations", ops.operations);
  Figure("posts", ops.posts);
  Figure("reads", ops.reads);
  Figure("node_deletions", ops.deletes);
  Figure("holds", ops.holds);
  Figure("node_misses", ops.misses);
  Figure("node_lock_refusals", ops.lock_refusals);
  Figure("postcull_runs", static_cast<std::int64_t>(runs.size()));
  Figure("postcull_runs_with_nodes", static_cast<std::int64_t>(runs_with_nodes));
  Figure("postcull_deleted", total_deleted);
  Figure("postcull_long_waits", long_waits);
  Figure("postcull_longest_run_ms", static_cast<std::int64_t>(longest_run * 1000));
  Figure("postcull_header_holds", holds);
  Figure("postcull_longest_header_hold_us", longest_hold_us);
  Figure("messages_at_start", static_cast<std::int64_t>(initial));
  Figure("messages_at_end", static_cast<std::int64_t>(after.messages.size()));
  PrintFigures("live nodes stress");
}

// Takes the write lock on bytes 0..11 of each descriptor, waiting for the nodes (which
// hold one for a fifth of a second at most) up to a guard of 20 s; the time it took.
bool TakeLocks(const std::vector<int>& fds, std::int64_t& waited_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto guard = start + std::chrono::seconds(20);
  for (int fd : fds) {
    while (!postcull::testing::TryWriteLock(fd, postcull::testing::LockKind::kOfd, 0, 12)) {
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  return true;
}

void ReleaseLocks(const std::vector<int>& fds) {
  for (int fd : fds) {
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 12;
    fcntl(fd, F_OFD_SETLK, &l);
  }
}

Bytes ReadAll(int fd) {
  Bytes b(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  if (!b.empty() && pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) b.clear();
  return b;
}

void PutBack(int fd, const Bytes& b) {
  if (pwrite(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size())) {
    if (ftruncate(fd, static_cast<off_t>(b.size())) != 0) ADD_FAILURE() << "ftruncate";
  }
}

// The deletion journal beside the base, as it is now (nothing when there is
// none), and put back as it was with the base files, so that the journal
// never names a deletion of a base put back to before it.
std::optional<Bytes> ReadJournal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}
void PutBackJournal(const std::string& path, const std::optional<Bytes>& was) {
  if (!was) {
    std::remove(path.c_str());
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(was->data()), static_cast<std::streamsize>(was->size()));
}

TEST_F(LiveNodes, RunsKilledAtRandomMomentsLeaveNoLockAndAreReported) {
  WriteBoard(77);
  Figure("seed", 77);
  StartNodes("--seconds", "10", 77);
  std::vector<int> fds;
  for (const std::string& path : {Hdr(), Msg(), Mbr()}) fds.push_back(::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0);
  std::vector<Bytes> last_sound = {ReadAll(fds[0]), ReadAll(fds[1]), ReadAll(fds[2])};
  const std::string journal = Hdr().substr(0, Hdr().size() - 3) + "PCJ";
  std::optional<Bytes> last_journal = ReadJournal(journal);

  // Each run is killed at a moment drawn up to twice the length of the last run that ended
  // before its kill came (at first half a second).
  b::SplitMix rng(77);
  std::int64_t runs = 0, kills = 0, kills_after_a_report = 0, ended_before_kill = 0, unsound = 0,
               went_on = 0;
  std::int64_t longest_lock_wait_ms = 0, run_ms = 500;
  std::vector<std::string> findings;
  while (NodesRunning()) {
    ++runs;
    ProcessOptions o;
    o.cwd = Root();
    o.env["POSTCULL_DRIVE_C"] = Root();
    o.stdout_path = logs_ / "run.out";
    const auto start = std::chrono::steady_clock::now();
    Process run(PostcullBinary(), kCriteria, o);
    const auto kill_at =
        start + std::chrono::milliseconds(rng.Below(2 * static_cast<std::uint64_t>(run_ms) + 1));
    while (run.Running() && std::chrono::steady_clock::now() < kill_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A run may end by itself just before the kill reaches it: only a run that the
    // signal ended counts as killed.
    run.Kill();
    const int exit_code = run.Wait();
    if (run.signal() != SIGKILL) {
      EXPECT_EQ(exit_code, 0);
      ++ended_before_kill;
      run_ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
      continue;
    }
    ++kills;
    {
      std::ifstream out(logs_ / "run.out");
      std::string text((std::istreambuf_iterator<char>(out)), {});
      if (text.find("Message Number ") != std::string::npos) ++kills_after_a_report;
    }
    // The dead run's locks are gone: the test gets all three, waiting only for nodes.
    std::int64_t waited = 0;
    ASSERT_TRUE(TakeLocks(fds, waited)) << "a lock was still held 20 s after kill " << kills;
    longest_lock_wait_ms = std::max(longest_lock_wait_ms, waited);
    // With every lock held no one changes the base: the checker sees it still.
    const checker::CheckReport report = CheckMail(built, Root());
    if (report.Sound()) {
      last_sound = {ReadAll(fds[0]), ReadAll(fds[1]), ReadAll(fds[2])};
      last_journal = ReadJournal(journal);
    } else {
      ++unsound;
      findings.push_back("after kill " + std::to_string(kills) + ": " +
                         std::to_string(report.problems.size()) +
                         " problems, first: " + report.problems.front());
      for (std::size_t f = 0; f < fds.size(); ++f) PutBack(fds[f], last_sound[f]);
      PutBackJournal(journal, last_journal);
    }
    ReleaseLocks(fds);
    // And the nodes go on: some node logs an operation after the kill.
    const std::size_t lines = NodeLines();
    while (NodesRunning() && NodeLines() == lines) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (NodeLines() > lines) ++went_on;
  }
  const std::vector<ns::NodeLog> logs = WaitForNodes();
  for (int fd : fds) ::close(fd);

  ns::NodeTotals ops;
  for (const ns::NodeLog& log : logs) {
    EXPECT_TRUE(log.ended) << "a node did not finish";
    ops.operations += log.totals.operations;
    ops.errors += log.totals.errors;
  }
  EXPECT_GT(kills, 5);
  EXPECT_GE(went_on, kills - 1) << "the nodes went on after every kill but one at the end";

  Figure("node_operations", ops.operations);
  Figure("node_errors", ops.errors);
  Figure("postcull_runs", runs);
  Figure("kills", kills);
  Figure("kills_after_a_report", kills_after_a_report);
  Figure("runs_ended_before_their_kill", ended_before_kill);
  Figure("unsound_after_kill", unsound);
  Figure("nodes_went_on_after_kill", went_on);
  Figure("longest_lock_wait_after_kill_ms", longest_lock_wait_ms);
  PrintFigures("kills");
  for (const std::string& f : findings) std::cout << "[ finding  ] " << f << std::endl;
}

}  // namespace
}  // namespace postcull::e2e
