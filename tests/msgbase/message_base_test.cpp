// Opening and closing a message base: path forming, open order and failure
// paths, the record sizes refused as damaged data, the base header, the
// message-header accessors, and the exit handler.
#include "msgbase/message_base.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bbsfiles/subboard_list.h"
#include "msgbase/base_fixture.h"
#include "platform/exit_chain.h"
#include "recfile/shared_file.h"

namespace postcull::msgtest {
namespace {

using testing::FakeCall;
using testing::FakeOp;

// The three messages differ in read count (3, 13, 23) and day (10, 11, 12), so a test can tell
// which header it has read. The middle one has a lower-case addressee, which must come back
// unchanged.
b::BbsDescription SmallBase() {
  b::BbsDescription d;
  b::BaseDescription& base = d.Mail();
  for (int i = 0; i < 3; ++i) {
    b::MessageDescription m;
    m.from = "ALICE ADAMS";
    m.to = i == 1 ? "bob brown" : "JOHN SMITH";
    m.times_read = 10 * i + 3;
    m.date = b::Date{97, 2, static_cast<std::uint8_t>(10 + i)};
    base.messages.push_back(m);
  }
  return d;
}

// Returns the paths in call order. An attempt that fails is listed too, which the tests with a
// missing file rely on.
std::vector<std::string> Opened(const testing::FakePlatform& fake) {
  std::vector<std::string> paths;
  for (const FakeCall& c : fake.Calls()) {
    if (c.op == FakeOp::kOpen) paths.push_back(c.path);
  }
  return paths;
}

// The whole screen line must match; a line that merely contains the text does not count.
bool ScreenHas(const testing::FakePlatform& fake, const std::string& line) {
  const auto lines = fake.ScreenLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class OpenTest : public BaseTest {};

TEST_F(OpenTest, OpensHeaderTextMemberInOrderAndReadsTheBaseHeader) {
  Build(SmallBase());
  fake.ClearCalls();
  ASSERT_TRUE(OpenMessageBase(subboards, sharing, "MAIL", CurrentBase, kAllBaseFiles));
  EXPECT_EQ(Opened(fake), (std::vector<std::string>{kHdrPath, kMsgPath, kMbrPath}));
  EXPECT_TRUE(CurrentBase.HeaderFile.open && CurrentBase.TextFile.open &&
              CurrentBase.MemberFile.open);
  EXPECT_EQ(CurrentBase.Name.str(), "MAIL");
  // The base header starts 12 bytes into the header file and is held in memory byte for byte.
  EXPECT_TRUE(std::equal(CurrentBase.Header.bytes.begin(), CurrentBase.Header.bytes.end(),
                         before.hdr.begin() + 12));
  EXPECT_EQ(CurrentBase.Header.MessageCount(), 3);
  EXPECT_EQ(CurrentBase.Header.FirstMessage(), 1);
  EXPECT_EQ(CurrentBase.Header.LastMessage(), 3);

  // The base header's settings replace the directory record's in the entry.
  const SubboardEntry& e = *subboards.SubboardListHead;
  EXPECT_EQ(e.Text40.str(), "Private electronic mail");
  EXPECT_EQ(e.Text25.str(), "Mail");
  EXPECT_EQ(e.Value, 0x0123);
  EXPECT_EQ(e.FlagsA, (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(e.FlagsB, (std::array<std::uint8_t, 4>{0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(e.OptionA, 0x01);
  EXPECT_EQ(e.OptionB, 0x05);
  EXPECT_EQ(e.Path.str(), kMailDir);
  // Opening changes no byte of any file.
  ExpectSameBase(Files(), before);
}

TEST_F(OpenTest, PathsAreDirectoryNameAndExtensionAsTheyStand) {
  struct Case {
    std::string entry, path, name, hdr, msg, mbr, base_name;
  };
  // The last case shows that the name may stand anywhere in the entry: MAI is found inside EMAIL,
  // yet the files are MAI.HDR, MAI.MSG and MAI.MBR. The directory comes from the entry and the
  // file name from the caller.
  const Case cases[] = {
      {"MAIL", "D:\\BBS\\MAIL\\", "MAIL", "D:\\BBS\\MAIL\\MAIL.HDR", "D:\\BBS\\MAIL\\MAIL.MSG",
       "D:\\BBS\\MAIL\\MAIL.MBR", "MAIL"},
      // No separator is added between directory and name.
      {"MAIL", "D:\\BBS\\MAIL", "MAIL", "D:\\BBS\\MAILMAIL.HDR", "D:\\BBS\\MAILMAIL.MSG",
       "D:\\BBS\\MAILMAIL.MBR", "MAIL"},
      // The entry found only begins with the name: the files are named by the name.
      {"MAILBOX", "D:\\BOX\\", "MAIL", "D:\\BOX\\MAIL.HDR", "D:\\BOX\\MAIL.MSG",
       "D:\\BOX\\MAIL.MBR", "MAIL"},
      {"EMAIL", "D:\\E\\", "MAI", "D:\\E\\MAI.HDR", "D:\\E\\MAI.MSG", "D:\\E\\MAI.MBR", "MAI"},
  };
  // One built base serves all cases, as the contents of the files do not depend on the path they
  // are stored under.
  const b::BuiltBbs one = b::BuildBbs(SmallBase());
  const b::BaseLayout& layout = one.Base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    // Each case starts from an initialised base, so the names checked below cannot be left over
    // from the case before. The close at the end of the loop leaves no handle open for the next
    // one.
    InitMessageBase(CurrentBase);
    fake.AddFile(c.hdr, one.File(layout.hdr_file));
    fake.AddFile(c.msg, one.File(layout.msg_file));
    fake.AddFile(c.mbr, one.File(layout.mbr_file));
    SetSubboards({{c.entry, c.path}});
    EXPECT_TRUE(OpenMessageBase(subboards, sharing, c.name, CurrentBase, kAllBaseFiles));
    EXPECT_EQ(CurrentBase.HeaderFile.file.name, c.hdr);
    EXPECT_EQ(CurrentBase.TextFile.file.name, c.msg);
    EXPECT_EQ(CurrentBase.MemberFile.file.name, c.mbr);
    EXPECT_EQ(CurrentBase.Name.str(), c.base_name);
    CloseMessageBase(CurrentBase);
    EXPECT_EQ(fake.OpenHandleCount(), 0);
  }
}

// A subboard name holds at most 8 characters, so a longer name never finds
// an entry: the open fails before any file is named.
TEST_F(OpenTest, NameLongerThanEightFindsNoEntry) {
  Build(SmallBase());
  // The entry equals the first 8 characters of the name searched for. If the search cut the name
  // to 8, it would find this entry and open its files.
  SetSubboards({{"MAILBOXE", kMailDir}});
  fake.ClearCalls();
  EXPECT_FALSE(OpenMessageBase(subboards, sharing, "MAILBOXES", CurrentBase, kAllBaseFiles));
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(CurrentBase.HeaderFile.file.name, "");
}

TEST_F(OpenTest, NoSubboardEntryTouchesNothing) {
  Build(SmallBase());
  // The base is opened first so that the failing call has open files and a header it could
  // disturb. The lookup must therefore come before any closing or renaming.
  OpenMail();
  const BaseHeader header = CurrentBase.Header;
  fake.ClearCalls();
  EXPECT_FALSE(OpenMessageBase(subboards, sharing, "FORUM", CurrentBase, kAllBaseFiles));
  EXPECT_TRUE(fake.Calls().empty());
  // Whatever the base had open stays open, named as before.
  EXPECT_TRUE(CurrentBase.HeaderFile.open && CurrentBase.TextFile.open &&
              CurrentBase.MemberFile.open);
  EXPECT_EQ(CurrentBase.HeaderFile.file.name, kHdrPath);
  EXPECT_EQ(CurrentBase.Header.bytes, header.bytes);
}

TEST_F(OpenTest, TextFileMissingLeavesHeaderOpenAndMemberUnopened) {
  Build(SmallBase());
  fake.RemoveFile(kMsgPath);
  fake.ClearCalls();
  // A failed open is not rolled back. By the time the text file fails, the header file is open,
  // its base header has been read and Name is set; a caller that gets false must still close the
  // base.
  EXPECT_FALSE(OpenMessageBase(subboards, sharing, "MAIL", CurrentBase, kAllBaseFiles));
  EXPECT_TRUE(CurrentBase.HeaderFile.open);
  EXPECT_EQ(fake.OpenCount(kHdrPath), 1);
  EXPECT_TRUE(std::equal(CurrentBase.Header.bytes.begin(), CurrentBase.Header.bytes.end(),
                         before.hdr.begin() + 12));
  EXPECT_EQ(CurrentBase.Name.str(), "MAIL");
  EXPECT_FALSE(CurrentBase.TextFile.open);
  EXPECT_FALSE(CurrentBase.MemberFile.open);
  // The member file is named but never opened.
  EXPECT_EQ(CurrentBase.MemberFile.file.name, kMbrPath);
  EXPECT_EQ(Opened(fake), (std::vector<std::string>{kHdrPath, kMsgPath}));
  // The caller's close (or the exit handler) closes what did open.
  CloseMessageBase(CurrentBase);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

TEST_F(OpenTest, HeaderFileMissingOpensNothingElse) {
  Build(SmallBase());
  fake.RemoveFile(kHdrPath);
  fake.ClearCalls();
  EXPECT_FALSE(OpenMessageBase(subboards, sharing, "MAIL", CurrentBase, kAllBaseFiles));
  EXPECT_EQ(Opened(fake), (std::vector<std::string>{kHdrPath}));
  // All the paths are formed before the first open, so the text file has its name although no
  // attempt was made to open it.
  EXPECT_EQ(CurrentBase.TextFile.file.name, kMsgPath);
  // Name is set only once the header file has opened. With a missing text file it is already MAIL;
  // here it stays empty.
  EXPECT_EQ(CurrentBase.Name.str(), "");
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

TEST_F(OpenTest, WithoutTheHeaderFileNothingIsClosedOrRead) {
  Build(SmallBase());
  OpenMail();
  // A second base, used while CurrentBase holds the same files open. It gets its own handles for
  // text and member, and those of CurrentBase must not be closed.
  MessageBase other;
  other.HeaderFile = ClosedRecordFile;
  fake.ClearCalls();
  EXPECT_TRUE(OpenMessageBase(subboards, sharing, "MAIL", other, kTextFileSet | kMemberFileSet));
  EXPECT_EQ(Opened(fake), (std::vector<std::string>{kMsgPath, kMbrPath}));
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 0);
  for (const FakeCall& c : fake.Calls()) {
    EXPECT_FALSE(c.op == FakeOp::kRead && c.path == kHdrPath);
  }
  EXPECT_FALSE(other.HeaderFile.open);
  // The base header is read only along with opening the header file, so here it keeps the value it
  // was constructed with.
  EXPECT_EQ(other.Header.bytes, BaseHeader{}.bytes);
  CloseMessageBase(other);
}

TEST_F(OpenTest, ReopeningClosesTheOpenBaseFirstAndClosingTwiceIsHarmless) {
  Build(SmallBase());
  OpenMail();
  OpenMail();
  // Three handles, not six: the second open has closed the files of the first.
  EXPECT_EQ(fake.OpenHandleCount(), 3);
  CloseMessageBase(CurrentBase);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  fake.ClearCalls();
  CloseMessageBase(CurrentBase);
  // The second close finds the files already marked closed and makes no platform call at all.
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(OpenTest, EmptyBaseHasNoFirstOrLastMessage) {
  Build(MailDescription());
  OpenMail();
  // With no messages, 0 stands for "none" as first and last number; in SmallBase the numbers start
  // at 1.
  EXPECT_EQ(CurrentBase.Header.MessageCount(), 0);
  EXPECT_EQ(CurrentBase.Header.FirstMessage(), 0);
  EXPECT_EQ(CurrentBase.Header.LastMessage(), 0);
}

TEST_F(OpenTest, RecordSizesThatTheBuffersDoNotFitAreDamagedData) {
  struct Case {
    const char* what;
    // Changes the description before the files are built, so each file is written with the odd
    // record size from the start.
    std::function<void(b::BaseDescription&)> damage;
    std::string line;
  };
  const std::string hdr = std::string("Damaged data in ") + kHdrPath + ": ";
  const std::string msg = std::string("Damaged data in ") + kMsgPath + ": ";
  const std::string mbr = std::string("Damaged data in ") + kMbrPath + ": ";
  // 61 is the least size that holds every field, as the last message number ends at byte 60. 128
  // is the size of the buffer.
  const std::string member_rule = ", not 61 to 128";
  const Case cases[] = {
      {"header 255", [](b::BaseDescription& d) { d.header_record_size = 255; },
       hdr + "record size 255, not 256"},
      {"header 300", [](b::BaseDescription& d) { d.header_record_size = 300; },
       hdr + "record size 300, not 256"},
      {"text 255", [](b::BaseDescription& d) { d.text_record_size = 255; },
       msg + "record size 255, not 256"},
      {"text 300", [](b::BaseDescription& d) { d.text_record_size = 300; },
       msg + "record size 300, not 256"},
      {"member 300", [](b::BaseDescription& d) { d.member_record_size = 300; },
       mbr + "record size 300" + member_rule},
      {"member 129", [](b::BaseDescription& d) { d.member_record_size = 129; },
       mbr + "record size 129" + member_rule},
      {"member 60", [](b::BaseDescription& d) { d.member_record_size = 60; },
       mbr + "record size 60" + member_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakePlatform fresh;  // a clean screen and exit chain per case
    // The handler has to be on the exit chain of the fresh platform, since that is the chain run
    // when the open ends the program. It is declared after the platform so that it is destroyed
    // before it.
    ExitRegistration close_base_here(fresh.Exits(), [this] { CloseBaseAtExit(CurrentBase); });
    // The sharing state is set up anew for the fresh platform, with the mode and the multinode
    // switch set again after the initialisation.
    InitRecordFiles(sharing);
    sharing.FileOpenMode = kDenyNoneReadWrite;
    sharing.MultinodeMode = true;
    InitMessageBase(CurrentBase);
    b::BbsDescription d = SmallBase();
    c.damage(d.Mail());
    const b::BuiltBbs damaged = b::BuildBbs(d);
    const b::BaseLayout& layout = damaged.Base();
    fresh.AddFile(kHdrPath, damaged.File(layout.hdr_file));
    fresh.AddFile(kMsgPath, damaged.File(layout.msg_file));
    fresh.AddFile(kMbrPath, damaged.File(layout.mbr_file));
    SetSubboards({{"MAIL", kMailDir}});
    // Damaged data does not make the open return false: it ends the program. ExitCodeOf catches
    // that exit and hands back its code, so the loop can go on.
    const int code = ExitCodeOf(
        [this] { OpenMessageBase(subboards, sharing, "MAIL", CurrentBase, kAllBaseFiles); });
    EXPECT_EQ(code, 65);
    EXPECT_TRUE(ScreenHas(fresh, c.line))
        << "screen: " << ::testing::PrintToString(fresh.ScreenLines());
    // The exit chain closed what had opened; no region is left held.
    EXPECT_EQ(fresh.OpenHandleCount(), 0);
    EXPECT_EQ(fresh.HeldRegionCount(kHdrPath), 0);
    EXPECT_FALSE(CurrentBase.HeaderFile.open);
  }
  // The last fresh platform is gone by now, so the fixture's own has to be put back before
  // anything else, its teardown included, uses the platform.
  SetPlatform(&fake);
}

TEST_F(OpenTest, MemberRecordsOf61To128BytesAreAccepted) {
  // Both limits and a size between them; the refused sizes 60 and 129 lie just outside.
  for (std::uint16_t size : {61, 100, 128}) {
    SCOPED_TRACE(size);
    InitMessageBase(CurrentBase);
    b::BbsDescription d = SmallBase();
    d.Mail().member_record_size = size;
    Build(d);
    OpenMail();
    CloseMessageBase(CurrentBase);
  }
}

TEST_F(OpenTest, HeaderAccessorsReadTheFieldsTheBuilderWrote) {
  Build(SmallBase());
  OpenMail();
  MessageHeader h;
  // Message 2 has a neighbour on both sides, so its links back and forward are both nonzero. Its
  // record in the file comes from the layout, as message numbers and record numbers are separate
  // things.
  const b::MessageLayout& m = built.Base().Message(2);
  ReadRecord(CurrentBase.HeaderFile, m.record, h.bytes.data());
  EXPECT_EQ(h.Number(), 2);
  EXPECT_EQ(h.Id(), 1002);
  EXPECT_EQ(h.FromName(), "ALICE ADAMS");
  EXPECT_EQ(h.ToName(), "bob brown");
  EXPECT_EQ(h.Date().year, 97);
  EXPECT_EQ(h.Date().month, 2);
  EXPECT_EQ(h.Date().day, 11);
  // The second message has i = 1, so 10 * 1 + 3 = 13, and its day is 10 + 1 = 11.
  EXPECT_EQ(h.TimesRead(), 13);
  EXPECT_EQ(h.BasePrev(), 1);
  EXPECT_EQ(h.BaseNext(), 3);
  EXPECT_EQ(h.BaseNextRecord(), built.Base().Message(3).record);
  // The message answers nothing and has no reply, so the first of its thread and the last reply
  // are both its own id, 1002.
  EXPECT_EQ(h.ThreadFirst(), 1002);
  EXPECT_EQ(h.LastReply(), 1002);
  // A length byte beyond the room before Date reads no further than the room.
  h.bytes[kMsgToNameOffset] = 200;
  EXPECT_EQ(h.ToName().size(), 72u);
  // The room for the sender's name is 29 characters, so a length byte of 40 gives 29, just as 200
  // gives 72 for the addressee.
  h.bytes[kMsgFromNameOffset] = 40;
  EXPECT_EQ(h.FromName().size(), 29u);
}

// The exit handler closes the base, releasing a header lock still held at
// any depth, before the handler registered ahead of it runs; each runs once
// and leaves the chain.
TEST_F(OpenTest, ExitHandlerClosesTheBaseBeforeTheOlderHandlerRuns) {
  int older_runs = 0;
  bool base_closed_when_older_ran = false;
  MessageBase base;
  // Handlers run in the reverse order of registration, so this one, registered first, runs last
  // and can see whether the base is already closed. Both handlers hold references to locals, which
  // are declared before them and so outlive them.
  ExitRegistration older(fake.Exits(), [&] {
    ++older_runs;
    base_closed_when_older_ran = !base.HeaderFile.open;
  });
  ExitRegistration close_base_at_exit(fake.Exits(), [&base] { CloseBaseAtExit(base); });
  InitMessageBase(base);
  sharing.MultinodeMode = true;
  Build(SmallBase());
  ASSERT_TRUE(OpenMessageBase(subboards, sharing, "MAIL", base, kAllBaseFiles));
  ASSERT_TRUE(LockFile(base.HeaderFile));
  // The second lock of the same file only raises its depth: one region stays held, as the count
  // below shows.
  ASSERT_TRUE(LockFile(base.HeaderFile));
  ASSERT_TRUE(LockFile(base.TextFile));
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 1);
  fake.ClearCalls();

  // Terminate runs the exit chain. ExitCodeOf turns the exit into a return value, so the effects
  // of the handlers can be checked afterwards.
  EXPECT_EQ(ExitCodeOf([] { Terminate(2); }), 2);
  EXPECT_EQ(older_runs, 1);
  EXPECT_TRUE(base_closed_when_older_ran);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  EXPECT_EQ(fake.HeldRegionCount(kHdrPath), 0);
  EXPECT_EQ(fake.HeldRegionCount(kMsgPath), 0);
  // A lock two levels deep is released by a single unlock, because the close drops the whole depth
  // at once.
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock, kHdrPath), 1);
  // The chain is empty although both registrations are still in scope: running a handler takes it
  // off the chain, so it cannot run a second time.
  EXPECT_EQ(fake.Exits().Size(), 0);
}

}  // namespace
}  // namespace postcull::msgtest
