// Power cuts, explored from a recorded run. The built program deletes a few
// dozen messages from a two-node board (threads, shared text, several
// recipients) once, with its call record holding the bytes of every write
// (POSTCULL_IO_RECORD, POSTCULL_IO_RECORD_BYTES). From the record alone (the
// creates, writes, deletes and syncs of every file, in order) the explorer
// makes the files a power cut at any point of that run could leave:
//   - every prefix of the changes, all files: the host kept every change it
//     was given, in order, up to the cut;
//   - only what was synced: each change followed, before the cut, by a sync of
//     its file (a created file's name is synced with its first sync); nothing
//     else reached the disk;
//   - what was synced plus a random half of what was not, several halves per
//     point (the host may write back unsynced changes in any order, so any
//     subset of them can be on the disk). Each half is drawn from kSeed, the
//     point and the half's index; the seed is printed.
// A delete (the journal's removal) is never synced, so it is one of the
// unsynced changes. States byte for byte the same as one already tried are
// tried once: the counts are of distinct states.
//
// A power cut is a restart of the host: on each state the next run sees
// another boot identity than the recorded run (the program's own entry point,
// in process, on a fake DOS holding the state). It is `--recover`, then the
// run on the same criteria (both with --durable when the recorded run had
// it), and after each the checker judges the base.
//
// What counts, per state:
//   - unsound: the checker finds the base unsound after the --recover or
//     after the run, or either ends with an exit code other than 0;
//   - lost: a message the criteria do not select is, after the --recover or
//     after the run, missing from the base, or its Id, sender, recipient,
//     date, times read or text differ from what the board had. A selected
//     message is the run's to delete: after --recover it may be there or
//     gone, and after the run it must be gone (else it counts as left; a power
//     cut may bring back a deletion the recorded run had made and reported,
//     which is not a loss but must be made again).
// With --durable no state may be unsound, lose a message, leave a selected
// message or keep the journal, every state must end, after the run, with
// every file the run changes byte for byte as the uncut run left it (a
// deletion cut short is finished exactly as it was to be made), and there
// must be at least 1 000 distinct states. Without it the figures are printed and only the
// explorer's own work is asserted.
//
// The explorer knows nothing of the journal's format or of how many writes a
// deletion makes, or in which order: it works from the call record and the
// files' bytes only. POSTCULL_POWER_CUT_HALVES sets the halves per point
// (default kHalves).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "bench/support/io_record.h"
#include "driver/program.h"
#include "e2e/board_test.h"
#include "msgbase/deletion_recovery.h"
#include "support/exit_code.h"
#include "support/fake_platform.h"
#include "tools/builder/filler.h"
#include "tools/builder/random_base.h"
#include "tools/nodesim/base_snapshot.h"

namespace postcull::e2e {
namespace {

namespace ns = postcull::nodesim;
using postcull::testing::FakePlatform;

constexpr std::uint64_t kSeed = 1616;
constexpr int kHalves = 12;
constexpr int kMostHalves = 4096;  // each half of each point has a seed of its own
// Messages 200 days old or older, read at least once: about half the board.
const std::vector<std::string> kCriteria = {"C:\\BBS", "200", "1"};

int Halves() {
  const char* text = std::getenv("POSTCULL_POWER_CUT_HALVES");
  const int n = text == nullptr ? 0 : std::atoi(text);
  return n > 0 ? std::min(n, kMostHalves) : kHalves;
}

// A call of the recorded run that decides what a power cut can leave.
struct Change {
  enum class Kind { kCreate, kWrite, kDelete, kSync };
  Kind kind = Kind::kWrite;
  std::string file;  // its key under the board's root, "BBS/MAIL/MAIL.HDR"
  std::int64_t offset = 0;
  Bytes bytes;
};

// The changes of a call record, in order. Every file named must lie under
// `root`.
std::vector<Change> ChangesOf(const std::vector<bench::RecordedCall>& calls,
                              const std::string& root) {
  std::vector<Change> changes;
  std::map<int, std::string> open;  // handle -> key
  auto key_of = [&](const std::string& path) {
    EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path << " lies outside the board";
    return path.substr(std::min(path.size(), root.size() + 1));
  };
  for (const bench::RecordedCall& c : calls) {
    switch (c.op) {
      case 'O':
      case 'N':
        open[c.handle] = key_of(c.path);
        if (c.op == 'N') changes.push_back({Change::Kind::kCreate, open[c.handle], 0, {}});
        break;
      case 'C':
        open.erase(c.handle);
        break;
      case 'D':
        changes.push_back({Change::Kind::kDelete, key_of(c.path), 0, {}});
        break;
      case 'W':
        EXPECT_EQ(c.bytes.size(), c.count) << "a write recorded without its bytes";
        changes.push_back({Change::Kind::kWrite, open.at(c.handle), c.position,
                           Bytes(c.bytes.begin(), c.bytes.end())});
        break;
      case 'F':
        changes.push_back({Change::Kind::kSync, open.at(c.handle), 0, {}});
        break;
      default:
        break;
    }
  }
  return changes;
}

// The files the changes touch as they are after the changes `made` (of the
// first made.size() changes), made in order on `start`.
FileTree StateOf(const FileTree& start, const std::vector<Change>& changes,
                 const std::vector<bool>& made) {
  FileTree files = start;
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (!made[i]) continue;
    const Change& c = changes[i];
    if (c.kind == Change::Kind::kCreate) files[c.file].clear();
    if (c.kind == Change::Kind::kDelete) files.erase(c.file);
    if (c.kind != Change::Kind::kWrite) continue;
    auto it = files.find(c.file);
    if (it == files.end()) continue;  // its file never reached the disk
    const std::size_t end = static_cast<std::size_t>(c.offset) + c.bytes.size();
    if (it->second.size() < end) it->second.resize(end, 0);
    std::copy(c.bytes.begin(), c.bytes.end(), it->second.begin() + c.offset);
  }
  return files;
}

// For each change, the index of the first sync of its file after it (a
// create's name is synced with the file's first sync); changes.size() when no
// sync follows. A delete is never synced.
std::vector<std::size_t> SyncedAt(const std::vector<Change>& changes) {
  std::vector<std::size_t> at(changes.size(), changes.size());
  std::map<std::string, std::size_t> next_sync;
  for (std::size_t i = changes.size(); i-- > 0;) {
    const Change& c = changes[i];
    if (c.kind == Change::Kind::kSync) next_sync[c.file] = i;
    if (c.kind == Change::Kind::kCreate || c.kind == Change::Kind::kWrite) {
      auto it = next_sync.find(c.file);
      if (it != next_sync.end()) at[i] = it->second;
    }
  }
  return at;
}

// Two 64-bit hashes of a state, taken eight bytes at a time: distinct states
// never meet in practice.
std::pair<std::uint64_t, std::uint64_t> HashOf(const FileTree& files) {
  std::uint64_t fnv = 14695981039346656037ull, poly = 0;
  auto feed = [&](std::uint64_t word) {
    fnv = (fnv ^ word) * 1099511628211ull;
    poly = poly * 0x9E3779B97F4A7C15ull + word + 1;
  };
  for (const auto& [name, bytes] : files) {
    for (char ch : name) feed(static_cast<std::uint8_t>(ch));
    feed(bytes.size());
    const std::uint8_t* data = bytes.data();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i, 8);
      feed(word);
    }
    for (; i < bytes.size(); ++i) feed(data[i]);
  }
  return {fnv, poly};
}

std::string DosPathOf(const std::string& key) {
  std::string dos = "C:\\" + key;
  for (char& c : dos)
    if (c == '/') c = '\\';
  return dos;
}

struct Figures {
  std::int64_t states = 0, distinct = 0, unsound_at_the_cut = 0, unsound = 0, refused = 0, lost = 0,
               left = 0, journal_kept = 0, same_as_the_uncut_run = 0;
  std::map<std::string, std::int64_t> finished;  // how --recover finished, by its words
  std::map<std::string, std::int64_t> ends;      // runs that ended with another code than 0
};

class PowerCuts : public BoardTest {
 protected:
  // The board, the recorded run on it and what it left.
  void Record(bool durable) {
    durable_ = durable;
    b::BbsDescription d = Board();
    d.Mail() = b::RandomBaseDescription(kSeed, {.min_messages = 20, .max_messages = 26});
    Write(d);
    // What a deletion must mend is there: threads, shared text, several recipients.
    std::set<std::string> recipients;
    int replies = 0, shared = 0;
    for (const b::MessageDescription& m : d.Mail().messages) {
      recipients.insert(m.to);
      replies += m.reply_to != 0 ? 1 : 0;
      shared += m.share_text_of != 0 ? 1 : 0;
    }
    ASSERT_GE(replies, 3);
    ASSERT_GE(shared, 1);
    ASSERT_GE(recipients.size(), 3u);
    start_ = Files();
    const b::BaseLayout& layout = built.Base();
    hdr_ = layout.hdr_file;
    msg_ = layout.msg_file;
    mbr_ = layout.mbr_file;
    before_ = ns::SnapshotBase(start_.at(hdr_), start_.at(msg_));

    TempDir elsewhere("power-cut-record");
    RunOptions options;
    options.env["POSTCULL_IO_RECORD"] = elsewhere / "calls.rec";
    options.env["POSTCULL_IO_RECORD_BYTES"] = "1";
    const ProgramRun run = Run(Args(kCriteria), options);
    ASSERT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
    for (const auto& [n, m] : before_.messages)
      if (run.stdout_text.find("Message Number " + std::to_string(n) + "\n") != std::string::npos)
        selected_.insert(n);
    ExpectDeleted(std::vector<std::int32_t>(selected_.begin(), selected_.end()));
    ASSERT_GE(selected_.size(), 10u);
    ASSERT_GE(before_.messages.size() - selected_.size(), 10u);
    uncut_ = Files();

    changes_ = ChangesOf(bench::ReadCallRecord(elsewhere / "calls.rec"), Root());
    for (const Change& c : changes_) {
      if (start_.count(c.file) != 0) variable_[c.file] = start_.at(c.file);
      touched_.insert(c.file);
    }
    for (const auto& [key, bytes] : start_)
      if (touched_.count(key) == 0) constant_[key] = bytes;
    // The explorer's own model: all changes, made in order, are the run's files.
    FileTree whole = StateOf(variable_, changes_, std::vector<bool>(changes_.size(), true));
    FileTree uncut_touched;
    for (const std::string& key : touched_)
      if (uncut_.count(key) != 0) uncut_touched[key] = uncut_.at(key);
    ASSERT_TRUE(SameTree(whole, uncut_touched)) << "the record replayed is the run's result";
  }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    if (durable_) args.insert(args.begin(), "--durable");
    return args;
  }

  // Every state of every kind at every point, each distinct one tried once.
  Figures Explore() {
    Figures f;
    const std::vector<std::size_t> synced_at = SyncedAt(changes_);
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    const int halves = Halves();
    for (std::size_t point = 0; point <= changes_.size(); ++point) {
      std::vector<bool> synced(point);
      for (std::size_t i = 0; i < point; ++i) synced[i] = synced_at[i] < point;
      // -2: every change up to the cut; -1: only what was synced; 0 on: the halves.
      for (int kind = -2; kind < halves; ++kind) {
        std::vector<bool> made = synced;
        std::ostringstream what;
        what << "cut after change " << point;
        if (kind == -2) {
          made.assign(point, true);
          what << ", every change up to it";
        } else if (kind == -1) {
          what << ", only what was synced";
        } else {
          const std::uint64_t seed = kSeed * 1000003u + point * std::uint64_t{kMostHalves} +
                                     static_cast<std::uint64_t>(kind);
          b::SplitMix draw(seed);
          for (std::size_t i = 0; i < point; ++i)
            if (!made[i]) made[i] = draw.Below(2) == 1;
          what << ", the synced and half " << kind << " of the rest (seed " << seed << ")";
        }
        ++f.states;
        const FileTree state = StateOf(variable_, changes_, made);
        if (!seen.insert(HashOf(state)).second) continue;
        ++f.distinct;
        Try(state, what.str(), f);
        if (durable_ && ::testing::Test::HasFailure()) return f;
      }
    }
    return f;
  }

  // The next run on one state: --recover, then the run, each judged.
  void Try(const FileTree& state, const std::string& what, Figures& f) {
    auto file = [&](const std::string& key) {
      auto it = state.find(key);
      return it == state.end() ? (constant_.count(key) ? constant_.at(key) : Bytes{}) : it->second;
    };
    if (!checker::CheckBaseImages(file(hdr_), file(msg_), file(mbr_)).Sound())
      ++f.unsound_at_the_cut;
    FakePlatform fake;
    const b::Date today = b::Today();
    fake.SetDate(
        static_cast<std::uint16_t>(today.year < 87 ? 2000 + today.year : 1900 + today.year),
        today.month, today.day);
    fake.SetBootIdentity("the boot after the power cut");
    for (const auto& [key, bytes] : constant_) fake.AddFile(DosPathOf(key), bytes);
    for (const auto& [key, bytes] : state) fake.AddFile(DosPathOf(key), bytes);

    std::vector<std::string> problems;
    bool unsound = false, lost = false;
    for (const bool recover : {true, false}) {
      const char* run_name = recover ? "--recover" : "the run";
      const int code = testing::ExitCodeOf([&] {
        RunProgram(Args(recover ? std::vector<std::string>{"--recover", "C:\\BBS"} : kCriteria));
      });
      if (recover) NoteFinished(fake.ScreenLines(), f);
      if (code != 0) {
        ++f.refused;
        ++f.ends[std::string(run_name) + " ended with " + std::to_string(code)];
        unsound = true;
        problems.push_back(std::string(run_name) + " ended with " + std::to_string(code));
        break;
      }
      const Bytes hdr = fake.FileBytes(DosPathOf(hdr_)), msg = fake.FileBytes(DosPathOf(msg_));
      const checker::CheckReport report =
          checker::CheckBaseImages(hdr, msg, fake.FileBytes(DosPathOf(mbr_)));
      if (!report.Sound()) {
        unsound = true;
        problems.push_back(std::string("after ") + run_name + ":" + Describe(report));
      }
      lost = Lost(ns::SnapshotBase(hdr, msg), !recover, f, problems) || lost;
      if (!recover) Finished(fake, f, problems);
    }
    f.unsound += unsound ? 1 : 0;
    f.lost += lost ? 1 : 0;
    if (durable_) {
      for (const std::string& p : problems) ADD_FAILURE() << what << ": " << p;
    } else if (!problems.empty() && shown_ < 3) {
      ++shown_;
      std::cout << "[ example  ] " << what << ": " << problems.front() << std::endl;
    }
  }

  // Whether a message the criteria do not select is missing or changed; after
  // the run a selected one still there is counted as left.
  bool Lost(const ns::BaseSnapshot& now, bool after_the_run, Figures& f,
            std::vector<std::string>& problems) const {
    bool lost = false;
    for (const auto& [n, m] : before_.messages) {
      auto it = now.messages.find(n);
      if (selected_.count(n) != 0) {
        if (after_the_run && it != now.messages.end()) {
          ++f.left;
          problems.push_back("selected message " + std::to_string(n) + " left after the run");
        }
        continue;
      }
      const bool same = it != now.messages.end() && !it->second.text_broken &&
                        it->second.id == m.id && it->second.from == m.from &&
                        it->second.to == m.to && it->second.date == m.date &&
                        it->second.times_read == m.times_read && it->second.digest == m.digest;
      if (!same) {
        lost = true;
        problems.push_back("message " + std::to_string(n) +
                           (it == now.messages.end() ? " lost" : " changed") +
                           (after_the_run ? " after the run" : " after --recover"));
      }
    }
    return lost;
  }

  // After the run: no journal kept, and whether the files are those of the
  // run the power cut did not cut.
  void Finished(const FakePlatform& fake, Figures& f, std::vector<std::string>& problems) const {
    bool same = true;
    for (const std::string& key : touched_) {
      const bool there = fake.HasFile(DosPathOf(key));
      if (there != (uncut_.count(key) != 0)) {
        same = false;
        if (there) {
          ++f.journal_kept;
          problems.push_back(key + " kept after the run");
        }
      } else if (there && fake.FileBytes(DosPathOf(key)) != uncut_.at(key)) {
        same = false;
      }
    }
    f.same_as_the_uncut_run += same ? 1 : 0;
  }

  // How --recover said it finished a deletion, by the words in its brackets.
  static void NoteFinished(const std::vector<std::string>& lines, Figures& f) {
    for (const std::string& line : lines) {
      if (line.rfind(kFinishedLine, 0) != 0) continue;
      const std::size_t open = line.find('(');
      ++f.finished[open == std::string::npos ? line : line.substr(open)];
    }
  }

  void Print(const Figures& f, double seconds) {
    std::ostringstream out;
    auto figure = [&](const std::string& name, std::int64_t value) {
      RecordProperty(name, std::to_string(value));
      out << " " << name << "=" << value;
    };
    figure("messages", static_cast<std::int64_t>(before_.messages.size()));
    figure("changes", static_cast<std::int64_t>(changes_.size()));
    figure("deleted", static_cast<std::int64_t>(selected_.size()));
    figure("states", f.states);
    figure("distinct", f.distinct);
    figure("unsound_at_the_cut", f.unsound_at_the_cut);
    figure("unsound", f.unsound);
    figure("refused", f.refused);
    figure("lost", f.lost);
    figure("left", f.left);
    figure("journal_kept", f.journal_kept);
    figure("same_as_the_uncut_run", f.same_as_the_uncut_run);
    std::cout << "[ figures  ] power cuts" << (durable_ ? " --durable" : "") << " (seed " << kSeed
              << ", " << Halves() << " halves a point, " << seconds << " s):" << out.str()
              << std::endl;
    for (const auto& [how, count] : f.finished)
      std::cout << "[ figures  ]   --recover finished " << count << " " << how << std::endl;
    for (const auto& [end, count] : f.ends)
      std::cout << "[ figures  ]   " << end << ": " << count << std::endl;
  }

  bool durable_ = false;
  FileTree start_, uncut_, variable_, constant_;
  std::set<std::string> touched_;
  std::string hdr_, msg_, mbr_;
  ns::BaseSnapshot before_;
  std::set<std::int32_t> selected_;
  std::vector<Change> changes_;
  int shown_ = 0;
};

TEST_F(PowerCuts, WithDurableNoStateIsUnsoundOrLosesAMessage) {
  Record(true);
  if (HasFatalFailure()) return;
  const auto start = std::chrono::steady_clock::now();
  const Figures f = Explore();
  Print(f, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_GE(f.distinct, 1000);
  EXPECT_EQ(f.unsound, 0);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.left, 0);
  EXPECT_EQ(f.journal_kept, 0);
  EXPECT_EQ(f.same_as_the_uncut_run, f.distinct);
}

TEST_F(PowerCuts, WithoutDurableTheStatesAreCounted) {
  Record(false);
  if (HasFatalFailure()) return;
  const auto start = std::chrono::steady_clock::now();
  const Figures f = Explore();
  Print(f, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_GT(f.distinct, static_cast<std::int64_t>(changes_.size()));
}

}  // namespace
}  // namespace postcull::e2e
