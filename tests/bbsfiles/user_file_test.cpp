/*
 * Checks how USER.SL2 is opened from the data path, locked, closed and cleaned up when the run
 * ends early. OpenUserFile takes its directory from the configuration that OpenSystemFiles has
 * loaded, and fills a RecordFile with the sizes from the file's header. A closing handler on the
 * platform's exit chain covers runs that end through Terminate. The tests count close and unlock
 * calls to see that the handler and CloseUserFile do not both release the same file.
 */
#include "bbsfiles/user_file.h"

#include <gtest/gtest.h>

#include <string>

#include "bbs_fixture.h"
#include "platform/exit_chain.h"

namespace postcull::bbstest {
namespace {

constexpr char kUserPath[] = "C:\\BBS\\DATA\\USER.SL2";

// The member order matters. The fake owns the exit chain and has to exist before both
// registrations, and earlier_ has to register before close_user_file_ because the chain runs
// newest first.
class UserFileTest : public BbsFilesTest {
 protected:
  void SetUp() override {
    StartUp();
    InitUserFile(user_file);
    LoadBbs(fake, builder::BuildBbs(SampleBbs()));
    sys.BbsPath = "C:\\BBS";
  }

  FakePlatform fake;
  RecordFile user_file;
  // A handler registered before the user file's, to see that the chain goes
  // on; it notes how often USER.SL2 had been closed when its turn came.
  int earlier_handler_runs = 0;
  // -1 means the earlier handler has not run, which keeps it apart from a run that saw no closes.
  int user_closes_before_earlier = -1;
  ExitRegistration earlier_{fake.Exits(), [this] {
                              ++earlier_handler_runs;
                              user_closes_before_earlier =
                                  fake.CountCalls(FakeOp::kClose, kUserPath);
                            }};
  // The owner of USER.SL2 registers its closing, as a run does.
  ExitRegistration close_user_file_{fake.Exits(), [this] { CloseUserFileAtExit(user_file); }};
};

// Record size and data offset come from the header of the file, so OpenUserFile has read it by the
// time it returns.
TEST_F(UserFileTest, OpensUserSl2FromDataPathAndReadsItsHeader) {
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  ASSERT_TRUE(OpenUserFile(user_file, sys));
  EXPECT_TRUE(user_file.open);
  EXPECT_EQ(user_file.file.name, kUserPath);
  EXPECT_EQ(user_file.record_size, 200);
  EXPECT_EQ(user_file.data_offset, 12);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 0);  // single node: no region lock
  CloseUserFile(user_file);
  EXPECT_FALSE(user_file.open);
  EXPECT_EQ(fake.OpenCount(kUserPath), 0);
}

// With no directory the bare file name is opened, so a copy of the image is placed under that
// name.
TEST_F(UserFileTest, WithAnEmptyDataPathTheCurrentDirectoryIsUsed) {
  fake.AddFile("USER.SL2", fake.FileBytes(kUserPath));
  ASSERT_TRUE(OpenUserFile(user_file, sys));  // SystemConfig still zero: DataPath empty
  EXPECT_EQ(user_file.file.name, "USER.SL2");
}

TEST_F(UserFileTest, AMissingUserFileGivesFalse) {
  fake.RemoveFile(kUserPath);
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  EXPECT_FALSE(OpenUserFile(user_file, sys));
  EXPECT_FALSE(user_file.open);
  EXPECT_TRUE(fake.ScreenLines().empty());
}

// The handler is registered before the file is opened, so it has to cope with a file that is not
// open and still let the chain go on.
TEST_F(UserFileTest, AnEndBeforeTheOpenClosesNothing) {
  EXPECT_EQ(ExitCodeOf([] { Terminate(1); }), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose), 0);
  EXPECT_EQ(earlier_handler_runs, 1);
}

TEST_F(UserFileTest, AnEndWhileOpenClosesTheFileOnceAndReleasesItsLock) {
  builder::BbsDescription d = SampleBbs();
  d.config.node_count = 2;
  // A single node takes no region lock, so the BBS is loaded again with two nodes before the
  // configuration is read.
  LoadBbs(fake, builder::BuildBbs(d));
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  ASSERT_TRUE(sharing.MultinodeMode);
  ASSERT_TRUE(OpenUserFile(user_file, sys));
  ASSERT_TRUE(LockFile(user_file));
  // Locks nest: the second call takes no second region, and the end of the run gives the region
  // back with one unlock, not two.
  ASSERT_TRUE(LockFile(user_file));
  EXPECT_EQ(fake.HeldRegionCount(kUserPath), 1);
  // From here the log holds just the calls made while the run ends.
  fake.ClearCalls();
  EXPECT_EQ(ExitCodeOf([] { Terminate(2); }), 2);
  EXPECT_EQ(fake.CountCalls(FakeOp::kUnlock, kUserPath), 1);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
  EXPECT_EQ(fake.HeldRegionCount(kUserPath), 0);
  EXPECT_EQ(earlier_handler_runs, 1);
}

TEST_F(UserFileTest, AfterCloseUserFileTheHandlerClosesNothingMore) {
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  ASSERT_TRUE(OpenUserFile(user_file, sys));
  CloseUserFile(user_file);
  EXPECT_EQ(ExitCodeOf([] { Terminate(0); }), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
  EXPECT_EQ(earlier_handler_runs, 1);
}

TEST_F(UserFileTest, TheHandlerRunsOnceBeforeTheOneRegisteredEarlier) {
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile));
  ASSERT_TRUE(OpenUserFile(user_file, sys));
  // The two registrations of the fixture make up the whole chain.
  ASSERT_EQ(fake.Exits().Size(), 2);
  fake.Exits().Run();
  EXPECT_FALSE(user_file.open);
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
  EXPECT_EQ(earlier_handler_runs, 1);
  EXPECT_EQ(user_closes_before_earlier, 1);  // newest first: USER.SL2 was already closed
  // Each handler was taken off the chain as it ran: a second run does nothing.
  EXPECT_EQ(fake.Exits().Size(), 0);
  fake.Exits().Run();
  EXPECT_EQ(fake.CountCalls(FakeOp::kClose, kUserPath), 1);
  EXPECT_EQ(earlier_handler_runs, 1);
}

}  // namespace
}  // namespace postcull::bbstest
