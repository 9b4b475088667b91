// The fault sweep: the fault build of the program (postcull_faults, see
// support/fault_platform.h) runs a whole scan on a real two-node board, with
// call N of one kind of file call failing, once or for good, for N = 1, 2, ...
// until a run ends without the fault firing. Every run must end as the
// program promises for that failure (the message and the exit code), never by
// a crash, a hang or a sanitizer report; must leave no region locked; and
// must leave the base sound, or damaged only because the fault fell between
// two writes of one deletion.
//
// A deletion takes all its locks, and reads and checks what it will change,
// before its first write; so only a failed write can leave a deletion half
// made, and a fault of any other kind must leave the base sound. A run that
// stops at a fault outside a deletion's writes leaves every file byte for
// byte as the deletions finished before the fault left it (the end-to-end
// oracle); a run that goes on past a fault that only costs a retry (a lock
// refused once, a close that fails) is the run without a fault.
//
// Every N is tried, up to the first one past the last call of the kind in
// the run without a fault, which must not fire.
//
// Each deletion is journalled (MAIL.PCJ beside the header file) before its
// first write, so a fault that cuts one short leaves its record unfinished.
// After every fault run comes the next run, the same program with no fault,
// on what the fault run left: it must finish the deletion cut short before
// anything else, saying so, and then make the rest, leaving every file byte
// for byte as the run without a fault left it, and no journal.
//
// Each series prints its figures (points tried, ends, clean ends, damaged
// bases and the deletion step where the fault fell, deletions cut short and
// how the next run finished them); run as one program (build/test_fault) the
// sweep also prints them all together at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/board_test.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/deletion_recovery.h"
#include "support/fault_platform.h"
#include "support/lock_holder.h"

namespace postcull::faulttest {
namespace {

namespace b = postcull::builder;
namespace e2e = postcull::e2e;
namespace t = postcull::testing;

constexpr const char* kConfigPath = "C:\\BBS\\CONFIG.SL2";
constexpr const char* kNodesPath = "C:\\BBS\\DATA\\NODES.SL2";
constexpr const char* kUserPath = "C:\\BBS\\DATA\\USER.SL2";
constexpr const char* kHdrPath = "C:\\BBS\\MAIL\\MAIL.HDR";
constexpr const char* kMsgPath = "C:\\BBS\\MAIL\\MAIL.MSG";
constexpr const char* kMbrPath = "C:\\BBS\\MAIL\\MAIL.MBR";
constexpr const char* kJournalPath = "C:\\BBS\\MAIL\\MAIL.PCJ";
const std::vector<std::string> kArgs = {"C:\\BBS", "30", "1"};

std::string FaultsBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/postcull_faults";
}

// A two-node board whose lock waits take no time (DelayMethod 3), whose
// NODES.SL2 lacks node 2's record (the run writes it before it opens the
// base), and whose MAIL base makes a deletion take every step: thread starts
// and replies, parents that lose a reply, a message sharing another's text
// blocks, a text of three blocks, stale hints of a moved message's old
// record, free header and text records, and messages that stay.
//    1  400 days, read 3 (a thread start)   2  400 days, read 1, a reply to 1
//    3   30 days, read 1, three blocks      4   29 days, read 1
//    5  today, read 1                       6  tomorrow, read 4
//    7   30 days, never read                8  100 days, TimesRead -5
//    9   60 days, read 2, a reply to 1     10   31 days, read 1, sharing 3's text
//   11   45 days, TimesRead 80000000h       20  35 days, read 1 (12..19 unused)
// "30 1" deletes 1, 2, 3, 9, 10 and 20.
b::BbsDescription SweepBoard() {
  b::BbsDescription d = e2e::Board();
  d.config.delay_method = 3;
  d.nodes.byte_size = 2 * b::kNodeRecordSize;
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      e2e::Mail(1, 400, 3, "JOHN SMITH", "MARY JONES"),
      e2e::Mail(2, 400, 1, "MARY JONES", "JOHN SMITH"),
      e2e::Mail(3, 30, 1, "MARY JONES"),
      e2e::Mail(4, 29, 1, "SYSOP", "MARY JONES"),
      e2e::Mail(5, 0, 1),
      e2e::Mail(6, -1, 4, "Mary Jones", "JOHN SMITH"),
      e2e::Mail(7, 30, 0),
      e2e::Mail(8, 100, -5, "SYSOP", "JOHN SMITH"),
      e2e::Mail(9, 60, 2, "MARY JONES", "SYSOP"),
      e2e::Mail(10, 31, 1, "SYSOP", "JOHN SMITH"),
      e2e::Mail(11, 45, INT32_MIN),
      e2e::Mail(20, 35, 1, "JOHN SMITH", "MARY JONES"),
  };
  mail.messages[1].reply_to = 1;
  mail.messages[8].reply_to = 1;
  mail.messages[9].share_text_of = 3;
  mail.messages[2].text = std::string(600, 'x');
  mail.messages[9].share_from_block = 1;
  mail.messages[11].moved = true;
  mail.free_headers = {{}, {.old_number = 13}};
  mail.free_text_blocks = 2;
  mail.header_shuffle_seed = 7;
  mail.text_shuffle_seed = 11;
  return d;
}
const std::vector<std::int32_t> kDeleted = {1, 2, 3, 9, 10, 20};

// The files that a run keeps open and that its exit handlers close.
bool OwnedByTheRun(const std::string& path) {
  for (const char* owned :
       {kConfigPath, kNodesPath, kUserPath, kHdrPath, kMsgPath, kMbrPath, kJournalPath})
    if (path == owned) return true;
  return false;
}

struct Series {
  t::FaultKind kind;
  bool for_good;
};

std::string SeriesName(const Series& s) {
  return std::string(t::FaultKindName(s.kind)) + (s.for_good ? " for good" : " once");
}

// How gtest names a series in its output.
void PrintTo(const Series& s, std::ostream* out) {
  *out << SeriesName(s);
}

// One deletion of the run without a fault: its calls lie between the scan's
// lock of the header file and the matching unlock.
struct Deletion {
  std::int32_t number = 0;
  long lock_call = 0, unlock_call = 0;
  std::vector<t::TracedCall> writes;
};

// What a series counts.
struct Figures {
  std::string series;
  long calls = 0;                                 // calls of the kind in the run without a fault
  long points = 0;                                // fault points tried (runs in which it fired)
  std::map<int, long> exits;                      // exit code -> runs
  long went_on = 0;                               // runs that went on to the end of the scan
  long clean = 0;                                 // the promised end and a sound base
  long damaged = 0;                               // a base damaged by a fault between two writes
  std::map<std::string, long> damage_steps;       // the step between two writes -> bases
  std::map<std::int32_t, long> damaged_deleting;  // the message being deleted -> bases
  std::map<std::string, long> left_open;          // files still open at the end -> runs
  std::map<std::string, long> left_held;          // regions still held at the end -> runs
  long broken = 0;                                // runs that broke a rule
  long cut_short = 0;                    // runs that left a deletion unfinished in the journal
  std::map<std::string, long> next_run;  // how the next run began -> runs
  long next_whole = 0;                   // next runs that ended as the run without a fault
};

std::vector<Figures>& AllFigures() {
  static std::vector<Figures> figures;  // the process's series, printed once at its end
  return figures;
}

std::string Print(const Figures& f) {
  std::ostringstream out;
  out << "[fault sweep] " << f.series << ": " << f.calls << " calls of the kind, " << f.points
      << " fault points tried; ends:";
  for (const auto& [code, n] : f.exits) out << " exit " << code << " x" << n;
  out << "; went on to the end " << f.went_on << "; clean ends " << f.clean << "; damaged bases "
      << f.damaged << "; rules broken " << f.broken << "\n";
  if (f.damaged > 0) {
    out << "    damaged while deleting:";
    for (const auto& [number, n] : f.damaged_deleting) out << " " << number << " x" << n;
    out << "\n";
  }
  for (const auto& [step, n] : f.damage_steps) out << "    damaged x" << n << ": " << step << "\n";
  out << "    deletions cut short " << f.cut_short << "; the next run:";
  for (const auto& [how, n] : f.next_run) out << " " << how << " x" << n << ";";
  out << " byte for byte the run without a fault " << f.next_whole << "\n";
  for (const auto& [file, n] : f.left_open)
    out << "    still open when the program ended x" << n << ": " << file << "\n";
  for (const auto& [file, n] : f.left_held)
    out << "    still locked when the program ended x" << n << ": " << file << "\n";
  return out.str();
}

class PrintAllFigures : public ::testing::Environment {
 public:
  void TearDown() override {
    if (AllFigures().size() < 2) return;  // one series has printed its own
    std::cout << "\n[fault sweep] all series:\n";
    for (const Figures& f : AllFigures()) std::cout << Print(f);
  }
};
const auto* const kPrintAll = ::testing::AddGlobalTestEnvironment(new PrintAllFigures);

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

bool ContainsPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// A lock of the journal's presence slots other than one slot: the look at
// the end for another run that has the journal open.
bool IsPresenceProbe(const t::TracedCall& c) {
  return c.path == kJournalPath && c.op == "lock" && c.position >= kPresenceOffset && c.count > 1;
}

bool IsJournal(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  std::string name = key.substr(slash == std::string::npos ? 0 : slash + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "MAIL.PCJ";
}

// The files of the BBS, without the deletion journal.
e2e::FileTree WithoutJournal(e2e::FileTree tree) {
  std::erase_if(tree, [](const auto& entry) { return IsJournal(entry.first); });
  return tree;
}

// The Number of the message whose deletion the journal in `tree` shows
// unfinished; 0 when there is none.
std::int32_t UnfinishedIn(const e2e::FileTree& tree) {
  for (const auto& [key, bytes] : tree) {
    if (!IsJournal(key)) continue;
    const JournalContents contents = DecodeJournal(bytes.data(), bytes.size());
    if (const JournalRecord* record = contents.Unfinished()) return record->number;
  }
  return 0;
}

std::int32_t TotalOf(const std::vector<std::string>& lines) {
  const std::string prefix = "Total Messages Deleted: ";
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return std::atoi(l.c_str() + prefix.size());
  return -1;
}

std::vector<std::int32_t> ReportedNumbers(const std::vector<std::string>& lines) {
  const std::string prefix = "Message Number ";
  std::vector<std::int32_t> numbers;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) numbers.push_back(std::atoi(l.c_str() + prefix.size()));
  return numbers;
}

struct Attempt {
  long at = 0;
  e2e::ProgramRun run;
  t::FaultReport report;
  std::vector<std::string> lines;  // standard output, then standard error
};

class FaultSweep : public e2e::BoardTest, public ::testing::WithParamInterface<Series> {
 protected:
  void SetUp() override {
    description = SweepBoard();
    built = b::BuildBbs(description);
  }

  // A fresh copy of the board, one run of the fault build on it.
  Attempt RunWith(std::optional<t::FaultKind> kind, long at, bool for_good, bool trace,
                  bool fresh = true) {
    if (fresh) {
      Fresh();
      b::WriteBbs(built, Root());
    }
    e2e::RunOptions options;
    options.cwd = Root();
    options.env["POSTCULL_DRIVE_C"] = Root();
    if (kind) {
      options.env["POSTCULL_FAULT_KIND"] = t::FaultKindName(*kind);
      options.env["POSTCULL_FAULT_AT"] = std::to_string(at);
      options.env["POSTCULL_FAULT_MODE"] = for_good ? "always" : "once";
    }
    const std::string report_path = reports_ / "report";
    const std::string trace_path = reports_ / "trace";
    std::remove(report_path.c_str());
    options.env["POSTCULL_FAULT_REPORT"] = report_path;
    if (trace) options.env["POSTCULL_FAULT_TRACE"] = trace_path;
    Attempt a;
    a.at = at;
    a.run = e2e::RunBinary(FaultsBinary(), kArgs, options);
    a.report = t::ReadFaultReport(report_path);
    a.lines = a.run.lines;
    for (const std::string& l : e2e::SplitLines(a.run.stderr_text)) a.lines.push_back(l);
    if (trace) trace_ = t::ReadFaultTrace(trace_path);
    return a;
  }

  // The host path of a DOS path on drive C.
  std::string HostPathOf(const std::string& dos) const {
    std::string rest = dos.substr(3);  // after "C:\"
    for (char& c : rest)
      if (c == '\\') c = '/';
    return HostPath(rest);
  }

  // The run without a fault: the deletions of the oracle, byte for byte.
  void RunClean() {
    clean_ = RunWith(std::nullopt, 0, false, true);
    ASSERT_EQ(clean_.run.exit_code, 0) << clean_.run.stdout_text << clean_.run.stderr_text;
    ASSERT_EQ(ReportedNumbers(clean_.run.lines), kDeleted);
    e2e::FileTree expected = e2e::ExpectedAfterDeleting(built, kDeleted);
    expected[built.nodes_file].resize(3 * b::kNodeRecordSize, 0);  // node 2's record, zero
    clean_files_ = Files();
    ASSERT_TRUE(e2e::SameTree(clean_files_, expected)) << "and no journal is left";
    for (const t::TracedCall& c : trace_) {
      if (c.path == kHdrPath && c.op == "lock" && c.result == kDosOk) {
        deletions_.push_back(Deletion{0, c.number, 0, {}});
      } else if (c.path == kHdrPath && c.op == "unlock" && c.result == kDosOk &&
                 !deletions_.empty() && deletions_.back().unlock_call == 0) {
        deletions_.back().unlock_call = c.number;
      } else if (c.op == "write" && !deletions_.empty() && deletions_.back().unlock_call == 0) {
        deletions_.back().writes.push_back(c);
      }
    }
    for (const t::TracedCall& c : trace_)
      if (c.op == "write" && c.path == kNodesPath) nodes_write_call_ = c.number;
    ASSERT_GT(nodes_write_call_, 0) << "node 2's record is written";
    // The header lock of the open reads the base header and writes nothing.
    std::erase_if(deletions_, [](const Deletion& d) { return d.writes.empty(); });
    SplitBatches();
    ASSERT_EQ(deletions_.size(), kDeleted.size());
    for (std::size_t i = 0; i < deletions_.size(); ++i) deletions_[i].number = kDeleted[i];
  }

  // A hold of the locks makes a batch of deletions, each's writes ended by
  // the batch's MadeCount mark (the last one's by the done mark): each
  // deletion of a batch is one of the sweep's deletions, from the call after
  // the mark before it (the batch's lock, for the first) to its own mark.
  void SplitBatches() {
    std::vector<Deletion> split;
    for (const Deletion& hold : deletions_) {
      Deletion d{0, hold.lock_call, 0, {}};
      for (const t::TracedCall& w : hold.writes) {
        d.writes.push_back(w);
        if (w.path == kJournalPath && w.position == kJrMadeCountOffset) {
          d.unlock_call = w.number + 1;
          split.push_back(d);
          d = Deletion{0, w.number, 0, {}};
        }
      }
      d.unlock_call = hold.unlock_call;
      split.push_back(d);
    }
    deletions_ = std::move(split);
  }

  const Deletion* InDeletion(long call) const {
    for (const Deletion& d : deletions_)
      if (call > d.lock_call && call < d.unlock_call) return &d;
    return nullptr;
  }

  // What a write of the deletion of message `number` changed, in the base's terms.
  std::string WriteTarget(const t::TracedCall& w, std::int32_t number) const {
    const b::BaseLayout& base = built.Base();
    auto record = [](std::uint32_t at, std::int32_t data_offset, std::uint16_t size) {
      return static_cast<std::int32_t>((at - data_offset) / size + 1);
    };
    const bool link = w.count == 6;  // the free mark and link of a freed record
    if (w.path == kHdrPath) {
      if (w.position < b::kBaseHeaderOffset) return "the header file's free-list head";
      if (w.position < b::kByNumberTable) return "the base header";
      if (w.position < b::kByIdTable) return "a ByNumber bucket";
      if (w.position < static_cast<std::uint32_t>(base.header_data_offset)) return "a ById bucket";
      std::int32_t r = record(w.position, base.header_data_offset, base.header_record_size);
      if (link)
        return r == base.Message(number).record ? "the free link of its header"
                                                : "the free link of a header";
      return "another message's header";
    }
    if (w.path == kMsgPath) {
      if (w.position < b::kFileHeaderSize) return "the text file's free-list head";
      return link ? "the free link of a text block" : "a shared text block's use count";
    }
    if (w.path == kMbrPath) return "its recipient's member record";
    if (w.path == kJournalPath) {
      if (w.position == 0 && w.count > 8) return "its journal record";
      return w.count > 8 ? "a journal record" : "a journal mark";
    }
    return w.path;
  }

  // Every file as the run without a fault left it just before call `call`,
  // when that call fell outside the writes of a deletion.
  const e2e::FileTree& ExpectedBefore(long call) {
    std::vector<std::int32_t> finished;
    for (const Deletion& d : deletions_)
      if (d.writes.back().number < call) finished.push_back(d.number);
    const bool nodes_written = nodes_write_call_ < call;
    const int key = static_cast<int>(finished.size()) * 2 + (nodes_written ? 1 : 0);
    auto it = expected_before_.find(key);
    if (it != expected_before_.end()) return it->second;
    e2e::FileTree expected = e2e::ExpectedAfterDeleting(built, finished);
    if (nodes_written) expected[built.nodes_file].resize(3 * b::kNodeRecordSize, 0);
    return expected_before_[key] = std::move(expected);
  }

  // The deletion step at which a fault at `call` fell when it fell between
  // two writes of one deletion; nullopt when it did not.
  std::optional<std::string> StepBetweenWrites(long call) const {
    const Deletion* d = InDeletion(call);
    if (d == nullptr) return std::nullopt;
    std::size_t made = 0;
    while (made < d->writes.size() && d->writes[made].number < call) ++made;
    if (made == 0 || made == d->writes.size()) return std::nullopt;
    return "after " + WriteTarget(d->writes[made - 1], d->number) + ", before " +
           WriteTarget(d->writes[made], d->number);
  }

  void Judge(const Series& s, const Attempt& a, Figures& f);
  bool Check(const Series& s, const Attempt& a, Figures& f);
  void ExpectEnd(const Series& s, const Attempt& a, Figures& f);
  void JudgeNextRun(const Attempt& a, Figures& f);

  e2e::TempDir reports_;
  Attempt clean_;
  e2e::FileTree clean_files_;
  std::vector<t::TracedCall> trace_;
  std::vector<Deletion> deletions_;
  long nodes_write_call_ = 0;
  std::map<int, e2e::FileTree> expected_before_;  // by deletions finished and NODES.SL2 written
};

// The end the program promises for the failure that the report names.
void FaultSweep::ExpectEnd(const Series& s, const Attempt& a, Figures& f) {
  const t::FaultReport& r = a.report;
  const std::string& path = r.first_path;
  const int code = a.run.exit_code;
  const std::string error = std::to_string(t::DefaultFaultError(s.kind));
  auto expect_line = [&](const std::string& line, int exit_code) {
    EXPECT_TRUE(Contains(a.lines, line)) << "expected the line: " << line << "\n"
                                         << a.run.stdout_text << a.run.stderr_text;
    EXPECT_EQ(code, exit_code) << line;
  };
  // The journal may stay, holding nothing unfinished, where a presence probe
  // was refused once: that reads as another run present.
  auto expect_as_without_fault = [&] {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(a.run.lines, clean_.run.lines);
    EXPECT_TRUE(e2e::SameTree(WithoutJournal(Files()), clean_files_));
    EXPECT_EQ(UnfinishedIn(Files()), 0);
  };
  switch (s.kind) {
    case t::FaultKind::kRead:
      // CONFIG.SL2 is read once with plain DOS calls: a failure there is the fatal stop.
      if (path == kConfigPath) {
        expect_line("Runtime error 0" + error + " at ReadSystemConfig.", 30);
      } else {
        expect_line("READ Error " + error + " on file " + path, 2);
      }
      break;
    case t::FaultKind::kWrite:
      expect_line("WRITE Error " + error + " on file " + path, 2);
      break;
    case t::FaultKind::kLength:
      EXPECT_TRUE(ContainsPrefix(a.lines, "Runtime error 0" + error + " at ")) << a.run.stdout_text;
      EXPECT_EQ(code, 31);
      break;
    case t::FaultKind::kOpen:
      if (path == kConfigPath || path == kNodesPath || path == kUserPath) {
        expect_line("Could not open your CONFIG.SL2 File!", 66);
      } else {
        expect_line("Error opening MAIL message base!", 66);
      }
      break;
    case t::FaultKind::kLock:
      if (!s.for_good) {
        // A lock refused once is tried again, and had.
        expect_as_without_fault();
      } else if (IsPresenceProbe(trace_[r.first_call - 1])) {
        // The look for other runs at the journal, at the end: a refusal is
        // its answer (another run is there, the journal stays), not a
        // failure; the run ends as it would have.
        EXPECT_EQ(code, 0) << a.run.stdout_text << a.run.stderr_text;
        EXPECT_FALSE(a.run.lines.empty());
        if (!a.run.lines.empty()) {
          EXPECT_EQ(a.run.lines.back(), clean_.run.lines.back());
        }
      } else {
        // Every lock and unlock from N on is refused: the line for the first.
        const std::string word = r.first_op == "unlock" ? "UNLOCK" : "LOCK";
        expect_line(word + " Error " + error + " on file " + path, code);
        std::string last_locked;  // the file of the last LOCK line
        const std::string lock_prefix = "LOCK Error " + error + " on file ";
        for (const std::string& l : a.lines)
          if (l.rfind(lock_prefix, 0) == 0) last_locked = l.substr(lock_prefix.size());
        // The log line is there once the scan began.
        const bool scanned = a.run.stderr_text.find(" kept (lock not had)") != std::string::npos;
        if (!scanned) {
          // The header of each record file is read under its lock when it
          // is opened: that file could not be opened, because a node (here
          // the fault) held its lock: try again later.
          EXPECT_FALSE(last_locked.empty());
          expect_line(last_locked == kUserPath ? "Could not open your CONFIG.SL2 File!"
                                               : "Error opening MAIL message base!",
                      75);
          break;
        }
        // Past the open, the run goes on to its end, counting only the
        // deletions made; a message kept by a refused lock makes it 75.
        const bool kept = a.run.stderr_text.find(" 0 kept (lock not had)") == std::string::npos;
        EXPECT_EQ(code, kept ? 75 : 0) << a.run.stdout_text << a.run.stderr_text;
        EXPECT_FALSE(a.run.lines.empty());
        if (!a.run.lines.empty()) {
          EXPECT_EQ(a.run.lines.back(), clean_.run.lines.back()) << "the title line ends the run";
        }
      }
      break;
    case t::FaultKind::kClose:
      // Nothing is left to do about a failed close: the run is the same.
      expect_as_without_fault();
      break;
  }
  if (code == 0) ++f.went_on;
}

int FailuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

void FaultSweep::Judge(const Series& s, const Attempt& a, Figures& f) {
  const int failures_before = FailuresSoFar();
  ++f.points;
  ++f.exits[a.run.exit_code];
  const bool sound = Check(s, a, f);
  if (FailuresSoFar() != failures_before) {
    ++f.broken;
  } else if (sound) {
    ++f.clean;
  }
}

// Returns whether the base is sound; fails the test where a rule is broken.
bool FaultSweep::Check(const Series& s, const Attempt& a, Figures& f) {
  const t::FaultReport& r = a.report;

  // Never a crash, a sanitizer report or a hang (RunBinary fails a hang).
  EXPECT_EQ(a.run.signal, 0) << "ended by signal " << a.run.signal;
  EXPECT_EQ(a.run.stderr_text.find("Sanitizer"), std::string::npos) << a.run.stderr_text;
  EXPECT_EQ(a.run.stderr_text.find("runtime error:"), std::string::npos) << a.run.stderr_text;
  if (!r.present) {
    ADD_FAILURE() << "the run did not end through the platform: " << a.run.stderr_text;
    return false;
  }
  EXPECT_EQ(r.exit_code, a.run.exit_code);

  // The fault fell where the run without a fault made the same call.
  if (r.first_call < 1 || r.first_call > static_cast<long>(trace_.size())) {
    ADD_FAILURE() << "the first fault at call " << r.first_call << " of " << trace_.size();
    return false;
  }
  const t::TracedCall& same = trace_[r.first_call - 1];
  EXPECT_EQ(same.kind, t::FaultKindName(s.kind));
  EXPECT_EQ(same.kind_number, a.at);
  EXPECT_EQ(same.path, r.first_path);

  ExpectEnd(s, a, f);

  // No region is left locked. The files a run owns are closed by the exit
  // chain, so at the end none of them is open or holds a region; a file
  // opened only for a while (the subboard list, a second handle of the
  // stale-length repair) is counted in the figures if the end leaves it
  // open. Once the program has ended, every region it locked can be had at once.
  for (const t::HeldRegion& region : r.held) {
    EXPECT_FALSE(OwnedByTheRun(region.path)) << region.path << " is still locked at the end";
    ++f.left_held[region.path];
  }
  for (const std::string& file : r.open_files) {
    EXPECT_FALSE(OwnedByTheRun(file)) << file << " is still open at the end";
    ++f.left_open[file];
  }
  for (const t::HeldRegion& region : r.locked) {
    int fd = open(HostPathOf(region.path).c_str(), O_RDWR);
    if (fd < 0 && region.path == kJournalPath && errno == ENOENT) continue;  // removed at the end
    EXPECT_GE(fd, 0) << region.path;
    if (fd < 0) continue;
    EXPECT_TRUE(t::TryWriteLock(fd, t::LockKind::kOfd, region.offset, region.length))
        << region.path << " " << region.offset << ".." << region.length;
    close(fd);
  }

  // The base: sound, or damaged by a fault that fell between two writes of one deletion.
  checker::CheckReport check = e2e::CheckMail(built, Root());
  EXPECT_TRUE(check.files_read);
  std::optional<std::string> step = StepBetweenWrites(r.first_call);
  if (!step && (s.kind != t::FaultKind::kLock || s.for_good) && s.kind != t::FaultKind::kClose) {
    // The run stopped making changes at the fault: every file is as the
    // deletions finished before it left it, byte for byte.
    EXPECT_TRUE(e2e::SameTree(WithoutJournal(Files()), ExpectedBefore(r.first_call)))
        << "the deletions finished before call " << r.first_call;
  }
  if (check.Sound()) {
    if (a.run.exit_code == 0) {
      EXPECT_EQ(TotalOf(a.run.lines),
                static_cast<std::int32_t>(built.Base().messages.size()) - check.messages)
          << "the total counts exactly the deletions made";
    }
  } else {
    EXPECT_TRUE(step.has_value()) << "the base is damaged by a fault at call " << r.first_call
                                  << " (" << r.first_op << " " << r.first_path
                                  << "), outside a deletion's writes:" << e2e::Describe(check);
    // A deletion takes its locks and reads and checks what it will change
    // before its first write: between two of its writes it only writes, so
    // no other kind of fault can fall there.
    EXPECT_EQ(s.kind, t::FaultKind::kWrite)
        << "a " << t::FaultKindName(s.kind) << " fault at call " << r.first_call << " ("
        << r.first_op << " " << r.first_path << ") fell between two writes of a deletion";
    if (step) {
      ++f.damaged;
      ++f.damage_steps[*step];
      ++f.damaged_deleting[InDeletion(r.first_call)->number];
    }
  }
  return check.Sound();
}

// The next run on what a fault run left: it finishes the deletion that the
// fault cut short, if any, before anything else, and ends as the run without
// a fault.
void FaultSweep::JudgeNextRun(const Attempt& a, Figures& f) {
  const int failures_before = FailuresSoFar();
  const std::int32_t unfinished = UnfinishedIn(Files());
  const std::optional<std::string> step = StepBetweenWrites(a.report.first_call);
  if (step) {
    EXPECT_EQ(unfinished, InDeletion(a.report.first_call)->number)
        << "a fault between two writes of a deletion leaves its record unfinished";
  }
  if (unfinished != 0) ++f.cut_short;
  Attempt next = RunWith(std::nullopt, 0, false, false, /*fresh=*/false);
  EXPECT_EQ(next.run.signal, 0);
  EXPECT_EQ(next.run.exit_code, 0) << next.run.stdout_text << next.run.stderr_text;
  // A batch cut short is finished whole: a line for each of its deletions
  // (those made before the fault with nothing left to write), the one the
  // fault cut short among them.
  std::string how = "had nothing to finish";
  const std::string finished = std::string(kFinishedLine) + std::to_string(unfinished);
  for (const std::string& line : next.lines) {
    if (line.rfind(kFinishedLine, 0) == 0) {
      const std::int32_t number = std::atoi(line.c_str() + std::string(kFinishedLine).size());
      const std::string of = std::string(kFinishedLine) + std::to_string(number);
      EXPECT_TRUE(line == of + kWrittenForwardText || line == of + kNothingLeftText)
          << line << ": no node changed the base, so the record is written forward";
      EXPECT_NE(std::find(kDeleted.begin(), kDeleted.end(), number), kDeleted.end()) << line;
      if (number == unfinished)
        how = "finished it" + line.substr(line.find(' ', std::string(kFinishedLine).size()));
    } else if (line == kDroppedLine) {
      how = "dropped a record cut short";
    }
  }
  if (unfinished != 0) {
    EXPECT_NE(how.rfind("finished it", 0), std::string::npos)
        << "the next run finishes the deletion of " << unfinished << " first\n"
        << next.run.stdout_text;
    if (!next.lines.empty()) {
      EXPECT_EQ(next.lines.front().rfind(kFinishedLine, 0), 0u) << "before anything else";
    }
  } else {
    EXPECT_EQ(how, "had nothing to finish") << next.run.stdout_text;
  }
  ++f.next_run[how];
  checker::CheckReport check = e2e::CheckMail(built, Root());
  EXPECT_TRUE(check.Sound()) << e2e::Describe(check);
  const bool whole = e2e::SameTree(Files(), clean_files_);
  EXPECT_TRUE(whole) << "the next run ends as the run without a fault, with no journal";
  if (whole && FailuresSoFar() == failures_before) ++f.next_whole;
}

TEST_P(FaultSweep, EveryFaultPointEndsAsPromisedAndLeavesTheBaseSoundOrHalfADeletion) {
  const Series s = GetParam();
  RunClean();
  if (HasFatalFailure()) return;
  Figures f;
  f.series = SeriesName(s);
  f.calls = clean_.report.calls[static_cast<int>(s.kind)];
  ASSERT_GT(f.calls, 0) << "the run makes calls of this kind";
  for (long at = 1;; ++at) {
    SCOPED_TRACE(SeriesName(s) + ", call " + std::to_string(at));
    Attempt a = RunWith(s.kind, at, s.for_good, false);
    if (a.report.present && a.report.firings == 0) {
      // The sweep's end: past the last call of the kind, the run is the one without a fault.
      EXPECT_EQ(at, f.calls + 1) << "the fault did not fire";
      EXPECT_EQ(a.run.exit_code, 0);
      EXPECT_EQ(a.run.lines, clean_.run.lines);
      break;
    }
    if (at > f.calls) {
      ADD_FAILURE() << "a fault fired past the last call of the run without one";
      break;
    }
    Judge(s, a, f);
    if (a.run.signal == 0 && a.report.present) JudgeNextRun(a, f);
    if (a.run.signal != 0 && f.broken > 3) break;  // crashing or hanging: enough said
  }
  AllFigures().push_back(f);
  std::cout << Print(f);
}

std::vector<Series> AllSeries() {
  std::vector<Series> series;
  for (t::FaultKind k : t::kAllFaultKinds) {
    series.push_back({k, false});
    series.push_back({k, true});
  }
  return series;
}

std::string SeriesTestName(const ::testing::TestParamInfo<Series>& series) {
  return std::string(t::FaultKindName(series.param.kind)) +
         (series.param.for_good ? "ForGood" : "Once");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultSweep, ::testing::ValuesIn(AllSeries()), SeriesTestName);

}  // namespace
}  // namespace postcull::faulttest
