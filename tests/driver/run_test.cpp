// The run object: its exit handlers are on the chain once each, however often
// start-up runs, and every end of the program closes its files newest first.
#include "driver/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "support/fake_platform.h"

namespace postcull {
namespace {

using testing::FakeExit;
using testing::FakeOp;
using testing::FakePlatform;

int EndCode(void (*end)()) {
  try {
    end();
  } catch (const FakeExit& e) {
    return e.code;
  }
  return -1;
}

// Opens one file of each owner, as far as a run gets before its scan.
void OpenFilesOf(Run& run, FakePlatform& fake, const std::string& dir) {
  for (const char* name : {"CONFIG.SL2", "USER.SL2", "MAIL.HDR"}) {
    std::vector<std::uint8_t> bytes(16, 0);
    bytes[2] = 1;  // record size 1, so the record file opens
    fake.AddFile(dir + name, bytes);
  }
  AssignFile(run.system.ConfigFile, run.sharing, dir + "CONFIG.SL2");
  ASSERT_EQ(OpenSharedFile(run.system.ConfigFile), kDosOk);
  run.system.ConfigOpen = true;
  AssignRecordFile(run.UserFile, run.sharing, dir + "USER.SL2");
  ASSERT_TRUE(OpenRecordFile(run.UserFile));
  AssignRecordFile(run.CurrentBase.HeaderFile, run.sharing, dir + "MAIL.HDR");
  ASSERT_TRUE(OpenRecordFile(run.CurrentBase.HeaderFile));
}

std::vector<std::string> ClosedPaths(const FakePlatform& fake) {
  std::vector<std::string> closed;
  for (const auto& call : fake.Calls())
    if (call.op == FakeOp::kClose) closed.push_back(call.path);
  return closed;
}

TEST(RunTest, StartUpTwiceThenTerminateEndsWithTheCode) {
  FakePlatform fake;
  postcull::Run run;
  StartUp(run);
  StartUp(run);
  EXPECT_EQ(Os().Exits().Size(), 3);
  EXPECT_EQ(EndCode([] { Terminate(7); }), 7);
  EXPECT_EQ(Os().Exits().Size(), 0);
}

TEST(RunTest, EveryEndClosesTheBaseThenTheUserFileThenTheSystemFiles) {
  FakePlatform fake;
  postcull::Run run;
  StartUp(run);
  OpenFilesOf(run, fake, "C:\\BBS\\");
  fake.ClearCalls();
  EXPECT_EQ(EndCode([] { Terminate(2); }), 2);
  EXPECT_EQ(ClosedPaths(fake), (std::vector<std::string>{"C:\\BBS\\MAIL.HDR", "C:\\BBS\\USER.SL2",
                                                         "C:\\BBS\\CONFIG.SL2"}));
  EXPECT_EQ(fake.OpenHandleCount(), 0);
}

TEST(RunTest, TwoRunsEachCloseTheirOwnFilesTheNewerFirst) {
  FakePlatform fake;
  postcull::Run older;
  StartUp(older);
  OpenFilesOf(older, fake, "C:\\A\\");
  {
    postcull::Run newer;
    StartUp(newer);
    OpenFilesOf(newer, fake, "C:\\B\\");
    EXPECT_EQ(Os().Exits().Size(), 6);
  }
  // A run that is gone has left the chain; its files are its own business.
  EXPECT_EQ(Os().Exits().Size(), 3);
  fake.ClearCalls();
  EXPECT_EQ(EndCode([] { Terminate(0); }), 0);
  EXPECT_EQ(ClosedPaths(fake),
            (std::vector<std::string>{"C:\\A\\MAIL.HDR", "C:\\A\\USER.SL2", "C:\\A\\CONFIG.SL2"}));
}

TEST(RunTest, AHandlerThatEndsTheProgramIsNotRunAgain) {
  FakePlatform fake;
  int runs = 0;
  ExitRegistration first(Os().Exits(), [&runs] { ++runs; });
  ExitRegistration ending(Os().Exits(), [] { Terminate(9); });
  EXPECT_EQ(EndCode([] { Terminate(1); }), 9);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(first.Registered());
  EXPECT_FALSE(ending.Registered());
}

}  // namespace
}  // namespace postcull
