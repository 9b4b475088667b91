// Faults in the middle of a run, with the journal: a write (or, with
// --durable, a commit) that fails, once, at each place of a run in turn, of
// each of the base's three files and of the journal. The run ends with the
// WRITE line and exit code 2, its exit chain closing everything; a deletion
// it cut short stays in the journal, and the next run finishes it before
// anything else. The board is then byte for byte what one run makes of it,
// and the journal is gone.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver_fixture.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/deletion_recovery.h"

namespace postcull::drivertest {
namespace {

constexpr DosError kWriteFault = 29;

class JournalFaultTest : public DriverTest {
 protected:
  b::BbsDescription FaultBoard() const {
    b::BbsDescription d = Board();
    for (int n = 1; n <= 6; ++n)
      d.Mail().messages.push_back(Mail(n, n % 3 == 0 ? 5 : 90, 1, n % 2 ? "JOHN SMITH" : "SYSOP"));
    d.Mail().messages[3].reply_to = 2;
    d.Mail().messages[5].share_text_of = 5;
    return d;
  }
  void Fresh() {
    fake.ClearScripts();
    for (const auto& [key, bytes] : built.files) fake.AddFile(DosPathOf(key), bytes);
    fake.RemoveFile(kJournalPath);
  }
  bool Unfinished() const {
    const Bytes bytes = fake.FileBytes(kJournalPath);
    JournalRecord record;
    return !bytes.empty() &&
           DecodeRecord(bytes.data(), bytes.size(), record) == RecordReading::kWhole &&
           !record.Done();
  }
};

TEST_F(JournalFaultTest, AFaultInsideADeletionIsFinishedByTheNextRun) {
  Install(FaultBoard());
  const std::vector<std::string> plain = {kBbsDir, "30", "1"};
  ASSERT_EQ(Run(plain), 0);
  const std::map<std::string, Bytes> whole = Files();
  const struct {
    const char* what;
    FakeOp op;
    bool durable;
  } kinds[] = {{"a write", FakeOp::kWrite, false}, {"a commit", FakeOp::kCommit, true}};
  int faults = 0, inside = 0;
  for (const auto& kind : kinds) {
    for (const char* path : {kHdrPath, kMsgPath, kMbrPath, kJournalPath}) {
      for (int skip = 0;; ++skip) {
        SCOPED_TRACE(std::string(kind.what) + " of " + path + " after " + std::to_string(skip));
        Fresh();
        fake.FailLater(kind.op, path, skip, 1, kWriteFault);
        std::vector<std::string> args = plain;
        if (kind.durable) args.insert(args.begin(), "--durable");
        const int code = Run(args);
        if (code == 0) break;  // the run made no more such calls
        ++faults;
        ASSERT_EQ(code, 2);
        for (const char* f : {kHdrPath, kMsgPath, kMbrPath, kJournalPath})
          EXPECT_EQ(fake.HeldRegionCount(f), 0) << f;
        if (Unfinished()) ++inside;
        const std::size_t from = Lines().size();
        const int next = Run(plain);
        if (next != 0) {
          std::string screen;
          const std::vector<std::string> lines = Lines();
          for (std::size_t i = from; i < lines.size(); ++i) screen += lines[i] + "\n";
          ADD_FAILURE() << "the next run ended with " << next << ":\n" << screen;
          return;
        }
        EXPECT_EQ(Files(), whole);
        EXPECT_FALSE(fake.HasFile(kJournalPath));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(faults, 40);
  EXPECT_GT(inside, 20);
  RecordProperty("faults", faults);
  RecordProperty("inside_a_deletion", inside);
}

}  // namespace
}  // namespace postcull::drivertest
