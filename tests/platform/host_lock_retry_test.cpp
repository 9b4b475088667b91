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

namespace postcull {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kNoWaitDelayMethod = 3;  // WaitTicks returns at once

enum class LockKind { kOfd, kClassic };

// The host platform, counting the region-lock calls that reach it.
class CountingHost : public HostPlatform {
 public:
  CountingHost() : HostPlatform(RendererKind::kPlain) {}
  DosError LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                      std::uint32_t length) override {
    ++lock_calls;
    return HostPlatform::LockRegion(mode, handle, offset, length);
  }
  int lock_calls = 0;
};

// Another process holding a write lock on bytes 0..11 until told to let go.
class NodeHoldingHeader {
 public:
  NodeHoldingHeader(const std::string& path, LockKind kind) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = 0;
      l.l_len = 12;
      char ok =
          fd >= 0 && fcntl(fd, kind == LockKind::kOfd ? F_OFD_SETLK : F_SETLK, &l) == 0 ? 'L' : 'F';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      char byte;
      if (read(release[0], &byte, 1) < 0) _exit(4);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'L';
    close(ready[0]);
  }
  ~NodeHoldingHeader() { Release(); }
  bool Locked() const { return locked_; }
  void Release() {
    if (pid_ <= 0) return;
    char byte = 'R';
    if (write(release_, &byte, 1) != 1) kill(pid_, SIGKILL);
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

class HostLockRetryTest : public ::testing::TestWithParam<LockKind> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/postcull-retry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "MAIL.HDR").string();
    std::ofstream(path_, std::ios::binary) << std::string(128, '\0');
    SetPlatform(&host_);
    InitMultitasking();
    DelayMethod = kNoWaitDelayMethod;
    DosVersion = host_.GetDosVersion();
    MultinodeMode = true;
    FileOpenMode = kDenyNoneReadWrite;
  }
  void TearDown() override {
    MultinodeMode = false;
    SetPlatform(nullptr);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string path_;
  CountingHost host_;
};

TEST_P(HostLockRetryTest, HeldHeaderGives33After46AttemptsThenLocksOnceReleased) {
  EXPECT_EQ(MultitaskerKind, kNoMultitasker);
  SharedFile file;
  AssignFile(file, path_);
  ASSERT_EQ(OpenSharedFile(file), 0);

  NodeHoldingHeader node(path_, GetParam());
  ASSERT_TRUE(node.Locked());
  EXPECT_EQ(LockRegion(kLockRegion, file.handle, 0, 12), kDosLockViolation);
  EXPECT_EQ(host_.lock_calls, kLockAttempts);

  node.Release();
  host_.lock_calls = 0;
  EXPECT_EQ(LockRegion(kLockRegion, file.handle, 0, 12), 0);
  EXPECT_EQ(host_.lock_calls, 1);
  EXPECT_EQ(LockRegion(kUnlockRegion, file.handle, 0, 12), 0);
  EXPECT_EQ(CloseSharedFile(file), 0);
}

INSTANTIATE_TEST_SUITE_P(NodeLocks, HostLockRetryTest,
                         ::testing::Values(LockKind::kOfd, LockKind::kClassic),
                         [](const ::testing::TestParamInfo<LockKind>& param_info) {
                           return param_info.param == LockKind::kOfd ? "OfdLock" : "ClassicLock";
                         });

}  // namespace
}  // namespace postcull
