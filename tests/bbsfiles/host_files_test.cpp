// The system files on real files: a sample BBS written by the builder in the
// lower-case spelling dosemu2 leaves on the host, reached through DOS paths
// and POSTCULL_DRIVE_C by the host platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bbs_fixture.h"
#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "bbsfiles/user_file.h"
#include "platform/host_platform.h"
#include "support/temp_dir.h"

namespace postcull::bbstest {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, so a comparison with non-empty expected
// bytes fails instead of stopping the test.
std::vector<std::uint8_t> ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

// Runs the system files against a real directory that stands for drive C. SetUp sets the
// environment variable before StartHost builds the platform. A test writes its BBS first, then
// calls StartHost, then opens files.
class HostFilesTest : public BbsFilesTest {
 protected:
  void SetUp() override { setenv("POSTCULL_DRIVE_C", root_.c_str(), 1); }
  void TearDown() override {
    FreeSubboardList(subboards);
    // The platform is detached here because host_, which owns it, is destroyed only after
    // TearDown.
    SetPlatform(nullptr);
    unsetenv("POSTCULL_DRIVE_C");
  }

  // A BBS under C:\SLBBS\ with its data in C:\SLBBS\DATA\, all names in lower case.
  static builder::BbsDescription LowerCaseBbs() {
    builder::BbsDescription d;
    d.bbs_dir = "slbbs";
    d.name_case = builder::NameCase::kLower;
    // The DOS path stays in upper case while the names on disk are lower case, so an open succeeds
    // only if the platform matches names without regard to case.
    d.config.data_path = "C:\\SLBBS\\DATA\\";
    return d;
  }

  builder::BuiltBbs Write(const builder::BbsDescription& d) {
    builder::BuiltBbs built = builder::BuildBbs(d);
    builder::WriteBbs(built, root_.string());
    return built;
  }

  // Runs the start-up steps on a fresh host platform.
  void StartHost() {
    host_ = std::make_unique<HostPlatform>(RendererKind::kPlain);
    SetPlatform(host_.get());
    StartUp();
    InitUserFile(user_file);
  }

  // Declared before root_, whose initializer reads its path; members are initialized in the order
  // of declaration.
  postcull::testing::TempDir tmp_{"postcull-bbsfiles"};
  fs::path root_ = tmp_.path();
  std::unique_ptr<HostPlatform> host_;
  RecordFile user_file;
};

TEST_F(HostFilesTest, ADosDataPathOpensTheLowerCaseNodeAndUserFiles) {
  builder::BbsDescription d = LowerCaseBbs();
  d.config.node_count = 3;
  d.config.node_number = 2;
  d.nodes.byte_size = 300;  // grows to 512 on disk
  d.chat.placement = builder::Placement::kAbsent;
  auto built = Write(d);
  const std::vector<std::uint8_t> nodes_before = built.File(built.nodes_file);
  StartHost();
  sys.BbsPath = "C:\\SLBBS";
  ASSERT_TRUE(OpenSystemFiles(sys, kConfigFile | kNodesFile | kChatFile));
  EXPECT_EQ(sys.SystemConfig.DataPath(), "C:\\SLBBS\\DATA\\");
  EXPECT_TRUE(sharing.MultinodeMode);
  ASSERT_TRUE(OpenUserFile(user_file, sys));
  EXPECT_EQ(user_file.record_size, 200);
  LoadSubboardList(subboards, ListKind::kSubboards, sys);
  EXPECT_EQ(subboards.SubboardCount, 3);
  ASSERT_NE(FindSubboard(subboards, "MAIL"), nullptr);
  EXPECT_EQ(FindSubboard(subboards, "MAIL")->Path.str(), "MAIL\\");
  CloseUserFile(user_file);
  CloseSystemFiles(sys);

  // Of the 300 bytes written, the first 256 must survive. Bytes 256 to 511 must be zero, which
  // covers the 44 old bytes at 256 to 299 as well as the growth.
  std::vector<std::uint8_t> nodes_expected(nodes_before.begin(), nodes_before.begin() + 256);
  nodes_expected.resize(512, 0);
  EXPECT_EQ(ReadHostFile(root_ / "slbbs/data/nodes.sl2"), nodes_expected);
  // Created in the spelling of its directory, filled with zero records.
  EXPECT_EQ(ReadHostFile(root_ / "slbbs/data/chat.sl2"), std::vector<std::uint8_t>(4 * 512, 0));
  // On a case-sensitive host an upper-case name would be a second file beside the lower-case one.
  EXPECT_FALSE(fs::exists(root_ / "slbbs/data/CHAT.SL2"));
  // Nothing else changed.
  for (const auto& [key, bytes] : built.files) {
    if (key != built.nodes_file) {
      EXPECT_EQ(ReadHostFile(root_ / key), bytes) << key;
    }
  }
}

TEST_F(HostFilesTest, AConfigurationOfTheWrongSizeEndsWithCode1) {
  builder::BbsDescription d = LowerCaseBbs();
  d.config.size = kConfigSize + 1;
  Write(d);
  // The host platform ends the real process, so the body runs in the child process of a death
  // test. StartHost is called inside it, and the parent never gets a platform.
  EXPECT_EXIT(
      {
        StartHost();
        sys.BbsPath = "C:\\SLBBS";
        OpenSystemFiles(sys, kConfigFile | kNodesFile);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(HostFilesTest, ADirectoryTreeThatLoopsEndsWithCode65) {
  builder::BbsDescription d = LowerCaseBbs();
  // Adds AREA10 to AREA29 to the subboards the description starts with.
  for (int i = 0; i < 20; ++i) {
    builder::SubboardDescription s;
    s.name = "AREA" + std::to_string(10 + i);
    d.subboards.push_back(s);
  }
  auto built = builder::BuildBbs(d);
  // The loop is made in the built bytes, so it has to come before WriteBbs; the Write helper would
  // build and write in one step.
  builder::LoopTree(built.File(built.subboard_file));
  builder::WriteBbs(built, root_.string());
  // Exit code 99 means the system files did not open and 0 that the load returned. Neither can be
  // mistaken for the 65 expected of the loop.
  EXPECT_EXIT(
      {
        StartHost();
        sys.BbsPath = "C:\\SLBBS";
        if (!OpenSystemFiles(sys, kConfigFile | kNodesFile)) _exit(99);
        LoadSubboardList(subboards, ListKind::kSubboards, sys);
        _exit(0);
      },
      ::testing::ExitedWithCode(65), "");
}

TEST_F(HostFilesTest, ADirectoryRecordAboveTheBufferEndsWithCode65) {
  builder::BbsDescription d = LowerCaseBbs();
  // The load accepts directory records of up to 312 bytes, so 400 is refused.
  d.filedir_file.record_size = 400;
  Write(d);
  EXPECT_EXIT(
      {
        StartHost();
        sys.BbsPath = "C:\\SLBBS";
        if (!OpenSystemFiles(sys, kConfigFile)) _exit(99);
        LoadSubboardList(subboards, ListKind::kFileDirs, sys);
        _exit(0);
      },
      ::testing::ExitedWithCode(65), "");
}

}  // namespace
}  // namespace postcull::bbstest
