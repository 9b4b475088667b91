// Member records: the search by name with its upper-casing, reads and writes
// with the CurrentMember copy, and the name order of the tree.
#include "msgbase/members.h"

#include <gtest/gtest.h>

#include "msgbase/base_fixture.h"
#include "msgbase/message_base.h"

namespace postcull::msgtest {
namespace {

using testing::FakeOp;

const char* const kLongName = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters
// The literal is split after \xA1 because a hex escape takes in every hex digit that follows it:
// \xA1A would be read as one escape.
const char* const kAccented =
    "JOS\x82 GARC\xA1"
    "A";  // CP437 e-acute, i-acute

// Tests ask the built base for a member's record number by name, through RecordOf, so none of them
// relies on where the builder puts a member.
b::BbsDescription MemberBase(std::uint16_t record_size = 128) {
  b::BbsDescription d;
  b::BaseDescription& base = d.Mail();
  base.member_record_size = record_size;
  for (const char* name :
       {"JOHN SMITH", "ADAM", "ADAMS", "BOB", "MARY JONES", kLongName, kAccented, "ZOE"}) {
    base.members.push_back({name, 0});
  }
  base.member_shuffle_seed = 3;
  b::MessageDescription m;
  m.to = "JOHN SMITH";
  base.messages = {m, m};
  return d;
}

class MemberTest : public BaseTest {
 protected:
  // Opening the base makes platform calls of its own, so the log is emptied afterwards and each
  // test counts only the calls it causes.
  void SetUp() override {
    Build(MemberBase());
    OpenMail();
    fake.ClearCalls();
  }
  RecordNumber RecordOf(const std::string& name) const { return built.Base().Member(name).record; }
  int MemberReads() const {
    int n = 0;
    for (const auto& c : fake.Calls()) n += c.op == FakeOp::kRead && c.path == kMbrPath;
    return n;
  }
};

TEST_F(MemberTest, SearchUpperCasesTheKeyAndCutsItTo25Characters) {
  struct Case {
    std::string key;
    std::string stored;  // "" for not found
  };
  const Case cases[] = {
      {"john smith", "JOHN SMITH"},
      {"John Smith", "JOHN SMITH"},
      {"JOHN SMITH", "JOHN SMITH"},
      {"adam", "ADAM"},
      {"adams", "ADAMS"},
      {"abcdefghijklmnopqrstuvwxyz0123", kLongName},  // searched by its first 25
      {kLongName, kLongName},
      {"jos\x82 garc\xA1"
       "a",
       kAccented},  // bytes of 80h and above stay as they are
      {"JOS\x90 GARC\xA1"
       "A",
       ""},  // E-acute is another byte: no match
      {"john smit", ""},
      {"john smithe", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    MemberRecord m;
    // The A5h pattern shows whether a failed search has written to the caller's record, and the -1
    // below shows that the 0 for "not found" is really stored.
    m.bytes.fill(0xA5);
    RecordNumber record = -1;
    FindMember(CurrentBase, c.key, m, record);
    if (c.stored.empty()) {
      EXPECT_EQ(record, 0);
      MemberRecord untouched;
      untouched.bytes.fill(0xA5);
      EXPECT_EQ(m.bytes, untouched.bytes);
    } else {
      EXPECT_EQ(record, RecordOf(c.stored));
      EXPECT_EQ(m.Name(), c.stored);
      // At the default size of 128 the file's record fills the whole buffer, so all its bytes can
      // be compared with the file.
      const std::size_t at = built.Base().MemberOffset(record);
      EXPECT_TRUE(std::equal(m.bytes.begin(), m.bytes.end(), before.mbr.begin() + at));
    }
  }
  ExpectSameBase(Files(), before);
}

TEST_F(MemberTest, StoredNameWithLowerCaseLettersIsNeverFound) {
  // Byte 17 of the record is the name's length, so at + 3 is the third character, the E of ZOE.
  const std::size_t at = built.Base().MemberOffset(RecordOf("ZOE")) + 17;
  before.mbr[at + 3] = 'e';  // ZOe still sorts last
  fake.AddFile(kMbrPath, before.mbr);
  OpenMail();
  // Only the key is upper-cased. All three keys become ZOE, and 45h in the key never equals the
  // stored 65h.
  for (const char* key : {"ZOe", "zoe", "ZOE"}) {
    MemberRecord m;
    RecordNumber record = -1;
    FindMember(CurrentBase, key, m, record);
    EXPECT_EQ(record, 0) << key;
  }
}

TEST_F(MemberTest, ClosedMemberFileFindsNothingAndReadsNothing) {
  CloseRecordFile(CurrentBase.MemberFile);
  fake.ClearCalls();
  MemberRecord m;
  RecordNumber record = -1;
  FindMember(CurrentBase, "JOHN SMITH", m, record);
  EXPECT_EQ(record, 0);
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(MemberTest, RecordNumbersOfZeroOrLessReadAndWriteNothing) {
  MemberRecord m;
  // A read that went ahead in spite of the bad number would replace the 7s.
  m.bytes.fill(7);
  for (RecordNumber r : {0, -1, -100}) {
    ReadMember(CurrentBase, m, r);
    WriteMember(CurrentBase, m, r);
  }
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(m.bytes[0], 7);
}

TEST_F(MemberTest, WriteOfTheCurrentMemberRecordRefreshesTheCopy) {
  const RecordNumber bob = RecordOf("BOB");
  const RecordNumber zoe = RecordOf("ZOE");
  MemberRecord m;
  ReadMember(CurrentBase, m, bob);
  EXPECT_EQ(MemberReads(), 1);
  // Only the number is set here, not CurrentMember, so the equal bytes after the write can come
  // only from WriteMember.
  CurrentBase.CurrentMemberRecord = bob;
  m.SetFirstMessage(77);
  WriteMember(CurrentBase, m, bob);
  EXPECT_EQ(CurrentBase.CurrentMember.bytes, m.bytes);

  MemberRecord z;
  ReadMember(CurrentBase, z, zoe);
  z.SetLastMessage(5);
  WriteMember(CurrentBase, z, zoe);  // not the current member's record: the copy stays
  EXPECT_EQ(CurrentBase.CurrentMember.bytes, m.bytes);

  // The first message number lies at offset 53 of the record and the last at 57, four bytes each.
  // Comparing whole images also proves that the two writes changed nothing else.
  Expected want(before, built.Base());
  b::Put32(want.image.mbr, built.Base().MemberOffset(bob) + 53, 77);
  b::Put32(want.image.mbr, built.Base().MemberOffset(zoe) + 57, 5);
  ExpectSameBase(Files(), want.image);
}

// Records shorter than the buffer: only the file's record size is read and
// written, and every field still lies inside it.
TEST_F(MemberTest, ShortMemberRecordsAreReadAndWrittenByTheirOwnSize) {
  Build(MemberBase(61));
  OpenMail();
  fake.ClearCalls();
  MemberRecord m;
  RecordNumber record = 0;
  FindMember(CurrentBase, "mary jones", m, record);
  ASSERT_EQ(record, RecordOf("MARY JONES"));
  // The field takes bytes 57 to 60, the end of a 61-byte record. As -2 is FFFFFFFEh, none of its
  // four bytes is zero, and a write cut short would show.
  m.SetLastMessage(-2);
  WriteMember(CurrentBase, m, record);
  for (const auto& c : fake.Calls()) {
    // Accesses below position 24 are not held to the record size.
    if (c.path == kMbrPath && (c.op == FakeOp::kRead || c.op == FakeOp::kWrite) &&
        c.position >= 24) {
      EXPECT_EQ(c.count, 61u);
    }
  }
  Expected want(before, built.Base());
  b::Put32(want.image.mbr, built.Base().MemberOffset(record) + 57, -2);
  ExpectSameBase(Files(), want.image);
}

TEST(MemberNamesTest, CompareIsByteWiseUnsignedWithPrefixFirst) {
  auto rec = [](std::string_view name) {
    MemberRecord m;
    m.bytes.fill(0x5A);  // other bytes do not take part
    m.SetName(name);
    return m;
  };
  struct Case {
    const char* key;
    const char* stored;
    // 0 when the key sorts before the stored name, 1 when they are equal, 2 when it sorts after.
    std::uint8_t want;
  };
  // 82h against Z (5Ah) gives 2 because bytes compare as unsigned; as signed chars 82h would be
  // negative and sort first. ADAM comes before adam since 41h is below 61h: the comparison itself
  // does not fold case.
  const Case cases[] = {
      {"ADAM", "ADAMS", 0}, {"ADAMS", "BOB", 0}, {"ADAMS", "ADAM", 2}, {"BOB", "ADAMS", 2},
      {"BOB", "BOB", 1},    {"", "", 1},         {"", "A", 0},         {"\x82", "Z", 2},
      {"Z", "\x82", 0},     {"ADAM", "adam", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareMemberNames(rec(c.key), rec(c.stored)), c.want) << c.key << " " << c.stored;
  }
}

TEST(MemberNamesTest, UpcaseChangesOnlyAToZ) {
  // The characters { (7Bh) and ` (60h) are the direct neighbours of the range a to z, so a bound
  // that is off by one would change them.
  std::string s = "john smith-o'neil {z} \x82\xA1\xFF` 09";
  UpcaseName(s);
  EXPECT_EQ(s, "JOHN SMITH-O'NEIL {Z} \x82\xA1\xFF` 09");
}

TEST(MemberNamesTest, InitClearsTheCurrentMember) {
  MessageBase base;
  // Both fields are made dirty first, so the cleared values must come from InitMembers.
  base.CurrentMember.bytes.fill(9);
  base.CurrentMemberRecord = 12;
  InitMembers(base);
  EXPECT_EQ(base.CurrentMember.bytes, MemberRecord{}.bytes);
  EXPECT_EQ(base.CurrentMember.Name(), "");
  EXPECT_EQ(base.CurrentMemberRecord, 0);
}

}  // namespace
}  // namespace postcull::msgtest
