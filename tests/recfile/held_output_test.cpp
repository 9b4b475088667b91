// The program's output while a region lock is held (platform/held_output.h):
// what the streams take at once goes out at each flush, in order; from the
// first line a stream does not take, that line and everything after it, of
// both streams, wait until the last lock is let go, and then come out in the
// order they were written, the failure line after the report it follows.
#include "platform/held_output.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/console.h"
#include "recfile_fixture.h"

namespace postcull {
namespace {

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// One record of what reached the streams, in order: "out:" or "err:", then
// the bytes, or "|" for a flush.
using Tape = std::vector<std::string>;

// A stream that takes at most `room` bytes at once (WriteNow), as a pipe
// with that much room does; what is written the ordinary way always goes.
class TapeSink final : public TextSink {
 public:
  TapeSink(Tape& tape, std::string name) : tape_(tape), name_(std::move(name)) {}
  void Write(std::string_view text) override { tape_.push_back(name_ + std::string(text)); }
  void Flush() override { tape_.push_back(name_ + "|"); }
  std::size_t WriteNow(std::string_view text) override {
    const std::size_t n = std::min(room, text.size());
    if (n > 0) tape_.push_back(name_ + std::string(text.substr(0, n)));
    room -= n;
    return n;
  }
  std::size_t room = kAll;

 private:
  Tape& tape_;
  std::string name_;
};

class HeldOutputTest : public RecFileTest {
 protected:
  void SetUp() override {
    RecFileTest::SetUp();
    sharing.MultinodeMode = true;
    for (RecordFile* rf : {&hdr, &mbr}) *rf = ClosedRecordFile;
    fake.AddFile(kMailHdr, MakeRecordFile(100, 12, 0, 2));
    fake.AddFile(kMailMbr, MakeRecordFile(40, 12, 0, 2));
    AssignRecordFile(hdr, sharing, kMailHdr);
    AssignRecordFile(mbr, sharing, kMailMbr);
    ASSERT_TRUE(OpenRecordFile(hdr));
    ASSERT_TRUE(OpenRecordFile(mbr));
    // The host's way: a plain renderer whose two streams pass through the
    // platform's held output.
    fake.Screen().SetRenderer(&renderer);
  }
  void TearDown() override { fake.Screen().SetRenderer(nullptr); }

  static constexpr char kMailMbr[] = "C:\\BBS\\MAIL.MBR";
  RecordFile hdr, mbr;
  Tape tape;
  TapeSink out{tape, "out:"}, err{tape, "err:"};
  HeldSink held_out{fake.Output(), out}, held_err{fake.Output(), err};
  PlainRenderer renderer{held_out, held_err};
};

// A report, and the LOCK line of the lock it could not have, written while
// two locks are held, to a standard output that takes nothing at once.
TEST_F(HeldOutputTest, WhatAStreamDoesNotTakeWaitsForTheLastLockAndKeepsItsOrder) {
  out.room = 0;
  ASSERT_TRUE(LockFile(hdr));
  ASSERT_TRUE(LockFile(mbr));
  WriteLn("Message Number 7");
  WriteErrorLn("LOCK Error 33 on file C:\\BBS\\MAIL.MSG");
  UnlockFile(mbr);
  EXPECT_TRUE(tape.empty()) << "written while a lock was held";
  EXPECT_TRUE(fake.Output().Holding());
  UnlockFile(hdr);
  EXPECT_FALSE(fake.Output().Holding());
  EXPECT_EQ(tape, (Tape{"out:Message Number 7\n", "out:|",
                        "err:LOCK Error 33 on file C:\\BBS\\MAIL.MSG\n", "err:|"}));
  // Without a lock, output goes straight through.
  tape.clear();
  WriteLn("Total Messages Deleted: 1");
  EXPECT_EQ(tape, (Tape{"out:Total Messages Deleted: 1\n", "out:|"}));
}

// How much the streams take at once decides what goes out while the lock is
// held: never a line out of its order, never a byte twice or lost.
TEST_F(HeldOutputTest, WhatTheStreamsTakeAtOnceGoesOutAtEachFlushInOrder) {
  struct Case {
    std::size_t out_room, err_room;
    Tape while_held, after;
  };
  const std::vector<Case> cases = {
      // Both take everything: each line at its flush, as without a lock.
      {kAll, kAll, {"out:Message Number 7\n", "out:  To: SYSOP\n", "err:LOCK Error 33\n"}, {}},
      // The first line only: the second, and the error line behind it, wait,
      // though standard error has room.
      {17,
       kAll,
       {"out:Message Number 7\n"},
       {"out:  To: SYSOP\n", "out:|", "err:LOCK Error 33\n", "err:|"}},
      // Part of a line: its rest follows at the release, nothing repeated.
      {8,
       kAll,
       {"out:Message "},
       {"out:Number 7\n", "out:|", "out:  To: SYSOP\n", "out:|", "err:LOCK Error 33\n", "err:|"}},
      // Standard error takes nothing: the report before it is out.
      {kAll, 0, {"out:Message Number 7\n", "out:  To: SYSOP\n"}, {"err:LOCK Error 33\n", "err:|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.out_room) + "/" + std::to_string(c.err_room));
    tape.clear();
    out.room = c.out_room;
    err.room = c.err_room;
    ASSERT_TRUE(LockFile(hdr));
    WriteLn("Message Number 7");
    WriteLn("  To: SYSOP");
    WriteErrorLn("LOCK Error 33");
    Write("From: A");  // a row not yet complete: no stream has it yet
    EXPECT_EQ(tape, c.while_held);
    tape.clear();
    UnlockFile(hdr);
    EXPECT_EQ(tape, c.after);
    WriteLn();
    tape.clear();
  }
}

// The end of the program releases the locks as it closes the files (the
// exit chain): the held output comes out then, not before.
TEST_F(HeldOutputTest, ClosingALockedFileLetsTheHeldOutputOut) {
  out.room = 0;
  ASSERT_TRUE(LockFile(hdr));
  ASSERT_TRUE(LockFile(hdr));  // nested: one holder for the region
  WriteLn("Finished the interrupted deletion of message 3");
  EXPECT_TRUE(tape.empty());
  CloseRecordFile(hdr);
  EXPECT_EQ(fake.HeldRegionCount(kMailHdr), 0);
  EXPECT_EQ(tape, (Tape{"out:Finished the interrupted deletion of message 3\n", "out:|"}));
  EXPECT_FALSE(fake.Output().Holding());
}

}  // namespace
}  // namespace postcull
