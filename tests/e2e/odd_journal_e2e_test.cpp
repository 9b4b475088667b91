// Nothing followed out of the board, with the built program: an odd file
// under the deletion journal's name (MAIL.PCJ) is refused by every kind of
// run with exit 66 and the line that says what it is, and nothing is read,
// written, created or removed through it; an archive named by a host path is
// created under exactly that name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

namespace fs = std::filesystem;

// Messages 1 and 3 are old and read: a run with "30 1" deletes them.
b::BbsDescription TwoOldMessages() {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 90, 2, "JOHN SMITH", "MARY JONES"), Mail(2, 5, 2, "MARY JONES"),
                       Mail(3, 80, 1, "MARY JONES", "JOHN SMITH")};
  return d;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

enum class Odd { kLinkToAFile, kLinkToNowhere, kDirectory, kFifo };

class NoFollow : public BoardTest {};

// Every kind of run, on each odd file: a run that would delete, a dry run, a
// check and a recovery all refuse at their look for the journal, before they
// read or write the base.
TEST_F(NoFollow, AnOddFileUnderTheJournalsNameIsRefusedByEveryRun) {
  const struct {
    Odd odd;
    const char* what;
    const char* reason;
  } odds[] = {
      {Odd::kLinkToAFile, "a link to a file outside the board", "is a symbolic link"},
      {Odd::kLinkToNowhere, "a link to a missing path", "is a symbolic link"},
      {Odd::kDirectory, "a directory", "is a directory"},
      {Odd::kFifo, "a FIFO", "is not a regular file"},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"C:\\BBS", "30", "1"},
      {"--dry-run", "C:\\BBS", "30", "1"},
      {"--check", "C:\\BBS"},
      {"--recover", "C:\\BBS"},
  };
  const std::string outside_bytes(1300, 'o');
  for (const auto& o : odds) {
    for (const auto& args : runs) {
      SCOPED_TRACE(std::string(o.what) + ", postcull " + args[0]);
      Fresh();
      Write(TwoOldMessages());
      const TempDir outside("outside");
      const std::string target = outside / "target";
      const std::string journal = HostPath("BBS/MAIL/MAIL.PCJ");
      switch (o.odd) {
        case Odd::kLinkToAFile:
          std::ofstream(target, std::ios::binary) << outside_bytes;
          fs::create_symlink(target, journal);
          break;
        case Odd::kLinkToNowhere:
          fs::create_symlink(target, journal);
          break;
        case Odd::kDirectory:
          fs::create_directory(journal);
          std::ofstream(journal + "/inside", std::ios::binary) << "kept";
          break;
        case Odd::kFifo:
          ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
          break;
      }
      const FileTree before = Files();
      const ProgramRun run = Run(args);
      EXPECT_EQ(run.exit_code, 66) << run.stdout_text << run.stderr_text;
      const std::string line =
          "postcull: C:\\BBS\\MAIL\\MAIL.PCJ (" + journal + "): " + o.reason + "; ";
      EXPECT_NE(run.stderr_text.find(line), std::string::npos) << line << "\n" << run.stderr_text;
      EXPECT_TRUE(SameTree(Files(), before));
      EXPECT_EQ(Files().size(), before.size());
      // The odd file is where it was, and what it is.
      struct stat st {};
      ASSERT_EQ(lstat(journal.c_str(), &st), 0);
      const bool link = o.odd == Odd::kLinkToAFile || o.odd == Odd::kLinkToNowhere;
      EXPECT_EQ(S_ISLNK(st.st_mode), link);
      EXPECT_EQ(S_ISFIFO(st.st_mode), o.odd == Odd::kFifo);
      EXPECT_EQ(S_ISDIR(st.st_mode), o.odd == Odd::kDirectory);
      // Outside the board: the file's bytes as they were; a missing path still missing.
      if (o.odd == Odd::kLinkToAFile) {
        EXPECT_TRUE(Contents(target) == outside_bytes) << "the file outside the board was written";
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()),
                o.odd == Odd::kLinkToAFile ? 1 : 0);
    }
  }
}

// --archive with a host path whose name is in lower case, in a directory
// whose names are all upper case: the archive is created under exactly that
// name; on a drive a new archive takes the directory's case, as DOS names it.
TEST_F(NoFollow, AnArchiveNamedByAHostPathIsCreatedUnderThatName) {
  const struct {
    std::string argument;  // the archive as given; "" : the host path below
    const char* created;   // its name on the host
  } cases[] = {
      {"", "deleted-mail.arc"},
      {"C:\\BACKUP\\deleted-mail.arc", "DELETED-MAIL.ARC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    Fresh();
    Write(TwoOldMessages());
    const std::string backup = HostPath("BACKUP");
    fs::create_directory(backup);
    std::ofstream(backup + "/OLD.ARC") << "";
    std::ofstream(backup + "/README.TXT") << "";
    const std::string argument = c.argument.empty() ? backup + "/deleted-mail.arc" : c.argument;
    const ProgramRun run = Run({"--archive", argument, "C:\\BBS", "30", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backup)) names.push_back(e.path().filename());
    std::vector<std::string> want = {c.created, "OLD.ARC", "README.TXT"};
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_GT(fs::file_size(backup + "/" + c.created), 0u);
  }
}

}  // namespace
}  // namespace postcull::e2e
