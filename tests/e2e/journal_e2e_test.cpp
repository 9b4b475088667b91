// The journal, recovery, --durable and --archive with the built program: a
// run killed with SIGKILL just after each of its writes in turn (the
// kill-point build), then the next run, --recover, --check and --dry-run on
// what it left; the archive as a sysop lists it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "driver/archive_listing.h"
#include "driver/pending_record.h"
#include "driver/run_sequence.h"
#include "e2e/board_test.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/deletion_recovery.h"
#include "msgbase/mail_archive.h"

namespace postcull::e2e {
namespace {

const std::vector<std::int32_t> kSelected = {1, 3, 5, 6};  // "30 1"

class JournalRun : public BoardTest {
 protected:
  ProgramRun RunKilled(long after_write, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = Root();
    options.env["POSTCULL_DRIVE_C"] = Root();
    options.env["POSTCULL_KILL_AFTER_WRITE"] = std::to_string(after_write);
    return RunBinary(KillpointBinary(), args, options);
  }
  std::string JournalPath() const { return HostPath("BBS/MAIL/MAIL.PCJ"); }
  bool JournalThere() const { return std::ifstream(JournalPath()).good(); }
  static bool Has(const ProgramRun& run, const std::string& text) {
    return run.stdout_text.find(text) != std::string::npos;
  }
};

// Killed just after its first write, its second, and so on until a run
// goes through: every next run finishes what the killed one left and makes
// the rest, and the board is byte for byte what one run makes of it (the
// journal gone). The next run says that it finished a deletion exactly when
// the kill fell inside one.
TEST_F(JournalRun, AKillAfterAnyWriteIsFinishedByTheNextRun) {
  int inside = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    Fresh();
    Write(KillBoard());
    const ProgramRun killed = RunKilled(n, {"C:\\BBS", "30", "1"});
    if (killed.signal == 0) {
      EXPECT_EQ(killed.exit_code, 0) << killed.stdout_text << killed.stderr_text;
      EXPECT_GT(n, 20) << "a run of four deletions writes more than that";
      break;
    }
    ASSERT_EQ(killed.signal, SIGKILL);
    const ProgramRun next = Run({"C:\\BBS", "30", "1"});
    ASSERT_EQ(next.exit_code, 0) << next.stdout_text << next.stderr_text;
    if (Has(next, kFinishedLine)) ++inside;
    EXPECT_FALSE(Has(next, kDroppedLine)) << "every record is written whole in one write";
    ExpectDeleted(kSelected);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(inside, 10);
}

// --recover finishes the deletions of the batch a killed run left (here
// every selected message: the board's four fit one batch), and nothing else;
// a second --recover has nothing to do. --check and --dry-run on such a base
// change no byte of any file, the journal's included: the check reports the
// pending record beside its findings (exit code 65: a run would change the
// base), the dry run says how to finish it.
TEST_F(JournalRun, RecoverCheckAndDryRunOnADeletionCutShort) {
  const struct {
    std::vector<std::string> args;
    const char* says;
    bool finishes;
    int exit_code;
  } cases[] = {
      {{"--recover", "C:\\BBS"}, kFinishedLine, true, 0},
      {{"--check", "C:\\BBS"},
       "C:\\BBS\\MAIL\\MAIL.PCJ: the deletion of message 1 is unfinished",
       false,
       65},
      {{"--dry-run", "C:\\BBS", "30", "1"}, "Messages that would be deleted: ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Fresh();
    Write(KillBoard());
    // Inside the first deletion: its record and three of its writes made.
    ASSERT_EQ(RunKilled(7, {"C:\\BBS", "30", "1"}).signal, SIGKILL);
    ASSERT_TRUE(JournalThere());
    const FileTree killed = Files();
    const ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.stdout_text << run.stderr_text;
    EXPECT_TRUE(Has(run, c.says)) << run.stdout_text;
    EXPECT_EQ(JournalThere(), !c.finishes);
    if (c.finishes) {
      EXPECT_TRUE(Has(run, std::string(kFinishedLine) + "1" + kWrittenForwardText))
          << run.stdout_text;
      ExpectDeleted(kSelected);
      const ProgramRun again = Run({"--recover", "C:\\BBS"});
      EXPECT_EQ(again.exit_code, 0);
      EXPECT_EQ(again.lines, std::vector<std::string>{kNothingUnfinishedLine});
      continue;
    }
    EXPECT_TRUE(SameTree(Files(), killed));
    const std::string how = "postcull --recover C:\\BBS finishes it";
    EXPECT_NE((c.exit_code == 0 ? run.stderr_text : run.stdout_text).find(how), std::string::npos)
        << run.stdout_text << run.stderr_text;
  }
}

// --discard-unfinished drops the pending record on purpose: one line naming
// the message, the base files exactly as the killed run left them, the
// journal gone; --check then finds nothing pending (the base half made is
// its finding), and a second discard has nothing to drop.
TEST_F(JournalRun, DiscardUnfinishedDropsThePendingRecordAndLeavesTheBase) {
  Write(KillBoard());
  ASSERT_EQ(RunKilled(7, {"C:\\BBS", "30", "1"}).signal, SIGKILL);
  FileTree killed = Files();
  const ProgramRun discard = Run({"--discard-unfinished", "C:\\BBS"});
  EXPECT_EQ(discard.exit_code, 0) << discard.stderr_text;
  EXPECT_EQ(discard.lines,
            std::vector<std::string>{std::string(kDiscardedLine) + "1" + kDiscardedText});
  EXPECT_EQ(discard.stderr_text, "");
  EXPECT_FALSE(JournalThere());
  killed.erase("BBS/MAIL/MAIL.PCJ");
  EXPECT_TRUE(SameTree(Files(), killed));
  const ProgramRun check = Run({"--check", "C:\\BBS"});
  EXPECT_EQ(check.stdout_text.find(kPendingText), std::string::npos) << check.stdout_text;
  const ProgramRun again = Run({"--discard-unfinished", "C:\\BBS"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.lines, std::vector<std::string>{kJournalHoldsNothingLine});
  EXPECT_TRUE(SameTree(Files(), killed));
}

// A journal record whose base is another's: the run ends as damaged data
// with nothing written, naming the record and advising the checker.
TEST_F(JournalRun, ARecordOfAnotherBaseEndsTheRunAsDamagedData) {
  Write(KillBoard());
  ASSERT_EQ(RunKilled(7, {"C:\\BBS", "30", "1"}).signal, SIGKILL);
  std::ifstream in(JournalPath(), std::ios::binary);
  Bytes journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  JournalRecord record;
  ASSERT_EQ(DecodeRecord(journal.data(), journal.size(), record), RecordReading::kWhole);
  record.header_path = "C:\\OTHER\\MAIL.HDR";
  Bytes bytes = EncodeRecord(record);
  bytes.resize(bytes.size() + kEndMarkSize, 0);
  std::ofstream(JournalPath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const FileTree before = Files();
  const ProgramRun run = Run({"C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 65);
  EXPECT_NE(run.stderr_text.find("Damaged data in C:\\BBS\\MAIL\\MAIL.PCJ"), std::string::npos)
      << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("C:\\OTHER\\MAIL.HDR"), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("postcull --check"), std::string::npos) << run.stderr_text;
  EXPECT_TRUE(SameTree(Files(), before));
}

// --durable: the journal and the three files are synced around each
// deletion (the host's counts of its calls); without it nothing is synced.
// The bytes written to the board are the same.
TEST_F(JournalRun, DurableSyncsAroundEachDeletionAndWritesTheSameBytes) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "--durable" : "plain");
    Fresh();
    Write(KillBoard());
    RunOptions options;
    const std::string counts = HostPath("counts.txt");
    options.env["POSTCULL_CALL_COUNTS"] = counts;
    std::vector<std::string> args = {"C:\\BBS", "30", "1"};
    if (durable) args.insert(args.begin(), "--durable");
    const ProgramRun run = Run(args, options);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::ifstream in(counts);
    std::string name;
    long value = -1, fsyncs = -1;
    while (in >> name >> value)
      if (name == "fsync") fsyncs = value;
    in.close();
    std::remove(counts.c_str());
    // Per deletion: the journal, then the three files; the journal's directory once.
    EXPECT_EQ(fsyncs, durable ? 4 * static_cast<long>(kSelected.size()) + 1 : 0);
    ExpectDeleted(kSelected);
  }
}

// --archive FILE: every message deleted, appended before its deletion with
// its header and text blocks exactly as the base held them; --list-archive
// prints them. An archive that cannot be opened: nothing is deleted.
TEST_F(JournalRun, TheArchiveKeepsWhatWasDeletedAsTheBaseHeldIt) {
  Write(KillBoard());
  // Beside the board, not in it: the board's files are compared as a whole.
  TempDir elsewhere("archive");
  const std::string archive = elsewhere / "mail-archive.pca";
  const ProgramRun run = Run({"--archive", archive, "C:\\BBS", "30", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ExpectDeleted(kSelected);
  std::ifstream in(archive, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const b::BaseLayout& layout = built.Base();
  std::size_t at = 0;
  std::vector<std::int32_t> deleted_before;
  for (std::int32_t number : kSelected) {
    SCOPED_TRACE("message " + std::to_string(number));
    // The base as it stood when this message was deleted: the ones before it gone.
    FileTree then = ExpectedAfterDeleting(built, deleted_before);
    deleted_before.push_back(number);
    const Bytes& hdr = then[layout.hdr_file];
    const Bytes& msg = then[layout.msg_file];
    const ArchiveReading r = DecodeArchiveEntry(bytes.data() + at, bytes.size() - at);
    ASSERT_EQ(r.kind, ArchiveReading::kEntry);
    const ArchiveEntry& e = r.entry;
    const b::MessageLayout& m = layout.Message(number);
    EXPECT_EQ(e.number, number);
    EXPECT_EQ(e.record, m.record);
    EXPECT_EQ(e.board, "C:\\BBS");
    EXPECT_EQ(e.header_path, "C:\\BBS\\MAIL\\MAIL.HDR");
    EXPECT_EQ(e.base_name, "MAIL");
    EXPECT_TRUE(
        std::equal(e.header.begin(), e.header.end(),
                   hdr.begin() + static_cast<std::ptrdiff_t>(layout.HeaderOffset(m.record))));
    ASSERT_EQ(e.blocks.size(), m.text_chain.size());
    for (std::size_t i = 0; i < e.blocks.size(); ++i) {
      const std::size_t t = layout.TextOffset(m.text_chain[i]);
      EXPECT_TRUE(std::equal(e.blocks[i].begin(), e.blocks[i].end(),
                             msg.begin() + static_cast<std::ptrdiff_t>(t)))
          << i;
    }
    at += r.size;
  }
  EXPECT_EQ(at, bytes.size());

  const ProgramRun list = RunPostcull({"--list-archive", archive}, {});
  EXPECT_EQ(list.exit_code, 0) << list.stderr_text;
  EXPECT_TRUE(Has(list, "Message Number 5   deleted ")) << list.stdout_text;
  EXPECT_TRUE(Has(list, "From: JOHN SMITH")) << list.stdout_text;
  EXPECT_TRUE(Has(list, "  To: SYSOP")) << list.stdout_text;
  EXPECT_TRUE(Has(list, "Read: 3 Times")) << list.stdout_text;
  EXPECT_TRUE(Has(list, std::string(100, 't'))) << list.stdout_text;
  EXPECT_TRUE(Has(list, "4 messages in " + archive)) << list.stdout_text;

  Fresh();
  Write(KillBoard());
  const ProgramRun refused = Run({"--archive", elsewhere / "no/such/dir/archive", "C:\\BBS", "30"});
  EXPECT_EQ(refused.exit_code, 66);
  EXPECT_NE(refused.stderr_text.find("could not be opened"), std::string::npos)
      << refused.stderr_text;
  EXPECT_TRUE(SameTree(Files(), built.files));
}

}  // namespace
}  // namespace postcull::e2e
