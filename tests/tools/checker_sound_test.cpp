// Sound bases are found sound, with only the notes they deserve; the notes
// that leave a base sound (stale hints, replies naming deleted messages) are
// notes and not problems; the three files are found as an emulator leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/checker_test_base.h"
#include "tools/builder/bbs_builder.h"
#include "tools/checker/base_checker.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::checker {
namespace {

using namespace postcull::layout;
using testing::Build;
using testing::Message;
using testing::StandardBase;
using testing::StandardDescription;
using testing::TempDir;
using testing::TestBase;

using testing::Check;
using testing::Lines;

TEST(CheckerSoundTest, StandardBaseIsSoundWithItsOneNote) {
  CheckReport r = Check(StandardBase());
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_TRUE(r.files_read);
  EXPECT_EQ(Lines(r.notes), "message 2049 (record 8): recipient \"NOBODY\" has no member record\n");
  EXPECT_EQ(r.messages, 8);
  EXPECT_EQ(r.members, 5);
  EXPECT_EQ(r.text_blocks, 8);
}

TEST(CheckerSoundTest, EmptyBaseIsSound) {
  builder::BaseDescription d;
  d.members = {{.name = "SYSOP"}};
  CheckReport r = Check(Build(d));
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_TRUE(r.notes.empty()) << Lines(r.notes);
  EXPECT_EQ(r.messages, 0);
  EXPECT_EQ(r.members, 1);
  EXPECT_EQ(r.text_blocks, 0);
}

TEST(CheckerSoundTest, BaseOfOnlyFreeRecordsIsSound) {
  // What deleting every message leaves: all three files hold only free records.
  builder::BaseDescription d;
  d.free_headers = {{.record = 2}, {.record = 1}, {.record = 3}};  // in free-list order
  d.free_members = 1;
  d.free_text_blocks = 4;
  CheckReport r = Check(Build(d));
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_EQ(r.messages, 0);
}

TEST(CheckerSoundTest, EmptyBaseWithStaleEndsIsNot) {
  TestBase b = Build({});
  TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseLastMessage, 7);
  CheckReport r = Check(b);
  EXPECT_EQ(Lines(r.problems), "base header: LastMessage is 7, but FirstMessage is 0\n");
}

TEST(CheckerSoundTest, MemberRecordSizesFromSmallestToLargestAreAccepted) {
  for (std::uint16_t size : {61, 100, 128}) {
    builder::BaseDescription d = StandardDescription();
    d.member_record_size = size;
    CheckReport r = Check(Build(d));
    EXPECT_TRUE(r.Sound()) << "record size " << size << "\n" << Lines(r.problems);
  }
}

TEST(CheckerSoundTest, LongAndOddRecipientNamesMatchAsTheBbsLooksThemUp) {
  // The member lookup takes the first 25 characters, upper-cased a to z only.
  builder::BaseDescription d;
  d.messages = {
      Message(1, 1, "a very long recipient name that goes on", 0),
      Message(2, 2, "caf\xe9 owner", 0),
      Message(3, 3, "CAF\xe9 OWNER", 0),
  };
  d.members_for_recipients = false;
  d.members = {{.name = "A VERY LONG RECIPIENT NAM"}, {.name = "CAF\xe9 OWNER"}};
  CheckReport r = Check(Build(d));
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_TRUE(r.notes.empty()) << Lines(r.notes);
}

TEST(CheckerSoundTest, RecipientWithAnAccentedLowerCaseLetterIsNotTheMember) {
  // E9h is not upper-cased, so "caf\xe9" never finds "CAF\xc9".
  builder::BaseDescription d;
  d.messages = {Message(1, 1, "caf\xe9", 0)};
  d.members_for_recipients = false;
  d.members = {{.name = "CAF\xc9"}};
  CheckReport r = Check(Build(d));
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_EQ(Lines(r.notes), "message 1 (record 1): recipient \"CAF\xe9\" has no member record\n");
}

TEST(CheckerSoundTest, StaleHintsAreNotes) {
  TestBase b = StandardBase();
  b.Message32(1, kMsgBaseNextRecord, 4);       // message 2 is in record 2
  b.Message32(1, kMsgRecipientNextRecord, 7);  // message 3 is in record 4
  b.Message32(1026, kMsgRecipientNextRecord, 0);
  CheckReport r = Check(b);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_EQ(Lines(r.notes),
            "message 1 (record 1): BaseNextRecord 4 is stale (message 2 is in record 2)\n"
            "message 1 (record 1): RecipientNextRecord 7 is stale (message 3 is in record 4)\n"
            "message 2049 (record 8): recipient \"NOBODY\" has no member record\n");
}

TEST(CheckerSoundTest, HintsOfTheLastMessagesAreNotChecked) {
  // A list's last message has no next message for its hint to name; the
  // deletion of a last message hands its hint on to the one before.
  TestBase b = StandardBase();
  b.Message32(2054, kMsgBaseNextRecord, 3);
  b.Message32(2054, kMsgRecipientNextRecord, 99);
  CheckReport r = Check(b);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_EQ(r.notes.size(), 1u) << Lines(r.notes);
}

TEST(CheckerSoundTest, RepliesNamingDeletedMessagesAreNotes) {
  // As a deletion leaves them: message 3 (a reply to a reply) was deleted.
  // Its parent 1124 lost one reply, but its LastReply still names 101; and
  // 2148 keeps ReplyTo 999 of a deleted parent that it did not directly follow.
  builder::BaseDescription d;
  d.messages = {Message(1, 100, "ALICE", 0), Message(2, 1124, "BOB", 1),
                Message(1025, 2148, "CAROL", 1)};
  TestBase b = Build(d);
  b.Message32(2, kMsgLastReply, 101);
  b.Message32(1025, kMsgReplyTo, 999);
  b.Message32(1, kMsgReplyCount, 1);
  CheckReport r = Check(b);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_EQ(Lines(r.notes),
            "message 2 (record 2, Id 1124): LastReply 101 names no message in the base\n"
            "message 1025 (record 3, Id 2148): ReplyTo 999 names no message in the base\n");
}

TEST(CheckerSoundTest, TrailingBytesAfterTheLastRecordAreANote) {
  TestBase b = StandardBase();
  b.msg.resize(b.msg.size() + 100, 0x55);
  CheckReport r = Check(b);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_EQ(r.notes.front(),
            "MAIL.MSG: 100 bytes after the last whole record (record 10) are not a record");
}

// --- finding the files ---

TEST(CheckerFilesTest, LowerCaseNamesAreFoundAsAnEmulatorWritesThem) {
  TempDir dir;
  StandardBase().WriteTo(dir.path(), "mail", ".hdr", ".msg", ".mbr");
  CheckReport r = CheckBaseInDirectory(dir.path(), "MAIL");
  EXPECT_TRUE(r.files_read) << Lines(r.problems);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  BaseFiles f = FindBaseFiles(dir.path(), "Mail");
  EXPECT_EQ(f.hdr, dir / "mail.hdr");
  EXPECT_EQ(f.msg, dir / "mail.msg");
  EXPECT_EQ(f.mbr, dir / "mail.mbr");
}

TEST(CheckerFilesTest, ExactCaseWinsOverOtherSpellings) {
  TempDir dir;
  TestBase damaged = StandardBase();
  TestBase::File32(damaged.hdr, kBaseHeaderOffset + kBaseMessageCount, 1);
  damaged.WriteTo(dir.path(), "mail", ".hdr", ".msg", ".mbr");
  StandardBase().WriteTo(dir.path(), "MAIL");
  BaseFiles f = FindBaseFiles(dir.path(), "MAIL");
  EXPECT_EQ(f.hdr, dir / "MAIL.HDR");
  EXPECT_TRUE(CheckBaseInDirectory(dir.path(), "MAIL").Sound());
  // Given the header file, its companions spelled like it are taken.
  EXPECT_FALSE(CheckBaseAtHeader(dir / "mail.hdr").Sound());
  EXPECT_TRUE(CheckBaseAtHeader(dir / "MAIL.HDR").Sound());
}

TEST(CheckerFilesTest, BaseInASubdirectoryOfTheBbsDirectoryIsFound) {
  TempDir dir;
  std::filesystem::create_directory(dir / "mail");
  StandardBase().WriteTo(dir / "mail", "MAIL");
  BaseFiles f = FindBaseFiles(dir.path() + "/", "MAIL");
  EXPECT_EQ(f.hdr, dir / "mail/MAIL.HDR");
  EXPECT_TRUE(CheckBaseInDirectory(dir.path(), "MAIL").Sound());
}

TEST(CheckerFilesTest, MissingFilesAreReportedAsUnread) {
  TempDir dir;
  CheckReport none = CheckBaseInDirectory(dir.path(), "MAIL");
  EXPECT_FALSE(none.files_read);
  EXPECT_EQ(Lines(none.problems), "MAIL.HDR: not found in " + dir.path() + "\n");

  TestBase::WriteFile(dir / "MAIL.HDR", StandardBase().hdr);
  CheckReport two = CheckBaseInDirectory(dir.path(), "mail");
  EXPECT_FALSE(two.files_read);
  EXPECT_EQ(Lines(two.problems), "MAIL.MSG: not found in " + dir.path() +
                                     "\nMAIL.MBR: not found in " + dir.path() + "\n");
}

TEST(CheckerFilesTest, UnreadableFileIsReportedAsUnread) {
  TempDir dir;
  TestBase b = StandardBase();
  b.WriteTo(dir.path());
  CheckReport r = CheckBase(dir / "MAIL.HDR", dir / "NOPE.MSG", dir / "MAIL.MBR");
  EXPECT_FALSE(r.files_read);
  ASSERT_FALSE(r.problems.empty());
  EXPECT_EQ(r.problems.front(),
            "NOPE.MSG: cannot read " + (dir / "NOPE.MSG") + ": No such file or directory");
}

TEST(CheckerFilesTest, HeaderPathFindsItsCompanions) {
  TempDir dir;
  StandardBase().WriteTo(dir.path(), "general", ".hdr", ".Msg", ".MBR");
  CheckReport r = CheckBaseAtHeader(dir / "general.hdr");
  EXPECT_TRUE(r.files_read) << Lines(r.problems);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
}

}  // namespace
}  // namespace postcull::checker
