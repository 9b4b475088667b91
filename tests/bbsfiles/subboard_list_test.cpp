/*
 * Checks how a directory file becomes the linked list of subboards or file areas, and how that
 * list is searched and changed. Tests put a file into the fake platform, either from the BBS
 * builder or as a hand-made tree, call LoadSubboardList and compare the list, the recorded DOS
 * calls and the screen lines. Damaged trees must end the program with the right exit code and
 * leave no handle open. The lookup tests skip the files and link their entries in memory.
 */
#include "bbsfiles/subboard_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bbs_fixture.h"

namespace postcull::bbstest {
namespace {

// The directory part has to match the data path that SetUp stores, since the load builds its file
// name from that path.
constexpr char kSubboardPath[] = "C:\\BBS\\DATA\\SUBBOARD.SL2";
constexpr char kFileDirPath[] = "C:\\BBS\\DATA\\FILEDIR.SL2";

class SubboardListTest : public BbsFilesTest {
 protected:
  void SetUp() override {
    StartUp();
    // Writes the data path straight into the configuration bytes, so these tests need no
    // configuration file. It follows StartUp, which initializes the system files.
    StoreCountedString(&sys.SystemConfig.bytes[kConfigDataPathOffset], kConfigDataPathCapacity,
                       "C:\\BBS\\DATA\\");
  }

  // Positions of the record reads of the directory file, in order, as record numbers.
  std::vector<RecordNumber> RecordReads(const std::string& path, std::uint16_t record_size) {
    // Reads below position 24 belong to the headers and are left out. With records of 160 bytes, a
    // read at 344 gives (344 - 24) / 160 + 1 = 3.
    std::vector<RecordNumber> reads;
    for (const auto& c : fake.Calls())
      if (c.op == FakeOp::kRead && c.path == path && c.position >= 24)
        reads.push_back(static_cast<RecordNumber>((c.position - 24) / record_size + 1));
    return reads;
  }

  FakePlatform fake;
};

// Builds a list in memory, head first, for the lookups.
void MakeList(SubboardList& list, const std::vector<std::string>& names) {
  FreeSubboardList(list);
  // While tail is null the new entry becomes the list head; after that it is hung on the Next of
  // the entry before it. This keeps the order of the names, which the lookups depend on.
  SubboardEntry* tail = nullptr;
  for (const std::string& n : names) {
    auto* e = new SubboardEntry;
    e->Name = n;
    (tail == nullptr ? list.SubboardListHead : tail->Next) = e;
    tail = e;
    ++list.SubboardCount;
  }
}

// Gives -1 for a null `found` too, because the loop ends before it could compare a null entry. The
// lookup cases use this to expect no match.
int IndexOf(const SubboardList& list, const SubboardEntry* found) {
  int i = 0;
  for (SubboardEntry* e = list.SubboardListHead; e != nullptr; e = e->Next, ++i)
    if (e == found) return i;
  return -1;
}

TEST_F(SubboardListTest, LoadsEverySubboardFieldInTreeOrder) {
  builder::BbsDescription d = SampleBbs();
  auto built = builder::BuildBbs(d);
  LoadBbs(fake, built);
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  ASSERT_EQ(subboards.SubboardCount, 3);
  std::vector<std::string> expected;
  // The builder reports the names in tree order together with their record numbers, so the
  // expected list does not depend on the walk under test.
  for (const auto& [name, record] : built.subboards.in_order) expected.push_back(name);
  EXPECT_EQ(ListNames(subboards), expected);
  EXPECT_EQ(fake.OpenHandleCount(), 0);  // open only during the load
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 0);

  const SubboardEntry* general = FindSubboard(subboards, "GENERAL");
  ASSERT_NE(general, nullptr);
  const builder::SubboardDescription& s = *d.FindSubboard("GENERAL");
  EXPECT_EQ(general->Path.str(), s.path);
  EXPECT_EQ(general->Text40.str(), s.text40);
  EXPECT_EQ(general->Value, s.value);
  EXPECT_EQ(general->FlagsA, s.flags_a);
  EXPECT_EQ(general->OptionA, s.option_a);
  EXPECT_EQ(general->FlagsB, s.flags_b);
  EXPECT_EQ(general->Text25.str(), s.text25);
  EXPECT_EQ(general->OptionB, s.option_b);
  for (const auto& [name, record] : built.subboards.in_order)
    EXPECT_EQ(FindSubboard(subboards, name)->SourceRecord, record) << name;
}

TEST_F(SubboardListTest, LoadsEveryFileAreaFieldWithItsDrive) {
  // The fake counts drives from 0, so 3 is D:. The Drive field counts from 1, which makes C: 3 and
  // D: 4 in the checks below.
  fake.SetCurrentDrive(3);  // D:
  builder::BbsDescription d = SampleBbs();
  auto built = builder::BuildBbs(d);
  LoadBbs(fake, built);
  LoadSubboardList(subboards, ListKind::kFileDirs, sys);
  ASSERT_EQ(subboards.SubboardCount, 3);
  const SubboardEntry* uploads = FindSubboard(subboards, "UPLOADS");
  ASSERT_NE(uploads, nullptr);
  EXPECT_EQ(uploads->DirPath.str(), "C:\\FILES\\UPLOADS\\");
  EXPECT_EQ(uploads->Drive, 3);
  EXPECT_EQ(uploads->PathDiffers, 0);
  EXPECT_EQ(uploads->DirOption1, 0x03);
  EXPECT_EQ(uploads->DirOption2, 0x04);
  EXPECT_EQ(uploads->DirValue1, 0x1234);
  EXPECT_EQ(uploads->DirValue2, 0x5678);
  EXPECT_EQ(uploads->OptionA, 1);  // source byte 07h
  EXPECT_EQ(uploads->Value, 0x0456);
  EXPECT_EQ(uploads->Text40.str(), "New uploads");
  // \FILES\GAMES stored in both fields: DirPath gets its separator and the
  // current drive, Path stays as stored, so the two differ.
  const SubboardEntry* games = FindSubboard(subboards, "GAMES");
  ASSERT_NE(games, nullptr);
  EXPECT_EQ(games->DirPath.str(), "D:\\FILES\\GAMES\\");
  EXPECT_EQ(games->Drive, 4);
  EXPECT_EQ(games->PathDiffers, 1);
  EXPECT_EQ(games->OptionA, 0);  // source byte 0
  const SubboardEntry* utils = FindSubboard(subboards, "UTILS");
  ASSERT_NE(utils, nullptr);
  EXPECT_EQ(utils->DirPath.str(), "D:\\UTILS\\");
  EXPECT_EQ(utils->Drive, 4);
  EXPECT_EQ(utils->PathDiffers, 1);
}

TEST_F(SubboardListTest, ARootWithOnlyARightSubtreeComesFirst) {
  // 1 "B" -> right 3 "D"; 3 has left 2 "C" and right 4 "E".
  fake.AddFile(kSubboardPath, TreeFile({{"B", 0, 3}, {"C", 0, 0}, {"D", 2, 4}, {"E", 0, 0}}, 1));
  // Record 1 has no left link and is listed from its first read. Record 3 has to wait for its left
  // child 2, is read again to be listed, and then leads to 4.
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(ListNames(subboards), (std::vector<std::string>{"B", "C", "D", "E"}));
  EXPECT_EQ(subboards.SubboardCount, 4);
  // Each record is read once, and once more after its left subtree.
  EXPECT_EQ(RecordReads(kSubboardPath, 160), (std::vector<RecordNumber>{1, 3, 2, 3, 4}));
}

TEST_F(SubboardListTest, ADeepLeftSpineIsReadAgainOnTheWayBack) {
  // 4 "D" -> left 3 "C" -> left 2 "B" -> left 1 "A".
  fake.AddFile(kSubboardPath, TreeFile({{"A", 0, 0}, {"B", 1, 0}, {"C", 2, 0}, {"D", 3, 0}}, 4));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(ListNames(subboards), (std::vector<std::string>{"A", "B", "C", "D"}));
  // Seven reads for four records: down the left links from 4 to 1, then 2, 3 and 4 once more as
  // each is listed. Record 1 has no left subtree and needs no second read.
  EXPECT_EQ(RecordReads(kSubboardPath, 160), (std::vector<RecordNumber>{4, 3, 2, 1, 2, 3, 4}));
}

TEST_F(SubboardListTest, ADegenerateTreeOfManyLevelsIsWalkedInOrder) {
  // A tree as deep as it holds records, once as a left spine, once as a
  // right spine: the walk keeps its own stack, not the program's.
  constexpr int kRecords = 20000;
  for (bool left_spine : {true, false}) {
    FakePlatform local;
    // The start-up steps and the data path are repeated for the new platform of each round.
    StartUp();
    StoreCountedString(&sys.SystemConfig.bytes[kConfigDataPathOffset], kConfigDataPathCapacity,
                       "C:\\BBS\\DATA\\");
    std::vector<TreeRecord> records(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      char name[9];
      // Six digits padded with zeros make the text order of the names equal to their number order,
      // so the tree is correctly sorted. The result takes 8 bytes with its terminator and fits the
      // array.
      std::snprintf(name, sizeof name, "N%06d", i);
      records[i].name = name;
      // Record i + 1 holds name i; its child holds the next smaller or larger name.
      if (left_spine && i > 0) records[i].left = i;
      if (!left_spine && i + 1 < kRecords) records[i].right = i + 2;
    }
    // The left spine starts at the last record, the right spine at the first. Records of 68 bytes
    // instead of the default 160 keep the file at 24 + 20000 * 68 = 1360024 bytes.
    local.AddFile(kSubboardPath, TreeFile(records, left_spine ? kRecords : 1, 68));
    LoadSubboardList(subboards, ListKind::kSubboards, sys);
    ASSERT_EQ(subboards.SubboardCount, kRecords);
    int i = 0;
    // Both shapes must give the records in ascending order, 1 to 20000, although the left spine is
    // entered from its far end.
    for (SubboardEntry* e = subboards.SubboardListHead; e != nullptr; e = e->Next, ++i)
      ASSERT_EQ(e->SourceRecord, i + 1);
    FreeSubboardList(subboards);
  }
}

TEST_F(SubboardListTest, LoadingTwiceKeepsOnlyTheSecondFile) {
  fake.AddFile(kSubboardPath, TreeFile({{"ONE", 0, 2}, {"TWO", 0, 3}, {"ZZZ", 0, 0}}, 1));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  ASSERT_EQ(subboards.SubboardCount, 3);
  // The second tree is smaller than the first, so an entry left from the first load would show in
  // the count. Its root is record 2, LOCAL, and the right link leads to record 1, MAIL.
  fake.AddFile(kSubboardPath, TreeFile({{"MAIL", 0, 0}, {"LOCAL", 0, 1}}, 2));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(subboards.SubboardCount, 2);
  EXPECT_EQ(ListNames(subboards), (std::vector<std::string>{"LOCAL", "MAIL"}));
}

TEST_F(SubboardListTest, AMissingFileOrAnEmptyTreeGivesAnEmptyListSilently) {
  // One entry is loaded first, so the empty list after the file is removed proves that the load
  // clears old entries even when it finds no file.
  fake.AddFile(kSubboardPath, TreeFile({{"ONE", 0, 0}}, 1));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  ASSERT_EQ(subboards.SubboardCount, 1);
  fake.RemoveFile(kSubboardPath);
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(subboards.SubboardListHead, nullptr);
  EXPECT_EQ(subboards.SubboardCount, 0);
  // The record is present but the root link is 0: the root alone decides that the tree is empty,
  // not the size of the file.
  fake.AddFile(kSubboardPath, TreeFile({{"ONE", 0, 0}}, 0));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(subboards.SubboardCount, 0);
  EXPECT_EQ(FindSubboard(subboards, "MAIL"), nullptr);
  EXPECT_TRUE(fake.ScreenLines().empty());
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

TEST_F(SubboardListTest, ATreeThatLoopsBackToAnAncestorEndsWithCode65) {
  builder::BbsDescription d = SampleBbs();
  for (int i = 0; i < 12; ++i) {
    builder::SubboardDescription s;
    s.name = "AREA" + std::to_string(10 + i);
    s.path = "AREA\\";
    d.subboards.push_back(s);
  }
  auto built = builder::BuildBbs(d);
  builder::LoopTree(built.File(built.subboard_file));
  LoadBbs(fake, built);
  EXPECT_EQ(ExitCodeOf([&] { LoadSubboardList(subboards, ListKind::kSubboards, sys); }), 65);
  ASSERT_EQ(fake.ScreenLines().size(), 1u);
  EXPECT_EQ(fake.ScreenLines()[0],
            std::string("Damaged data in ") + kSubboardPath + ": the directory tree loops");
  // The program end must still close the directory file and leave no partly built list behind.
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  EXPECT_EQ(subboards.SubboardListHead, nullptr);
}

TEST_F(SubboardListTest, LoopsThroughEitherLinkEndWithCode65) {
  // The loops differ in the link that closes them. In the third case the root is 3, whose left
  // link leads to 1; the right link of 1 leads to 2, and the left link of 2 goes back to 1. The
  // repeated record there is not the root.
  struct Case {
    const char* what;
    std::vector<TreeRecord> records;
    RecordNumber root;
  } cases[] = {
      {"a record that is its own left subtree", {{"A", 1, 0}}, 1},
      {"a right link back to the root", {{"A", 0, 2}, {"B", 0, 1}}, 1},
      {"a left link back to the parent", {{"A", 0, 2}, {"B", 1, 0}, {"C", 1, 0}}, 3},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    StartUp();
    StoreCountedString(&sys.SystemConfig.bytes[kConfigDataPathOffset], kConfigDataPathCapacity,
                       "C:\\BBS\\DATA\\");
    local.AddFile(kSubboardPath, TreeFile(c.records, c.root));
    EXPECT_EQ(ExitCodeOf([&] { LoadSubboardList(subboards, ListKind::kSubboards, sys); }), 65)
        << c.what;
    EXPECT_EQ(local.OpenHandleCount(), 0) << c.what;
  }
}

TEST_F(SubboardListTest, ARecordSizeAboveTheBufferEndsWithCode65) {
  // One byte above the largest accepted size; the next test covers 312 itself, so together they
  // pin the limit.
  fake.AddFile(kFileDirPath, TreeFile({{"BIG", 0, 0}}, 1, 313));
  EXPECT_EQ(ExitCodeOf([&] { LoadSubboardList(subboards, ListKind::kFileDirs, sys); }), 65);
  EXPECT_EQ(fake.ScreenLines(),
            std::vector<std::string>{std::string("Damaged data in ") + kFileDirPath +
                                     ": record size 313, above 312"});
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  // The size is refused from the header, before a record could be read into a buffer too small for
  // it.
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead, kFileDirPath), 1);  // the header only
}

TEST_F(SubboardListTest, ARecordSizeOf312IsRead) {
  fake.AddFile(kSubboardPath, TreeFile({{"BIG", 0, 0}}, 1, 312));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(ListNames(subboards), std::vector<std::string>{"BIG"});
}

TEST_F(SubboardListTest, ALinkPastTheEndOfTheFileIsAReadFailure) {
  // Record 9 would start at 24 + 8 * 160 = 1304, but a file of one record ends at 184. The read
  // comes back short, so this ends as error 100 with code 2 and not as damaged data with code 65.
  fake.AddFile(kSubboardPath, TreeFile({{"A", 0, 9}}, 1));
  EXPECT_EQ(ExitCodeOf([&] { LoadSubboardList(subboards, ListKind::kSubboards, sys); }), 2);
  ASSERT_FALSE(fake.ScreenLines().empty());
  EXPECT_EQ(fake.ScreenLines().back(), std::string("READ Error 100 on file ") + kSubboardPath);
}

// The last exact name wins but the first prefix or containment does, so a search cannot stop at
// its first hit. An empty key is a prefix of any name, which gives the first entry, unless an
// entry with an empty name matches exactly.
TEST_F(SubboardListTest, FindSubboardPrefersAnExactNameThenAPrefixThenContainment) {
  struct Case {
    std::vector<std::string> names;
    std::string key;
    int expected;  // index in the list, -1 for none
  } cases[] = {
      {{"MAILBOX", "MAIL"}, "MAIL", 1},            // the exact name wins
      {{"MAIL", "MAILBOX"}, "MAIL", 0},            // exact and first
      {{"MAILBOX", "MAILS"}, "MAIL", 0},           // the first that begins with it
      {{"EMAIL", "XMAIL2"}, "MAIL", 0},            // the first that contains it
      {{"MAILBOX", "MAIL", "EMAIL"}, "mail", -1},  // case-sensitive
      {{"MAIL", "X", "MAIL"}, "MAIL", 2},          // the last exact name wins
      {{"MAILBOX", "EMAIL", "MAILS"}, "MAIL", 0},  // a prefix beats containment
      {{"ONE", "TWO"}, "", 0},                     // an empty key: the first entry
      {{"ONE", "", "TWO", ""}, "", 3},             // ... or the last empty name
      {{"MAI"}, "MAIL", -1},                       // a shorter name does not begin with it
      {{}, "MAIL", -1},
  };
  for (const Case& c : cases) {
    MakeList(subboards, c.names);
    // Positions are compared instead of names because a list may hold the same name twice: MAIL at
    // 0 and MAIL at 2 can be told apart only by index.
    EXPECT_EQ(IndexOf(subboards, FindSubboard(subboards, c.key)), c.expected)
        << "key \"" << c.key << "\" in list of " << c.names.size();
  }
}

TEST_F(SubboardListTest, SetEntryDriveTakesTheDriveOrPutsTheCurrentOneInFront) {
  fake.SetCurrentDrive(3);  // D:
  EXPECT_EQ(CurrentDrive(), 4);
  // In the last case the stored path has 38 characters, 37 letters and a separator. The drive in
  // front makes 40, and the cut back to 38 drops the separator and one letter. The lower-case path
  // shows that the drive number ignores case while the spelling is kept.
  struct Case {
    std::string dir_path, expected_path;
    std::uint16_t drive;
  } cases[] = {
      {"\\FILES\\", "D:\\FILES\\", 4},
      {"d:\\files\\", "d:\\files\\", 4},
      {"A:\\", "A:\\", 1},
      {":\\X\\", "D::\\X\\", 4},  // a colon in the first place is no drive
      {"", "D:", 4},
      {std::string(37, 'P') + "\\", "D:" + std::string(36, 'P'), 4},  // cut to 38
  };
  for (const Case& c : cases) {
    SubboardEntry e;
    e.DirPath = c.dir_path;
    SetEntryDrive(e);
    EXPECT_EQ(e.DirPath.str(), c.expected_path) << c.dir_path;
    EXPECT_EQ(e.Drive, c.drive) << c.dir_path;
  }
}

TEST_F(SubboardListTest, PathDiffersComparesTheStoredPathsAfterTheSeparator) {
  fake.SetCurrentDrive(3);
  builder::BbsDescription d = SampleBbs();
  // Removes the sample's own areas, so that the file holds just the four added here.
  d.file_dirs.clear();
  auto area = [&](std::string name, std::string path, std::string dir_path) {
    builder::FileDirDescription f;
    f.name = name;
    f.path = path;
    f.dir_path = dir_path;
    d.file_dirs.push_back(f);
  };
  area("A", "\\FILES\\", "\\FILES");  // equal once the separator is added
  area("B", "\\FILES", "\\FILES");    // Path has no separator: differs
  area("C", "C:\\FILES\\", "C:\\FILES\\");
  area("D", "C:\\FILES\\", "c:\\files\\");  // case counts
  LoadBbs(fake, builder::BuildBbs(d));
  LoadSubboardList(subboards, ListKind::kFileDirs, sys);
  EXPECT_EQ(FindSubboard(subboards, "A")->PathDiffers, 0);
  // The path now carries a drive that the stored Path lacks, yet PathDiffers is 0. So the
  // comparison is made after the separator is added but before the drive is; the other order would
  // mark this area as different.
  EXPECT_EQ(FindSubboard(subboards, "A")->DirPath.str(), "D:\\FILES\\");
  EXPECT_EQ(FindSubboard(subboards, "B")->PathDiffers, 1);
  EXPECT_EQ(FindSubboard(subboards, "C")->PathDiffers, 0);
  EXPECT_EQ(FindSubboard(subboards, "D")->PathDiffers, 1);
}

TEST_F(SubboardListTest, MergeBaseHeaderCopiesTheBaseSettings) {
  LoadBbs(fake, builder::BuildBbs(SampleBbs()));
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  std::array<std::uint8_t, kBaseHeaderBytes> h{};
  // Gives each byte a value that depends on its index, so a field taken from a wrong offset shows:
  // h[80] is D0h and h[112] is F0h. The known number and texts are stored afterwards, since this
  // loop would overwrite them.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0x80 + i);
  StoreLE<std::uint16_t>(&h[0], 0xBEEF);
  StoreCountedString(&h[6], 40, "From the base header");
  // The text before it starts at 6 and takes a length byte and 40 characters, so this one begins
  // at 47.
  StoreCountedString(&h[47], 25, "Twenty-five");
  SubboardEntry* mail = FindSubboard(subboards, "MAIL");
  ASSERT_NE(mail, nullptr);
  const std::string path_before = mail->Path.str();
  MergeBaseHeader(subboards, "MAIL", h, "");
  EXPECT_EQ(mail->Value, 0xBEEF);
  EXPECT_EQ(mail->FlagsA, (std::array<std::uint8_t, 4>{h[2], h[3], h[4], h[5]}));
  EXPECT_EQ(mail->Text40.str(), "From the base header");
  EXPECT_EQ(mail->Text25.str(), "Twenty-five");
  EXPECT_EQ(mail->OptionB, h[80]);
  EXPECT_EQ(mail->FlagsB, (std::array<std::uint8_t, 4>{h[108], h[109], h[110], h[111]}));
  EXPECT_EQ(mail->OptionA, h[112]);
  EXPECT_EQ(mail->Path.str(), path_before);  // an empty path leaves Path

  // A path that is not empty replaces Path, cut here from 70 characters to the 60 it can hold.
  MergeBaseHeader(subboards, "MAIL", h, std::string(70, 'Q'));
  EXPECT_EQ(mail->Path.str(), std::string(60, 'Q'));

  // A name that is not in the list changes nothing.
  SubboardEntry* general = FindSubboard(subboards, "GENERAL");
  const std::string text = general->Text40.str();
  // The header and path differ from what both entries hold, so a merge into either of them by
  // mistake would show in the two checks below.
  MergeBaseHeader(subboards, "NOSUCH", h, "X:\\");
  EXPECT_EQ(general->Text40.str(), text);
  EXPECT_EQ(mail->Path.str(), std::string(60, 'Q'));
}

}  // namespace
}  // namespace postcull::bbstest
