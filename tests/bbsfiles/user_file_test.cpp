#include "bbsfiles/user_file.h"

#include <gtest/gtest.h>

#include <string>

#include "bbs_fixture.h"
#include "platform/exit_chain.h"

namespace postcull::bbstest {
namespace {

constexpr char kUserPath[] = "C:\\BBS\\DATA\\USER.SL2";

// A handler installed before the user file's, to see that the chain goes on.
int earlier_handler_runs = 0;
ExitHandler before_earlier = nullptr;
void EarlierHandler() {
  ExitProc = before_earlier;
  ++earlier_handler_runs;
}

class UserFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUp();
    earlier_handler_runs = 0;
    before_earlier = InstallExitHandler(EarlierHandler);
    InitUserFile();
    LoadBbs(fake, builder::BuildBbs(SampleBbs()));
    BbsPath = "C:\\BBS";
  }

  FakePlatform fake;
};

TEST_F(UserFileTest, OpensUserSl2FromDataPathAndReadsItsHeader) {
  ASSERT_TRUE(OpenSystemFiles(kConfigFile));
  ASSERT_TRUE(OpenUserFile());
  EXPECT_TRUE(UserFile.open);
  EXPECT_EQ(UserFile.file.name, kUserPath);
  EXPECT_EQ(UserFile.record_size, 200);
  EXPECT_EQ(UserFile.data_offset, 12);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 0);  // single node: no region lock
  CloseUserFile();
  EXPECT_FALSE(UserFile.open);
  EXPECT_EQ(fake.OpenCount(kUserPath), 0);
}

TEST_F(UserFileTest, WithAnEmptyDataPathTheCurrentDirectoryIsUsed) {
  fake.AddFile("USER.SL2", fake.FileBytes(kUserPath));
  ASSERT_TRUE(OpenUserFile());  // SystemConfig still zero: DataPath empty
  EXPECT_EQ(UserFile.file.name, "USER.SL2");
}

TEST_F(UserFileTest, AMissingUserFileGivesFalse) {
  fake.RemoveFile(kUserPath);
  ASSERT_TRUE(OpenSystemFiles(kConfigFile));
  EXPECT_FALSE(OpenUserFile());
  EXPECT_FALSE(UserFile.open);
  EXPECT_TRUE(fake.ScreenLines().empty());
}

TEST_F(UserFileTest, AnEndBeforeTheOpenClosesNothing) {
  EXPECT_EQ(ExitCodeOf([] { Terminate(1); }), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 0);
  EXPECT_EQ(earlier_handler_runs, 1);
}

TEST_F(UserFileTest, AnEndWhileOpenClosesTheFileOnceAndReleasesItsLock) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 2;
  LoadBbs(fake, builder::BuildBbs(d));
  ASSERT_TRUE(OpenSystemFiles(kConfigFile));
  ASSERT_TRUE(MultinodeMode);
  ASSERT_TRUE(OpenUserFile());
  ASSERT_TRUE(LockFile(UserFile));
  ASSERT_TRUE(LockFile(UserFile));
  EXPECT_EQ(fake.HeldRegionCount(kUserPath), 1);
  fake.ClearCalls();
  EXPECT_EQ(ExitCodeOf([] { Terminate(2); }), 2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock, kUserPath), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
  EXPECT_EQ(fake.HeldRegionCount(kUserPath), 0);
  EXPECT_EQ(earlier_handler_runs, 1);
}

TEST_F(UserFileTest, AfterCloseUserFileTheHandlerClosesNothingMore) {
  ASSERT_TRUE(OpenSystemFiles(kConfigFile));
  ASSERT_TRUE(OpenUserFile());
  CloseUserFile();
  EXPECT_EQ(ExitCodeOf([] { Terminate(0); }), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
  EXPECT_EQ(earlier_handler_runs, 1);
}

TEST_F(UserFileTest, TheHandlerRunsOnceAndPutsItsPredecessorBack) {
  ASSERT_TRUE(OpenSystemFiles(kConfigFile));
  ASSERT_TRUE(OpenUserFile());
  ASSERT_EQ(ExitProc, &CloseUserFileAtExit);
  CloseUserFileAtExit();
  EXPECT_EQ(ExitProc, &EarlierHandler);
  EXPECT_FALSE(UserFile.open);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
}

}  // namespace
}  // namespace postcull::bbstest
