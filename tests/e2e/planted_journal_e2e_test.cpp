// Journal records planted beside a base they do not fit, with the built
// program: each record is a real one, left by a run of the kill-point build
// killed inside a deletion, and is put as MAIL.PCJ beside
//   - its own base as the killed run left it (the one row that fits: it must
//     be finished, and the base be sound after);
//   - a fresh copy of the same board, as when a sysop puts the base back from
//     a backup and MAIL.PCJ stays (a small board, and a board of 120 or more
//     messages with the run killed near its 200th write);
//   - another copy of the board, with other messages under the same Numbers;
//   - the same base after the deletion was finished and the base moved on;
//   - its own base with bytes the deletion changes set to values that are
//     neither the ones before nor after it (every such byte of the header
//     file, or one run of them), as no node's protocol would leave them;
//   - the same board without the message the record deletes.
// For each: --check changes no byte of any file, MAIL.PCJ included, and names
// the record's message; then --recover, and a run, each on its own copy,
// either refuse (exit 65, a line naming MAIL.PCJ, every byte of the base
// unchanged and the journal holding the same records; or, on a base damaged
// past what the record explains, the read failure of any run, exit 2, with
// every byte unchanged) or apply the record, and the base is never less sound
// than it was: no more problems (the checker's), sound when it was sound, and
// sound after when the record is the base's own and the base was only half
// made.
//
// The records are made by the program, so this test does not depend on how a
// record is laid out; only the rows of changed bytes touch the base, never the
// journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "driver/pending_record.h"
#include "e2e/board_test.h"
#include "msgbase/deletion_journal.h"
#include "tools/builder/random_base.h"
#include "tools/nodesim/base_snapshot.h"

namespace postcull::e2e {
namespace {

namespace ns = postcull::nodesim;

const char* const kJournalKey = "BBS/MAIL/MAIL.PCJ";

// Another copy of the board: the same Numbers, other messages (other
// recipients, dates and texts, another thread, no shared text).
b::BbsDescription OtherCopyOfTheBoard() {
  b::BbsDescription d = Board();
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      Mail(1, 70, 1, "MARY JONES", "SYSOP"),      Mail(2, 65, 4, "JOHN SMITH", "SYSOP"),
      Mail(3, 3, 0, "SYSOP", "MARY JONES"),       Mail(4, 60, 2, "MARY JONES", "JOHN SMITH"),
      Mail(5, 55, 1, "MARY JONES", "JOHN SMITH"), Mail(6, 45, 2, "JOHN SMITH", "MARY JONES"),
  };
  mail.messages[3].reply_to = 2;
  mail.messages[5].reply_to = 4;
  mail.messages[1].text = std::string(700, 'o');
  mail.free_text_blocks = 3;
  return d;
}

// The small board after its four deletions, packed (the BBS's own tools
// renumber records), with a new message: message 2 in header record 1, where
// message 1 was, 4 in record 2, and 7 new in record 3.
b::BbsDescription SmallBoardPackedWithANewPost() {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(2, 5, 2, "MARY JONES"), Mail(4, 70, 0, "JOHN SMITH"),
                       Mail(7, 1, 0, "MARY JONES", "SYSOP")};
  return d;
}

// The small board without message 6.
b::BbsDescription SmallBoardWithout6() {
  b::BbsDescription d = KillBoard();
  d.Mail().messages.pop_back();
  return d;
}

// A board of 120 or more messages, made from a fixed seed.
b::BbsDescription LargeBoard() {
  b::BbsDescription d = Board();
  for (std::uint64_t seed = 16;; ++seed) {
    d.Mail() = b::RandomBaseDescription(seed, {.min_messages = 120, .max_messages = 160});
    if (d.Mail().messages.size() >= 120) return d;
  }
}

const std::vector<std::string> kSmallCriteria = {"C:\\BBS", "30", "1"};
const std::vector<std::string> kLargeCriteria = {"C:\\BBS", "30", "0"};

// The Numbers of the messages of `board` that a run with `criteria` keeps.
std::vector<std::int32_t> KeptBy(b::BbsDescription board,
                                 const std::vector<std::string>& criteria) {
  const int numdays = std::stoi(criteria[1]);
  const int mtread = std::stoi(criteria[2]);
  std::vector<std::int32_t> kept;
  std::int32_t last = 0;
  for (const b::MessageDescription& m : board.Mail().messages) {
    last = m.number != 0 ? m.number : last + 1;
    if (!m.date && (m.age_days < numdays || m.times_read < mtread)) kept.push_back(last);
  }
  return kept;
}

// One row: the files to plant the record in (MAIL.PCJ among them), the
// board they are of (for the checker), the message the record deletes.
struct Planted {
  FileTree files;
  b::BuiltBbs built;
  std::int32_t number = 0;
  std::vector<std::string> criteria;
  // The messages that the criteria keep: neither a recovery nor a run may
  // take them, whatever record lies beside them.
  std::vector<std::int32_t> kept;
  // The record is the base's own and the base holds nothing a node did: the
  // record must be applied, and the base be sound after.
  bool own = false;
};

// A run of the kill-point build, killed just after its write number `after`.
struct Killed {
  FileTree files;           // every file as the kill left them
  std::int32_t number = 0;  // the message whose deletion the journal shows pending; 0: none
};

class PlantedJournal : public BoardTest {
 protected:
  Killed KillAfter(const b::BbsDescription& board, long after,
                   const std::vector<std::string>& criteria) {
    Fresh();
    Write(board);
    RunOptions options;
    options.cwd = Root();
    options.env["POSTCULL_DRIVE_C"] = Root();
    options.env["POSTCULL_KILL_AFTER_WRITE"] = std::to_string(after);
    Killed k;
    if (RunBinary(KillpointBinary(), criteria, options).signal != SIGKILL) return k;
    k.files = Files();
    if (k.files.count(kJournalKey) == 0) return k;
    // Which message the record deletes, as --check names it (the check
    // changes nothing; the test below holds it to that).
    const ProgramRun check = Run({"--check", "C:\\BBS"});
    const std::string mark = "MAIL.PCJ: the deletion of message ";
    const std::size_t at = check.stdout_text.find(mark);
    if (at != std::string::npos) k.number = std::atoi(check.stdout_text.c_str() + at + mark.size());
    return k;
  }

  // The kill that falls in the middle of the deletion of `number`: every kill
  // point after which the journal shows that deletion pending, the middle one
  // taken (some of its writes made, some not).
  Killed KillInside(const b::BbsDescription& board, std::int32_t number,
                    const std::vector<std::string>& criteria) {
    std::vector<long> inside;
    for (long n = 1; n < 400; ++n) {
      const Killed k = KillAfter(board, n, criteria);
      if (k.files.empty()) break;  // the run went through
      if (k.number == number) inside.push_back(n);
      if (k.number != number && !inside.empty()) break;
    }
    if (inside.empty()) {
      ADD_FAILURE() << "no kill fell inside the deletion of message " << number;
      return {};
    }
    return KillAfter(board, inside[inside.size() / 2], criteria);
  }

  // The first kill from write `from` on that leaves a deletion pending.
  Killed KillFrom(const b::BbsDescription& board, long from,
                  const std::vector<std::string>& criteria) {
    for (long n = from; n < from + 100; ++n) {
      Killed k = KillAfter(board, n, criteria);
      if (k.number != 0) return k;
    }
    ADD_FAILURE() << "no kill from write " << from << " on fell inside a deletion";
    return {};
  }

  // `board` as built, with `journal` beside its base.
  Planted PlantIn(const b::BbsDescription& board, const Killed& killed,
                  const std::vector<std::string>& criteria) {
    Planted p;
    p.built = b::BuildBbs(board);
    p.files = p.built.files;
    p.files[kJournalKey] = killed.files.at(kJournalKey);
    p.number = killed.number;
    p.criteria = criteria;
    p.kept = KeptBy(board, criteria);
    return p;
  }

  void Put(const Planted& p) {
    Fresh();
    WriteTree(Root(), p.files);
  }
  checker::CheckReport Check(const Planted& p) const { return CheckMail(p.built, Root()); }
  ns::BaseSnapshot Snapshot(const Planted& p) const {
    return ns::SnapshotBaseFiles(HostPath(p.built.Base().hdr_file),
                                 HostPath(p.built.Base().msg_file));
  }
};

// The bytes of the header file that deleting `number` after `before` changes
// (the oracle's deletion), as runs of offsets.
std::vector<std::vector<std::size_t>> ChangedRuns(const b::BuiltBbs& built,
                                                  const std::vector<std::int32_t>& before,
                                                  std::int32_t number) {
  std::vector<std::int32_t> with = before;
  with.push_back(number);
  const std::string& hdr = built.Base().hdr_file;
  const Bytes a = ExpectedAfterDeleting(built, before).at(hdr);
  const Bytes z = ExpectedAfterDeleting(built, with).at(hdr);
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t i = 0; i < a.size() && i < z.size(); ++i) {
    if (a[i] == z[i]) continue;
    if (runs.empty() || runs.back().back() + 1 != i) runs.emplace_back();
    runs.back().push_back(i);
  }
  return runs;
}

// Sets each byte at `offsets` of `file` to a value it has neither before the
// deletion nor after it.
void Unexplained(Bytes& file, const Bytes& before, const Bytes& after,
                 const std::vector<std::size_t>& offsets) {
  for (std::size_t i : offsets) {
    std::uint8_t v = static_cast<std::uint8_t>(before[i] ^ 0x80);
    if (v == after[i]) v = static_cast<std::uint8_t>(before[i] ^ 0x40);
    file[i] = v;
  }
}

// Every file byte for byte, but the journal as it reads: the same records
// in the same states. A refusal after a repair that was undone leaves the
// undone record's bytes past the journal's end mark, where nothing reads
// them.
bool SameBaseAndJournal(FileTree now, FileTree was) {
  const auto records = [](const FileTree& tree) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
    const auto it = tree.find(kJournalKey);
    if (it == tree.end()) return out;
    const JournalContents contents = DecodeJournal(it->second.data(), it->second.size());
    for (const JournalRecord& r : contents.records) out.emplace_back(r.checksum, r.state);
    return out;
  };
  if (records(now) != records(was)) return false;
  now.erase(kJournalKey);
  was.erase(kJournalKey);
  return SameTree(now, was);
}

TEST_F(PlantedJournal, ARecordThatDoesNotFitIsRefusedOrAppliedAndTheBaseIsNeverLessSound) {
  const b::BbsDescription small = KillBoard();
  const b::BuiltBbs small_built = b::BuildBbs(small);
  const std::string hdr = small_built.Base().hdr_file;

  std::vector<std::pair<std::string, Planted>> rows;
  {
    // The record of the deletion of 3, on its own base as the kill left it.
    const Killed of3 = KillInside(small, 3, kSmallCriteria);
    ASSERT_EQ(of3.number, 3);
    Planted own;
    own.built = small_built;
    own.files = of3.files;
    own.number = 3;
    own.criteria = kSmallCriteria;
    own.kept = KeptBy(small, kSmallCriteria);
    own.own = true;
    rows.emplace_back("its own base as the killed run left it", own);

    // The same, with bytes the deletion writes set as no protocol leaves them.
    const Bytes before = ExpectedAfterDeleting(small_built, {1}).at(hdr);
    const Bytes after = ExpectedAfterDeleting(small_built, {1, 3}).at(hdr);
    const auto runs = ChangedRuns(small_built, {1}, 3);
    ASSERT_FALSE(runs.empty());
    Planted every = own;
    every.own = false;
    for (const auto& run : runs) Unexplained(every.files[hdr], before, after, run);
    rows.emplace_back("its own base, every byte of the header file the deletion changes changed",
                      every);
    Planted one = own;
    one.own = false;
    Unexplained(one.files[hdr], before, after, runs.front());
    rows.emplace_back("its own base, one run of bytes the deletion changes changed", one);

    rows.emplace_back("a fresh copy of the board (a base put back from a backup)",
                      PlantIn(small, KillInside(small, 5, kSmallCriteria), kSmallCriteria));
    // Message 2 is old and read there, young here: the criteria keep it.
    rows.emplace_back(
        "another copy of the board, other messages under the same Numbers",
        PlantIn(small, KillInside(OtherCopyOfTheBoard(), 2, kSmallCriteria), kSmallCriteria));

    // An older deletion: the record of the deletion of 1, planted after the
    // next run finished it and deleted the others.
    const Killed of1 = KillInside(small, 1, kSmallCriteria);
    ASSERT_EQ(of1.number, 1);
    Fresh();
    WriteTree(Root(), of1.files);
    const ProgramRun finished = Run(kSmallCriteria);
    ASSERT_EQ(finished.exit_code, 0) << finished.stderr_text;
    Planted older;
    older.built = small_built;
    older.files = Files();
    ASSERT_EQ(older.files.count(kJournalKey), 0u);
    older.files[kJournalKey] = of1.files.at(kJournalKey);
    older.number = 1;
    older.criteria = kSmallCriteria;
    older.kept = KeptBy(small, kSmallCriteria);
    rows.emplace_back("the same base after that deletion was finished and the base moved on",
                      older);
    rows.emplace_back("the same base moved on further: packed, its records reused by a new post",
                      PlantIn(SmallBoardPackedWithANewPost(), of1, kSmallCriteria));

    rows.emplace_back(
        "the same board without the message the record deletes",
        PlantIn(SmallBoardWithout6(), KillInside(small, 6, kSmallCriteria), kSmallCriteria));
  }
  {
    const b::BbsDescription large = LargeBoard();
    rows.emplace_back(
        "a fresh copy of a board of 120 or more messages, the run killed near "
        "its 200th write",
        PlantIn(large, KillFrom(large, 200, kLargeCriteria), kLargeCriteria));
  }

  int refused = 0, applied = 0;
  for (const auto& [name, p] : rows) {
    SCOPED_TRACE(name + " (the record deletes message " + std::to_string(p.number) + ")");
    ASSERT_NE(p.number, 0);
    Put(p);
    const FileTree before = Files();
    const checker::CheckReport was = Check(p);
    const ns::BaseSnapshot had = Snapshot(p);

    // --check: every byte stays, MAIL.PCJ's too; the record is named.
    const ProgramRun check = Run({"--check", "C:\\BBS"});
    EXPECT_EQ(check.exit_code, 65) << check.stdout_text << check.stderr_text;
    EXPECT_NE(check.stdout_text.find("MAIL.PCJ: the deletion of message " +
                                     std::to_string(p.number) + kPendingText),
              std::string::npos)
        << check.stdout_text;
    EXPECT_TRUE(SameTree(Files(), before)) << "--check changed a file";

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--recover", "C:\\BBS"}, p.criteria}) {
      SCOPED_TRACE(args[0]);
      Put(p);
      const ProgramRun run = Run(args);
      const checker::CheckReport now = Check(p);
      const bool unchanged = SameTree(Files(), before);
      std::cout << "  " << name << " (message " << p.number << "), " << args[0] << ": exit "
                << run.exit_code << ", problems " << was.problems.size() << " before, "
                << now.problems.size() << " after"
                << (unchanged ? ", every byte unchanged" : ", written") << "\n    "
                << (run.lines.empty() ? std::string() : run.lines.front()) << "\n";
      if (run.exit_code == 65) {
        ++refused;
        EXPECT_FALSE(p.own) << "the base's own record was refused: " << run.stderr_text;
        EXPECT_NE(run.stderr_text.find("MAIL.PCJ"), std::string::npos) << run.stderr_text;
        EXPECT_TRUE(SameBaseAndJournal(Files(), before))
            << "refused, but written: " << run.stdout_text << run.stderr_text;
        continue;
      }
      if (run.exit_code == 2 && !was.Sound()) {
        // A base damaged past what the record explains (a link past the end
        // of its file) stops the recovery as it stops any run: a read
        // failure, before anything is written.
        ++refused;
        EXPECT_NE(run.stderr_text.find("READ Error"), std::string::npos) << run.stderr_text;
        EXPECT_TRUE(SameTree(Files(), before))
            << "stopped, but written: " << run.stdout_text << run.stderr_text;
        continue;
      }
      ++applied;
      EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
      EXPECT_LE(now.problems.size(), was.problems.size())
          << "before:" << Describe(was) << "\nafter:" << Describe(now) << "\n"
          << run.stdout_text;
      const ns::BaseSnapshot has = Snapshot(p);
      for (const std::int32_t n : p.kept) {
        const auto it = had.messages.find(n);
        if (it == had.messages.end()) continue;
        const auto now_it = has.messages.find(n);
        EXPECT_TRUE(now_it != has.messages.end() && now_it->second.from == it->second.from &&
                    now_it->second.to == it->second.to &&
                    now_it->second.digest == it->second.digest)
            << "message " << n << ", which the criteria keep, is gone or changed\n"
            << run.stdout_text;
      }
      if (was.Sound() || p.own) {
        EXPECT_TRUE(now.Sound()) << "before:" << Describe(was) << "\nafter:" << Describe(now)
                                 << "\n"
                                 << run.stdout_text;
      }
    }
  }
  std::cout << "planted records: " << rows.size() << " rows, " << refused << " refused, " << applied
            << " applied (--recover and a run each)\n";
}

}  // namespace
}  // namespace postcull::e2e
