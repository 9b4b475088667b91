// The host platform's DOS file services on real files in a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_platform.h"
#include "support/temp_dir.h"

namespace postcull {
namespace {

namespace fs = std::filesystem;

// Exercises HostPlatform's DOS file calls on real files. Tests put bytes in place and read them
// back with ordinary C++ streams, so the expected contents do not depend on the calls being
// checked. Each call returns a DOS error number, 0 for success, and hands back its handle,
// position, byte count or found entry through a reference argument. A handle comes from Open or
// Create and is good until Close. The last test needs no files and checks how errno values become
// DOS numbers.
constexpr std::uint8_t kReadOnlyDenyNone = 0x40;
constexpr std::uint8_t kWriteOnlyDenyNone = 0x41;
// The low bits pick the access, 0 to read, 1 to write and 2 for both, while 40h lets other handles
// share the file. Tests that hold two handles on one file rely on that sharing.
constexpr std::uint8_t kReadWriteDenyNone = 0x42;

class HostFilesTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the host opens it. Existing contents are replaced.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened also gives an empty string.
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Must stay ahead of dir_, which is initialized from it. Members are destroyed in reverse order,
  // so host_ goes before the directory object does.
  const testing::TempDir temp_{"postcull-files"};
  const fs::path dir_{temp_.path()};
  HostPlatform host_{RendererKind::kPlain};
};

TEST_F(HostFilesTest, EachHandleReadsAndWritesAtItsOwnPosition) {
  Put("DATA.DAT", "0123456789");
  DosHandle a = 0, b = 0;
  ASSERT_EQ(host_.Open(PathOf("DATA.DAT"), kReadWriteDenyNone, a), 0);
  ASSERT_EQ(host_.Open(PathOf("DATA.DAT"), kReadWriteDenyNone, b), 0);
  EXPECT_NE(a, b);

  std::uint32_t at = 0;
  ASSERT_EQ(host_.Seek(a, kSeekFromStart, 4, at), 0);
  EXPECT_EQ(at, 4u);
  char buf[8] = {};
  std::uint16_t done = 0;
  ASSERT_EQ(host_.Read(a, buf, 3, done), 0);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(std::string(buf, 3), "456");
  // Moving by 0 from the current position changes nothing and reports where the handle stands: 4
  // plus the 3 bytes read is 7.
  ASSERT_EQ(host_.Seek(a, kSeekFromCurrent, 0, at), 0);
  EXPECT_EQ(at, 7u);  // advanced by the transfer

  // b still stands at 0; its write moves only b
  ASSERT_EQ(host_.Write(b, "AB", 2, done), 0);
  EXPECT_EQ(done, 2);
  ASSERT_EQ(host_.Seek(b, kSeekFromCurrent, 0, at), 0);
  EXPECT_EQ(at, 2u);
  // Takes a from 7 back to 0, where it must see the two bytes b has just written.
  ASSERT_EQ(host_.Seek(a, kSeekFromCurrent, -7, at), 0);
  ASSERT_EQ(host_.Read(a, buf, 4, done), 0);
  EXPECT_EQ(std::string(buf, 4), "AB23");

  // a write past the end through one handle: the other sees the new length at once
  ASSERT_EQ(host_.Seek(b, kSeekFromStart, 12, at), 0);
  ASSERT_EQ(host_.Write(b, "XY", 2, done), 0);
  ASSERT_EQ(host_.Seek(a, kSeekFromEnd, 0, at), 0);
  EXPECT_EQ(at, 14u);
  // The length is given because the text contains zero bytes, which would otherwise end it after
  // ten characters.
  EXPECT_EQ(Get("DATA.DAT"), std::string("AB23456789\0\0XY", 14));
  EXPECT_EQ(host_.Close(a), 0);
  EXPECT_EQ(host_.Close(b), 0);
}

TEST_F(HostFilesTest, ShortReadIsReportedThroughDoneNotAsAnError) {
  Put("SHORT.DAT", "0123456789");
  DosHandle h = 0;
  ASSERT_EQ(host_.Open(PathOf("SHORT.DAT"), kReadWriteDenyNone, h), 0);
  std::uint32_t at = 0;
  char buf[16] = {};
  // A count that none of these reads can return, so the check shows that Read stores its own. From
  // position 4 of 10 bytes, a request for 16 yields 6.
  std::uint16_t done = 99;
  ASSERT_EQ(host_.Seek(h, kSeekFromStart, 4, at), 0);
  EXPECT_EQ(host_.Read(h, buf, 16, done), 0);
  EXPECT_EQ(done, 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(host_.Read(h, buf, 16, done), 0);  // at the end: nothing, still no error
  EXPECT_EQ(done, 0);
  ASSERT_EQ(host_.Seek(h, kSeekFromStart, 100, at), 0);  // past the end is a position
  EXPECT_EQ(host_.Read(h, buf, 1, done), 0);
  EXPECT_EQ(done, 0);
  host_.Close(h);
}

TEST_F(HostFilesTest, CreateTruncatesAndAZeroByteWriteChangesNothing) {
  Put("NEW.DAT", "old contents");
  DosHandle h = 0;
  ASSERT_EQ(host_.Create(PathOf("NEW.DAT"), 0, h), 0);
  std::uint32_t at = 0;
  ASSERT_EQ(host_.Seek(h, kSeekFromEnd, 0, at), 0);
  EXPECT_EQ(at, 0u);
  std::uint16_t done = 0;
  ASSERT_EQ(host_.Write(h, "abcdef", 6, done), 0);
  // Position 2 is inside the six bytes, so a cut would show as "ab".
  ASSERT_EQ(host_.Seek(h, kSeekFromStart, 2, at), 0);
  // DOS would cut the file at the position here; the host leaves it whole
  EXPECT_EQ(host_.Write(h, "", 0, done), 0);
  EXPECT_EQ(done, 0);
  host_.Close(h);
  EXPECT_EQ(Get("NEW.DAT"), "abcdef");

  ASSERT_EQ(host_.Create(PathOf("RO.DAT"), kAttrReadOnly, h), 0);
  EXPECT_EQ(host_.Write(h, "x", 1, done), 0);  // the new handle is still read/write
  host_.Close(h);
  struct stat st {};
  ASSERT_EQ(stat(PathOf("RO.DAT").c_str(), &st), 0);
  // None of the write bits may be set, whether for owner, group or others. The read-only attribute
  // applies to the file, not to the handle that created it.
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(HostFilesTest, AccessBitsOfTheModeChooseWhatTheHandleMayDo) {
  Put("MODE.DAT", "0123");
  DosHandle ro = 0, wo = 0;
  ASSERT_EQ(host_.Open(PathOf("MODE.DAT"), kReadOnlyDenyNone, ro), 0);
  ASSERT_EQ(host_.Open(PathOf("MODE.DAT"), kWriteOnlyDenyNone, wo), 0);
  char buf[4];
  std::uint16_t done = 0;
  EXPECT_EQ(host_.Write(ro, "x", 1, done), kDosAccessDenied);
  EXPECT_EQ(host_.Read(wo, buf, 1, done), kDosAccessDenied);
  EXPECT_EQ(host_.Read(ro, buf, 4, done), 0);
  // Lands on the first byte, since the refused read did not move this handle, and so the file
  // becomes "W123".
  EXPECT_EQ(host_.Write(wo, "W", 1, done), 0);
  EXPECT_EQ(Get("MODE.DAT"), "W123");
  DosHandle bad = 0;
  EXPECT_EQ(host_.Open(PathOf("MODE.DAT"), 0x43, bad), 12);  // access code 3 does not exist
}

TEST_F(HostFilesTest, ErrorsAreDosNumbers) {
  fs::create_directories(dir_ / "SUB");
  Put("FILE.DAT", "x");
  DosHandle h = 0;
  EXPECT_EQ(host_.Open(PathOf("MISSING.DAT"), kReadWriteDenyNone, h), kDosFileNotFound);
  EXPECT_EQ(host_.Open(PathOf("NODIR/FILE.DAT"), kReadWriteDenyNone, h), kDosPathNotFound);
  EXPECT_EQ(host_.Open(PathOf("FILE.DAT/X"), kReadWriteDenyNone, h), kDosPathNotFound);
  // POSIX lets a directory be opened for reading but not for writing, so both modes are tried: DOS
  // callers must get access denied either way.
  EXPECT_EQ(host_.Open(PathOf("SUB"), kReadOnlyDenyNone, h), kDosAccessDenied);
  EXPECT_EQ(host_.Open(PathOf("SUB"), kReadWriteDenyNone, h), kDosAccessDenied);
  EXPECT_EQ(host_.Create(PathOf("NODIR/NEW.DAT"), 0, h), kDosPathNotFound);
  EXPECT_EQ(host_.Create(PathOf("SUB"), 0, h), kDosAccessDenied);

  // a handle that is not open
  char buf[1];
  std::uint16_t done = 0;
  std::uint32_t at = 0;
  // The opens above all failed, so this fixture's host has handed out no handle yet.
  const DosHandle stranger = 999;
  EXPECT_EQ(host_.Read(stranger, buf, 1, done), kDosInvalidHandle);
  EXPECT_EQ(host_.Write(stranger, buf, 1, done), kDosInvalidHandle);
  EXPECT_EQ(host_.Seek(stranger, kSeekFromStart, 0, at), kDosInvalidHandle);
  EXPECT_EQ(host_.LockRegion(kLockRegion, stranger, 0, 12), kDosInvalidHandle);
  EXPECT_EQ(host_.Close(stranger), kDosInvalidHandle);
  ASSERT_EQ(host_.Open(PathOf("FILE.DAT"), kReadWriteDenyNone, h), 0);
  EXPECT_EQ(host_.Close(h), 0);
  EXPECT_EQ(host_.Close(h), kDosInvalidHandle);  // closed once is closed

  // a position before the start is refused, and the old position stays
  ASSERT_EQ(host_.Open(PathOf("FILE.DAT"), kReadWriteDenyNone, h), 0);
  ASSERT_EQ(host_.Seek(h, kSeekFromStart, 1, at), 0);
  EXPECT_EQ(host_.Seek(h, kSeekFromCurrent, -2, at), kDosInvalidFunction);
  EXPECT_EQ(host_.Seek(h, kSeekFromStart, -1, at), kDosInvalidFunction);
  // DOS knows three seek origins, 0 to 2. This refusal too must leave the position at 1.
  EXPECT_EQ(host_.Seek(h, 3, 0, at), kDosInvalidFunction);
  ASSERT_EQ(host_.Seek(h, kSeekFromCurrent, 0, at), 0);
  EXPECT_EQ(at, 1u);
  host_.Close(h);
}

TEST_F(HostFilesTest, FindFirstFindsRegularFilesOnly) {
  Put("CONFIG.SL2", std::string(6858, 'c'));
  Put("READONLY.SL2", "r");
  chmod(PathOf("READONLY.SL2").c_str(), 0444);
  fs::create_directories(dir_ / "DIR.SL2");
  FoundFile found;
  // 21h combines the read-only and archive attributes, without the directory one. The lower-case
  // request also has to find the upper-case file.
  ASSERT_EQ(host_.FindFirst(PathOf("config.sl2"), 0x21, found), 0);
  EXPECT_EQ(found.size, 6858u);
  EXPECT_EQ(found.name, "CONFIG.SL2");
  EXPECT_EQ(found.attributes, kAttrArchive);
  ASSERT_EQ(host_.FindFirst(PathOf("READONLY.SL2"), 0x21, found), 0);
  EXPECT_EQ(found.attributes, kAttrArchive | kAttrReadOnly);
  // A name that exists but is a directory gives a different error from a name that is absent.
  EXPECT_EQ(host_.FindFirst(PathOf("DIR.SL2"), 0x21, found), kDosNoMoreFiles);
  EXPECT_EQ(host_.FindFirst(PathOf("NONE.SL2"), 0x21, found), kDosFileNotFound);
  EXPECT_EQ(host_.FindFirst(PathOf("NODIR/CONFIG.SL2"), 0x21, found), kDosPathNotFound);
}

// OpenWith with kOpenNoFollow, as the deletion journal is opened: what the
// name holds is opened only when it is a regular file under that very name.
// A link (to a file or to nowhere), a directory, a FIFO: refused with the
// number that says so, and nothing is created, truncated or removed through
// it. A creation finds the name taken: the file is opened as it stands.
TEST_F(HostFilesTest, OpenWithoutFollowingOpensOnlyARegularFileUnderItsOwnName) {
  const testing::TempDir outside{"postcull-outside"};
  const std::string target = outside / "target";
  std::ofstream(target, std::ios::binary) << "outside";
  fs::create_symlink(target, dir_ / "LINK.PCJ");
  fs::create_symlink(outside / "missing", dir_ / "DANGLING.PCJ");
  fs::create_directories(dir_ / "DIR.PCJ");
  ASSERT_EQ(mkfifo(PathOf("FIFO.PCJ").c_str(), 0600), 0);
  Put("FILE.PCJ", "journal");
  const struct {
    const char* name;
    DosError error;  // of the look, the open and the open-or-create
  } cases[] = {
      {"LINK.PCJ", kDosSymbolicLink}, {"DANGLING.PCJ", kDosSymbolicLink},
      {"DIR.PCJ", kDosAccessDenied},  {"FIFO.PCJ", kDosAccessDenied},
      {"FILE.PCJ", kDosOk},           {"NEW.PCJ", kDosFileNotFound},
  };
  constexpr std::uint8_t kEither = kOpenExisting | kCreateAbsent | kOpenNoFollow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_.FindNoFollow(PathOf(c.name)), c.error);
    DosHandle h = 0;
    EXPECT_EQ(host_.OpenWith(PathOf(c.name), kReadWriteDenyNone, kOpenExisting | kOpenNoFollow, h),
              c.error);
    if (c.error == kDosOk) host_.Close(h);
    const DosError either = host_.OpenWith(PathOf(c.name), kReadWriteDenyNone, kEither, h);
    EXPECT_EQ(either, c.error == kDosFileNotFound ? kDosOk : c.error);
    if (either == kDosOk) host_.Close(h);
    EXPECT_EQ(host_.OpenWith(PathOf(c.name), kReadWriteDenyNone, kCreateAbsent | kOpenNoFollow, h),
              kDosFileExists);
    // The program removes only files it made.
    if (c.error == kDosSymbolicLink) {
      EXPECT_EQ(host_.DeleteFile(PathOf(c.name)), kDosSymbolicLink);
    }
  }
  EXPECT_EQ(Get("FILE.PCJ"), "journal");
  EXPECT_TRUE(fs::exists(dir_ / "NEW.PCJ"));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "outside");
  EXPECT_FALSE(fs::exists(outside / "missing"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "LINK.PCJ"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "DANGLING.PCJ"));
  EXPECT_EQ(host_.ExplainOpenFailure(PathOf("DANGLING.PCJ"), kDosSymbolicLink).reason,
            "is a symbolic link");
}

// A new file of a host path gets exactly the name given with kNameAsGiven,
// whatever case its directory's names are in; on a drive, and without the
// option, it takes their case, as DOS names it. An existing file is found
// in any case all the same. A link the caller names is followed.
TEST_F(HostFilesTest, ANewFileOfAHostPathIsNamedAsGiven) {
  Put("UPPER.ARC", "u");
  setenv("POSTCULL_DRIVE_Q", dir_.c_str(), 1);
  constexpr std::uint8_t kEither = kOpenExisting | kCreateAbsent;
  const struct {
    std::string path;
    std::uint8_t how;
    const char* created;
  } cases[] = {
      {PathOf("plain.arc"), kEither, "PLAIN.ARC"},
      {"Q:\\ondrive.arc", kEither | kNameAsGiven, "ONDRIVE.ARC"},
      {PathOf("deleted-mail.arc"), kEither | kNameAsGiven, "deleted-mail.arc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DosHandle h = 0;
    ASSERT_EQ(host_.OpenWith(c.path, kReadWriteDenyNone, c.how, h), 0);
    host_.Close(h);
    EXPECT_TRUE(fs::exists(dir_ / c.created));
  }
  DosHandle h = 0;
  ASSERT_EQ(host_.OpenWith(PathOf("upper.arc"), kReadWriteDenyNone, kEither | kNameAsGiven, h), 0);
  std::uint16_t done = 0;
  char byte = 0;
  ASSERT_EQ(host_.Read(h, &byte, 1, done), 0);
  EXPECT_EQ(byte, 'u');
  host_.Close(h);
  EXPECT_FALSE(fs::exists(dir_ / "upper.arc"));

  const testing::TempDir outside{"postcull-outside"};
  fs::create_symlink(outside / "made-there.arc", dir_ / "LINKED.ARC");
  ASSERT_EQ(host_.OpenWith(PathOf("LINKED.ARC"), kReadWriteDenyNone, kEither | kNameAsGiven, h), 0);
  host_.Close(h);
  EXPECT_TRUE(fs::exists(outside / "made-there.arc"));
  unsetenv("POSTCULL_DRIVE_Q");
}

TEST(HostErrors, ErrnoValuesMapToDosNumbers) {
  struct Case {
    int error;
    DosError dos;
  };
  const Case general[] = {{ENOENT, 2}, {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {EMFILE, 4},
                          {ENFILE, 4}, {EACCES, 5},  {EPERM, 5},        {EROFS, 5},
                          {EISDIR, 5}, {EBADF, 6},   {ENOLCK, 36},      {EIO, 31},
                          {0, 0}};
  for (const auto& c : general) EXPECT_EQ(DosErrorFromErrno(c.error), c.dos) << c.error;
  // Locks have their own table because POSIX may report a region held by another process as either
  // EACCES or EAGAIN. EACCES therefore means 33, a lock violation, here but 5, access denied, in
  // the general table.
  const Case lock[] = {{EAGAIN, 33}, {EACCES, 33},    {ENOLCK, 36},
                       {EINVAL, 1},  {EOPNOTSUPP, 1}, {EBADF, 6}};
  for (const auto& c : lock) EXPECT_EQ(LockErrorFromErrno(c.error), c.dos) << c.error;
}

}  // namespace
}  // namespace postcull
