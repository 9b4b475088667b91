// The checker against the sample-BBS builder: two independent statements of
// the formats must agree. Every base the builder writes is sound (with only
// the notes its description asks for), and the builder's own damage is found.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/mail.h"
#include "tests/tools/checker_test_base.h"
#include "tools/builder/bbs_builder.h"
#include "tools/builder/demo_bbs.h"
#include "tools/builder/random_base.h"
#include "tools/checker/base_checker.h"

namespace postcull::checker {
namespace {

using builder::BbsDescription;
using builder::BuiltBbs;
using builder::MessageDescription;
using testing::Lines;
using testing::TempDir;

// Checks one base of the images, in memory.
CheckReport CheckBuilt(const BuiltBbs& built, const std::string& base = "MAIL") {
  // The layout supplies the keys of the three images, which go in as header, text, member. Since
  // nothing is written to disk, a test can damage an image between the build and this check.
  const builder::BaseLayout& layout = built.Base(base);
  return CheckBaseImages(built.File(layout.hdr_file), built.File(layout.msg_file),
                         built.File(layout.mbr_file));
}

// Notes a sound builder base may carry: stale hints and recipients without members.
bool OnlyExpectedNotes(const CheckReport& r) {
  // Notes are matched by a fragment of their wording, so rewording them in the checker breaks this
  // test. An empty list passes.
  for (const std::string& n : r.notes) {
    if (n.find("is stale") == std::string::npos &&
        n.find("has no member record") == std::string::npos) {
      return false;
    }
  }
  return true;
}

// The counts the layout gives, as the checker reports them.
void ExpectCountsOf(const CheckReport& r, const builder::BaseLayout& layout) {
  // A set, because messages that share text list the same blocks in their chains, and a shared
  // block must count once. Free blocks are in no chain and so aren't expected in the count.
  std::set<builder::RecordNumber> blocks;
  for (const builder::MessageLayout& m : layout.messages) {
    blocks.insert(m.text_chain.begin(), m.text_chain.end());
  }
  EXPECT_EQ(r.messages, static_cast<std::int32_t>(layout.messages.size()));
  EXPECT_EQ(r.members, static_cast<std::int32_t>(layout.members.size()));
  EXPECT_EQ(r.text_blocks, static_cast<std::int32_t>(blocks.size()));
}

// Message `number` to `to`, answering message `reply_to` (0: none).
MessageDescription Message(std::int32_t number, const std::string& to, std::int32_t reply_to) {
  return postcull::testing::Mail(number, 0, 0, to, "SYSOP", reply_to);
}

// Takes the message by value and returns the changed copy, so it can wrap Message() inside an
// initializer list. Blocks count from 0: from_block 0 shares the whole text of message `of`, 1
// leaves out its first block.
MessageDescription Sharing(MessageDescription m, std::int32_t of, int from_block) {
  m.share_text_of = of;
  m.share_from_block = from_block;
  return m;
}

// One base that combines replies, shared text, a moved message, one without text, an unknown
// recipient, a member without mail and free records in all three files. Numbers 1, 1025, 2049 and
// 3073 are 1024 apart, as are 2, 1026 and 2050, so they collide in any index that takes the number
// modulo 1024.
BbsDescription RichDescription() {
  BbsDescription d;
  builder::BaseDescription& m = d.Mail();
  m.messages = {
      Message(1, "JOHN SMITH", 0),
      Message(2, "MARY JONES", 1),
      Sharing(Message(3, "john smith", 2), 1, 1),
      Message(1025, "GHOST", 1),
      Message(1026, "MARY JONES", 1),
      Sharing(Message(2049, "SYSOP", 0), 1, 0),
      Message(2050, "SYSOP", 2049),
      Message(3073, "A NAME LONGER THAN TWENTY-FIVE CHARACTERS", 3),
  };
  // Message 3 shares this text from block 1 on, so it must span more than one block.
  m.messages[0].text = std::string(600, 'a');  // three blocks
  // These indexes are positions in the list above: 4 is message 1026 and 6 is message 2050.
  // Inserting a message earlier would shift them, and later tests rely on 1026 being the moved
  // one.
  m.messages[4].moved = true;
  m.messages[6].no_text = true;
  m.recipients_without_member = {"ghost"};
  builder::MemberDescription nomail;
  nomail.name = "NOMAIL";
  m.members = {nomail};
  m.free_headers = {{.old_number = 9}, {}};
  m.free_text_blocks = 3;
  m.free_members = 2;
  return d;
}

// Stricter than the tests below: an empty base has no hints or recipients, so not even the
// expected notes are allowed.
TEST(CheckerBuilderTest, DefaultBbsHasASoundEmptyMailBase) {
  BuiltBbs built = builder::BuildBbs(BbsDescription{});
  CheckReport r = CheckBuilt(built);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  EXPECT_TRUE(r.notes.empty()) << Lines(r.notes);
  EXPECT_EQ(r.messages, 0);
}

TEST(CheckerBuilderTest, RichBaseIsSoundInEveryRecordPlacement) {
  for (std::uint64_t seed : {0, 1, 2, 3, 17, 99}) {
    SCOPED_TRACE("shuffle seed " + std::to_string(seed));
    BbsDescription d = RichDescription();
    // The factors give each file its own order: seed 2 shuffles with 2, 6 and 14. Seed 0 stays 0
    // for all three. Even seeds also build upper-case names and odd ones lower-case.
    d.Mail().header_shuffle_seed = seed;
    d.Mail().text_shuffle_seed = seed * 3;
    d.Mail().member_shuffle_seed = seed * 7;
    d.name_case = seed % 2 == 0 ? builder::NameCase::kUpper : builder::NameCase::kLower;
    BuiltBbs built = builder::BuildBbs(d);
    CheckReport r = CheckBuilt(built);
    EXPECT_TRUE(r.Sound()) << Lines(r.problems);
    EXPECT_TRUE(OnlyExpectedNotes(r)) << Lines(r.notes);
    ExpectCountsOf(r, built.Base());
  }
}

TEST(CheckerBuilderTest, MovedMessageLeavesStaleHintsAsNotes) {
  BuiltBbs built = builder::BuildBbs(RichDescription());
  // The layout keeps both places of a moved message, and the note must name both. A stale hint has
  // to stay a note, so the base still counts as sound.
  const builder::MessageLayout& moved = built.Base().Message(1026);
  CheckReport r = CheckBuilt(built);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
  // Its base-list predecessor (1025) still names the old record.
  EXPECT_NE(Lines(r.notes).find("BaseNextRecord " + std::to_string(moved.old_record) +
                                " is stale (message 1026 is in record " +
                                std::to_string(moved.record) + ")"),
            std::string::npos)
      << Lines(r.notes);
}

TEST(CheckerBuilderTest, DemoBbsBasesAreSound) {
  BuiltBbs built = builder::BuildBbs(builder::DemoDescription());
  for (const auto& [name, layout] : built.bases) {
    SCOPED_TRACE(name);
    CheckReport r = CheckBuilt(built, name);
    EXPECT_TRUE(r.files_read) << Lines(r.problems);
    EXPECT_TRUE(r.Sound()) << Lines(r.problems);
    EXPECT_TRUE(OnlyExpectedNotes(r)) << Lines(r.notes);
    ExpectCountsOf(r, layout);
  }
}

TEST(CheckerBuilderTest, DemoBbsIsFoundThroughTheBbsDirectory) {
  // dosemu2 spelling: slbbs/mail/mail.hdr under the drive directory.
  BuiltBbs built = builder::BuildBbs(builder::DemoDescription());
  TempDir dir;
  builder::WriteBbs(built, dir.path());
  const std::string& hdr = built.Base().hdr_file;
  // Two path parts are cut off: slbbs/mail/mail.hdr gives slbbs/mail, then slbbs. The checker gets
  // just that directory and the base name, and has to find the mail directory itself.
  std::string base_dir = hdr.substr(0, hdr.find_last_of('/'));
  std::string bbs_dir = base_dir.substr(0, base_dir.find_last_of('/'));
  CheckReport r = CheckBaseInDirectory(dir / bbs_dir, "MAIL");
  EXPECT_TRUE(r.files_read) << Lines(r.problems);
  EXPECT_TRUE(r.Sound()) << Lines(r.problems);
}

TEST(CheckerBuilderTest, SeededRandomBuilderBasesAreSound) {
  // The 60 seeds are fixed, so a failure repeats. The first bad seed ends the test and is printed,
  // which is enough to rebuild that base.
  for (std::uint64_t seed = 4242; seed < 4242 + 60; ++seed) {
    BbsDescription d;
    d.Mail() = builder::RandomBaseDescription(seed);
    BuiltBbs built = builder::BuildBbs(d);
    CheckReport r = CheckBuilt(built);
    ASSERT_TRUE(r.Sound()) << "seed " << seed << "\n" << Lines(r.problems);
    ASSERT_TRUE(OnlyExpectedNotes(r)) << "seed " << seed << "\n" << Lines(r.notes);
    ExpectCountsOf(r, built.Base());
  }
}

// --- the builder's damage ---

TEST(CheckerBuilderTest, BuilderLoopsAreFound) {
  // Each block builds afresh, because the damage functions change the images in place. The test of
  // the moved message shows that this description is sound undamaged, so the problems found here
  // come from the damage.
  BbsDescription d = RichDescription();
  {
    BuiltBbs built = builder::BuildBbs(d);
    builder::LoopHashChain(built, "MAIL", builder::IndexKind::kById, 1);
    CheckReport r = CheckBuilt(built);
    EXPECT_FALSE(r.Sound());
    // The bucket and record numbers are left open, so just the fixed parts of the wording are
    // compared, and further problems would not fail this block.
    EXPECT_NE(Lines(r.problems).find("ById chain of bucket "), std::string::npos)
        << Lines(r.problems);
    EXPECT_NE(Lines(r.problems).find(" loops back to record "), std::string::npos)
        << Lines(r.problems);
  }
  {
    BuiltBbs built = builder::BuildBbs(d);
    builder::LoopThreadChain(built, "MAIL", 1026);  // the last of thread 1
    CheckReport r = CheckBuilt(built);
    const builder::BaseLayout& l = built.Base();
    // The whole text is compared, so the loop must be reported once and with nothing else beside
    // it.
    EXPECT_EQ(Lines(r.problems),
              "thread chain of Id " + std::to_string(l.Message(1).id) +
                  " loops back to message 1 (record " + std::to_string(l.Message(1).record) +
                  ", Id " + std::to_string(l.Message(1).id) + ") (from message 1026 (record " +
                  std::to_string(l.Message(1026).record) + ", Id " +
                  std::to_string(l.Message(1026).id) + "))\n");
  }
  {
    BuiltBbs built = builder::BuildBbs(d);
    // No other message shares the text of message 2, so the loop is reported for one message. Its
    // chain has a single block, which then links to itself; that is why both block numbers in the
    // expected text are the same.
    builder::LoopTextChain(built, "MAIL", 2);
    CheckReport r = CheckBuilt(built);
    const builder::MessageLayout& m = built.Base().Message(2);
    ASSERT_EQ(m.text_chain.size(), 1u);
    EXPECT_EQ(Lines(r.problems), "message 2 (record " + std::to_string(m.record) +
                                     "): text chain loops back to block " +
                                     std::to_string(m.text_chain.front()) + " (from block " +
                                     std::to_string(m.text_chain.front()) + ")\n");
  }
  {
    BuiltBbs built = builder::BuildBbs(d);
    builder::LoopTree(built.File(built.Base().mbr_file));
    CheckReport r = CheckBuilt(built);
    // Fatal, because front() below needs an entry.
    ASSERT_EQ(r.problems.size(), 1u) << Lines(r.problems);
    EXPECT_NE(r.problems.front().find("which the tree has already reached"), std::string::npos);
  }
}

TEST(CheckerBuilderTest, RecordSizesTheProgramRefusesAreProblems) {
  struct Case {
    std::uint16_t header, text, member;
    const char* problem;
  };
  // Each case has one wrong size. Header and text records must be exactly 256 bytes and are tried
  // below and above that; 129 is one over the member limit, while the 128 in the other rows is
  // accepted.
  const Case cases[] = {
      {255, 256, 128, "MAIL.HDR: record size 255, expected 256"},
      {300, 256, 128, "MAIL.HDR: record size 300, expected 256"},
      {256, 255, 128, "MAIL.MSG: record size 255, expected 256"},
      {256, 300, 128, "MAIL.MSG: record size 300, expected 256"},
      {256, 256, 129, "MAIL.MBR: record size 129, expected 61 to 128"},
  };
  for (const Case& c : cases) {
    BbsDescription d = RichDescription();
    d.Mail().header_record_size = c.header;
    d.Mail().text_record_size = c.text;
    d.Mail().member_record_size = c.member;
    BuiltBbs built;
    // A refusal by the builder is recorded as a failure and the loop goes on, so the remaining
    // cases still run.
    try {
      built = builder::BuildBbs(d);
    } catch (const std::invalid_argument& e) {
      ADD_FAILURE() << "the builder refused record sizes " << c.header << "/" << c.text << "/"
                    << c.member << ": " << e.what();
      continue;
    }
    CheckReport r = CheckBuilt(built);
    // Exactly one problem may appear: a wrong record size must not set off follow-on reports from
    // records read at the wrong spacing.
    EXPECT_EQ(Lines(r.problems), std::string(c.problem) + "\n");
  }
}

}  // namespace
}  // namespace postcull::checker
