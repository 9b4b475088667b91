// Kill trials of the journal: runs of the program killed with SIGKILL at
// random moments (the even kills at a random time, the odd ones just after a
// random write, through the kill-point build, which falls inside a deletion
// far more often) on a board where three simulated nodes (build/nodesim) keep
// posting, reading, deleting and holding locks, before the kill, between the
// kill and the next run, and during it. After each kill the next run (three
// times in four --recover alone) finishes what the killed run left, and then,
// with the
// base's three locks held so that no node changes it meanwhile:
//   - the checker finds the base sound;
//   - every message there at the start or posted by a node is there with its
//     text as it was, unless a node deleted it or a run reported it (a run
//     reports a message only once it holds its locks, just before deleting it);
// and every message a run reported met the criteria. The nodes work in phases
// of a few seconds (each ends by its time, its log whole), so that a missing
// message is judged against every node's complete log.
//
// The number of kills is POSTCULL_KILL_TRIALS (default 60, which CI runs in
// each preset); scripts/kill-trials runs 500. The figures: kills, how many
// fell inside a deletion (the journal held an unfinished record after the
// kill), how the next run finished them (nothing left to write, written
// forward, worked out around a node's changes, refused), records dropped.
// Every random choice comes from kSeed, which the test prints; each kill's
// choice is logged (kills.log, kept with the board by
// POSTCULL_KILL_TRIALS_KEEP).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/board_test.h"
#include "e2e/live_support.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/deletion_recovery.h"
#include "support/lock_holder.h"
#include "tools/builder/random_base.h"
#include "tools/nodesim/base_snapshot.h"
#include "tools/nodesim/node_log.h"

namespace postcull::e2e {
namespace {

namespace ns = postcull::nodesim;

constexpr int kNodes = 3;
constexpr int kNumDays = 30;
const std::vector<std::string> kCriteria = {"C:\\BBS", std::to_string(kNumDays), "0"};
constexpr double kPhaseSeconds = 4;
// The board, the kill choices and the nodes' seeds (phase p's node k:
// (kSeed + p) * 10 + k).
constexpr std::uint64_t kSeed = 1201;

std::string NodesimBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/nodesim";
}

int KillTrials() {
  const char* text = std::getenv("POSTCULL_KILL_TRIALS");
  const int n = text == nullptr ? 0 : std::atoi(text);
  return n > 0 ? n : 60;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Numbers a run's output reports ("Message Number N").
std::set<std::int32_t> Reported(const std::string& out) {
  std::set<std::int32_t> numbers;
  const std::string mark = "Message Number ";
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    if (at != 0 && out[at - 1] != '\n') continue;
    numbers.insert(std::atoi(out.c_str() + at + mark.size()));
  }
  return numbers;
}

// The writes a run counted (POSTCULL_CALL_COUNTS), or `otherwise`.
std::int64_t PwritesOf(const std::string& counts_file, std::int64_t otherwise) {
  std::ifstream counts(counts_file);
  std::string name;
  long long value = 0;
  while (counts >> name >> value)
    if (name == "pwrite") return value > 0 ? value : otherwise;
  return otherwise;
}

struct Known {
  int age_days = 0;
  std::uint64_t digest = 0;
};

class JournalKills : public BoardTest {
 protected:
  void WriteBoard(std::uint64_t seed) {
    b::BbsDescription d = Board();  // two nodes: MultinodeMode, DelayMethod 0
    for (;; ++seed) {
      d.Mail() = b::RandomBaseDescription(seed, {.min_messages = 120, .max_messages = 160});
      if (d.Mail().messages.size() >= 120) break;
    }
    Write(d);
    for (const auto& [n, m] : ns::SnapshotBaseFiles(Hdr(), Msg()).messages) {
      for (const b::MessageDescription& md : d.Mail().messages)
        if (md.number == n) known_[n] = Known{md.age_days, m.digest};
      top_number_ = std::max(top_number_, n);
      top_id_ = std::max(top_id_, m.id);
    }
  }
  std::string Hdr() const { return HostPath(built.Base().hdr_file); }
  std::string Msg() const { return HostPath(built.Base().msg_file); }
  std::string Mbr() const { return HostPath(built.Base().mbr_file); }
  std::string Journal() const { return HostPath("BBS/MAIL/MAIL.PCJ"); }
  std::string NodeLog(int phase, int k) const {
    return logs_ / ("node" + std::to_string(phase) + "-" + std::to_string(k) + ".log");
  }

  void StartPhase(int phase, std::uint64_t seed) {
    nodes_.clear();
    for (int k = 1; k <= kNodes; ++k) {
      ProcessOptions o;
      o.env["POSTCULL_DRIVE_C"] = Root();
      std::ostringstream secs;
      secs << kPhaseSeconds;
      nodes_.push_back(std::make_unique<Process>(
          NodesimBinary(),
          std::vector<std::string>{
              "--base",     "C:\\BBS\\MAIL\\MAIL",
              "--node",     std::to_string(k),
              "--nodes",    std::to_string(kNodes),
              "--seed",     std::to_string(seed * 10 + static_cast<std::uint64_t>(k)),
              "--seconds",  secs.str(),
              "--mix",      "55:25:15:5",
              "--ages",     "10,40,400,400",
              "--above",    std::to_string(top_number_),
              "--id-above", std::to_string(top_id_),
              "--pause-ms", "5-40",
              "--hold-ms",  "5-30",
              "--log",      NodeLog(phase, k)},
          o));
    }
  }
  bool NodesRunning() {
    bool any = false;
    for (auto& n : nodes_) any = n->Running() || any;
    return any;
  }
  // The phase's nodes ended: what they did becomes known.
  void EndPhase(int phase) {
    for (int k = 1; k <= kNodes; ++k) {
      nodes_[static_cast<std::size_t>(k - 1)]->Wait();
      const ns::NodeLog log = ns::ReadNodeLogFile(NodeLog(phase, k));
      EXPECT_TRUE(log.ended);
      // A post that met a free list whose head a killed deletion had listed
      // but not yet marked free (until the next run finishes it) is refused
      // whole by the node: nothing of it written.
      for (const std::string& e : log.errors) {
        if (e.find("which is not free") != std::string::npos) {
          ++posts_refused_by_a_half_release_;
        } else {
          ADD_FAILURE() << "node " << k << ": " << e;
        }
      }
      node_exit_errors_ += log.errors.empty() ? 0 : 1;
      node_ops_ += log.totals.operations;
      node_posts_ += log.totals.posts;
      node_reads_ += log.totals.reads;
      node_deletes_ += log.totals.deletes;
      for (const ns::PostEntry& p : log.posts) {
        known_[p.number] = Known{p.age_days, p.digest};
        top_number_ = std::max(top_number_, p.number);
        top_id_ = std::max(top_id_, p.id);
      }
      for (const ns::DeleteEntry& d : log.deletes) deleted_by_nodes_.insert(d.number);
    }
    // Every message missing at a check since the start: a node deleted it,
    // or a run reported it, or it was old enough to be culled and a run
    // killed between a batch's writes and its report (the report of a batch
    // comes after its writes and release) deleted it unreported.
    for (std::int32_t n : missing_) {
      if (deleted_by_nodes_.count(n) != 0 || reported_.count(n) != 0) continue;
      const auto k = known_.find(n);
      if (k != known_.end() && k->second.age_days >= kNumDays - 1) {
        ++unreported_;
        continue;
      }
      ADD_FAILURE() << "message " << n << " was lost";
      ++lost_;
    }
    missing_.clear();
  }

  bool TakeLocks(const std::vector<int>& fds) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int fd : fds) {
      while (!postcull::testing::TryWriteLock(fd, postcull::testing::LockKind::kOfd, 0, 12)) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  static void ReleaseLocks(const std::vector<int>& fds) {
    for (int fd : fds) {
      struct flock l {};
      l.l_type = F_UNLCK;
      l.l_whence = SEEK_SET;
      l.l_len = 12;
      fcntl(fd, F_OFD_SETLK, &l);
    }
  }

  // With the locks held: the checker's verdict, the messages that must be
  // there, and their texts.
  void CheckNow(const std::vector<int>& fds) {
    ASSERT_TRUE(TakeLocks(fds)) << "a lock held for 20 s";
    const checker::CheckReport report = CheckMail(built, Root());
    if (!report.Sound()) {
      ++unsound_;
      ADD_FAILURE() << "unsound after kill " << kills_ << ": " << Describe(report);
      Keep();
    }
    const ns::BaseSnapshot now = ns::SnapshotBaseFiles(Hdr(), Msg());
    for (const auto& [n, k] : known_) {
      auto present = now.messages.find(n);
      if (present == now.messages.end()) {
        missing_.insert(n);
      } else if (present->second.digest != k.digest) {
        ++changed_text_;
        ADD_FAILURE() << "the text of message " << n << " changed";
      }
    }
    ReleaseLocks(fds);
  }

  // For a look afterwards (POSTCULL_KILL_TRIALS_KEEP names a directory): the
  // board as it is, the nodes' logs and the last runs' output.
  void Keep() {
    const char* keep = std::getenv("POSTCULL_KILL_TRIALS_KEEP");
    if (keep == nullptr || std::filesystem::exists(keep)) return;
    std::filesystem::copy(Root(), keep, std::filesystem::copy_options::recursive);
    std::filesystem::copy(logs_.path(), std::string(keep) + "/logs",
                          std::filesystem::copy_options::recursive);
  }

  void Figure(const std::string& name, std::int64_t value) {
    RecordProperty(name, std::to_string(value));
    figures_ << " " << name << "=" << value;
  }

  TempDir logs_;
  std::map<std::int32_t, Known> known_;
  std::int32_t top_number_ = 0, top_id_ = 0;
  std::vector<std::unique_ptr<Process>> nodes_;
  std::set<std::int32_t> deleted_by_nodes_, reported_, missing_;
  std::int64_t unreported_ = 0;  // culled by a run killed before its batch's report
  std::int64_t node_ops_ = 0, node_posts_ = 0, node_reads_ = 0, node_deletes_ = 0;
  std::int64_t kills_ = 0, unsound_ = 0, lost_ = 0, changed_text_ = 0;
  std::int64_t posts_refused_by_a_half_release_ = 0, node_exit_errors_ = 0;
  std::ostringstream figures_;
};

TEST_F(JournalKills, EveryKillIsFinishedByTheNextRunAndTheBaseIsSound) {
  std::cout << "[ seed     ] journal kill trials: " << kSeed << std::endl;
  WriteBoard(kSeed);
  std::vector<int> fds;
  for (const std::string& path : {Hdr(), Msg(), Mbr()}) fds.push_back(::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0);
  const int trials = KillTrials();
  b::SplitMix rng(kSeed);
  std::ofstream choices(logs_ / "kills.log");
  std::int64_t runs = 0, inside = 0, nothing_left = 0, forward = 0, worked_out = 0, refused = 0,
               dropped = 0, recovers = 0, too_young = 0;
  std::int64_t run_ms = 40, writes = 1000, kills_by_write = 0, inside_by_write = 0,
               inside_by_time = 0, ended_before_kill = 0;
  int phase = 0;
  auto note_reports = [&](const std::string& out) {
    for (std::int32_t n : Reported(out)) {
      reported_.insert(n);
      auto k = known_.find(n);
      if (k != known_.end() && k->second.age_days < kNumDays - 1) ++too_young;
    }
  };
  while (kills_ < trials) {
    ++phase;
    StartPhase(phase, kSeed + static_cast<std::uint64_t>(phase));
    while (NodesRunning() && kills_ < trials) {
      // A run, killed at a random moment. The kind is fixed by the kill's
      // index, so that half the kills are of each whatever the timing: the
      // even ones at a time drawn up to twice the length of the last run
      // that ended by itself; the odd ones just after a write drawn among as
      // many as the last run that ended by itself made (the kill-point
      // build), which lands in a deletion far more often. A run that ends
      // before its kill is followed by another of the same kind.
      const bool by_write = kills_ % 2 == 1;
      const std::uint64_t kill_write =
          1 + rng.Below(static_cast<std::uint64_t>(std::max<std::int64_t>(writes, 4)));
      const std::uint64_t kill_us = rng.Below(2000 * static_cast<std::uint64_t>(run_ms));
      choices << "kill " << kills_ + 1 << ": "
              << (by_write ? "after write " + std::to_string(kill_write)
                           : "at " + std::to_string(kill_us) + " us")
              << std::endl;
      ProcessOptions o;
      o.cwd = Root();
      o.env["POSTCULL_DRIVE_C"] = Root();
      o.env["POSTCULL_CALL_COUNTS"] = logs_ / "counts";
      o.stdout_path = logs_ / "killed.out";
      if (by_write) o.env["POSTCULL_KILL_AFTER_WRITE"] = std::to_string(kill_write);
      // Batches of 8 for every other pair of kills (a run makes several,
      // and a kill falls between two as well as inside one); otherwise the
      // count alone bounds a batch, and a run's deletions make one.
      if (kills_ % 4 >= 2) o.env["POSTCULL_BATCH"] = "8";
      const auto start = std::chrono::steady_clock::now();
      Process run(by_write ? KillpointBinary() : PostcullBinary(), kCriteria, o);
      ++runs;
      const auto kill_at = start + std::chrono::microseconds(kill_us);
      while (!by_write && run.Running() && std::chrono::steady_clock::now() < kill_at)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!by_write) run.Kill();
      const int code = run.Wait();
      note_reports(ReadFile(logs_ / "killed.out"));
      if (run.signal() != SIGKILL) {
        EXPECT_EQ(code, 0);
        ++ended_before_kill;
        choices << "  ended before its kill" << std::endl;
        writes = PwritesOf(logs_ / "counts", writes);
        run_ms = std::max<std::int64_t>(5, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
        continue;
      }
      ++kills_;
      if (by_write) ++kills_by_write;
      // Inside a deletion: its record is there, unfinished.
      {
        const std::string bytes = ReadFile(Journal());
        JournalRecord record;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (!bytes.empty() && DecodeRecord(data, bytes.size(), record) == RecordReading::kWhole &&
            !record.Done()) {
          ++inside;
          ++(by_write ? inside_by_write : inside_by_time);
          choices << "  inside a deletion" << std::endl;
        }
      }
      // The nodes go on for a while before the next run, and during it.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng.Below(20)));
      // Three times in four --recover alone, which leaves the mail that the
      // killed run did not reach for the next one to delete; else a run.
      const bool recover = kills_ % 4 != 0;
      ++runs;
      RunOptions counted;
      counted.env["POSTCULL_CALL_COUNTS"] = logs_ / "counts";
      const auto next_start = std::chrono::steady_clock::now();
      const ProgramRun next =
          Run(recover ? std::vector<std::string>{"--recover", "C:\\BBS"} : kCriteria, counted);
      std::ofstream(logs_ / "next.out") << next.stdout_text << next.stderr_text;
      if (!recover) {
        writes = PwritesOf(logs_ / "counts", writes);
        run_ms = std::max<std::int64_t>(5, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - next_start)
                                               .count());
      }
      if (recover) ++recovers;
      note_reports(next.stdout_text);
      const std::string& out = next.stdout_text;
      if (out.find(kNothingLeftText) != std::string::npos) ++nothing_left;
      if (out.find(kWrittenForwardText) != std::string::npos) ++forward;
      if (out.find(kWorkedOutText) != std::string::npos) ++worked_out;
      if (out.find(kDroppedLine) != std::string::npos) ++dropped;
      if (next.exit_code == 65 &&
          next.stderr_text.find("cannot be finished soundly") != std::string::npos) {
        ++refused;
        ADD_FAILURE() << "refused: " << next.stderr_text;
        Keep();
        break;
      }
      EXPECT_EQ(next.exit_code, 0) << next.stdout_text << next.stderr_text;
      CheckNow(fds);
      if (::testing::Test::HasFailure()) break;
    }
    // The nodes end by their time; what they did is then known whole.
    while (NodesRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EndPhase(phase);
    if (::testing::Test::HasFailure()) break;
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(too_young, 0) << "a run reported a message younger than NUMDAYS";
  EXPECT_GE(kills_, trials);
  // Half the kills come after a write, and such a kill falls inside a
  // deletion unless that write was the one that marked a record done (one of
  // a deletion's many writes): that none of them did is beyond chance,
  // whatever the timing. A kill at a random time may fall anywhere.
  EXPECT_GT(inside_by_write, 0) << "no kill after a write fell inside a deletion";

  Figure("kills", kills_);
  Figure("kills_at_a_random_time", kills_ - kills_by_write);
  Figure("kills_after_a_random_write", kills_by_write);
  Figure("inside_a_deletion", inside);
  Figure("inside_a_deletion_of_those_after_a_random_write", inside_by_write);
  Figure("inside_a_deletion_of_those_at_a_random_time", inside_by_time);
  Figure("nothing_left_to_write", nothing_left);
  Figure("written_forward", forward);
  Figure("worked_out", worked_out);
  Figure("refused", refused);
  Figure("dropped", dropped);
  Figure("next_runs_that_were_recover", recovers);
  Figure("runs_that_ended_before_their_kill", ended_before_kill);
  Figure("postcull_runs", runs);
  Figure("phases", phase);
  Figure("node_operations", node_ops_);
  Figure("node_posts", node_posts_);
  Figure("node_reads", node_reads_);
  Figure("node_deletions", node_deletes_);
  Figure("node_posts_refused_by_a_half_made_release", posts_refused_by_a_half_release_);
  Figure("unsound", unsound_);
  Figure("lost", lost_);
  Figure("culled_unreported_by_a_killed_batch", unreported_);
  Figure("text_changed", changed_text_);
  std::cout << "[ figures  ] journal kill trials:" << figures_.str() << std::endl;
}

}  // namespace
}  // namespace postcull::e2e
