// Record-tree searches on small tree files built byte by byte: the outputs
// for every way a search can end, the records it reads, and the end of the
// program when damaged links make the walk loop.
#include "recfile/record_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recfile_fixture.h"

namespace postcull {
namespace {

using testing::FakeCall;
using testing::FakeOp;

constexpr char kMemberFile[] = "C:\\BBS\\MAIL.MBR";
constexpr std::uint16_t kNodeSize = 16;
constexpr std::int32_t kTreeDataOffset = 24;  // FileHeader, then TreeHeader
constexpr std::size_t kKeyOffset = 9;         // one key byte after the two links

struct TreeNode {
  RecordNumber left, right;
  char key;
};

// A tree file: FileHeader (record size 16, data offset 24, empty free list),
// the TreeHeader with `root` (its other 8 bytes 77h), then one record per
// node: a status byte, the left and right links, the key byte, and filler.
std::vector<std::uint8_t> TreeFile(RecordNumber root, const std::vector<TreeNode>& nodes) {
  std::vector<std::uint8_t> bytes = MakeRecordFile(kNodeSize, kTreeDataOffset, 0, 0);
  StoreLE<std::int32_t>(bytes.data() + kTreeHeaderOffset, root);
  std::fill(bytes.begin() + kTreeHeaderOffset + 4, bytes.begin() + kTreeDataOffset, 0x77);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    std::vector<std::uint8_t> record(kNodeSize);
    for (std::size_t i = 0; i < kNodeSize; ++i)
      record[i] = RecordByte(static_cast<std::int32_t>(n + 1), i);
    record[0] = 0;
    StoreLE<std::int32_t>(record.data() + kTreeLeftOffset, nodes[n].left);
    StoreLE<std::int32_t>(record.data() + kTreeRightOffset, nodes[n].right);
    record[kKeyOffset] = static_cast<std::uint8_t>(nodes[n].key);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// The three-level tree of most cases (record: key, children):
//   3 M: 1 F and 5 T;  1 F: 2 B and 4 H;  5 T: none and 6 W.
const std::vector<TreeNode> kThreeLevels = {
    {2, 4, 'F'}, {0, 0, 'B'}, {1, 5, 'M'}, {0, 0, 'H'}, {0, 6, 'T'}, {0, 0, 'W'},
};

std::uint8_t CompareKeys(const std::uint8_t* key, const std::uint8_t* stored) {
  if (key[kKeyOffset] < stored[kKeyOffset]) return kKeyBefore;
  if (key[kKeyOffset] > stored[kKeyOffset]) return kKeyAfter;
  return kKeyEqual;
}

class RecordTreeTest : public RecFileTest {
 protected:
  void OpenTree(const std::vector<std::uint8_t>& bytes) {
    fake.AddFile(kMemberFile, bytes);
    rf = ClosedRecordFile;
    AssignRecordFile(rf, sharing, kMemberFile);
    ASSERT_TRUE(OpenRecordFile(rf));
    fake.ClearCalls();
  }

  // File positions of the reads made since OpenTree.
  std::vector<std::uint32_t> ReadPositions() const {
    std::vector<std::uint32_t> at;
    for (const FakeCall& c : fake.Calls())
      if (c.op == FakeOp::kRead) at.push_back(c.position);
    return at;
  }

  std::vector<std::uint8_t> KeyRecord(char key) const {
    std::vector<std::uint8_t> k(kNodeSize, 0xCC);
    k[kKeyOffset] = static_cast<std::uint8_t>(key);
    return k;
  }

  RecordFile rf;
};

std::uint32_t At(RecordNumber n) {
  return static_cast<std::uint32_t>(kTreeDataOffset + (n - 1) * kNodeSize);
}

struct SearchCase {
  const char* intent;
  RecordNumber root;
  char key;
  RecordNumber found, parent;
  std::uint8_t result;
  std::vector<RecordNumber> path;  // records read, in order
};

TEST(SearchTree, OutputsTellWhereTheSearchEnded) {
  const std::vector<SearchCase> cases = {
      {"empty tree", 0, 'M', 0, 0, 0, {}},
      {"key equals the root", 3, 'M', 3, 0, kKeyEqual, {3}},
      {"found at the second level", 3, 'T', 5, 3, kKeyEqual, {3, 5}},
      {"found at the third level", 3, 'H', 4, 1, kKeyEqual, {3, 1, 4}},
      {"absent, would hang right of a leaf", 3, 'C', 2, 2, kKeyAfter, {3, 1, 2}},
      {"absent, would hang left of a leaf", 3, 'A', 2, 2, kKeyBefore, {3, 1, 2}},
      {"absent, left of a third-level leaf", 3, 'U', 6, 6, kKeyBefore, {3, 5, 6}},
      {"absent, right of the last", 3, 'Z', 6, 6, kKeyAfter, {3, 5, 6}},
      {"absent, on the empty side of an inner record", 3, 'N', 5, 5, kKeyBefore, {3, 5}},
  };
  for (const auto& c : cases) {
    for (bool multinode : {false, true}) {
      SCOPED_TRACE(std::string(c.intent) + (multinode ? ", multinode" : ""));
      testing::FakePlatform node;
      FileSharing sharing;
      StartUp(sharing);
      sharing.MultinodeMode = multinode;
      std::vector<std::uint8_t> file = TreeFile(c.root, kThreeLevels);
      node.AddFile(kMemberFile, file);
      RecordFile f = ClosedRecordFile;
      AssignRecordFile(f, sharing, kMemberFile);
      ASSERT_TRUE(OpenRecordFile(f));
      node.ClearCalls();

      std::vector<std::uint8_t> key(kNodeSize, 0xCC);
      key[kKeyOffset] = static_cast<std::uint8_t>(c.key);
      const std::vector<std::uint8_t> key_before = key;
      RecordNumber found = -1, parent = -1;
      std::uint8_t result = 0xEE;
      SearchTree(f, key.data(), CompareKeys, found, parent, result);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(parent, c.parent);
      EXPECT_EQ(result, c.result);
      if (c.result == kKeyEqual) {
        std::vector<std::uint8_t> match(file.begin() + At(c.found),
                                        file.begin() + At(c.found) + kNodeSize);
        EXPECT_EQ(key, match);
      } else {
        EXPECT_EQ(key, key_before);
      }
      // The tree header, then each record on the path once; no lock.
      std::vector<std::uint32_t> reads = {kTreeHeaderOffset};
      for (RecordNumber n : c.path) reads.push_back(At(n));
      std::vector<std::uint32_t> made;
      for (const FakeCall& call : node.Calls())
        if (call.op == FakeOp::kRead) made.push_back(call.position);
      EXPECT_EQ(made, reads);
      EXPECT_EQ(node.CountCalls(FakeOp::kLock), 0);
      EXPECT_EQ(node.FileBytes(kMemberFile), file);
    }
  }
}

TEST_F(RecordTreeTest, TreeRootReadsOnlyTheTreeHeader) {
  OpenTree(TreeFile(5, {}));
  EXPECT_EQ(TreeRoot(rf), 5);
  EXPECT_EQ(ReadPositions(), std::vector<std::uint32_t>{kTreeHeaderOffset});
  EXPECT_EQ(fake.Calls().back().count, 12u);
}

TEST_F(RecordTreeTest, ReadTreeHeaderKeepsAllTwelveBytes) {
  OpenTree(TreeFile(3, kThreeLevels));
  TreeHeader header;
  ReadTreeHeader(rf, header);
  EXPECT_EQ(header.Root(), 3);
  for (std::size_t i = 4; i < 12; ++i) EXPECT_EQ(header.bytes[i], 0x77);
}

struct LoopCase {
  const char* intent;
  RecordNumber root;
  std::vector<TreeNode> nodes;
  char key;
  std::size_t records_read;  // the whole file's worth and one more, then the end
};

TEST(SearchTree, ALoopInTheLinksEndsTheProgramAsDamagedData) {
  const std::vector<LoopCase> cases = {
      {"a record that is its own left link", 1, {{1, 0, 'M'}}, 'A', 2},
      {"two records linking to each other", 1, {{2, 0, 'M'}, {0, 1, 'F'}}, 'H', 3},
      {"a loop below sound records",
       1,
       {{0, 2, 'B'}, {0, 3, 'D'}, {0, 4, 'F'}, {0, 5, 'H'}, {0, 4, 'J'}, {0, 0, 'Z'}},
       'K',
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    testing::FakePlatform node;
    FileSharing sharing;
    StartUp(sharing);
    node.AddFile(kMemberFile, TreeFile(c.root, c.nodes));
    RecordFile f = ClosedRecordFile;
    AssignRecordFile(f, sharing, kMemberFile);
    ASSERT_TRUE(OpenRecordFile(f));
    node.ClearCalls();
    std::vector<std::uint8_t> key(kNodeSize, 0);
    key[kKeyOffset] = static_cast<std::uint8_t>(c.key);
    RecordNumber found = 0, parent = 0;
    std::uint8_t result = 0;
    EXPECT_EQ(ExitCode([&] { SearchTree(f, key.data(), CompareKeys, found, parent, result); }), 65);
    EXPECT_EQ(node.ScreenLines(),
              std::vector<std::string>{"Damaged data in C:\\BBS\\MAIL.MBR: the record tree loops"});
    EXPECT_EQ(static_cast<std::size_t>(node.CountCalls(FakeOp::kRead)), 1 + c.records_read);
  }
}

TEST(SearchTree, ARecordSizeWithoutRoomForTheLinksIsDamagedData) {
  for (std::uint16_t size : {1, 4, 8}) {
    SCOPED_TRACE(size);
    testing::FakePlatform node;
    FileSharing sharing;
    StartUp(sharing);
    std::vector<std::uint8_t> bytes = MakeRecordFile(size, kTreeDataOffset, 0, 3);
    StoreLE<std::int32_t>(bytes.data() + kTreeHeaderOffset, 1);
    node.AddFile(kMemberFile, bytes);
    RecordFile f = ClosedRecordFile;
    AssignRecordFile(f, sharing, kMemberFile);
    ASSERT_TRUE(OpenRecordFile(f));
    node.ClearCalls();
    std::vector<std::uint8_t> key(size, 0);
    RecordNumber found = 0, parent = 0;
    std::uint8_t result = 0;
    EXPECT_EQ(ExitCode([&] { SearchTree(f, key.data(), CompareKeys, found, parent, result); }), 65);
    EXPECT_EQ(node.ScreenLines(),
              std::vector<std::string>{"Damaged data in C:\\BBS\\MAIL.MBR: record size " +
                                       std::to_string(size) + ", below 9"});
    EXPECT_EQ(node.CountCalls(FakeOp::kRead), 0);
  }
}

TEST(SearchTree, ANineByteRecordHoldsBothLinks) {
  testing::FakePlatform node;
  FileSharing sharing;
  StartUp(sharing);
  // Record 1 links right to record 2; the comparator here looks at nothing
  // past the links, so every stored record sorts before the key.
  std::vector<std::uint8_t> bytes = MakeRecordFile(kTreeLinksEnd, kTreeDataOffset, 0, 0);
  StoreLE<std::int32_t>(bytes.data() + kTreeHeaderOffset, 1);
  for (RecordNumber right : {2, 0}) {
    std::vector<std::uint8_t> record(kTreeLinksEnd, 0);
    StoreLE<std::int32_t>(record.data() + kTreeRightOffset, right);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  node.AddFile(kMemberFile, bytes);
  RecordFile f = ClosedRecordFile;
  AssignRecordFile(f, sharing, kMemberFile);
  ASSERT_TRUE(OpenRecordFile(f));
  std::vector<std::uint8_t> key(kTreeLinksEnd, 0);
  RecordNumber found = 0, parent = 0;
  std::uint8_t result = 0;
  SearchTree(
      f, key.data(), [](const std::uint8_t*, const std::uint8_t*) { return kKeyAfter; }, found,
      parent, result);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(parent, 2);
  EXPECT_EQ(result, kKeyAfter);
}

TEST_F(RecordTreeTest, ALinkPastTheEndOfTheFileIsAReadFailure) {
  std::vector<TreeNode> nodes = kThreeLevels;
  nodes[0].right = 40;  // record 1 'F' points past the six records
  OpenTree(TreeFile(3, nodes));
  std::vector<std::uint8_t> key = KeyRecord('G');
  RecordNumber found = 0, parent = 0;
  std::uint8_t result = 0;
  EXPECT_EQ(ExitCodeOf([&] { SearchTree(rf, key.data(), CompareKeys, found, parent, result); }), 2);
  EXPECT_EQ(Screen(), std::vector<std::string>{"READ Error 100 on file C:\\BBS\\MAIL.MBR"});
}

TEST_F(RecordTreeTest, ATreeThatGrewUnseenIsNotTakenForALoop) {
  // A sound degenerate tree, each record the right child of the one before.
  // Another node has appended and linked record 4, but this handle still
  // sees the file as three records long.
  OpenTree(TreeFile(1, {{0, 2, 'A'}, {0, 3, 'B'}, {0, 4, 'C'}, {0, 0, 'D'}}));
  fake.MakeLengthStale(kMemberFile, static_cast<std::uint32_t>(At(4)));
  ASSERT_EQ(RecordCount(rf), 3);
  std::vector<std::uint8_t> key = KeyRecord('D');
  RecordNumber found = 0, parent = 0;
  std::uint8_t result = 0;
  SearchTree(rf, key.data(), CompareKeys, found, parent, result);
  EXPECT_EQ(found, 4);
  EXPECT_EQ(parent, 3);
  EXPECT_EQ(result, kKeyEqual);
  EXPECT_TRUE(Screen().empty());
}

}  // namespace
}  // namespace postcull
