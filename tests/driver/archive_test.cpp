// The archive of a run (--archive FILE) and its listing (--list-archive
// FILE), on the fake DOS: an entry per message deleted, appended before the
// deletion's first write; a run whose archive cannot be written deletes
// nothing more and says why; the listing prints each entry and skips one cut
// short.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/archive_listing.h"
#include "driver/driver_fixture.h"
#include "msgbase/mail_archive.h"
#include "msgbase/message_base.h"
#include "platform/crc32.h"
#include "platform/little_endian.h"
#include "tools/checker/base_checker.h"

namespace postcull::drivertest {
namespace {

constexpr const char* kArchive = "C:\\KEEP\\MAIL.PCA";

class ArchiveTest : public DriverTest {
 protected:
  void InstallOldMail(int messages) {
    b::BbsDescription d = Board();
    for (int n = 1; n <= messages; ++n)
      d.Mail().messages.push_back(Mail(n, 60, 1, n % 2 ? "JOHN SMITH" : "MARY JONES"));
    d.Mail().messages[1].text = "Line one\r\nLine\x01 two\r\n";
    Install(d);
    fake.AddFile("C:\\KEEP\\README", {});  // the directory of the archive
  }
  std::vector<ArchiveReading> Entries() const {
    std::vector<ArchiveReading> entries;
    const Bytes bytes = fake.FileBytes(kArchive);
    for (std::size_t at = 0; at < bytes.size();) {
      ArchiveReading r = DecodeArchiveEntry(bytes.data() + at, bytes.size() - at);
      if (r.kind != ArchiveReading::kEntry) break;
      at += r.size;
      entries.push_back(r);
    }
    return entries;
  }
  bool BaseSound() const {
    return checker::CheckBaseImages(FileOf(built.Base().hdr_file), FileOf(built.Base().msg_file),
                                    FileOf(built.Base().mbr_file))
        .Sound();
  }
};

TEST_F(ArchiveTest, EveryMessageDeletedIsAppendedBeforeItsFirstWrite) {
  // At each batch's first write (its journal record), the entries of its
  // deletions are already whole: one a batch, or all three in one.
  const struct {
    const char* per_batch;
    std::vector<int> seen;
  } cases[] = {{"1", {1, 2, 3}}, {"64", {3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.per_batch) + " a batch");
    InstallOldMail(3);
    fake.RemoveFile(kArchive);
    fake.SetEnv("POSTCULL_BATCH", c.per_batch);
    std::vector<int> seen;
    fake.OnCall([&](const testing::FakeCall& call) {
      if (call.op != FakeOp::kWrite || call.path != kJournalPath || call.position != 0) return;
      seen.push_back(static_cast<int>(Entries().size()));
    });
    EXPECT_EQ(Run({"--archive", kArchive, kBbsDir, "30", "1"}), 0);
    fake.OnCall(nullptr);
    EXPECT_EQ(seen, c.seen);
  }
  const std::vector<ArchiveReading> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].entry.number, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(entries[i].entry.board, kBbsDir);
    EXPECT_EQ(entries[i].entry.header_path, kHdrPath);
    EXPECT_EQ(entries[i].entry.date.year, fake.Date().year);
  }
  // The text up to its last line end: the slack of its block after it is none of it.
  EXPECT_EQ(ArchivedText(entries[1].entry), (std::vector<std::string>{"Line one", "Line two"}));
}

// Where a text ends in its blocks, which record no length: after the last CR
// LF of the last block (else at the chain's end), or before at a NUL or a
// Ctrl-Z; a mark in the slack is slack.
TEST(ArchivedTextTest, EndsWhereTheTextEnds) {
  const auto entry = [](const std::vector<std::string>& bodies, char slack) {
    ArchiveEntry e;
    for (const std::string& body : bodies) {
      std::array<std::uint8_t, kArBlockSize> block{};
      block.fill(static_cast<std::uint8_t>(slack));
      std::copy(body.begin(), body.end(), block.begin() + kTextBodyOffset);
      e.blocks.push_back(block);
    }
    return e;
  };
  const std::string full(kTextBodySize - 2, 'a');  // a block's body with its CR LF
  const struct {
    const char* what;
    std::vector<std::string> bodies;
    char slack;  // what the rest of each block holds
    std::vector<std::string> lines;
  } cases[] = {
      {"a NUL ends it", {std::string("Hi\r\n\0more\r\n")}, 'x', {"Hi"}},
      {"a Ctrl-Z ends it", {"Hi\r\n\x1Amore\r\n"}, 'x', {"Hi"}},
      {"slack after the last CR LF", {"Hi\r\nthere\r\n"}, 'x', {"Hi", "there"}},
      {"a lone CR or LF in the slack is slack", {"Hi\r\n\rxy\nz"}, 'x', {"Hi"}},
      {"a Ctrl-Z in the slack is slack", {"Hi\r\n\x1A"}, 'x', {"Hi"}},
      {"no line end: the whole chain", {"no end"}, 'z', {"no end" + std::string(245, 'z')}},
      {"the last of two blocks", {full + "\r\n", "tail\r\n"}, 'q', {full, "tail"}},
      {"a last block without a line end is shown whole",
       {full + "\r\n", "tail"},
       'q',
       {full, "tail" + std::string(247, 'q')}},
      {"no blocks", {}, 'x', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ArchivedText(entry(c.bodies, c.slack)), c.lines);
  }
}

// The archive's second append fails (a refused write, a full disk): message 2
// is not deleted, nor is message 3; message 1 is, and is in the archive; the
// base is sound and the run ends with 2 and the reason.
TEST_F(ArchiveTest, AnArchiveThatCannotBeWrittenEndsTheRunBeforeTheNextDeletion) {
  const struct {
    const char* what;
    bool short_write;
    const char* reason;
  } cases[] = {{"a refused write", false, "access denied"},
               {"a full disk", true, "the disk is full"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOldMail(3);
    fake.RemoveFile(kArchive);
    if (c.short_write) {
      fake.ShortLater(FakeOp::kWrite, kArchive, 1, 1, 10);
    } else {
      fake.FailLater(FakeOp::kWrite, kArchive, 1, 1, kDosAccessDenied);
    }
    const std::size_t from = Lines().size();
    EXPECT_EQ(Run({"--archive", kArchive, kBbsDir, "30", "1"}), 2);
    const std::vector<std::string> all = Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(from),
                                         all.end());
    // Rows joined without their blanks: a long line wraps at a blank.
    auto unspaced = [](std::string text) {
      std::erase(text, ' ');
      return text;
    };
    std::string screen;
    for (const std::string& l : lines) screen += unspaced(l);
    EXPECT_NE(
        screen.find(unspaced(std::string("The archive ") + kArchive + " could not be written (" +
                             c.reason + "): message 2 and the messages after it were not deleted")),
        std::string::npos)
        << screen;
    EXPECT_EQ(ReportedNumbers(lines), std::vector<std::int32_t>{1});
    EXPECT_TRUE(BaseSound());
    const Bytes hdr = FileOf(built.Base().hdr_file);
    EXPECT_EQ(LoadLE<std::int32_t>(&hdr[12 + 83]), 2) << "messages 2 and 3 stay";
    EXPECT_EQ(Entries().size(), 1u);
    EXPECT_FALSE(fake.HasFile(kJournalPath)) << "no deletion was left unfinished";
  }
}

// The listing: each entry with its number, date, sender, recipient, reads and
// text; an entry cut short is named, and the listing goes on after it.
TEST_F(ArchiveTest, TheListingPrintsEachEntryAndSkipsOneCutShort) {
  InstallOldMail(3);
  ASSERT_EQ(Run({"--archive", kArchive, kBbsDir, "30", "1"}), 0);
  Bytes bytes = fake.FileBytes(kArchive);
  const std::int32_t first = LoadLE<std::int32_t>(&bytes[kArEntrySizeOffset]);
  bytes[static_cast<std::size_t>(first) + kArHeaderOffset + 30] ^= 0x20;  // the second entry
  fake.AddFile(kArchive, bytes);
  fake.ClearCalls();
  EXPECT_EQ(Run({"--list-archive", kArchive}), 65) << "an entry was cut short";
  std::vector<std::string> lines = Lines();
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Message Number 1   deleted "));
  EXPECT_FALSE(has("Message Number 2   deleted "));
  EXPECT_TRUE(has("Message Number 3   deleted "));
  EXPECT_TRUE(has("The entry at offset " + std::to_string(first) +
                  " of the archive is cut short or damaged: left out"));
  EXPECT_TRUE(has("  To: JOHN SMITH"));
  EXPECT_TRUE(has("From: SYSOP"));
  EXPECT_TRUE(has("Read: 1 Times"));
  EXPECT_TRUE(has("2 messages in C:\\KEEP\\MAIL.PCA, 1 entries cut short"));
  EXPECT_EQ(Run({"--list-archive", "C:\\KEEP\\NONE.PCA"}), 66);
}

// A listing ends with 0 only for an archive read whole: an entry cut short is
// 65 (above); a file that is not an archive is refused with one line and 65;
// an empty one is an archive without entries.
TEST_F(ArchiveTest, TheListingRefusesWhatIsNotAnArchiveWhole) {
  InstallOldMail(2);
  ASSERT_EQ(Run({"--archive", kArchive, kBbsDir, "30", "1"}), 0);
  const Bytes archive = fake.FileBytes(kArchive);
  const struct {
    const char* what;
    Bytes bytes;
    int exit_code;
    std::vector<std::string> lines;  // "" for "any lines"
  } cases[] = {
      {"an archive", archive, 0, {}},
      {"an empty file", {}, 0, {"0 messages in C:\\KEEP\\MAIL.PCA"}},
      {"not an archive",
       Bytes{'M', 'Z', 0x90, 0, 3, 0},
       65,
       {"The file C:\\KEEP\\MAIL.PCA is not an archive of POSTCULL: nothing listed"}},
      {"cut short in its first entry", Bytes{'P', 'C'}, 65, {}},
      {"cut short in its last entry", Bytes(archive.begin(), archive.end() - 1), 65, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.AddFile(kArchive, c.bytes);
    const std::size_t from = Lines().size();
    EXPECT_EQ(Run({"--list-archive", kArchive}), c.exit_code);
    const std::vector<std::string> all = Lines();
    if (!c.lines.empty()) {
      EXPECT_EQ(
          std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()),
          c.lines);
    }
  }
}

}  // namespace
}  // namespace postcull::drivertest
