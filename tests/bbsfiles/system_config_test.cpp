/*
 * Runs the opening, filling and closing of CONFIG.SL2, NODES.SL2 and CHAT.SL2 against a fake
 * platform that holds the files and logs the calls made on them. A test builds a BBS image, loads
 * it into the fake, sets sys.BbsPath and calls OpenSystemFiles with a set of file flags. It then
 * compares the state in sys and sharing, the file bytes and the call log with what was built. The
 * configuration has to be loaded first, because its record supplies the paths, the node count and
 * the node number the other two files depend on.
 */
#include "bbsfiles/system_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbs_fixture.h"
#include "multitask/multitask.h"
#include "recfile/shared_file.h"

namespace postcull::bbstest {
namespace {

// These paths hold while a test leaves the sample's directories alone. Tests that set bbs_dir or
// chat_path spell out their own paths.
constexpr char kConfigPath[] = "C:\\BBS\\CONFIG.SL2";
constexpr char kNodesPath[] = "C:\\BBS\\DATA\\NODES.SL2";
constexpr char kChatPath[] = "C:\\BBS\\DATA\\CHAT.SL2";

// The fake is a member, so it exists before SetUp runs StartUp. sys and sharing come from the base
// fixture and carry the state that OpenSystemFiles changes.
class SystemConfigTest : public BbsFilesTest {
 protected:
  void SetUp() override { StartUp(); }

  // Builds the description into the fake and points BbsPath at C:\BBS.
  builder::BuiltBbs Load(const builder::BbsDescription& d) {
    // The built image is returned so that a test can compare what was read, or what is left on
    // disk, with the bytes that went in. BbsPath is set without its separator, which leaves adding
    // it to OpenSystemFiles.
    builder::BuiltBbs built = builder::BuildBbs(d);
    LoadBbs(fake, built);
    sys.BbsPath = "C:\\BBS";
    return built;
  }

  FakePlatform fake;
};

// Both overloads have to agree, so each case runs through a std::string and a CountedString. A
// separator after "D:" would turn the drive's current directory into its root, and one after an
// empty path would turn the current directory into the root; both therefore stay as given.
TEST(AddPathSeparator, AddsABackslashOnlyAfterADirectoryName) {
  struct Case {
    std::string given, expected;
  } cases[] = {
      {"D:\\BBS1", "D:\\BBS1\\"},    // a directory name gets its separator
      {"D:", "D:"},                  // a bare drive stays as it is
      {"D:\\BBS1\\", "D:\\BBS1\\"},  // already separated
      {"", ""},                      // empty: the current directory
      {"BBS", "BBS\\"},              // relative
      {"\\", "\\"},                  // the root
  };
  for (const Case& c : cases) {
    std::string s = c.given;
    AddPathSeparator(s);
    EXPECT_EQ(s, c.expected) << "for " << c.given;
    // 61 characters leave room for a 60-character path and its separator.
    CountedString<61> counted(c.given);
    AddPathSeparator(counted);
    EXPECT_EQ(counted.str(), c.expected) << "for counted " << c.given;
  }
  // A counted string that is full has no room for the separator.
  CountedString<4> full("ABCD");
  AddPathSeparator(full);
  EXPECT_EQ(full.str(), "ABCD");
}

TEST_F(SystemConfigTest, LoadsTheConfigurationByteForByteAndUsesBbsPathWithItsSeparator) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 1;
  d.config.delay_method = 2;
  d.config.date_style = 1;
  auto built = Load(d);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  EXPECT_EQ(sys.BbsPath.str(), "C:\\BBS\\");
  EXPECT_TRUE(sys.ConfigOpen);
  // OpenCount tells how many handles are open on the path now and drops again on a close, while
  // CountCalls adds up the calls made. The configuration thus stays open after it is loaded.
  EXPECT_EQ(fake.OpenCount(kConfigPath), 1);
  const auto& config = built.File(built.config_file);
  // The whole record is compared first, so a wrong value from one of the accessors below points at
  // its offset or decoding and not at the read.
  EXPECT_EQ(std::vector<std::uint8_t>(sys.SystemConfig.bytes.begin(), sys.SystemConfig.bytes.end()),
            config);
  EXPECT_EQ(sys.SystemConfig.DataPath(), "C:\\BBS\\DATA\\");
  EXPECT_EQ(sys.SystemConfig.ConfigVersion(), 230);
  EXPECT_EQ(sys.SystemConfig.LabelColor(), 0x0B);
  EXPECT_EQ(sys.SystemConfig.ValueColor(), 0x0F);
  EXPECT_EQ(sys.SystemConfig.ClosingColor(), 0x0E);
  EXPECT_EQ(sys.SystemConfig.DateStyle(), 1);
  // The delay method is copied out of the record into the shared tasker state as part of the load.
  EXPECT_EQ(sharing.Tasker.DelayMethod, 2);
  EXPECT_FALSE(sharing.MultinodeMode);
  // Only CONFIG.SL2 was asked for.
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen, kNodesPath), 0);
  // The configuration was found with read-only + archive: the size check
  // comes from find-first, before the open.
  ASSERT_FALSE(fake.Calls().empty());
  EXPECT_EQ(fake.Calls()[0].op, FakeOp::kFindFirst);
  EXPECT_EQ(fake.Calls()[0].path, kConfigPath);
  CloseSystemFiles(sys);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

// One node is still a single-node system: NodeCount 1 gives false and 2 gives true.
TEST_F(SystemConfigTest, NodeCountAboveOneTurnsMultinodeModeOn) {
  for (std::int16_t count : {1, 2}) {
    // The second pass needs the state of a fresh start, or the mode could be left over from the
    // first.
    StartUp();
    builder::BbsDescription d = SampleBbs();
    d.config.node_count = count;
    Load(d);
    ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
    EXPECT_EQ(sharing.MultinodeMode, count > 1) << "NodeCount " << count;
    CloseSystemFiles(sys);
  }
}

// The search asks for read-only and archive files, and a DOS find-first passes over a hidden file
// unless the hidden attribute is requested. The load fails at that search, so no open is tried
// although the file exists.
TEST_F(SystemConfigTest, AHiddenConfigurationIsNotFound) {
  auto built = builder::BuildBbs(SampleBbs());
  fake.AddFile(kConfigPath, built.File(built.config_file), kAttrHidden | kAttrArchive);
  sys.BbsPath = "C:\\BBS";
  EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile));
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 0);
}

// An empty path is tried as it stands, which means the current directory, before the SLBBS
// variable is consulted. The directory found that way is stored back in BbsPath with its
// separator, so later paths build on it.
TEST_F(SystemConfigTest, AnEmptyBbsPathFallsBackToSlbbs) {
  builder::BbsDescription d = SampleBbs();
  d.bbs_dir = "SLBBS";
  auto built = builder::BuildBbs(d);
  LoadBbs(fake, built);
  fake.SetEnv("SLBBS", "C:\\SLBBS");
  sys.BbsPath = "";
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  EXPECT_EQ(sys.BbsPath.str(), "C:\\SLBBS\\");
  EXPECT_EQ(fake.OpenCount("C:\\SLBBS\\CONFIG.SL2"), 1);
  // First looked for in the current directory.
  EXPECT_EQ(fake.Calls()[0].path, "CONFIG.SL2");
}

// A loadable configuration does exist under SLBBS here, so the false result shows that the
// variable was not consulted. BbsPath has its separator even though the load failed.
TEST_F(SystemConfigTest, AGivenBbsPathIsNeverReplacedBySlbbs) {
  builder::BbsDescription d = SampleBbs();
  d.bbs_dir = "SLBBS";
  LoadBbs(fake, builder::BuildBbs(d));
  fake.SetEnv("SLBBS", "C:\\SLBBS");
  sys.BbsPath = "C:\\ELSEWHERE";
  EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile));
  EXPECT_EQ(sys.BbsPath.str(), "C:\\ELSEWHERE\\");
  EXPECT_FALSE(sys.ConfigOpen);
}

// 70 characters are cut to 60 before the separator is added, giving 61 in total; cutting
// afterwards would lose the separator. No file is loaded into the fake, so the call fails, yet
// BbsPath keeps the value taken from SLBBS.
TEST_F(SystemConfigTest, SlbbsIsCutTo60Characters) {
  fake.SetEnv("SLBBS", std::string(70, 'X'));
  sys.BbsPath = "";
  EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile));
  EXPECT_EQ(sys.BbsPath.str(), std::string(60, 'X') + "\\");
}

// One byte less and one byte more both end the run, so the size has to match exactly and is not
// just a minimum.
TEST_F(SystemConfigTest, AConfigurationOfTheWrongSizeEndsWithCode1BeforeItIsOpened) {
  for (std::size_t size : {kConfigSize - 1, kConfigSize + 1}) {
    // OpenSystemFiles gets no platform argument; the calls reach the fake constructed last.
    // Declaring local inside the loop gives each size its own files, call log and screen.
    FakePlatform local;
    StartUp();
    builder::BbsDescription d = SampleBbs();
    d.config.size = size;
    LoadBbs(local, builder::BuildBbs(d));
    sys.BbsPath = "C:\\BBS";
    EXPECT_EQ(ExitCodeOf([&] { OpenSystemFiles(sys, kConfigFile | kNodesFile); }), 1) << size;
    EXPECT_EQ(local.CountCalls(FakeOp::kOpen), 0) << size;
    EXPECT_EQ(local.ScreenLines(),
              std::vector<std::string>{"Version mismatch -- Please run CONFIG program"});
  }
}

// Fixes the order of the load: read the record, set the switches from it, close the handle, then
// end the run. 200 is the lowest version accepted. The size is right in both halves, so the
// version alone decides.
TEST_F(SystemConfigTest, Version199EndsWithCode1AfterTheReadAndVersion200Passes) {
  builder::BbsDescription d = SampleBbs();
  d.config.config_version = 199;
  d.config.node_count = 2;
  d.config.delay_method = 1;
  Load(d);
  EXPECT_EQ(ExitCodeOf([&] { OpenSystemFiles(sys, kConfigFile | kNodesFile); }), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead, kConfigPath), 1);
  EXPECT_EQ(fake.OpenHandleCount(), 0);  // closed before the end
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen, kNodesPath), 0);
  // The switches are set from the record before the version is judged.
  EXPECT_TRUE(sharing.MultinodeMode);
  EXPECT_EQ(sharing.Tasker.DelayMethod, 1);
  EXPECT_EQ(fake.ScreenLines(),
            std::vector<std::string>{"Version mismatch -- Please run CONFIG program"});

  // The first half ended inside OpenSystemFiles, so the second starts over with another platform
  // and a new StartUp.
  FakePlatform again;
  StartUp();
  d.config.config_version = 200;
  LoadBbs(again, builder::BuildBbs(d));
  sys.BbsPath = "C:\\BBS";
  EXPECT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  CloseSystemFiles(sys);
}

// A failed read ends the run, unlike a failed open, which returns false. The DOS error becomes the
// exit code: access denied is 5, shown on the screen as 005.
TEST_F(SystemConfigTest, AFailedConfigurationReadIsTheFatalIoStop) {
  Load(SampleBbs());
  fake.FailNext(FakeOp::kRead, kConfigPath, 1, kDosAccessDenied);
  EXPECT_EQ(ExitCodeOf([&] { OpenSystemFiles(sys, kConfigFile); }), 5);
  EXPECT_EQ(fake.CountCalls(FakeOp::kRead, kConfigPath), 1);  // not retried
  ASSERT_FALSE(fake.ScreenLines().empty());
  EXPECT_EQ(fake.ScreenLines().back(), "Runtime error 005 at ReadSystemConfig.");
}

// A short read reports no DOS error of its own, so it gets code 100 and ends the run instead of
// leaving a partly filled record in use.
TEST_F(SystemConfigTest, AShortConfigurationReadIsTheFatalIoStopWithError100) {
  Load(SampleBbs());
  fake.ShortNext(FakeOp::kRead, kConfigPath, 1, 100);
  EXPECT_EQ(ExitCodeOf([&] { OpenSystemFiles(sys, kConfigFile); }), 100);
}

// The size check has passed by now, so this failure comes from the open itself. The caller gets
// false and no exit, and the node file is not left open.
TEST_F(SystemConfigTest, AConfigurationThatCannotBeOpenedGivesFalse) {
  Load(SampleBbs());
  fake.FailNext(FakeOp::kOpen, kConfigPath, 1, kDosAccessDenied);
  EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  EXPECT_FALSE(sys.ConfigOpen);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

// Records are numbered from 0 to NodeCount, so three nodes need four records of 128 bytes, 512 in
// all. ThisNode is read after the filling, hence record 2 exists and is zero.
TEST_F(SystemConfigTest, AnEmptyNodeFileGrowsToNodeCountPlusOneZeroRecords) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 3;
  d.config.node_number = 2;
  d.nodes.byte_size = 0;
  Load(d);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  EXPECT_TRUE(sys.NodesOpen);
  EXPECT_EQ(fake.FileBytes(kNodesPath), std::vector<std::uint8_t>(512, 0));
  EXPECT_EQ(sys.ThisNode, (std::array<std::uint8_t, kNodeRecordSize>{}));
  CloseSystemFiles(sys);
}

// 300 bytes hold two whole records (256 bytes) and 44 bytes of a third. Filling starts at the last
// whole record boundary, so the writes go to 256 and 384 and the file ends at 512. Starting at 300
// would put every later record out of step.
TEST_F(SystemConfigTest, A300ByteNodeFileKeepsItsTwoRecordsAndGetsRecords2And3) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 3;
  d.config.node_number = 1;
  d.nodes.byte_size = 300;
  auto built = Load(d);
  const std::vector<std::uint8_t> before = built.File(built.nodes_file);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  std::vector<std::uint8_t> expected(before.begin(), before.begin() + 256);
  expected.resize(512, 0);  // the partial third record is overwritten
  EXPECT_EQ(fake.FileBytes(kNodesPath), expected);
  std::vector<std::uint32_t> writes;
  for (const auto& c : fake.Calls())
    if (c.op == FakeOp::kWrite) writes.push_back(c.position);
  EXPECT_EQ(writes, (std::vector<std::uint32_t>{256, 384}));
  // ThisNode is record 1, as it was on disk.
  EXPECT_TRUE(std::equal(sys.ThisNode.begin(), sys.ThisNode.end(), before.begin() + 128));
  CloseSystemFiles(sys);
}

// NodeCount 3 needs four records and the file has five. The surplus record stays: the file is
// neither written nor shortened.
TEST_F(SystemConfigTest, ANodeFileWithEveryRecordIsNotWritten) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 3;
  d.nodes.byte_size = 5 * 128;
  auto built = Load(d);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(fake.FileBytes(kNodesPath), built.File(built.nodes_file));
  CloseSystemFiles(sys);
}

// The data directory has no node file, so the BBS directory is the fallback. Offset 128 is record
// 1, the sample's own node.
TEST_F(SystemConfigTest, ANodeFileOnlyInTheBbsDirectoryIsOpenedFromThere) {
  builder::BbsDescription d = SampleBbs();
  d.nodes.placement = builder::Placement::kBbsDir;
  auto built = Load(d);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  EXPECT_EQ(fake.OpenCount("C:\\BBS\\NODES.SL2"), 1);
  EXPECT_FALSE(fake.HasFile(kNodesPath));  // never created
  const auto& nodes = built.File(built.nodes_file);
  EXPECT_TRUE(std::equal(sys.ThisNode.begin(), sys.ThisNode.end(), nodes.begin() + 128));
  CloseSystemFiles(sys);
}

// A missing node file is not created, unlike a missing chat file. The configuration opened by the
// same call is closed again, so a false result leaves no handle behind.
TEST_F(SystemConfigTest, ANodeFileMissingFromBothGivesFalseAndClosesTheConfiguration) {
  builder::BbsDescription d = SampleBbs();
  d.nodes.placement = builder::Placement::kAbsent;
  Load(d);
  EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile | kNodesFile));
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  EXPECT_FALSE(sys.ConfigOpen);
  EXPECT_FALSE(fake.HasFile(kNodesPath));
  EXPECT_FALSE(fake.HasFile("C:\\BBS\\NODES.SL2"));
  EXPECT_EQ(fake.CountCalls(FakeOp::kCreate), 0);
  EXPECT_TRUE(fake.ScreenLines().empty());  // the run driver says what failed
}

// With NodeCount 3 the valid numbers are 0 to 3, so -1 and 4 lie just outside. The node file is
// empty and would need filling, which makes the zero write count show that the number is checked
// before the file is touched.
TEST_F(SystemConfigTest, ANodeNumberOutsideTheNodesEndsWithCode65BeforeAnyWrite) {
  for (std::int16_t node : {-1, 4, 300}) {
    FakePlatform local;
    StartUp();
    builder::BbsDescription d = SampleBbs();
    d.config.node_count = 3;
    d.config.node_number = node;
    d.nodes.byte_size = 0;
    LoadBbs(local, builder::BuildBbs(d));
    sys.BbsPath = "C:\\BBS";
    EXPECT_EQ(ExitCodeOf([&] { OpenSystemFiles(sys, kConfigFile | kNodesFile); }), 65) << node;
    EXPECT_EQ(local.OpenHandleCount(), 0);
    EXPECT_EQ(local.CountCalls(FakeOp::kWrite), 0);
    EXPECT_EQ(local.ScreenLines(),
              std::vector<std::string>{"Damaged data in C:\\BBS\\CONFIG.SL2: NodeNumber " +
                                       std::to_string(node) + " is outside 0..NodeCount (3)"});
  }
}

// Both ends of the range are valid. Node 0 reads at offset 0 and node 3 at 384, the fourth record.
TEST_F(SystemConfigTest, NodeNumberZeroAndNodeCountAreInRange) {
  for (std::int16_t node : {0, 3}) {
    FakePlatform local;
    StartUp();
    builder::BbsDescription d = SampleBbs();
    d.config.node_count = 3;
    d.config.node_number = node;
    auto built = builder::BuildBbs(d);
    LoadBbs(local, built);
    sys.BbsPath = "C:\\BBS";
    ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile)) << node;
    const auto& nodes = built.File(built.nodes_file);
    EXPECT_TRUE(std::equal(sys.ThisNode.begin(), sys.ThisNode.end(), nodes.begin() + 128 * node));
    CloseSystemFiles(sys);
  }
}

// Chat records take 512 bytes, so NodeCount 2 gives three records, 1536 bytes. The new file is
// filled by the same call that creates it.
TEST_F(SystemConfigTest, AMissingChatFileIsCreatedWithNodeCountPlusOneZeroRecords) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 2;
  d.chat.placement = builder::Placement::kAbsent;
  Load(d);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile | kChatFile));
  EXPECT_TRUE(sys.ChatOpen);
  EXPECT_EQ(fake.CountCalls(FakeOp::kCreate, kChatPath), 1);
  EXPECT_EQ(fake.FileBytes(kChatPath), std::vector<std::uint8_t>(3 * 512, 0));
  CloseSystemFiles(sys);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

// 600 bytes hold one whole record and 88 bytes of a second. The first is kept, and zeros replace
// the partial one up to 1536 bytes. The node file is not requested, so the chat file does not
// depend on it being open.
TEST_F(SystemConfigTest, AShortChatFileIsFilledAndChatPathWinsOverDataPath) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 2;
  d.config.chat_path = "C:\\CHAT\\";
  d.chat.byte_size = 600;
  auto built = Load(d);
  const std::vector<std::uint8_t> before = built.File(built.chat_file);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kChatFile));
  std::vector<std::uint8_t> expected(before.begin(), before.begin() + 512);
  expected.resize(3 * 512, 0);
  EXPECT_EQ(fake.FileBytes("C:\\CHAT\\CHAT.SL2"), expected);
  EXPECT_FALSE(fake.HasFile(kChatPath));
  CloseSystemFiles(sys);
}

// The chat file comes last, so its failure has to undo the two opens before it: their handles are
// closed and their flags cleared.
TEST_F(SystemConfigTest, AChatFileThatCanBeNeitherOpenedNorCreatedClosesEverything) {
  builder::BbsDescription d = SampleBbs();
  d.chat.placement = builder::Placement::kAbsent;
  Load(d);
  fake.FailNext(FakeOp::kCreate, kChatPath, 1, kDosAccessDenied);
  EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile | kNodesFile | kChatFile));
  EXPECT_EQ(fake.OpenHandleCount(), 0);
  EXPECT_FALSE(sys.ConfigOpen || sys.NodesOpen || sys.ChatOpen);
}

TEST_F(SystemConfigTest, AnExistingChatFileThatCannotBeOpenedIsNeverCreatedOver) {
  // Creating truncates: a CHAT.SL2 that exists but cannot be opened just now
  // keeps the chat records of the nodes on line.
  for (DosError error : {kDosAccessDenied, kDosTooManyOpenFiles, kDosSharingViolation}) {
    FakePlatform local;
    StartUp();
    builder::BbsDescription d = SampleBbs();
    d.config.node_count = 2;
    auto built = builder::BuildBbs(d);
    LoadBbs(local, built);
    sys.BbsPath = "C:\\BBS";
    // One failure is enough, since a create call after it would succeed and show up in both the
    // call count and the file bytes.
    local.FailNext(FakeOp::kOpen, kChatPath, 1, error);
    EXPECT_FALSE(OpenSystemFiles(sys, kConfigFile | kNodesFile | kChatFile)) << error;
    EXPECT_EQ(local.CountCalls(FakeOp::kCreate), 0) << error;
    EXPECT_EQ(local.FileBytes(kChatPath), built.File(built.chat_file)) << error;
    EXPECT_EQ(local.OpenHandleCount(), 0) << error;
    EXPECT_FALSE(sys.ConfigOpen || sys.NodesOpen || sys.ChatOpen) << error;
  }
}

// True does not prove that the files are open. Without a loaded configuration the version is 0 and
// the request is passed over, so a caller has to look at NodesOpen and ChatOpen.
TEST_F(SystemConfigTest, NodeAndChatFilesNeedALoadedConfiguration) {
  Load(SampleBbs());
  EXPECT_TRUE(OpenSystemFiles(sys, kNodesFile | kChatFile));  // nothing asked of a version 0
  EXPECT_EQ(fake.CountCalls(FakeOp::kOpen), 0);
  // A configuration loaded by an earlier call serves a later one.
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  ASSERT_TRUE(OpenSystemFiles(sys, kNodesFile));
  EXPECT_TRUE(sys.NodesOpen);
  CloseSystemFiles(sys);
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

// The open flags guard the handles: the first call closes three files and clears the flags, so the
// second finds nothing to close.
TEST_F(SystemConfigTest, CloseSystemFilesClosesEachOpenFileOnce) {
  Load(SampleBbs());
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile | kChatFile));
  CloseSystemFiles(sys);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 3);
  CloseSystemFiles(sys);  // a handle number may belong to another file by now
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 3);
}

TEST_F(SystemConfigTest, InitSystemFilesResetsTheModuleState) {
  Load(SampleBbs());
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  // A loaded record and a changed open mode give the reset something to clear; without them the
  // checks below could pass on values that were there from the start.
  sharing.FileOpenMode = 2;
  InitSystemFiles(sys, sharing);
  EXPECT_EQ(sharing.FileOpenMode, 0x42);
  EXPECT_TRUE(sys.BbsPath.empty());
  EXPECT_EQ(sys.SystemConfig.ConfigVersion(), 0);
  EXPECT_EQ(sys.SystemConfig.bytes, (std::array<std::uint8_t, kConfigSize>{}));
  EXPECT_FALSE(sys.ConfigOpen || sys.NodesOpen || sys.ChatOpen);
}

}  // namespace
}  // namespace postcull::bbstest
