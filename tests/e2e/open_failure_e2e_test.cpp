// The built program on boards whose files it cannot open: after the BBS's
// failure line, one line on standard error names the file as the BBS names
// it, the host path it was looked for at, and why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kNoConfig = "Could not open your CONFIG.SL2 File!";

b::BbsDescription SmallBoard() {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 100, 3)};
  return d;
}

class OpenFailureRun : public BoardTest {
 public:
  std::string Path(const std::string& key) const { return HostPath(key); }
  // Every directory of the board searchable and every file readable by
  // anyone, none writable but by its owner: a board that another user keeps.
  void ReadableByAll() {
    fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      fs::permissions(entry.path(), entry.is_directory()
                                        ? fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec
                                        : fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    }
  }
};

TEST_F(OpenFailureRun, NamesTheFileTheHostPathAndTheReason) {
  struct Case {
    const char* what;
    std::function<void(OpenFailureRun&, RunOptions&)> set_up;
    std::vector<std::string> errors;  // {root}: the board's directory
  };
  const Case cases[] = {
      {"not found",
       [](OpenFailureRun& t, RunOptions&) { fs::remove(t.Path("BBS/DATA/USER.SL2")); },
       {kNoConfig, "postcull: C:\\BBS\\DATA\\USER.SL2 ({root}/BBS/DATA/USER.SL2): not found"}},
      {"a directory under the file's name",
       [](OpenFailureRun& t, RunOptions&) {
         fs::remove(t.Path("BBS/DATA/USER.SL2"));
         fs::create_directory(t.Path("BBS/DATA/USER.SL2"));
       },
       {kNoConfig, "postcull: C:\\BBS\\DATA\\USER.SL2 ({root}/BBS/DATA/USER.SL2): is a directory"}},
      {"permission denied",
       [](OpenFailureRun& t, RunOptions& options) {
         t.ReadableByAll();
         // As root every file is writable: run as nobody, who may only read.
         options.unprivileged = true;
         if (geteuid() != 0) fs::permissions(t.Path("BBS/CONFIG.SL2"), fs::perms::owner_read);
       },
       {kNoConfig,
        "postcull: C:\\BBS\\CONFIG.SL2 ({root}/BBS/CONFIG.SL2): permission denied (it "
        "is opened for reading and writing)"}},
      {"drive not mapped",
       [](OpenFailureRun&, RunOptions& options) { options.env["POSTCULL_DRIVE_C"] = ""; },
       {kNoConfig,  // and one line for the one cause
        "postcull: C:\\BBS\\CONFIG.SL2: drive C: is not mapped (set POSTCULL_DRIVE_C to the host "
        "directory of C:)"}},
      {"the drive's host directory does not exist",
       [](OpenFailureRun& t, RunOptions& options) {
         options.env["POSTCULL_DRIVE_C"] = t.Path("nowhere");
       },
       {kNoConfig,
        "postcull: C:\\BBS\\CONFIG.SL2 ({root}/nowhere/BBS/CONFIG.SL2): the host "
        "directory of drive C: ({root}/nowhere) does not exist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Write(SmallBoard());
    RunOptions options;
    c.set_up(*this, options);
    FileTree before = Files();
    ProgramRun run = Run({"C:\\BBS", "30"}, options);
    EXPECT_EQ(run.exit_code, 66);
    EXPECT_EQ(run.stdout_text, "");
    std::vector<std::string> errors = c.errors;
    for (std::string& e : errors) {
      for (std::size_t at; (at = e.find("{root}")) != std::string::npos;) e.replace(at, 6, Root());
    }
    EXPECT_EQ(StderrLines(run), errors);
    EXPECT_TRUE(SameTree(Files(), before));
  }
}

// A board the user may only read: the real run cannot open it, a dry run
// can, since it opens every file for reading.
TEST_F(OpenFailureRun, ADryRunWorksOnABoardTheUserMayOnlyRead) {
  Write(SmallBoard());
  ReadableByAll();
  RunOptions options;
  options.unprivileged = true;
  if (geteuid() != 0) {
    for (const auto& [key, bytes] : built.files)
      fs::permissions(HostPath(key), fs::perms::owner_read);
  }
  ProgramRun run = Run({"--dry-run", "C:\\BBS", "30"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::vector<std::string> screen = ScreenOf({1});
  screen[screen.size() - 3] = "Messages that would be deleted: 1";
  EXPECT_EQ(run.lines, screen);
  EXPECT_TRUE(SameTree(Files(), built.files));
}

// A directory longer than the 60 characters kept is cut, as on DOS; when
// CONFIG.SL2 is then not found, the cut is named with what to do instead.
TEST_F(OpenFailureRun, ADirectoryCutToSixtyCharactersIsNamedAsCut) {
  Write(SmallBoard());
  const std::string long_dir = HostPath(std::string(70, 'd'));
  fs::create_directory(long_dir);
  ProgramRun run = Run({long_dir, "30"});
  EXPECT_EQ(run.exit_code, 66);
  const std::string cut = long_dir.substr(0, 60);
  EXPECT_EQ(StderrLines(run),
            (std::vector<std::string>{
                kNoConfig, "postcull: " + cut + "/CONFIG.SL2 (" + cut + "/CONFIG.SL2): not found",
                "postcull: the directory was cut to its first 60 characters, as on DOS: map a "
                "drive to a directory above the board (POSTCULL_DRIVE_C=...) and give the short "
                "DOS path (C:\\...)"}));
}

// The directory is shown as it was meant: a DOS path with DOS's backslashes
// however it was typed, a host path with its slashes, never both in one name.
TEST_F(OpenFailureRun, NamesAFileWithTheSeparatorsOfTheDirectoryAsItWasMeant) {
  const struct {
    std::string directory;  // {root}: the board's directory
    std::string shown;
  } cases[] = {
      {"C:/BBS", "C:\\BBS\\CONFIG.SL2"},        {"C:/BBS/", "C:\\BBS\\CONFIG.SL2"},
      {"C:\\BBS/", "C:\\BBS\\CONFIG.SL2"},      {"{root}/BBS", "{root}/BBS/CONFIG.SL2"},
      {"{root}/BBS/", "{root}/BBS/CONFIG.SL2"},
  };
  Write(SmallBoard());
  fs::remove(Path("BBS/CONFIG.SL2"));
  const auto rooted = [this](std::string text) {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;)
      text.replace(at, 6, Root());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    ProgramRun run = Run({rooted(c.directory), "30"});
    EXPECT_EQ(run.exit_code, 66);
    EXPECT_EQ(StderrLines(run),
              (std::vector<std::string>{kNoConfig, "postcull: " + rooted(c.shown) + " (" + Root() +
                                                       "/BBS/CONFIG.SL2): not found"}));
  }
}

// An archive on a drive that is not mapped: one line, naming the variable.
TEST_F(OpenFailureRun, AnArchiveOnADriveNotMappedIsOneLine) {
  Write(SmallBoard());
  RunOptions options;
  options.env["POSTCULL_DRIVE_D"] = "";
  ProgramRun run = Run({"--archive", "d:\\KEEP.PCA", "C:\\BBS", "30"}, options);
  EXPECT_EQ(run.exit_code, 66);
  EXPECT_EQ(StderrLines(run), std::vector<std::string>{
                                  "The archive d:\\KEEP.PCA could not be opened (its drive D: is "
                                  "not mapped; set POSTCULL_DRIVE_D to its host directory): "
                                  "nothing was deleted"});
  EXPECT_TRUE(SameTree(Files(), built.files));
}

}  // namespace
}  // namespace postcull::e2e
