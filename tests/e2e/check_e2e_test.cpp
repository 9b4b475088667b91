// The built program's checks of the MAIL base on sample boards: --check on a
// sound base and on one damaged base per kind of damage the checker knows,
// --verify before and after a run, and the dry run next to the real one.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/board_test.h"
#include "tools/builder/demo_bbs.h"

namespace postcull::e2e {
namespace {

// Three messages, a thread, shared recipients, free header and text records:
//   1  40 days, read 2, to JOHN SMITH (header record 1, text block 1)
//   2  40 days, read 1, to MARY JONES, a reply to 1 (record 2, block 2)
//   3  10 days, never read, to JOHN SMITH, three blocks of text (record 3,
//      blocks 3, 4, 5)
//   header record 4 free; text blocks 6 and 7 free (6 -> 7)
b::BbsDescription CheckBoard() {
  b::BbsDescription d = Board();
  b::BaseDescription& mail = d.Mail();
  mail.messages = {Mail(1, 40, 2), Mail(2, 40, 1, "MARY JONES"), Mail(3, 10, 0)};
  mail.messages[1].reply_to = 1;
  mail.messages[2].text = std::string(600, 't');
  mail.free_headers = {{}};
  mail.free_text_blocks = 2;
  return d;
}

class CheckRun : public BoardTest {
 public:
  // Builds the board, damages its MAIL base and writes it.
  void WriteDamaged(const std::function<void(b::BuiltBbs&)>& damage) {
    description = CheckBoard();
    built = b::BuildBbs(description);
    damage(built);
    b::WriteBbs(built, Root());
  }
  b::BuiltBbs& Built() { return built; }
  Bytes& Hdr() { return built.File(built.Base().hdr_file); }
  Bytes& Msg() { return built.File(built.Base().msg_file); }
  Bytes& Mbr() { return built.File(built.Base().mbr_file); }
  std::size_t Header(std::int32_t record) { return built.Base().HeaderOffset(record); }
  std::size_t Block(std::int32_t block) { return built.Base().TextOffset(block); }
  std::size_t Member(const std::string& name) {
    return built.Base().MemberOffset(built.Base().Member(name).record);
  }
};

const char* const kHdr = "C:\\BBS\\MAIL\\MAIL.HDR";
const char* const kMsg = "C:\\BBS\\MAIL\\MAIL.MSG";
const char* const kMbr = "C:\\BBS\\MAIL\\MAIL.MBR";
const char* const kHeading =
    "Checking the MAIL base C:\\BBS\\MAIL\\MAIL.HDR with its .MSG and .MBR";

TEST_F(CheckRun, FindsNothingOnASoundBaseAndChangesNothing) {
  Write(CheckBoard());
  ProgramRun run = Run({"--check", "C:\\BBS"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           kHeading, "MAIL: sound, 3 messages, 2 members, 5 text blocks"}));
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(SameTree(Files(), built.files));
}

// The board as a sysop has it under dosemu2: lower-case names, the data in
// C:\SLBBS\DATA\, found through the drive and the configuration's paths.
TEST_F(CheckRun, FindsTheDemoBoardsBaseAsARunDoes) {
  description = b::DemoDescription();
  built = b::BuildBbs(description);
  b::WriteBbs(built, Root());
  ProgramRun run = Run({"--check", "c:\\slbbs"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 2u) << run.stdout_text;
  EXPECT_EQ(run.lines[1].rfind("MAIL: sound, ", 0), 0u) << run.lines[1];
  EXPECT_TRUE(SameTree(Files(), built.files));
}

struct Damage {
  const char* kind;
  std::function<void(CheckRun&)> damage;
  std::vector<std::string> problems;  // the lines of the check, in order
};

TEST_F(CheckRun, FindsEachKindOfDamageWithItsLine) {
  const Damage damages[] = {
      {"a header file of another record size",
       [](CheckRun& t) { b::Put16(t.Hdr(), b::kHeaderRecordSize, 255); },
       {std::string(kHdr) + ": record size 255, expected 256"}},
      {"a loop in the text file's free list",
       [](CheckRun& t) { b::Put32(t.Msg(), t.Block(7) + b::kFreeNext, 6); },
       {std::string(kMsg) + " free list loops back to block 6 (from block 7)"}},
      {"a Number that is not positive",
       [](CheckRun& t) { b::Put32(t.Hdr(), t.Header(2) + b::kMsgNumber, 0); },
       {std::string(kHdr) + ": message 0 (record 2): Number 0 is not positive",
        std::string(kHdr) +
            ": base list: message 1 (record 1) has BaseNext 2, which names no message in the base",
        std::string(kHdr) + ": message 0 (record 2) is not in the base list",
        std::string(kHdr) + ": message 3 (record 3) is not in the base list",
        std::string(kMbr) +
            ": member \"MARY JONES\" (record 2): FirstMessage 2 names no message in the base",
        std::string(kHdr) + ": message 0 (record 2) is not in the recipient list of member \"MARY "
                            "JONES\" (record 2)"}},
      {"a loop in a hash chain",
       [](CheckRun& t) { b::LoopHashChain(t.Built(), "MAIL", b::IndexKind::kById, 1); },
       {std::string(kHdr) + ": ById chain of bucket 1001 loops back to record 1 (from record 1)"}},
      {"a base list with a broken back link",
       [](CheckRun& t) { b::Put32(t.Hdr(), t.Header(3) + b::kMsgBasePrev, 1); },
       {std::string(kHdr) + ": base list: message 3 (record 3) has BasePrev 1, expected 2"}},
      {"a base header with the wrong count",
       [](CheckRun& t) { b::Put32(t.Hdr(), b::kBaseHeaderOffset + b::kBaseMessageCount, 4); },
       {std::string(kHdr) + ": base header: MessageCount 4, but the base holds 3 messages"}},
      {"a loop in the member tree",
       [](CheckRun& t) { b::LoopTree(t.Mbr()); },
       {std::string(kMbr) + ": member tree: member \"JOHN SMITH\" (record 1) links left to record "
                            "2, which the tree has already reached (a loop or a shared subtree)"}},
      {"a member whose list ends at the wrong message",
       [](CheckRun& t) { b::Put32(t.Mbr(), t.Member("JOHN SMITH") + b::kMemberLastMessage, 1); },
       {std::string(kMbr) + ": member \"JOHN SMITH\" (record 1): LastMessage 1, but the recipient "
                            "list ends at message 3 (record 3)"}},
      {"a loop in a thread chain",
       [](CheckRun& t) { b::LoopThreadChain(t.Built(), "MAIL", 2); },
       {std::string(kHdr) + ": thread chain of Id 1001 loops back to message 1 (record 1, Id 1001) "
                            "(from message 2 (record 2, Id 1002))"}},
      {"a wrong reply count",
       [](CheckRun& t) { b::Put32(t.Hdr(), t.Header(1) + b::kMsgReplyCount, 2); },
       {std::string(kHdr) +
        ": message 1 (record 1, Id 1001) has ReplyCount 2, but 1 message replies to it"}},
      {"a loop in a text chain",
       [](CheckRun& t) { b::LoopTextChain(t.Built(), "MAIL", 3); },
       {std::string(kMsg) +
        ": message 3 (record 3): text chain loops back to block 3 (from block 5)"}},
      {"a wrong use count",
       [](CheckRun& t) { t.Msg()[t.Block(4) + b::kTextUseCount] = 2; },
       {std::string(kMsg) +
        ": block 4 has UseCount 2, but 1 message reaches it (message 3 (record 3))"}},
      {"a free header record off the free list",
       [](CheckRun& t) { b::Put32(t.Hdr(), b::kHeaderFreeHead, 0); },
       {std::string(kHdr) + ": record 4 is marked free but is not on the free list"}},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.kind);
    Fresh();
    WriteDamaged([&](b::BuiltBbs&) { d.damage(*this); });
    FileTree before = Files();
    ProgramRun run = Run({"--check", "C:\\BBS"});
    EXPECT_EQ(run.exit_code, 65);
    ASSERT_GE(run.lines.size(), 2u) << run.stdout_text;
    EXPECT_EQ(run.lines.front(), kHeading);
    EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end() - 1), d.problems);
    EXPECT_NE(run.lines.back().find(" problem"), std::string::npos) << run.lines.back();
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_TRUE(SameTree(Files(), before));
  }
}

// --verify leaves a damaged base exactly as it is: a deletion follows the
// links it would spread the damage through.
TEST_F(CheckRun, VerifyRefusesADamagedBaseWithoutChangingAByte) {
  const Damage damages[] = {
      {"a wrong use count",
       [](CheckRun& t) { t.Msg()[t.Block(4) + b::kTextUseCount] = 2; },
       {std::string(kMsg) +
        ": block 4 has UseCount 2, but 1 message reaches it (message 3 (record 3))"}},
      {"a loop in a thread chain",
       [](CheckRun& t) { b::LoopThreadChain(t.Built(), "MAIL", 2); },
       {std::string(kHdr) + ": thread chain of Id 1001 loops back to message 1 (record 1, Id "
                            "1001) (from message 2 (record 2, Id 1002))"}},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.kind);
    Fresh();
    WriteDamaged([&](b::BuiltBbs&) { d.damage(*this); });
    FileTree before = Files();
    ProgramRun run = Run({"--verify", "C:\\BBS", "30", "1"});
    EXPECT_EQ(run.exit_code, 65);
    EXPECT_EQ(run.stdout_text, "") << "no scan, no report";
    std::vector<std::string> errors = d.problems;
    errors.push_back("MAIL base before the run: 1 problem, 3 messages, 2 members, 5 text blocks");
    errors.push_back(
        "postcull: the MAIL base is damaged, so nothing was deleted: see postcull --check");
    EXPECT_EQ(StderrLines(run), errors);
    EXPECT_TRUE(SameTree(Files(), before));
  }
}

TEST_F(CheckRun, VerifyChecksASoundBaseBeforeAndAfterTheRun) {
  Write(CheckBoard());
  ProgramRun run = Run({"--verify", "C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  std::vector<std::string> screen = ScreenOf({1, 2});
  screen.insert(screen.begin(),
                "MAIL base before the run: sound, 3 messages, 2 members, 5 text blocks");
  screen.insert(screen.end() - 2,
                "MAIL base after the run: sound, 1 message, 2 members, 3 text blocks");
  EXPECT_EQ(run.lines, screen);
  EXPECT_TRUE(ErrorsBesideTheLog(run).empty()) << run.stderr_text;
  ExpectDeleted({1, 2});
}

// The values of the run, the board as dosemu2 keeps it and the one above.
struct DryRunCase {
  const char* board;
  std::vector<std::string> args;
};

// A dry run changes no byte of any file (NODES.SL2 is not even filled up to
// the board's node count) and lists exactly what the real run then deletes,
// in the same order, with the same exit code.
TEST_F(CheckRun, ADryRunChangesNothingAndListsWhatTheRealRunDeletes) {
  const DryRunCase cases[] = {
      {"demo", {"30", "1"}},  {"demo", {"30"}},       {"demo", {"0"}},
      {"demo", {"400", "3"}}, {"check", {"30", "1"}}, {"check", {"-1"}},
  };
  for (const DryRunCase& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + ::testing::PrintToString(c.args));
    Fresh();
    b::BbsDescription d = std::string(c.board) == "demo" ? b::DemoDescription() : CheckBoard();
    d.nodes.byte_size = 128;  // one node record: a real run writes the others
    Write(d);
    const std::string dir = std::string(c.board) == "demo" ? "C:\\SLBBS" : "C:\\BBS";
    std::vector<std::string> args = {dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> dry_args = args;
    dry_args.insert(dry_args.begin(), "--dry-run");

    ProgramRun dry = Run(dry_args);
    EXPECT_TRUE(SameTree(Files(), built.files)) << "the dry run changed a file";
    ProgramRun real = Run(args);
    EXPECT_FALSE(SameTree(Files(), built.files)) << "the real run fills NODES.SL2";
    EXPECT_EQ(dry.exit_code, 0);
    EXPECT_EQ(real.exit_code, dry.exit_code);
    ASSERT_GE(dry.lines.size(), 3u);
    std::vector<std::string> expected = real.lines;
    std::string& total = expected[expected.size() - 3];
    ASSERT_EQ(total.rfind("Total Messages Deleted: ", 0), 0u) << total;
    total.replace(0, 24, "Messages that would be deleted: ");
    EXPECT_EQ(dry.lines, expected) << "the same reports in the same order";
    EXPECT_TRUE(ErrorsBesideTheLog(dry).empty()) << dry.stderr_text;
  }
}

// A dry run takes no lock: a node that holds the header for good does not
// hold it up.
TEST_F(CheckRun, ADryRunDoesNotWaitForALockANodeHolds) {
  Write(CheckBoard());
  LockHolder node(HostPath("BBS/MAIL/MAIL.HDR"));
  ASSERT_TRUE(node.Locked());
  ProgramRun run = Run({"--dry-run", "C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 0);
  std::vector<std::string> screen = ScreenOf({1, 2});
  screen[screen.size() - 3] = "Messages that would be deleted: 2";
  EXPECT_EQ(run.lines, screen);
  EXPECT_TRUE(node.Holding());
  node.Release();
  EXPECT_TRUE(SameTree(Files(), built.files));
}

}  // namespace
}  // namespace postcull::e2e
