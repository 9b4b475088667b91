// Each kind of damage to a message base is found, as exactly the lines that
// name it: the one broken field gives its own finding and no cascade.
//
// The standard base is laid out in checker_test_base.h; each damage pokes the
// fields it names, by their offset constants.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/tools/checker_test_base.h"
#include "tools/checker/base_checker.h"
#include "tools/layout/bbs_layout.h"

namespace postcull::checker {
namespace {

using namespace postcull::layout;
using testing::RecordNumber;
using testing::StandardBase;
using testing::TestBase;

using testing::Check;
using testing::Lines;

// One row of the table: a way to break a sound base and the whole list of problems this must give.
// Notes are not part of the row, because the test compares problems only.
struct Damage {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters and digits.
  const char* name;
  // Edits the bytes of an already built base in place. The helpers differ in how they address a
  // record: Header32, Member32 and Block32 take a position in the file, Message32 takes the
  // message's Number, and MemberNamed32 takes a member's name. Message 2053, for example, is
  // header record 9.
  std::function<void(TestBase&)> damage;
  // Must be in the order in which the checker reports them, since the lists are compared as joined
  // text.
  std::vector<std::string> problems;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Damage. Without it a failing case would be printed as raw bytes.
void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class CheckerDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(CheckerDamageTest, FindsExactlyTheDamage) {
  // Each case builds its own base, so no damage carries over from one row to the next.
  TestBase b = StandardBase();
  GetParam().damage(b);
  CheckReport r = Check(b);
  EXPECT_FALSE(r.Sound());
  // Wrong contents still count as files that were read, even where a file header holds a record
  // size the checker refuses. The flag is separate from the verdict.
  EXPECT_TRUE(r.files_read);
  // Lines ends each finding with a newline and joins them, so one comparison covers wording,
  // number and order. A follow-on finding that the row does not list fails the test as surely as a
  // missing one.
  EXPECT_EQ(Lines(r.problems), Lines(GetParam().problems));
  // Each finding names the file it is in, one of the three.
  ASSERT_EQ(r.problem_files.size(), r.problems.size());
  for (const std::string& f : r.problem_files) {
    EXPECT_TRUE(f == "MAIL.HDR" || f == "MAIL.MSG" || f == "MAIL.MBR") << f;
  }
}

// A slot of the ByNumber or ById table.
void Slot(TestBase& b, std::size_t table, int bucket, RecordNumber record) {
  // Slots are four bytes wide, so bucket 5 starts 20 bytes into its table. The value stored is a
  // header record's position in the file, not a Number or an Id.
  TestBase::File32(b.hdr, table + 4 * static_cast<std::size_t>(bucket), record);
}

// What the rows rely on: header records 3 and 7 are free, and records 1, 2, 4, 5, 6, 8, 9, 10 hold
// Numbers 1, 2, 3, 1025, 1026, 2049, 2053, 2054. Hash chains, text links and tree links name
// positions in a file, base and recipient lists name Numbers, and thread links name Ids. So
// FirstMessage 4 names no message although record 4 is live. A change to the standard base can
// alter the expected text of many rows at once.
const Damage kDamages[] = {
    // --- hash chains ---
    {"HashChainOutOfOrder",
     [](TestBase& b) {
       // The chain of bucket 1 runs 8, 5, 1 in the sound base, that is Numbers 2049, 1025, 1.
       // These three edits turn it into 5, 8, 1.
       Slot(b, kByNumberTable, 1, 5);
       // Record 8 now comes after record 5, so 2049 follows 1025. This is the only step that
       // climbs, hence the single finding.
       b.Header32(5, kMsgNumberChain, 8);
       // Record 8 has to lead on to record 1. If it still pointed to record 5, the chain would
       // loop and record 1 would be cut off, giving other findings.
       b.Header32(8, kMsgNumberChain, 1);
     },
     {"ByNumber chain of bucket 1: Number 2049 (record 8) follows Number 1025 (record 5); keys "
      "must strictly descend"}},
    {"LoopInIdChain",  // the loop cuts off the chain's tail
     [](TestBase& b) { b.Header32(2, kMsgIdChain, 5); },
     {"ById chain of bucket 100 loops back to record 5 (from record 2)",
      "message 1 (record 1, Id 100) is missing from the ById chain of bucket 100"}},
    {"MissingFromHashChain",
     [](TestBase& b) { b.Header32(8, kMsgNumberChain, 1); },
     {"message 1025 (record 5, Id 2148) is missing from the ByNumber chain of bucket 1"}},
    {"MissingFromIdChain",
     [](TestBase& b) { Slot(b, kByIdTable, 104, 9); },
     {"message 2054 (record 10, Id 1128) is missing from the ById chain of bucket 104"}},
    {"LoopInHashChain",
     [](TestBase& b) { b.Header32(1, kMsgNumberChain, 8); },
     {"ByNumber chain of bucket 1 loops back to record 8 (from record 1)"}},
    {"HashChainInWrongBucket",
     [](TestBase& b) {
       // Bucket 103 normally starts at record 8. Record 9 goes in front of it, and as its Id 104
       // is above 103, the keys still descend and only the bucket is wrong.
       Slot(b, kByIdTable, 103, 9);
       // Keeps record 8 in the chain of its own bucket; without this link it would be missing from
       // there.
       b.Header32(9, kMsgIdChain, 8);
       // Takes record 9 out of bucket 104, whose chain ran 10, 9. Left in, it would also be
       // reported as already in another chain, as in RecordInTwoChains. In the wrong bucket alone,
       // it is not reported as missing as well.
       b.Header32(10, kMsgIdChain, 0);
     },
     {"ById chain of bucket 103 holds Id 104 (record 9), which belongs in bucket 104"}},
    {"HashChainHoldsFreeRecord",
     [](TestBase& b) {
       // Record 3 is free, so no chain may hold it.
       Slot(b, kByNumberTable, 1, 3);
       // The free record leads on to the old start of the chain. The walk goes on through it to
       // records 8, 5 and 1, so none of them is reported as missing.
       b.Header32(3, kMsgNumberChain, 8);
     },
     {"ByNumber chain of bucket 1 holds record 3, which is free"}},
    {"HashChainLinkPastTheEnd",
     [](TestBase& b) { b.Header32(1, kMsgNumberChain, 11); },
     {"ByNumber chain of bucket 1: link to record 11 from record 1 is outside the file's 10 "
      "records"}},
    {"RecordInTwoChains",
     [](TestBase& b) { b.Header32(1, kMsgNumberChain, 9); },
     {"ByNumber chain of bucket 1 holds Number 2053 (record 9), which belongs in bucket 5",
      "ByNumber chain of bucket 1: Number 2053 (record 9) follows Number 1 (record 1); keys must "
      "strictly descend",
      "ByNumber chain of bucket 5: record 9 (from the table slot) is already in the chain of "
      "bucket 1"}},

    // --- base list and base header ---
    {"BaseListBrokenBackLink",
     [](TestBase& b) { b.Message32(3, kMsgBasePrev, 1); },
     {"base list: message 3 (record 4) has BasePrev 1, expected 2"}},
    {"BaseListSkipsAMessage",
     [](TestBase& b) { b.Message32(2, kMsgBaseNext, 1025); },
     {"base list: message 1025 (record 5) has BasePrev 3, expected 2",
      "message 3 (record 4) is not in the base list"}},
    {"BaseListLoops",
     [](TestBase& b) { b.Message32(2054, kMsgBaseNext, 1025); },
     {"base list loops back to message 1025 (record 5) (from message 2054 (record 10))"}},
    {"BaseListNextNamesNoMessage",
     [](TestBase& b) { b.Message32(2054, kMsgBaseNext, 7); },
     {"base list: message 2054 (record 10) has BaseNext 7, which names no message in the base"}},
    {"WrongMessageCount",
     [](TestBase& b) { TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseMessageCount, 9); },
     {"base header: MessageCount 9, but the base holds 8 messages"}},
    {"WrongFirstMessage",
     [](TestBase& b) { TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseFirstMessage, 2); },
     {"base list: message 2 (record 2) has BasePrev 1, expected 0 (the first of the list)",
      "message 1 (record 1) is not in the base list"}},
    {"FirstMessageNamesNoMessage",
     [](TestBase& b) { TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseFirstMessage, 4); },
     {"base header: FirstMessage 4 names no message in the base",
      "message 1 (record 1) is not in the base list",
      "message 2 (record 2) is not in the base list",
      "message 3 (record 4) is not in the base list",
      "message 1025 (record 5) is not in the base list",
      "message 1026 (record 6) is not in the base list",
      "message 2049 (record 8) is not in the base list",
      "message 2053 (record 9) is not in the base list",
      "message 2054 (record 10) is not in the base list"}},
    {"WrongLastMessage",
     [](TestBase& b) { TestBase::File32(b.hdr, kBaseHeaderOffset + kBaseLastMessage, 2053); },
     {"base header: LastMessage 2053, but the base list ends at message 2054 (record 10)"}},

    // --- recipient lists ---
    {"RecipientListEndMismatch",
     [](TestBase& b) { b.MemberNamed32("ALICE", kMemberLastMessage, 3); },
     {"member \"ALICE\" (record 3): LastMessage 3, but the recipient list ends at message 2054 "
      "(record 10)"}},
    {"RecipientListFirstMismatch",
     [](TestBase& b) { b.MemberNamed32("ALICE", kMemberFirstMessage, 3); },
     {"member \"ALICE\" (record 3): message 3 (record 4) has RecipientPrev 1, expected 0 (the "
      "first of the list)",
      "message 1 (record 1) is not in the recipient list of member \"ALICE\" (record 3)"}},
    {"RecipientListBrokenBackLink",
     [](TestBase& b) { b.Message32(2054, kMsgRecipientPrev, 1); },
     {"member \"ALICE\" (record 3): message 2054 (record 10) has RecipientPrev 1, expected 3"}},
    {"RecipientListCutShort",
     [](TestBase& b) { b.Message32(3, kMsgRecipientNext, 0); },
     {"member \"ALICE\" (record 3): LastMessage 2054, but the recipient list ends at message 3 "
      "(record 4)",
      "message 2054 (record 10) is not in the recipient list of member \"ALICE\" (record 3)"}},
    {"RecipientListLoops",
     [](TestBase& b) { b.Message32(2054, kMsgRecipientNext, 1); },
     {"member \"ALICE\" (record 3): recipient list loops back to message 1 (record 1) (from "
      "message 2054 (record 10))"}},
    {"EmptyRecipientListWithAnEnd",
     [](TestBase& b) { b.MemberNamed32("EVE", kMemberLastMessage, 2053); },
     {"member \"EVE\" (record 4): FirstMessage is 0, but LastMessage is 2053"}},
    {"RecipientListHoldsAnotherRecipient",
     [](TestBase& b) { b.HeaderString(4, kMsgToName, kMsgToNameCapacity, "ALICIA"); },
     {"member \"ALICE\" (record 3): recipient list holds message 3 (record 4), addressed to "
      "\"ALICIA\""}},

    // --- threads and replies ---
    {"ThreadChainBroken",
     [](TestBase& b) { b.Message32(3, kMsgThreadNext, 0); },
     {"message 1025 (record 5, Id 2148) has ThreadPrev 101, but no message's ThreadNext names "
      "it; expected 0 (the first of its chain)"}},
    {"ThreadChainBrokenBackLink",
     [](TestBase& b) { b.Message32(2054, kMsgThreadPrev, 102); },
     {"message 2054 (record 10, Id 1128) has ThreadPrev 102, expected 103 (the message before it "
      "in its thread chain)"}},
    {"ThreadChainLoops",
     [](TestBase& b) { b.Message32(1025, kMsgThreadNext, 1124); },
     {"thread chain of Id 100 loops back to message 2 (record 2, Id 1124) (from message 1025 "
      "(record 5, Id 2148))"}},
    {"ThreadChainLoopsWithNoFirst",
     [](TestBase& b) {
       // Message 2053 is alone in its thread, and 104 is its own Id, so it now follows itself.
       b.Message32(2053, kMsgThreadNext, 104);
       // The back link agrees with the forward link, so comparing the two shows nothing wrong. No
       // chain with a first message leads here either; the loop is found only because message 2053
       // is left over once those chains are walked.
       b.Message32(2053, kMsgThreadPrev, 104);
     },
     {"thread chain through message 2053 (record 9, Id 104) has no first message: its ThreadNext "
      "links form a loop"}},
    {"ThreadNextNamesNoMessage",
     [](TestBase& b) { b.Message32(2054, kMsgThreadNext, 999); },
     {"message 2054 (record 10, Id 1128) has ThreadNext 999, which names no message in the base"}},
    {"WrongThreadFirst",
     [](TestBase& b) { b.Message32(3, kMsgThreadFirst, 1124); },
     {"message 3 (record 4, Id 101) has ThreadFirst 1124, expected 100 (the first of its "
      "thread chain)"}},
    {"WrongThreadFirstOfTheFirst",
     [](TestBase& b) { b.Message32(1026, kMsgThreadFirst, 0); },
     {"message 1026 (record 6, Id 102) has ThreadFirst 0, expected 102 (the first of its "
      "thread chain)"}},
    {"ReplyCountTooHigh",
     [](TestBase& b) { b.Message32(1, kMsgReplyCount, 3); },
     {"message 1 (record 1, Id 100) has ReplyCount 3, but 2 messages reply to it"}},
    {"ReplyCountTooLow",
     [](TestBase& b) { b.Message32(2, kMsgReplyCount, 0); },
     {"message 2 (record 2, Id 1124) has ReplyCount 0, but 1 message replies to it"}},
    {"ReplyCountBelowZero",
     [](TestBase& b) { b.Message32(2053, kMsgReplyCount, -1); },
     {"message 2053 (record 9, Id 104) has ReplyCount -1, but 0 messages reply to it"}},

    // --- text ---
    {"TextUseCountTooLow",
     [](TestBase& b) { b.Block8(2, kTextUseCount, 1); },
     {"MAIL.MSG: block 2 has UseCount 1, but 2 messages reach it (message 1 (record 1) first)"}},
    {"TextUseCountTooHigh",
     [](TestBase& b) { b.Block8(8, kTextUseCount, 2); },
     {"MAIL.MSG: block 8 has UseCount 2, but 1 message reaches it (message 2054 (record 10))"}},
    {"TextChainLoops",
     [](TestBase& b) { b.Block32(7, kTextNextBlock, 6); },
     {"message 1026 (record 6): text chain loops back to block 6 (from block 7)",
      "message 2049 (record 8): text chain loops back to block 6 (from block 7)"}},
    {"TextChainReachesFreeBlock",
     [](TestBase& b) { b.Block32(8, kTextNextBlock, 9); },
     {"message 2054 (record 10): text chain reaches block 9 from block 8, which is free"}},
    {"TextChainPastTheEnd",
     [](TestBase& b) { b.Block32(8, kTextNextBlock, 11); },
     {"message 2054 (record 10): text chain links to block 11 from block 8, outside MAIL.MSG's 10 "
      "blocks"}},
    {"TextStartPastTheEnd",
     [](TestBase& b) { b.Message32(2053, kMsgTextStart, 40); },
     {"message 2053 (record 9): text chain links to block 40 from TextStart, outside MAIL.MSG's 10 "
      "blocks"}},
    {"TextBlockMarkedFreeButNotOnTheList",
     [](TestBase& b) { TestBase::File32(b.msg, kHeaderFreeHead, 10); },
     {"MAIL.MSG: block 9 is marked free but is not on the free list"}},
    {"TextBlockLost",
     [](TestBase& b) {
       // The free list runs 9, 10. Starting it at 10 leaves block 9 off the list, as in the row
       // above.
       TestBase::File32(b.msg, kHeaderFreeHead, 10);
       // The byte that holds UseCount also carries the free mark, so writing 0 clears the mark.
       // Block 9 is then neither free nor in use, which gives a different finding from the row
       // above.
       b.Block8(9, kTextUseCount, 0);
     },
     {"MAIL.MSG: block 9 (UseCount 0) is neither free nor reached by any message"}},
    {"UsedTextBlockOnTheFreeList",
     [](TestBase& b) {
       // The free list 9 -> 10 -> 8 ends at block 8, whose text bytes 2..5
       // (read as its free link) are 0; block 8 still ends message 2054's chain.
       b.Block32(10, kFreeNext, 8);
       b.Block32(8, kFreeNext, 0);
       b.Block32(8, kTextNextBlock, 0);
     },
     {"MAIL.MSG: block 8 is on the free list, but message 2054 (record 10) uses it"}},

    // --- free lists ---
    {"HeaderFreeListCycle",
     [](TestBase& b) { b.Header32(7, kFreeNext, 3); },
     {"MAIL.HDR free list loops back to record 3 (from record 7)"}},
    {"TextFreeListCycle",
     [](TestBase& b) { b.Block32(10, kFreeNext, 9); },
     {"MAIL.MSG free list loops back to block 9 (from block 10)"}},
    {"MemberFreeListCycle",
     [](TestBase& b) { b.Member32(2, kFreeNext, 2); },
     {"MAIL.MBR free list loops back to record 2 (from record 2)"}},
    {"FreeListPastTheEnd",
     [](TestBase& b) { TestBase::File32(b.hdr, kHeaderFreeHead, 11); },
     {"MAIL.HDR free list: link to record 11 from the file header is outside the file's 10 "
      "records",
      "MAIL.HDR: record 3 is marked free but is not on the free list",
      "MAIL.HDR: record 7 is marked free but is not on the free list"}},
    {"HeaderMarkedFreeButNotOnTheList",
     [](TestBase& b) { TestBase::File32(b.hdr, kHeaderFreeHead, 7); },
     {"MAIL.HDR: record 3 is marked free but is not on the free list"}},
    {"MemberOnTheFreeList",
     // EVE's bytes 2..5 (her left link to record 5, read from byte 2) are 0.
     [](TestBase& b) { b.Member32(2, kFreeNext, 4); },
     {"MAIL.MBR: member \"EVE\" (record 4) is in the member tree and on the free list"}},
    {"MemberFreeListHoldsUnmarkedRecord",
     [](TestBase& b) { b.Member8(2, kRecordStatus, 0); },
     {"MAIL.MBR free list holds record 2, which is not marked free (byte 0 is 00h)"}},

    // --- member tree ---
    {"MemberTreeOutOfOrder",
     [](TestBase& b) {
       // ALICE is BOB's left child in the sound tree. Her old link has to go first, or the tree
       // would reach record 3 twice.
       b.Member32(6, kLeftLink, 0);
       // ALICE stays reachable, now on the wrong side of BOB. Only the order is broken, and no
       // record is lost from the tree.
       b.Member32(6, kRightLink, 3);
     },
     {"member tree: member \"ALICE\" (record 3) is in the right subtree of member \"BOB\" "
      "(record 6) but sorts before it"}},
    {"MemberTreeOutOfOrderAgainstAnAncestor",
     // ALICE under EVE: right of the root CAROL, where she does not belong.
     [](TestBase& b) {
       // Unhooks ALICE from BOB, so that the new link below is the only one that leads to her.
       b.Member32(6, kLeftLink, 0);
       // Record 5 is DAVE, the left child of EVE, who is the right child of CAROL. ALICE sorts
       // before both DAVE and EVE, so she looks right to her parent and grandparent. Only the
       // bound set by CAROL at the root shows the fault, so a check of each child against its
       // parent alone would miss it.
       b.Member32(5, kLeftLink, 3);
     },
     {"member tree: member \"ALICE\" (record 3) is in the right subtree of member \"CAROL\" "
      "(record 1) but sorts before it"}},
    {"MemberTreeDuplicateName",
     [](TestBase& b) {
       // Record 5 was DAVE. Its place as the left child of record 4 is kept, so two members named
       // EVE now meet in one branch.
       b.MemberString(5, kMemberName, kMemberNameCapacity, "EVE");
       // Message 2053 was DAVE's only message. From here on it is moved to EVE's list, so that the
       // shared name is the only thing left to report.
       b.Message32(2053, kMsgRecipientPrev, 0);
       // Without the new addressee, the message would still be sent to "DAVE", a name that no
       // member now holds, and the list it is in would be reported too. Header record 9 is message
       // 2053.
       b.HeaderString(9, kMsgToName, kMsgToNameCapacity, "EVE");
       // The old owner's list is emptied at both ends; a FirstMessage of 0 with a LastMessage
       // still set is a finding of its own, as in EmptyRecipientListWithAnEnd.
       b.Member32(5, kMemberFirstMessage, 0);
       b.Member32(5, kMemberLastMessage, 0);
       // Both ends name the same message because the list holds just that one.
       b.MemberNamed32("EVE", kMemberFirstMessage, 2053);
       b.MemberNamed32("EVE", kMemberLastMessage, 2053);
     },
     {"member tree: member \"EVE\" (record 5) is in the left subtree of member \"EVE\" (record "
      "4) and has the same name"}},
    {"MemberTreeLoop",
     [](TestBase& b) { b.Member32(5, kLeftLink, 1); },
     {"member tree: member \"DAVE\" (record 5) links left to record 1, which the tree has "
      "already reached (a loop or a shared subtree)"}},
    {"MemberTreeSelfLoop",
     [](TestBase& b) { b.Member32(1, kRightLink, 1); },
     {"member tree: member \"CAROL\" (record 1) links right to record 1, which the tree has "
      "already reached (a loop or a shared subtree)",
      "MAIL.MBR: record 4 (\"EVE\") is neither in the member tree nor free",
      "MAIL.MBR: record 5 (\"DAVE\") is neither in the member tree nor free"}},
    {"MemberTreePastTheEnd",
     [](TestBase& b) { b.Member32(5, kRightLink, 7); },
     {"member tree: member \"DAVE\" (record 5) links right to record 7, outside the file's 6 "
      "records"}},
    {"MemberTreeRootPastTheEnd",
     [](TestBase& b) { TestBase::File32(b.mbr, kTreeRoot, 70); },
     {"member tree: the tree header's root links to record 70, outside the file's 6 records",
      "MAIL.MBR: record 1 (\"CAROL\") is neither in the member tree nor free",
      "MAIL.MBR: record 3 (\"ALICE\") is neither in the member tree nor free",
      "MAIL.MBR: record 4 (\"EVE\") is neither in the member tree nor free",
      "MAIL.MBR: record 5 (\"DAVE\") is neither in the member tree nor free",
      "MAIL.MBR: record 6 (\"BOB\") is neither in the member tree nor free"}},
    {"MemberTreeReachesFreeRecord",
     [](TestBase& b) { b.Member32(5, kLeftLink, 2); },
     {"member tree: member \"DAVE\" (record 5) links left to record 2, which is free"}},
    {"MemberOutsideTheTree",
     [](TestBase& b) { b.Member32(4, kLeftLink, 0); },
     {"MAIL.MBR: record 5 (\"DAVE\") is neither in the member tree nor free"}},

    // --- keys ---
    {"DuplicateId",
     [](TestBase& b) { b.Message32(2053, kMsgId, 1128); },
     {"ById chain of bucket 104: Id 1128 (record 9) follows Id 1128 (record 10); keys must "
      "strictly descend",
      "message 2053 (record 9, Id 1128): Id 1128 is also held by message 2054 (record 10, Id 1128)",
      "message 2053 (record 9, Id 1128) has ThreadFirst 104, expected 1128 (the first of its "
      "thread chain)"}},
    {"NumberNotPositive",
     [](TestBase& b) { b.Message32(2053, kMsgNumber, 0); },
     {"message 0 (record 9): Number 0 is not positive",
      "base list: message 2049 (record 8) has BaseNext 2053, which names no message in the base",
      "message 0 (record 9) is not in the base list",
      "message 2054 (record 10) is not in the base list",
      "member \"DAVE\" (record 5): FirstMessage 2053 names no message in the base",
      "message 0 (record 9) is not in the recipient list of member \"DAVE\" (record 5)"}},

    // --- file headers ---
    {"HeaderRecordSize255",
     [](TestBase& b) { TestBase::File16(b.hdr, kHeaderRecordSize, 255); },
     {"MAIL.HDR: record size 255, expected 256"}},
    {"TextRecordSize300",
     [](TestBase& b) { TestBase::File16(b.msg, kHeaderRecordSize, 300); },
     {"MAIL.MSG: record size 300, expected 256"}},
    {"MemberRecordSize200",
     [](TestBase& b) { TestBase::File16(b.mbr, kHeaderRecordSize, 200); },
     {"MAIL.MBR: record size 200, expected 61 to 128"}},
    {"MemberRecordSize60",
     [](TestBase& b) { TestBase::File16(b.mbr, kHeaderRecordSize, 60); },
     {"MAIL.MBR: record size 60, expected 61 to 128"}},
    {"HeaderDataOffsetInsideTheTables",
     [](TestBase& b) { TestBase::File32(b.hdr, kHeaderDataOffset, 140); },
     {"MAIL.HDR: data offset 140 lies inside its base header and hash tables (which end at "
      "8332)"}},
};

// The free link of header record 7 names live record 9, whose bytes 2..5 (the
// upper three bytes of Number 2053 and the low byte of Id 104) read as the next
// free link; the finding shows the Status byte the builder gave record 9.
TEST(CheckerFreeListDamageTest, LiveHeaderOnTheFreeList) {
  // This case stands outside the table because its expected text holds a byte read from the built
  // base, while the table's texts are fixed.
  TestBase b = StandardBase();
  // The free list now runs 3, 7, 9 and enters a live record.
  b.Header32(7, kFreeNext, 9);
  char status[8];
  // Two hex digits, the "h" and the closing zero take four of the eight bytes. The edit above
  // changed record 7 only, so this is still record 9's own Status.
  std::snprintf(status, sizeof status, "%02Xh", b.hdr[b.layout.HeaderOffset(9) + kMsgStatus]);
  const CheckReport r = Check(b);
  // In little-endian order, Number 2053 is the bytes 05 08 00 00 and Id 104 starts with 68. Bytes
  // 2 to 5 are therefore 08 00 00 68, which read as one number give 68000008h, or 1744830472. That
  // is far past record 10, so the walk ends there with the first finding, and the live record on
  // the list gives the second.
  EXPECT_EQ(Lines(r.problems),
            "MAIL.HDR free list: link to record 1744830472 from record 9 is outside the file's "
            "10 records\n"
            "MAIL.HDR: message 2053 (record 9) is live (Status " +
                std::string(status) + ") and on the free list\n");
}

// GoogleTest would number the cases without this. With it, a failure shows the row's name, and a
// single row can be picked with a test filter.
std::string DamageName(const ::testing::TestParamInfo<Damage>& p) {
  return p.param.name;
}

// ValuesIn takes every row of the array, so a row added to kDamages becomes a test with no further
// step.
INSTANTIATE_TEST_SUITE_P(Damages, CheckerDamageTest, ::testing::ValuesIn(kDamages), DamageName);

}  // namespace
}  // namespace postcull::checker
