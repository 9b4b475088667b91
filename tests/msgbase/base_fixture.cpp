/*
 * Supplies the message-base tests with an installed base and with the means to state, byte by
 * byte, what its three files must hold afterwards. Build turns a description into bytes; Install
 * keeps them as the before-image and puts the same bytes on the fake disk, where OpenMail opens
 * them as CurrentBase. An Expected starts as a copy of the before-image and is patched at offsets
 * taken from the builder's layout, then ExpectSameBase sets it against what Files reads back. The
 * patches use the builder's own offsets and writers, so an expectation does not depend on the
 * deletion code it judges.
 */
#include "msgbase/base_fixture.h"

#include <sstream>

#include "bbsfiles/subboard_list.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "support/exit_code.h"

namespace postcull::msgtest {

namespace {


// Slots are 4 bytes wide, so bucket 3 lies 12 bytes into its table. The bucket must be 0 to 1023,
// as key % 1024 gives.
std::size_t SlotOffset(b::IndexKind kind, std::int32_t bucket) {
  return (kind == b::IndexKind::kByNumber ? b::kByNumberTable : b::kByIdTable) +
         4 * static_cast<std::size_t>(bucket);
}

}  // namespace

b::BbsDescription MailDescription() {
  b::BbsDescription d;
  d.Mail();
  return d;
}

// --- Expected --------------------------------------------------------------------

Expected::Expected(const BaseImage& before, const b::BaseLayout& l) : image(before), layout(l) {}

std::size_t Expected::HeaderAt(std::int32_t number) const {
  return layout.HeaderOffset(layout.Message(number).record);
}

void Expected::Msg(std::int32_t number, std::size_t field, std::int32_t value) {
  b::Put32(image.hdr, HeaderAt(number) + field, value);
}

void Expected::BaseCount(std::int32_t v) {
  b::Put32(image.hdr, b::kBaseHeaderOffset + b::kBaseMessageCount, v);
}
void Expected::BaseFirst(std::int32_t v) {
  b::Put32(image.hdr, b::kBaseHeaderOffset + b::kBaseFirstMessage, v);
}
void Expected::BaseLast(std::int32_t v) {
  b::Put32(image.hdr, b::kBaseHeaderOffset + b::kBaseLastMessage, v);
}

void Expected::Slot(b::IndexKind kind, std::int32_t bucket, std::int32_t record) {
  b::Put32(image.hdr, SlotOffset(kind, bucket), record);
}

// Works on the image as patched so far, so calls in a row build on each other. With 5121, 3073 and
// 1025 chained in bucket 1, taking out 3073 writes 1025's record into 5121's link.
void Expected::UnlinkChain(std::int32_t number, b::IndexKind kind) {
  const b::MessageLayout& m = layout.Message(number);
  const std::int32_t key = kind == b::IndexKind::kByNumber ? m.number : m.id;
  const std::size_t link = kind == b::IndexKind::kByNumber ? b::kMsgNumberChain : b::kMsgIdChain;
  const std::int32_t bucket = key % 1024;
  std::int32_t current = b::Get32(image.hdr, SlotOffset(kind, bucket));
  std::int32_t previous = 0;
  // Compares record numbers, not keys, and has no step limit: the image must come from a base
  // whose chains end in 0.
  while (current != 0 && current != m.record) {
    previous = current;
    current = b::Get32(image.hdr, layout.HeaderOffset(current) + link);
  }
  // A failed ASSERT leaves this function only; RemoveFromIndex still carries on with its next
  // step.
  ASSERT_EQ(current, m.record) << "message " << number << " is not in its chain";
  const std::int32_t next = b::Get32(image.hdr, layout.HeaderOffset(m.record) + link);
  // Records are numbered from 1, so 0 can mean that nothing came before: the record was the head
  // and the table slot changes instead of a link.
  if (previous == 0) {
    Slot(kind, bucket, next);
  } else {
    b::Put32(image.hdr, layout.HeaderOffset(previous) + link, next);
  }
}

// Freeing comes last because it writes into the very header whose two links the unlinks read.
void Expected::RemoveFromIndex(std::int32_t number) {
  UnlinkChain(number, b::IndexKind::kByNumber);
  UnlinkChain(number, b::IndexKind::kById);
  FreeHeaderRecord(layout.Message(number).record);
}

// The free list grows at its head: with head 7, freeing 3 makes 3 the head and 7 its next. The
// record's other bytes stay as they were, so code that wiped them would fail the comparison.
void Expected::FreeHeaderRecord(std::int32_t record) {
  const std::int32_t old_head = b::Get32(image.hdr, b::kHeaderFreeHead);
  b::Put32(image.hdr, b::kHeaderFreeHead, record);
  const std::size_t at = layout.HeaderOffset(record);
  image.hdr[at] = b::kFreeMark;
  b::Put32(image.hdr, at + b::kFreeNext, old_head);
}

void Expected::UseCount(std::int32_t block, std::uint8_t count) {
  image.msg[layout.TextOffset(block) + b::kTextUseCount] = count;
}

// The text file keeps its free head at the same offset as the header file. Free several blocks in
// the order the program does, since each call makes its block the new head.
void Expected::FreeBlock(std::int32_t block) {
  const std::int32_t old_head = b::Get32(image.msg, b::kHeaderFreeHead);
  b::Put32(image.msg, b::kHeaderFreeHead, block);
  const std::size_t at = layout.TextOffset(block);
  image.msg[at] = b::kFreeMark;
  b::Put32(image.msg, at + b::kFreeNext, old_head);
}

// Writes both ends, so pass the old value for an end that stays.
void Expected::MemberEnds(const std::string& name, std::int32_t first, std::int32_t last) {
  const std::size_t at = layout.MemberOffset(layout.Member(name).record);
  b::Put32(image.mbr, at + b::kMemberFirstMessage, first);
  b::Put32(image.mbr, at + b::kMemberLastMessage, last);
}

// BaseLast is left out because message 2 was last already.
void Expected::FirstOfTwoDeleted() {
  Msg(2, b::kMsgBasePrev, 0);
  Msg(2, b::kMsgRecipientPrev, 0);
  BaseFirst(2);
  BaseCount(1);
  MemberEnds("JOHN SMITH", 2, 2);
  RemoveFromIndex(1);
}

// --- comparisons -------------------------------------------------------------------

::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected,
                                     const std::string& what) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << what << ": " << actual.size() << " bytes, expected " << expected.size();
  int shown = 0;
  // Looks at the common length only and stops after 12 differences. When one side is just longer,
  // the two sizes are all the message shows.
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && shown < 12; ++i) {
    if (actual[i] != expected[i]) {
      out << "\n  offset " << i << ": " << int(actual[i]) << ", expected " << int(expected[i]);
      ++shown;
    }
  }
  return ::testing::AssertionFailure() << out.str();
}

// EXPECT rather than ASSERT, so a difference in one file does not hide those in the others.
void ExpectSameBase(const BaseImage& actual, const BaseImage& expected) {
  EXPECT_TRUE(SameBytes(actual.hdr, expected.hdr, "MAIL.HDR"));
  EXPECT_TRUE(SameBytes(actual.msg, expected.msg, "MAIL.MSG"));
  EXPECT_TRUE(SameBytes(actual.mbr, expected.mbr, "MAIL.MBR"));
}

checker::CheckReport CheckImage(const BaseImage& image) {
  return checker::CheckBaseImages(image.hdr, image.msg, image.mbr);
}

std::string Describe(const checker::CheckReport& report) {
  std::string text;
  for (const std::string& p : report.problems) text += "\n  problem: " + p;
  for (const std::string& n : report.notes) text += "\n  note: " + n;
  return text;
}

// --- fixture ---------------------------------------------------------------------

BaseTest::BaseTest() {
  // The open mode is set after InitRecordFiles so that this value is the one in force.
  InitRecordFiles(sharing);
  sharing.FileOpenMode = kDenyNoneReadWrite;
  InitMessageBase(CurrentBase);
  InitMembers(CurrentBase);
}

// Replaces the list and keeps the order given. The count goes up from what FreeSubboardList
// leaves, so the freeing must come first.
void BaseTest::SetSubboards(const std::vector<std::pair<std::string, std::string>>& entries) {
  FreeSubboardList(subboards);
  SubboardEntry* last = nullptr;
  for (const auto& [name, path] : entries) {
    auto* e = new SubboardEntry;  // the list owns its entries
    e->Name = name;
    e->Path = path;
    if (last == nullptr) {
      subboards.SubboardListHead = e;
    } else {
      last->Next = e;
    }
    last = e;
    ++subboards.SubboardCount;
  }
}

// Whatever the base is called in the build, it is installed as MAIL. Damage done to the build
// beforehand is part of the before-image too.
void BaseTest::Install(const b::BuiltBbs& b_built, const std::string& name) {
  const b::BaseLayout& layout = b_built.Base(name);
  before.hdr = b_built.File(layout.hdr_file);
  before.msg = b_built.File(layout.msg_file);
  before.mbr = b_built.File(layout.mbr_file);
  fake.AddFile(kHdrPath, before.hdr);
  fake.AddFile(kMsgPath, before.msg);
  fake.AddFile(kMbrPath, before.mbr);
  SetSubboards({{"MAIL", kMailDir}});
}

// An Expected made from built.Base() refers to the layout held here, so it must not be used after
// another Build.
const b::BuiltBbs& BaseTest::Build(const b::BbsDescription& description) {
  built = b::BuildBbs(description);
  Install(built);
  return built;
}

void BaseTest::OpenMail() {
  ASSERT_TRUE(OpenMessageBase(subboards, sharing, "MAIL", CurrentBase, kAllBaseFiles));
}

BaseImage BaseTest::Files() const {
  return {fake.FileBytes(kHdrPath), fake.FileBytes(kMsgPath), fake.FileBytes(kMbrPath)};
}

// If the lock is refused, the ASSERT returns before the deletion, and nothing is unlocked.
void BaseTest::Delete(std::int32_t number) {
  ASSERT_TRUE(LockFile(CurrentBase.HeaderFile));
  DeleteMessage(CurrentBase, number);
  UnlockFile(CurrentBase.HeaderFile);
}

int BaseTest::ExitCodeOf(const std::function<void()>& body) {
  return testing::ExitCodeOf(body);
}

// Counts from the last ClearCalls on. The data offset is the builder's constant, so a base built
// with another one would be miscounted.
int BaseTest::HeaderRecordReads() const {
  int n = 0;
  for (const testing::FakeCall& c : fake.Calls()) {
    if (c.op == testing::FakeOp::kRead && c.path == kHdrPath && c.count == 256 &&
        c.position >= static_cast<std::uint32_t>(b::kHdrDataOffset)) {
      ++n;
    }
  }
  return n;
}

// Goes by where a read starts, whatever its length, so one read of a whole table counts once.
int BaseTest::TableReads() const {
  int n = 0;
  for (const testing::FakeCall& c : fake.Calls()) {
    if (c.op == testing::FakeOp::kRead && c.path == kHdrPath && c.position >= b::kByNumberTable &&
        c.position < static_cast<std::uint32_t>(b::kHdrDataOffset)) {
      ++n;
    }
  }
  return n;
}

}  // namespace postcull::msgtest
