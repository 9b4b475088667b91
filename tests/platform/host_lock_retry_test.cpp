// The shared-file lock loop on the real host platform, against a second real
// process holding the header region as a node under dosemu2 (an OFD lock) or
// DOSBox-X (a classic process lock) would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "multitask/multitask.h"
#include "platform/host_platform.h"
#include "recfile/shared_file.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace postcull {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kNoWaitDelayMethod = 3;  // WaitTicks returns at once

using testing::LockHolder;
using testing::LockKind;

// The host platform, counting the region-lock calls that reach it.
class CountingHost : public HostPlatform {
 public:
  CountingHost() : HostPlatform(RendererKind::kPlain) {}
  DosError LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                      std::uint32_t length) override {
    // Counts the call before passing it on, so refused attempts are included as well as granted
    // ones.
    ++lock_calls;
    return HostPlatform::LockRegion(mode, handle, offset, length);
  }
  int lock_calls = 0;
};

class HostLockRetryTest : public ::testing::TestWithParam<LockKind> {
 protected:
  void SetUp() override {
    path_ = (dir_ / "MAIL.HDR").string();
    std::ofstream(path_, std::ios::binary) << std::string(128, '\0');
    SetPlatform(&host_);
    InitMultitasking(sharing_.Tasker);
    // Set after InitMultitasking so the start-up cannot replace it; otherwise a run of refused
    // locks might really sleep between attempts.
    sharing_.Tasker.DelayMethod = kNoWaitDelayMethod;
    sharing_.DosVersion = host_.GetDosVersion();
    sharing_.MultinodeMode = true;
    sharing_.FileOpenMode = kDenyNoneReadWrite;
  }
  // Runs before the fixture's members are destroyed, so the global platform pointer never outlives
  // host_.
  void TearDown() override { SetPlatform(nullptr); }

  postcull::testing::TempDir tmp_{"postcull-retry"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string path_;
  CountingHost host_;
  FileSharing sharing_;
};

TEST_P(HostLockRetryTest, HeldHeaderGives33After46AttemptsThenLocksOnceReleased) {
  EXPECT_EQ(sharing_.Tasker.MultitaskerKind, kNoMultitasker);
  SharedFile file;
  AssignFile(file, sharing_, path_);
  ASSERT_EQ(OpenSharedFile(file), 0);

  LockHolder node(path_, GetParam());
  // Without this check, a holder that failed to get its lock would look like a fault in the retry
  // loop.
  ASSERT_TRUE(node.Locked());
  // Each refusal is retried until kLockAttempts is used up; then the DOS error comes back to the
  // caller and the program goes on.
  EXPECT_EQ(LockRegion(sharing_, kLockRegion, file.handle, 0, 12), kDosLockViolation);
  EXPECT_EQ(host_.lock_calls, kLockAttempts);

  node.Release();
  // Restarts the count so the 1 expected below covers just the lock after the release: the first
  // attempt succeeds and nothing is retried.
  host_.lock_calls = 0;
  EXPECT_EQ(LockRegion(sharing_, kLockRegion, file.handle, 0, 12), 0);
  EXPECT_EQ(host_.lock_calls, 1);
  EXPECT_EQ(LockRegion(sharing_, kUnlockRegion, file.handle, 0, 12), 0);
  EXPECT_EQ(CloseSharedFile(file), 0);
}

// Runs the same test once for each kind of lock, since the host must see both as a held region.
INSTANTIATE_TEST_SUITE_P(NodeLocks, HostLockRetryTest,
                         ::testing::Values(LockKind::kOfd, LockKind::kClassic),
                         [](const ::testing::TestParamInfo<LockKind>& param_info) {
                           return param_info.param == LockKind::kOfd ? "OfdLock" : "ClassicLock";
                         });

}  // namespace
}  // namespace postcull
