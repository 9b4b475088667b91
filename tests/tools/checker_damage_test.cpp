// Each kind of damage to a message base is found, as exactly the lines that
// name it: the one broken field gives its own finding and no cascade.
//
// The standard base (checker_test_base.h) lays out as follows.
//   header records: 1 msg 1 (Id 100), 2 msg 2 (Id 1124), 3 free, 4 msg 3 (Id 101),
//     5 msg 1025 (Id 2148), 6 msg 1026 (Id 102), 7 free, 8 msg 2049 (Id 103),
//     9 msg 5 (Id 104), 10 msg 6 (Id 1128); header free list 3 -> 7.
//   ByNumber bucket 1: 2049 -> 1025 -> 1 (records 8, 5, 1).
//   ById bucket 100: 2148 -> 1124 -> 100 (records 5, 2, 1); bucket 104: 1128 -> 104.
//   threads: 100, 1124, 101, 2148 (101 replies to 1124, the others to 100);
//     102, 103, 1128 (both reply to 102); 104 alone.
//   members: 1 CAROL (root), 2 free, 3 ALICE, 4 EVE, 5 DAVE, 6 BOB;
//     tree CAROL(BOB(ALICE, -), EVE(DAVE, -)).
//   recipient lists: ALICE 1, 3, 6; BOB 2, 1026; CAROL 1025; DAVE 5; EVE empty;
//     2049 is to NOBODY, who has no member record.
//   text: msg 1 1 -> 2, msg 2 3, msg 3 4 -> 2, msg 1025 5, msgs 1026 and 2049
//     6 -> 7, msg 6 8, msg 5 none; blocks 9 -> 10 free.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tools/checker_test_base.h"
#include "tools/checker/base_checker.h"

namespace postcull::checker {
namespace {

using testing::SampleBase;
using testing::StandardBase;
using testing::TempDir;

using testing::Check;
using testing::Lines;

struct Damage {
  const char* name;
  std::function<void(SampleBase&)> damage;
  std::vector<std::string> problems;
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class CheckerDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(CheckerDamageTest, FindsExactlyTheDamage) {
  SampleBase b = StandardBase();
  GetParam().damage(b);
  CheckReport r = Check(b);
  EXPECT_FALSE(r.Sound());
  EXPECT_TRUE(r.files_read);
  EXPECT_EQ(Lines(r.problems), Lines(GetParam().problems));
}

// Shorthands for the pokes.
void Slot(SampleBase& b, std::size_t table, int bucket, std::int32_t rec) {
  SampleBase::Set32(b.hdr, table + 4 * static_cast<std::size_t>(bucket), rec);
}
void HeaderLink(SampleBase& b, std::int32_t rec, std::size_t at, std::int32_t v) {
  StoreLE<std::int32_t>(b.HeaderRecord(rec) + at, v);
}
void BlockLink(SampleBase& b, std::int32_t block, std::int32_t next) {
  StoreLE<std::int32_t>(b.Block(block) + kTextNextBlock, next);
}
void MemberLink(SampleBase& b, std::int32_t rec, std::size_t at, std::int32_t v) {
  StoreLE<std::int32_t>(b.MemberRecord(rec) + at, v);
}

const Damage kDamages[] = {
    // --- hash chains ---
    {"HashChainOutOfOrder",
     [](SampleBase& b) {
       Slot(b, kByNumberTable, 1, 5);
       HeaderLink(b, 5, kMsgNumberChain, 8);
       HeaderLink(b, 8, kMsgNumberChain, 1);
     },
     {"ByNumber chain of bucket 1: Number 2049 (record 8) follows Number 1025 (record 5); keys "
      "must strictly descend"}},
    {"LoopInIdChain",  // the loop cuts off the chain's tail
     [](SampleBase& b) { HeaderLink(b, 2, kMsgIdChain, 5); },
     {"ById chain of bucket 100 loops back to record 5 (from record 2)",
      "message 1 (record 1, Id 100) is missing from the ById chain of bucket 100"}},
    {"MissingFromHashChain",
     [](SampleBase& b) { HeaderLink(b, 8, kMsgNumberChain, 1); },
     {"message 1025 (record 5, Id 2148) is missing from the ByNumber chain of bucket 1"}},
    {"MissingFromIdChain",
     [](SampleBase& b) { Slot(b, kByIdTable, 104, 9); },
     {"message 6 (record 10, Id 1128) is missing from the ById chain of bucket 104"}},
    {"LoopInHashChain",
     [](SampleBase& b) { HeaderLink(b, 1, kMsgNumberChain, 8); },
     {"ByNumber chain of bucket 1 loops back to record 8 (from record 1)"}},
    {"HashChainInWrongBucket",
     [](SampleBase& b) {
       Slot(b, kByIdTable, 103, 9);
       HeaderLink(b, 9, kMsgIdChain, 8);
       HeaderLink(b, 10, kMsgIdChain, 0);
     },
     {"ById chain of bucket 103 holds Id 104 (record 9), which belongs in bucket 104"}},
    {"HashChainHoldsFreeRecord",
     [](SampleBase& b) {
       Slot(b, kByNumberTable, 1, 3);
       HeaderLink(b, 3, kMsgNumberChain, 8);
     },
     {"ByNumber chain of bucket 1 holds record 3, which is free"}},
    {"HashChainLinkPastTheEnd",
     [](SampleBase& b) { HeaderLink(b, 1, kMsgNumberChain, 11); },
     {"ByNumber chain of bucket 1: link to record 11 from record 1 is outside the file's 10 "
      "records"}},
    {"RecordInTwoChains",
     [](SampleBase& b) { HeaderLink(b, 1, kMsgNumberChain, 9); },
     {"ByNumber chain of bucket 1 holds Number 5 (record 9), which belongs in bucket 5",
      "ByNumber chain of bucket 1: Number 5 (record 9) follows Number 1 (record 1); keys must "
      "strictly descend",
      "ByNumber chain of bucket 5: record 9 (from the table slot) is already in the chain of "
      "bucket 1"}},

    // --- base list and base header ---
    {"BaseListBrokenBackLink",
     [](SampleBase& b) { b.SetMessage32(3, kMsgBasePrev, 1); },
     {"base list: message 3 (record 4) has BasePrev 1, expected 2"}},
    {"BaseListSkipsAMessage",
     [](SampleBase& b) { b.SetMessage32(2, kMsgBaseNext, 1025); },
     {"base list: message 1025 (record 5) has BasePrev 3, expected 2",
      "message 3 (record 4) is not in the base list"}},
    {"BaseListLoops",
     [](SampleBase& b) { b.SetMessage32(6, kMsgBaseNext, 1025); },
     {"base list loops back to message 1025 (record 5) (from message 6 (record 10))"}},
    {"BaseListNextNamesNoMessage",
     [](SampleBase& b) { b.SetMessage32(6, kMsgBaseNext, 7); },
     {"base list: message 6 (record 10) has BaseNext 7, which names no message in the base"}},
    {"WrongMessageCount",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kBaseHeaderOffset + kBaseMessageCount, 9); },
     {"base header: MessageCount 9, but the base holds 8 messages"}},
    {"WrongFirstMessage",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kBaseHeaderOffset + kBaseFirstMessage, 2); },
     {"base list: message 2 (record 2) has BasePrev 1, expected 0 (the first of the list)",
      "message 1 (record 1) is not in the base list"}},
    {"FirstMessageNamesNoMessage",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kBaseHeaderOffset + kBaseFirstMessage, 4); },
     {"base header: FirstMessage 4 names no message in the base",
      "message 1 (record 1) is not in the base list",
      "message 2 (record 2) is not in the base list",
      "message 3 (record 4) is not in the base list",
      "message 1025 (record 5) is not in the base list",
      "message 1026 (record 6) is not in the base list",
      "message 2049 (record 8) is not in the base list",
      "message 5 (record 9) is not in the base list",
      "message 6 (record 10) is not in the base list"}},
    {"WrongLastMessage",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kBaseHeaderOffset + kBaseLastMessage, 5); },
     {"base header: LastMessage 5, but the base list ends at message 6 (record 10)"}},

    // --- recipient lists ---
    {"RecipientListEndMismatch",
     [](SampleBase& b) { b.SetMember32("ALICE", kMemberLastMessage, 3); },
     {"member \"ALICE\" (record 3): LastMessage 3, but the recipient list ends at message 6 "
      "(record 10)"}},
    {"RecipientListFirstMismatch",
     [](SampleBase& b) { b.SetMember32("ALICE", kMemberFirstMessage, 3); },
     {"member \"ALICE\" (record 3): message 3 (record 4) has RecipientPrev 1, expected 0 (the "
      "first of the list)",
      "message 1 (record 1) is not in the recipient list of member \"ALICE\" (record 3)"}},
    {"RecipientListBrokenBackLink",
     [](SampleBase& b) { b.SetMessage32(6, kMsgRecipientPrev, 1); },
     {"member \"ALICE\" (record 3): message 6 (record 10) has RecipientPrev 1, expected 3"}},
    {"RecipientListCutShort",
     [](SampleBase& b) { b.SetMessage32(3, kMsgRecipientNext, 0); },
     {"member \"ALICE\" (record 3): LastMessage 6, but the recipient list ends at message 3 "
      "(record 4)",
      "message 6 (record 10) is not in the recipient list of member \"ALICE\" (record 3)"}},
    {"RecipientListLoops",
     [](SampleBase& b) { b.SetMessage32(6, kMsgRecipientNext, 1); },
     {"member \"ALICE\" (record 3): recipient list loops back to message 1 (record 1) (from "
      "message 6 (record 10))"}},
    {"EmptyRecipientListWithAnEnd",
     [](SampleBase& b) { b.SetMember32("EVE", kMemberLastMessage, 5); },
     {"member \"EVE\" (record 4): FirstMessage is 0, but LastMessage is 5"}},
    {"RecipientListHoldsAnotherRecipient",
     [](SampleBase& b) {
       StoreCountedString(b.HeaderRecord(4) + kMsgToName, kMsgToNameCapacity, "ALICIA");
     },
     {"member \"ALICE\" (record 3): recipient list holds message 3 (record 4), addressed to "
      "\"ALICIA\""}},

    // --- threads and replies ---
    {"ThreadChainBroken",
     [](SampleBase& b) { b.SetMessage32(3, kMsgThreadNext, 0); },
     {"message 1025 (record 5, Id 2148) has ThreadPrev 101, but no message's ThreadNext names "
      "it; expected 0 (the first of its chain)"}},
    {"ThreadChainBrokenBackLink",
     [](SampleBase& b) { b.SetMessage32(6, kMsgThreadPrev, 102); },
     {"message 6 (record 10, Id 1128) has ThreadPrev 102, expected 103 (the message before it "
      "in its thread chain)"}},
    {"ThreadChainLoops",
     [](SampleBase& b) { b.SetMessage32(1025, kMsgThreadNext, 1124); },
     {"thread chain of Id 100 loops back to message 2 (record 2, Id 1124) (from message 1025 "
      "(record 5, Id 2148))"}},
    {"ThreadChainLoopsWithNoFirst",
     [](SampleBase& b) {
       b.SetMessage32(5, kMsgThreadNext, 104);
       b.SetMessage32(5, kMsgThreadPrev, 104);
     },
     {"thread chain through message 5 (record 9, Id 104) has no first message: its ThreadNext "
      "links form a loop"}},
    {"ThreadNextNamesNoMessage",
     [](SampleBase& b) { b.SetMessage32(6, kMsgThreadNext, 999); },
     {"message 6 (record 10, Id 1128) has ThreadNext 999, which names no message in the base"}},
    {"WrongThreadFirst",
     [](SampleBase& b) { b.SetMessage32(3, kMsgThreadFirst, 1124); },
     {"message 3 (record 4, Id 101) has ThreadFirst 1124, expected 100 (the first of its "
      "thread chain)"}},
    {"WrongThreadFirstOfTheFirst",
     [](SampleBase& b) { b.SetMessage32(1026, kMsgThreadFirst, 0); },
     {"message 1026 (record 6, Id 102) has ThreadFirst 0, expected 102 (the first of its "
      "thread chain)"}},
    {"ReplyCountTooHigh",
     [](SampleBase& b) { b.SetMessage32(1, kMsgReplyCount, 3); },
     {"message 1 (record 1, Id 100) has ReplyCount 3, but 2 messages reply to it"}},
    {"ReplyCountTooLow",
     [](SampleBase& b) { b.SetMessage32(2, kMsgReplyCount, 0); },
     {"message 2 (record 2, Id 1124) has ReplyCount 0, but 1 message replies to it"}},
    {"ReplyCountBelowZero",
     [](SampleBase& b) { b.SetMessage32(5, kMsgReplyCount, -1); },
     {"message 5 (record 9, Id 104) has ReplyCount -1, but 0 messages reply to it"}},

    // --- text ---
    {"TextUseCountTooLow",
     [](SampleBase& b) { b.Block(2)[kTextUseCount] = 1; },
     {"MAIL.MSG: block 2 has UseCount 1, but 2 messages reach it (message 1 (record 1) first)"}},
    {"TextUseCountTooHigh",
     [](SampleBase& b) { b.Block(8)[kTextUseCount] = 2; },
     {"MAIL.MSG: block 8 has UseCount 2, but 1 message reaches it (message 6 (record 10))"}},
    {"TextChainLoops",
     [](SampleBase& b) { BlockLink(b, 7, 6); },
     {"message 1026 (record 6): text chain loops back to block 6 (from block 7)",
      "message 2049 (record 8): text chain loops back to block 6 (from block 7)"}},
    {"TextChainReachesFreeBlock",
     [](SampleBase& b) { BlockLink(b, 8, 9); },
     {"message 6 (record 10): text chain reaches block 9 from block 8, which is free"}},
    {"TextChainPastTheEnd",
     [](SampleBase& b) { BlockLink(b, 8, 11); },
     {"message 6 (record 10): text chain links to block 11 from block 8, outside MAIL.MSG's 10 "
      "blocks"}},
    {"TextStartPastTheEnd",
     [](SampleBase& b) { b.SetMessage32(5, kMsgTextStart, 40); },
     {"message 5 (record 9): text chain links to block 40 from TextStart, outside MAIL.MSG's 10 "
      "blocks"}},
    {"TextBlockMarkedFreeButNotOnTheList",
     [](SampleBase& b) { SampleBase::Set32(b.msg, kHeaderFreeHead, 10); },
     {"MAIL.MSG: block 9 is marked free but is not on the free list"}},
    {"TextBlockLost",
     [](SampleBase& b) {
       SampleBase::Set32(b.msg, kHeaderFreeHead, 10);
       b.Block(9)[kTextUseCount] = 0;
     },
     {"MAIL.MSG: block 9 (UseCount 0) is neither free nor reached by any message"}},
    {"UsedTextBlockOnTheFreeList",
     [](SampleBase& b) {
       BlockLink(b, 8, 0);  // body bytes, read as the free link
       StoreLE<std::int32_t>(b.Block(8) + kFreeNext, 0);
       StoreLE<std::int32_t>(b.Block(10) + kFreeNext, 8);
     },
     {"MAIL.MSG: block 8 is on the free list, but message 6 (record 10) uses it"}},

    // --- free lists ---
    {"HeaderFreeListCycle",
     [](SampleBase& b) { StoreLE<std::int32_t>(b.HeaderRecord(7) + kFreeNext, 3); },
     {"MAIL.HDR free list loops back to record 3 (from record 7)"}},
    {"TextFreeListCycle",
     [](SampleBase& b) { StoreLE<std::int32_t>(b.Block(10) + kFreeNext, 9); },
     {"MAIL.MSG free list loops back to block 9 (from block 10)"}},
    {"MemberFreeListCycle",
     [](SampleBase& b) { StoreLE<std::int32_t>(b.MemberRecord(2) + kFreeNext, 2); },
     {"MAIL.MBR free list loops back to record 2 (from record 2)"}},
    {"FreeListPastTheEnd",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kHeaderFreeHead, 11); },
     {"MAIL.HDR free list: link to record 11 from the file header is outside the file's 10 "
      "records",
      "MAIL.HDR: record 3 is marked free but is not on the free list",
      "MAIL.HDR: record 7 is marked free but is not on the free list"}},
    {"LiveHeaderOnTheFreeList",
     // Record 9's bytes 2..5 (part of Number 5 and Id 104) read as a link.
     [](SampleBase& b) { StoreLE<std::int32_t>(b.HeaderRecord(7) + kFreeNext, 9); },
     {"MAIL.HDR free list: link to record 1744830464 from record 9 is outside the file's 10 "
      "records",
      "MAIL.HDR: message 5 (record 9) is live (Status 00h) and on the free list"}},
    {"HeaderMarkedFreeButNotOnTheList",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kHeaderFreeHead, 7); },
     {"MAIL.HDR: record 3 is marked free but is not on the free list"}},
    {"MemberOnTheFreeList",
     // EVE's bytes 2..5 (her left link to record 5, read from byte 2) are 0.
     [](SampleBase& b) { StoreLE<std::int32_t>(b.MemberRecord(2) + kFreeNext, 4); },
     {"MAIL.MBR: member \"EVE\" (record 4) is in the member tree and on the free list"}},
    {"MemberFreeListHoldsUnmarkedRecord",
     [](SampleBase& b) { b.MemberRecord(2)[0] = 0; },
     {"MAIL.MBR free list holds record 2, which is not marked free (byte 0 is 00h)"}},

    // --- member tree ---
    {"MemberTreeOutOfOrder",
     [](SampleBase& b) {
       MemberLink(b, 6, kLeftLink, 0);
       MemberLink(b, 6, kRightLink, 3);
     },
     {"member tree: member \"ALICE\" (record 3) is in the right subtree of member \"BOB\" "
      "(record 6) but sorts before it"}},
    {"MemberTreeOutOfOrderAgainstAnAncestor",
     // ALICE under EVE: right of the root CAROL, where she does not belong.
     [](SampleBase& b) {
       MemberLink(b, 6, kLeftLink, 0);
       MemberLink(b, 5, kLeftLink, 3);
     },
     {"member tree: member \"ALICE\" (record 3) is in the right subtree of member \"CAROL\" "
      "(record 1) but sorts before it"}},
    {"MemberTreeDuplicateName",
     [](SampleBase& b) {
       StoreCountedString(b.MemberRecord(5) + kMemberName, kMemberNameCapacity, "EVE");
       b.SetMessage32(5, kMsgRecipientPrev, 0);
       StoreCountedString(b.HeaderRecord(9) + kMsgToName, kMsgToNameCapacity, "EVE");
       StoreLE<std::int32_t>(b.MemberRecord(5) + kMemberFirstMessage, 0);
       StoreLE<std::int32_t>(b.MemberRecord(5) + kMemberLastMessage, 0);
       b.SetMember32("EVE", kMemberFirstMessage, 5);
       b.SetMember32("EVE", kMemberLastMessage, 5);
     },
     {"member tree: member \"EVE\" (record 5) is in the left subtree of member \"EVE\" (record "
      "4) and has the same name"}},
    {"MemberTreeLoop",
     [](SampleBase& b) { MemberLink(b, 5, kLeftLink, 1); },
     {"member tree: member \"DAVE\" (record 5) links left to record 1, which the tree has "
      "already reached (a loop or a shared subtree)"}},
    {"MemberTreeSelfLoop",
     [](SampleBase& b) { MemberLink(b, 1, kRightLink, 1); },
     {"member tree: member \"CAROL\" (record 1) links right to record 1, which the tree has "
      "already reached (a loop or a shared subtree)",
      "MAIL.MBR: record 4 (\"EVE\") is neither in the member tree nor free",
      "MAIL.MBR: record 5 (\"DAVE\") is neither in the member tree nor free"}},
    {"MemberTreePastTheEnd",
     [](SampleBase& b) { MemberLink(b, 5, kRightLink, 7); },
     {"member tree: member \"DAVE\" (record 5) links right to record 7, outside the file's 6 "
      "records"}},
    {"MemberTreeRootPastTheEnd",
     [](SampleBase& b) { SampleBase::Set32(b.mbr, kTreeRoot, 70); },
     {"member tree: the tree header's root links to record 70, outside the file's 6 records",
      "MAIL.MBR: record 1 (\"CAROL\") is neither in the member tree nor free",
      "MAIL.MBR: record 3 (\"ALICE\") is neither in the member tree nor free",
      "MAIL.MBR: record 4 (\"EVE\") is neither in the member tree nor free",
      "MAIL.MBR: record 5 (\"DAVE\") is neither in the member tree nor free",
      "MAIL.MBR: record 6 (\"BOB\") is neither in the member tree nor free"}},
    {"MemberTreeReachesFreeRecord",
     [](SampleBase& b) { MemberLink(b, 5, kLeftLink, 2); },
     {"member tree: member \"DAVE\" (record 5) links left to record 2, which is free"}},
    {"MemberOutsideTheTree",
     [](SampleBase& b) { MemberLink(b, 4, kLeftLink, 0); },
     {"MAIL.MBR: record 5 (\"DAVE\") is neither in the member tree nor free"}},

    // --- keys ---
    {"DuplicateId",
     [](SampleBase& b) { b.SetMessage32(5, kMsgId, 1128); },
     {"ById chain of bucket 104: Id 1128 (record 9) follows Id 1128 (record 10); keys must "
      "strictly descend",
      "message 5 (record 9, Id 1128): Id 1128 is also held by message 6 (record 10, Id 1128)",
      "message 5 (record 9, Id 1128) has ThreadFirst 104, expected 1128 (the first of its "
      "thread chain)"}},
    {"NumberNotPositive",
     [](SampleBase& b) { b.SetMessage32(5, kMsgNumber, 0); },
     {"message 0 (record 9): Number 0 is not positive",
      "base list: message 2049 (record 8) has BaseNext 5, which names no message in the base",
      "message 0 (record 9) is not in the base list",
      "message 6 (record 10) is not in the base list",
      "member \"DAVE\" (record 5): FirstMessage 5 names no message in the base",
      "message 0 (record 9) is not in the recipient list of member \"DAVE\" (record 5)"}},

    // --- file headers ---
    {"HeaderRecordSize255",
     [](SampleBase& b) { SampleBase::Set16(b.hdr, kHeaderRecordSize, 255); },
     {"MAIL.HDR: record size 255, expected 256"}},
    {"TextRecordSize300",
     [](SampleBase& b) { SampleBase::Set16(b.msg, kHeaderRecordSize, 300); },
     {"MAIL.MSG: record size 300, expected 256"}},
    {"MemberRecordSize200",
     [](SampleBase& b) { SampleBase::Set16(b.mbr, kHeaderRecordSize, 200); },
     {"MAIL.MBR: record size 200, expected 61 to 128"}},
    {"MemberRecordSize60",
     [](SampleBase& b) { SampleBase::Set16(b.mbr, kHeaderRecordSize, 60); },
     {"MAIL.MBR: record size 60, expected 61 to 128"}},
    {"HeaderDataOffsetInsideTheTables",
     [](SampleBase& b) { SampleBase::Set32(b.hdr, kHeaderDataOffset, 140); },
     {"MAIL.HDR: data offset 140 lies inside its base header and hash tables (which end at "
      "8332)"}},
};

std::string DamageName(const ::testing::TestParamInfo<Damage>& p) {
  return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Damages, CheckerDamageTest, ::testing::ValuesIn(kDamages), DamageName);

}  // namespace
}  // namespace postcull::checker
