// Region locks of the host platform against a second real process, holding
// the kinds of lock the BBS nodes' emulators take: an open-file-description
// lock (dosemu2) and a classic process lock (DOSBox-X).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_platform.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace postcull {
namespace {

namespace fs = std::filesystem;

using testing::KindName;
using testing::LockHolder;
using testing::LockKind;
using testing::TryWriteLock;

// Whether another process can take a write lock of `kind` on the range.
bool OtherProcessCanLock(const std::string& path, LockKind kind, off_t offset = 0,
                         off_t length = 12) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(2);
    _exit(TryWriteLock(fd, kind, offset, length) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child failed to run";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HostLockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path_, std::ios::binary) << std::string(256, '\0'); }

  DosHandle OpenHeader() {
    DosHandle h = 0;
    EXPECT_EQ(host_.Open(path_, 0x42, h), 0);
    return h;
  }

  const testing::TempDir dir_{"postcull-lock"};
  const std::string path_{dir_ / "MAIL.HDR"};
  HostPlatform host_{RendererKind::kPlain};
};

TEST_F(HostLockTest, RegionHeldByAnotherProcessGives33UntilItLetsGo) {
  for (LockKind kind : {LockKind::kOfd, LockKind::kClassic}) {
    SCOPED_TRACE(KindName(kind));
    DosHandle h = OpenHeader();
    LockHolder node(path_, kind);
    ASSERT_TRUE(node.Locked());
    EXPECT_EQ(host_.LockRegion(kLockRegion, h, 0, 12), kDosLockViolation);
    EXPECT_EQ(host_.LockRegion(kLockRegion, h, 11, 1), kDosLockViolation);  // any overlap
    EXPECT_EQ(host_.LockRegion(kLockRegion, h, 12, 4), 0);  // the bytes after are free
    EXPECT_EQ(host_.LockRegion(kUnlockRegion, h, 12, 4), 0);
    node.Release();
    EXPECT_EQ(host_.LockRegion(kLockRegion, h, 0, 12), 0);
    EXPECT_EQ(host_.LockRegion(kUnlockRegion, h, 0, 12), 0);
    host_.Close(h);
  }
}

TEST_F(HostLockTest, HeldRegionShutsOutBothKindsOfNodeLockOnExactlyItsBytes) {
  DosHandle h = OpenHeader();
  ASSERT_EQ(host_.LockRegion(kLockRegion, h, 0, 12), 0);
  for (LockKind kind : {LockKind::kOfd, LockKind::kClassic}) {
    SCOPED_TRACE(KindName(kind));
    EXPECT_FALSE(OtherProcessCanLock(path_, kind, 0, 12));
    EXPECT_FALSE(OtherProcessCanLock(path_, kind, 11, 1));
    EXPECT_TRUE(OtherProcessCanLock(path_, kind, 12, 100));
  }
  ASSERT_EQ(host_.LockRegion(kUnlockRegion, h, 0, 12), 0);
  EXPECT_TRUE(OtherProcessCanLock(path_, LockKind::kOfd));
  EXPECT_TRUE(OtherProcessCanLock(path_, LockKind::kClassic));
  host_.Close(h);
}

TEST_F(HostLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheRegionHeld) {
  DosHandle h = OpenHeader();
  ASSERT_EQ(host_.LockRegion(kLockRegion, h, 0, 12), 0);
  // what the stale-length repair does: a second handle on the same file, closed
  DosHandle second = OpenHeader();
  ASSERT_EQ(host_.Close(second), 0);
  int raw = open(path_.c_str(), O_RDONLY);
  close(raw);
  EXPECT_FALSE(OtherProcessCanLock(path_, LockKind::kOfd));
  EXPECT_FALSE(OtherProcessCanLock(path_, LockKind::kClassic));
  // closing the handle that holds it releases the region
  host_.Close(h);
  EXPECT_TRUE(OtherProcessCanLock(path_, LockKind::kClassic));
}

TEST_F(HostLockTest, ClassicLockWouldBeLostToTheSameCloseWhichIsWhyItIsNotUsed) {
  // The control for the test above: this is the fault OFD locks avoid.
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_TRUE(TryWriteLock(fd, LockKind::kClassic, 0, 12));
  EXPECT_FALSE(OtherProcessCanLock(path_, LockKind::kOfd));
  int second = open(path_.c_str(), O_RDONLY);
  close(second);
  EXPECT_TRUE(OtherProcessCanLock(path_, LockKind::kOfd));
  close(fd);
}

TEST_F(HostLockTest, LockAndUnlockKeepDosRules) {
  DosHandle h = OpenHeader();
  DosHandle other = OpenHeader();
  // length 0 would lock to the end of the file for ever: refused
  EXPECT_EQ(host_.LockRegion(kLockRegion, h, 0, 0), kDosInvalidFunction);
  EXPECT_TRUE(OtherProcessCanLock(path_, LockKind::kOfd, 0, 0));
  EXPECT_EQ(host_.LockRegion(2, h, 0, 12), kDosInvalidFunction);
  // unlocking what is not held is a lock violation, as under DOS
  EXPECT_EQ(host_.LockRegion(kUnlockRegion, h, 0, 12), kDosLockViolation);
  ASSERT_EQ(host_.LockRegion(kLockRegion, h, 0, 12), 0);
  EXPECT_EQ(host_.LockRegion(kLockRegion, h, 0, 12), kDosLockViolation);   // not twice
  EXPECT_EQ(host_.LockRegion(kLockRegion, h, 4, 20), kDosLockViolation);   // nor overlapping
  EXPECT_EQ(host_.LockRegion(kUnlockRegion, h, 0, 6), kDosLockViolation);  // only the exact range
  EXPECT_EQ(host_.LockRegion(kLockRegion, other, 0, 12), kDosLockViolation);  // another handle
  EXPECT_FALSE(OtherProcessCanLock(path_, LockKind::kOfd));  // the failed calls left it held
  ASSERT_EQ(host_.LockRegion(kUnlockRegion, h, 0, 12), 0);
  EXPECT_EQ(host_.LockRegion(kLockRegion, other, 0, 12), 0);
  host_.Close(other);
  host_.Close(h);
}

}  // namespace
}  // namespace postcull
