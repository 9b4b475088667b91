// DOS path translation against real directory trees in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "support/temp_dir.h"

namespace postcull {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a piece of code writes to standard error.
template <typename F>
std::string CaptureStderr(F f) {
  std::fflush(stderr);
  char name[] = "/tmp/postcull-stderr-XXXXXX";
  int fd = mkstemp(name);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  f();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(name);
  return text;
}

// A drive tree as dosemu2 leaves it (lower case), one as DOSBox does (upper
// case) and one with mixed names, each in its own temporary directory.
class DosPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lower_ = root_ / "lower";
    upper_ = root_ / "upper";
    mixed_ = root_ / "mixed";
    Touch(lower_ / "slbbs/data/mail.hdr");
    Touch(lower_ / "slbbs/data/config.sl2");
    Touch(lower_ / "privmail/notes.tex");
    Touch(upper_ / "SLBBS/DATA/MAIL.HDR");
    Touch(upper_ / "SLBBS/DATA/CONFIG.SL2");
    Touch(mixed_ / "Both/Mail.hdr");
    Touch(mixed_ / "Both/MAIL.HDR");
    Touch(mixed_ / "Both/other.txt");
    fs::create_directories(mixed_ / "empty");
    Touch(mixed_ / "digits/1234");
  }
  postcull::testing::TempDir tmp_{"postcull-path"};
  fs::path root_ = tmp_.path();
  fs::path lower_, upper_, mixed_;
};

struct PathCase {
  const char* drive_root;  // "lower", "upper" or "mixed": the tree POSTCULL_DRIVE_C names
  const char* dos_path;
  PathUse use;
  DosError error;
  const char* host_suffix;  // expected host path below the tree, when error is 0
};

TEST_F(DosPathTest, TranslatesDrivePathsIntoTheMappedTreeMatchingCase) {
  const PathCase cases[] = {
      // the BBS's upper-case names on a dosemu2 (lower-case) tree, and back
      {"lower", "C:\\SLBBS\\DATA\\MAIL.HDR", PathUse::kExisting, 0, "/slbbs/data/mail.hdr"},
      {"upper", "C:\\SLBBS\\DATA\\MAIL.HDR", PathUse::kExisting, 0, "/SLBBS/DATA/MAIL.HDR"},
      {"upper", "c:\\slbbs\\data\\mail.hdr", PathUse::kExisting, 0, "/SLBBS/DATA/MAIL.HDR"},
      {"upper", "c:/SlBbS/Data/Config.Sl2", PathUse::kExisting, 0, "/SLBBS/DATA/CONFIG.SL2"},
      // drive-relative names start at the mapped root as well
      {"lower", "C:SLBBS\\DATA\\CONFIG.SL2", PathUse::kExisting, 0, "/slbbs/data/config.sl2"},
      {"lower", "C:\\SLBBS\\DATA\\", PathUse::kExisting, 0, "/slbbs/data"},
      {"lower", "C:\\SLBBS\\\\DATA\\MAIL.HDR", PathUse::kExisting, 0, "/slbbs/data/mail.hdr"},
      {"lower", "C:\\", PathUse::kExisting, 0, ""},
      // missing file, missing directory, a file where a directory should be
      {"lower", "C:\\SLBBS\\DATA\\MAIL.MSG", PathUse::kExisting, 2, nullptr},
      {"lower", "C:\\SLBBS\\NODATA\\MAIL.HDR", PathUse::kExisting, 3, nullptr},
      {"lower", "C:\\SLBBS\\DATA\\MAIL.HDR\\X", PathUse::kExisting, 3, nullptr},
      {"lower", "C:\\SLBBS\\DATA\\NEW\\", PathUse::kExisting, 3, nullptr},
      {"lower", "C:\\SLBBS\\NODATA\\NEW.DAT", PathUse::kCreate, 3, nullptr},
      // exact case wins; otherwise the first match in byte order
      {"mixed", "C:\\Both\\Mail.hdr", PathUse::kExisting, 0, "/Both/Mail.hdr"},
      {"mixed", "C:\\BOTH\\mail.hdr", PathUse::kExisting, 0, "/Both/MAIL.HDR"},
      // a new file takes the case its directory uses
      {"lower", "C:\\SLBBS\\DATA\\NEW.DAT", PathUse::kCreate, 0, "/slbbs/data/new.dat"},
      {"upper", "C:\\slbbs\\data\\new.dat", PathUse::kCreate, 0, "/SLBBS/DATA/NEW.DAT"},
      {"mixed", "C:\\Both\\New.Dat", PathUse::kCreate, 0, "/Both/New.Dat"},
      {"mixed", "C:\\EMPTY\\New.Dat", PathUse::kCreate, 0, "/empty/New.Dat"},
      {"mixed", "C:\\DIGITS\\New.Dat", PathUse::kCreate, 0, "/digits/New.Dat"},
      // creating a file that exists in another case reuses that file
      {"lower", "C:\\SLBBS\\DATA\\MAIL.HDR", PathUse::kCreate, 0, "/slbbs/data/mail.hdr"},
      // ".." climbs within the drive and stays at its root, as on DOS: the
      // tree beside the one mapped as C: is out of reach
      {"lower", "C:\\SLBBS\\..\\SLBBS\\.\\DATA\\MAIL.HDR", PathUse::kExisting, 0,
       "/slbbs/data/mail.hdr"},
      {"lower", "C:\\..\\SLBBS\\DATA\\MAIL.HDR", PathUse::kExisting, 0, "/slbbs/data/mail.hdr"},
      {"lower", "C:\\..\\upper\\SLBBS\\DATA\\MAIL.HDR", PathUse::kExisting, 3, nullptr},
      {"lower", "C:\\SLBBS\\..\\..\\upper\\SLBBS\\DATA\\CONFIG.SL2", PathUse::kExisting, 3,
       nullptr},
      {"lower", "C:\\..\\mixed\\NEW.DAT", PathUse::kCreate, 3, nullptr},
      // a name too long for DOS is found as DOS cuts it: 8.3
      {"lower", "C:\\PRIVMAILS\\NOTES.TEXT", PathUse::kExisting, 0, "/privmail/notes.tex"},
      {"lower", "C:\\PRIVMAILBOX\\NOTES.TEX", PathUse::kExisting, 0, "/privmail/notes.tex"},
      {"lower", "C:\\PRIVMAILS\\NOTES.TXT", PathUse::kExisting, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drive_root) + " " + c.dos_path);
    ScopedEnv drive("POSTCULL_DRIVE_C", (root_ / c.drive_root).string());
    HostPath got = TranslateDosPath(c.dos_path, c.use);
    EXPECT_EQ(got.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(fs::path(got.path).lexically_normal(),
                fs::path((root_ / c.drive_root).string() + c.host_suffix).lexically_normal());
    }
  }
}

TEST_F(DosPathTest, MappedDirectoryMayEndInASeparator) {
  ScopedEnv drive("POSTCULL_DRIVE_D", lower_.string() + "/");
  HostPath got = TranslateDosPath("D:\\SLBBS\\DATA\\MAIL.HDR");
  ASSERT_EQ(got.error, 0);
  EXPECT_TRUE(fs::equivalent(got.path, lower_ / "slbbs/data/mail.hdr"));
}

// An unmapped drive is error 15 and nothing more: the line that names the
// variable to set comes from the report of the failure, once.
TEST_F(DosPathTest, UnmappedDriveFailsWith15Silently) {
  ScopedEnv e("POSTCULL_DRIVE_E", std::nullopt);
  ScopedEnv f("POSTCULL_DRIVE_F", "");  // empty counts as unmapped
  HostPath first, other;
  std::string said = CaptureStderr([&] {
    first = TranslateDosPath("E:\\SLBBS\\CONFIG.SL2");
    other = TranslateDosPath("F:\\X");
  });
  EXPECT_EQ(first.error, kDosInvalidDrive);
  EXPECT_EQ(other.error, kDosInvalidDrive);
  EXPECT_EQ(said, "");
}

TEST_F(DosPathTest, PathsWithoutADriveAreHostPaths) {
  // rooted: an absolute host path, still matched case-insensitively below the part that exists
  HostPath absolute = TranslateDosPath((upper_ / "slbbs/data/mail.hdr").string());
  ASSERT_EQ(absolute.error, 0);
  EXPECT_EQ(absolute.path, (upper_ / "SLBBS/DATA/MAIL.HDR").string());
  HostPath backslashed = TranslateDosPath((upper_.string() + "\\SLBBS\\DATA\\config.sl2"));
  ASSERT_EQ(backslashed.error, 0);
  EXPECT_EQ(backslashed.path, (upper_ / "SLBBS/DATA/CONFIG.SL2").string());

  // relative: to the current directory
  fs::path saved = fs::current_path();
  fs::current_path(lower_);
  HostPath relative = TranslateDosPath("SLBBS\\DATA\\MAIL.HDR");
  HostPath dotted = TranslateDosPath(".\\SLBBS\\..\\SLBBS\\DATA\\CONFIG.SL2");
  HostPath missing = TranslateDosPath("NOPE\\MAIL.HDR");
  HostPath created = TranslateDosPath("SLBBS\\NEW.DAT", PathUse::kCreate);
  fs::current_path(saved);
  ASSERT_EQ(relative.error, 0);
  EXPECT_EQ(relative.path, "slbbs/data/mail.hdr");
  ASSERT_EQ(dotted.error, 0);
  EXPECT_TRUE(fs::equivalent(lower_ / dotted.path, lower_ / "slbbs/data/config.sl2"));
  EXPECT_EQ(missing.error, kDosPathNotFound);
  ASSERT_EQ(created.error, 0);
  EXPECT_EQ(created.path, "slbbs/new.dat");

  EXPECT_EQ(TranslateDosPath("").error, kDosFileNotFound);
}

TEST(DosPath, DriveVariableNamesTheUpperCaseLetter) {
  EXPECT_EQ(DriveVariable('c'), "POSTCULL_DRIVE_C");
  EXPECT_EQ(DriveVariable('Z'), "POSTCULL_DRIVE_Z");
}

}  // namespace
}  // namespace postcull
