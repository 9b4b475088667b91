// The Windows host platform on real files (under Wine in CI): deny-none
// opens, transfers at an offset, LockFileEx regions that fail at once, the
// errors of opens from Windows' codes, UTF-8 names, and the drive rule.
#include <windows.h>
#undef DeleteFile  // a macro of windows.h; the platform has a DeleteFile of its own

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/host_platform.h"
#include "platform/host_windows.h"
#include "support/temp_dir.h"

namespace postcull {
namespace {

// In a DOS open mode byte the low three bits give the access, here 2, and bits 4 to 6 the sharing,
// here 4.
constexpr std::uint8_t kReadWrite = 0x42;  // deny none, read/write

// Goes through the wide call so that a value outside the ANSI code page arrives whole. An empty
// value removes the variable, which is how the tests unmap a drive.
void SetVariable(const std::string& name, const std::string& value) {
  _wputenv_s(WideText(name).c_str(), WideText(value).c_str());
}

// Each test gets a directory of its own as drive Q: and a host platform of its own, installed as
// the current one while the test runs. The members are destroyed in reverse order, so host_ goes
// before the directory its files are in.
class WindowsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVariable("POSTCULL_DRIVE_Q", dir_.path());
    // The platform set before is kept because host_ dies with the fixture: TearDown must put the
    // old one back, or the global setting would point to a destroyed object.
    previous_ = SetPlatform(&host_);
  }
  void TearDown() override {
    SetPlatform(previous_);
    SetVariable("POSTCULL_DRIVE_Q", "");
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
  // create the test therefore runs on, and its later calls fail too.
  DosHandle MustCreate(const std::string& dos_path) {
    DosHandle h = 0;
    EXPECT_EQ(host_.Create(dos_path, 0, h), kDosOk);
    return h;
  }
  // Seeks, then writes, and returns the first error met. A write that reports success but moved
  // fewer bytes becomes kDosShortWrite, so callers need only compare with kDosOk. The count is 16
  // bits wide, so `bytes` may hold at most 65535.
  DosError WriteAt(DosHandle h, std::uint32_t at, const std::string& bytes) {
    std::uint32_t position = 0;
    std::uint16_t done = 0;
    if (DosError e = host_.Seek(h, kSeekFromStart, static_cast<std::int32_t>(at), position))
      return e;
    const DosError e = host_.Write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), done);
    return e != kDosOk ? e : done == bytes.size() ? kDosOk : kDosShortWrite;
  }
  // The buffer starts at `count` bytes and is cut to what was really read, so a short read shows
  // as a shorter string. If the seek fails nothing is read, `done` stays 0 and the result is
  // empty, with the reason in `error`.
  std::string ReadAt(DosHandle h, std::uint32_t at, std::uint16_t count, DosError& error) {
    std::uint32_t position = 0;
    std::uint16_t done = 0;
    std::string bytes(count, '\0');
    error = host_.Seek(h, kSeekFromStart, static_cast<std::int32_t>(at), position);
    if (error == kDosOk) error = host_.Read(h, bytes.data(), count, done);
    bytes.resize(done);
    return bytes;
  }

  testing::TempDir dir_{"postcull-windows"};
  HostPlatform host_{RendererKind::kPlain};
  Platform* previous_ = nullptr;
};

TEST_F(WindowsHostTest, TwoDenyNoneHandlesShareAFileAtExplicitOffsets) {
  const DosHandle a = MustCreate("Q:\\MAIL.HDR");
  // The length 7 is spelled out because the string has a zero byte in it, where a plain literal
  // would end. Text mode would alter the line end or stop at 0x1A.
  ASSERT_EQ(WriteAt(a, 0, std::string("\r\n\x1a\0abc", 7)), kDosOk);  // no text mode
  // Starts well past the 7 bytes written so far, so the file grows to 100 + 4 = 104 bytes, the end
  // that the seek below finds.
  ASSERT_EQ(WriteAt(a, 100, "tail"), kDosOk);
  DosHandle b = 0;
  // The lower-case spelling must reach the same file.
  ASSERT_EQ(host_.Open("q:\\mail.hdr", kReadWrite, b), kDosOk);
  DosError e = kDosOk;
  EXPECT_EQ(ReadAt(b, 0, 7, e), std::string("\r\n\x1a\0abc", 7));
  EXPECT_EQ(e, kDosOk);
  EXPECT_EQ(ReadAt(b, 100, 10, e), "tail");  // short at the end: not an error
  EXPECT_EQ(e, kDosOk);
  EXPECT_EQ(ReadAt(b, 500, 10, e), "");  // past the end: nothing
  EXPECT_EQ(e, kDosOk);
  std::uint32_t end = 0;
  EXPECT_EQ(host_.Seek(b, kSeekFromEnd, 0, end), kDosOk);
  EXPECT_EQ(end, 104u);
  EXPECT_EQ(host_.CommitFile(a), kDosOk);
  EXPECT_EQ(host_.Close(a), kDosOk);
  // A closed handle must be forgotten at once, so a second close is an error.
  EXPECT_EQ(host_.Close(a), kDosInvalidHandle);
  EXPECT_EQ(host_.Close(b), kDosOk);
}

TEST_F(WindowsHostTest, RegionLocksFailAtOnceAndFollowTheDosRules) {
  const DosHandle a = MustCreate("Q:\\MAIL.MBR");
  ASSERT_EQ(WriteAt(a, 0, std::string(64, 'x')), kDosOk);
  DosHandle b = 0;
  ASSERT_EQ(host_.Open("Q:\\MAIL.MBR", kReadWrite, b), kDosOk);
  struct Case {
    const char* what;
    std::uint8_t mode;
    DosHandle handle;
    std::uint32_t offset, length;
    DosError expected;
  };
  // The rows run in order and build on each other's locks. Handle a takes bytes 0 to 11, and b is
  // refused there but gets 12 to 15. The unlock of 11 bytes fails since a range must be given back
  // exactly as taken, and it leaves the lock in place for the next row to release. Then b can take
  // 0 to 11.
  const Case cases[] = {
      {"the header through a", kLockRegion, a, 0, 12, kDosOk},
      {"the same bytes through b", kLockRegion, b, 0, 12, kDosLockViolation},
      {"a part of them through b", kLockRegion, b, 11, 1, kDosLockViolation},
      {"an overlap through a itself", kLockRegion, a, 4, 4, kDosLockViolation},
      {"bytes beside them through b", kLockRegion, b, 12, 4, kDosOk},
      {"a length of 0", kLockRegion, a, 20, 0, kDosInvalidFunction},
      {"an unlock of a range not held", kUnlockRegion, a, 0, 11, kDosLockViolation},
      {"the unlock of the header", kUnlockRegion, a, 0, 12, kDosOk},
      {"the header through b now", kLockRegion, b, 0, 12, kDosOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host_.LockRegion(c.mode, c.handle, c.offset, c.length), c.expected);
  }
  // Closing a handle lets its regions go.
  EXPECT_EQ(host_.Close(b), kDosOk);
  // These 16 bytes are just the two ranges b held, 0 to 11 and 12 to 15, so the lock fails if
  // either outlived the close.
  EXPECT_EQ(host_.LockRegion(kLockRegion, a, 0, 16), kDosOk);
  EXPECT_EQ(host_.Close(a), kDosOk);
}

TEST_F(WindowsHostTest, FailedOpensGiveTheDosErrorsOfWindowsCodes) {
  ASSERT_TRUE(CreateDirectoryW(WideText(dir_ / "SUB").c_str(), nullptr));
  struct Case {
    const char* path;
    DosError expected;
  };
  // The first two rows differ only in whether the folder exists, which DOS reports as different
  // errors.
  const Case cases[] = {
      {"Q:\\ABSENT.DAT", kDosFileNotFound},
      {"Q:\\NODIR\\ABSENT.DAT", kDosPathNotFound},
      {"Q:\\SUB", kDosAccessDenied},  // a directory is no file
      {"Q:\\NUL", kDosAccessDenied},  // nor is a device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DosHandle h = 0;
    EXPECT_EQ(host_.Open(c.path, kReadWrite, h), c.expected);
  }
  DosHandle h = 0;
  EXPECT_EQ(host_.Create("Q:\\NODIR\\NEW.DAT", 0, h), kDosPathNotFound);
  FoundFile found;
  // The search asks only for kAttrArchive, so a directory of that name must not be found.
  EXPECT_EQ(host_.FindFirst("Q:\\SUB", kAttrArchive, found), kDosNoMoreFiles);
  EXPECT_EQ(host_.DeleteFile("Q:\\SUB"), kDosAccessDenied);
  EXPECT_EQ(host_.DeleteFile("Q:\\ABSENT.DAT"), kDosFileNotFound);
}

TEST(DosErrorFromWindows, KeepsDosNumbersAndMapsTheRest) {
  // Several Windows codes share one DOS error: ERROR_NOT_LOCKED becomes a lock violation, the
  // result the region test expects for unlocking a range not held.
  const std::pair<unsigned long, DosError> cases[] = {
      {ERROR_SUCCESS, kDosOk},
      {ERROR_FILE_NOT_FOUND, kDosFileNotFound},
      {ERROR_PATH_NOT_FOUND, kDosPathNotFound},
      {ERROR_TOO_MANY_OPEN_FILES, kDosTooManyOpenFiles},
      {ERROR_ACCESS_DENIED, kDosAccessDenied},
      {ERROR_SHARING_VIOLATION, kDosSharingViolation},
      {ERROR_LOCK_VIOLATION, kDosLockViolation},
      {ERROR_FILE_EXISTS, kDosFileExists},
      {ERROR_NOT_LOCKED, kDosLockViolation},
      {ERROR_INVALID_NAME, kDosPathNotFound},
      {ERROR_DIRECTORY, kDosPathNotFound},
      {ERROR_ALREADY_EXISTS, kDosFileExists},
      {ERROR_DISK_FULL, 31},
      {ERROR_DEVICE_NOT_CONNECTED, 31},
  };
  for (const auto& [windows, dos] : cases) EXPECT_EQ(DosErrorFromWindows(windows), dos) << windows;
}

TEST_F(WindowsHostTest, TheExtendedOpenCreatesOnlyWhatIsAbsent) {
  DosHandle h = 0;
  // With kCreateAbsent but not kOpenExisting, an existing file is refused, as the same call shows
  // when repeated below. Adding kOpenExisting accepts both cases.
  ASSERT_EQ(host_.OpenWith("Q:\\MAIL.PCJ", kReadWrite, kCreateAbsent | kOpenNoFollow, h), kDosOk);
  ASSERT_EQ(WriteAt(h, 0, "journal"), kDosOk);
  EXPECT_EQ(host_.Close(h), kDosOk);
  EXPECT_EQ(host_.OpenWith("Q:\\MAIL.PCJ", kReadWrite, kCreateAbsent | kOpenNoFollow, h),
            kDosFileExists);
  ASSERT_EQ(
      host_.OpenWith("Q:\\MAIL.PCJ", kReadWrite, kOpenExisting | kCreateAbsent | kOpenNoFollow, h),
      kDosOk);
  DosError e = kDosOk;
  EXPECT_EQ(ReadAt(h, 0, 16, e), "journal");  // opened, not truncated
  EXPECT_EQ(host_.Close(h), kDosOk);
  EXPECT_EQ(host_.FindNoFollow("Q:\\MAIL.PCJ"), kDosOk);
  EXPECT_EQ(host_.DeleteFile("Q:\\MAIL.PCJ"), kDosOk);
  EXPECT_EQ(host_.FindNoFollow("Q:\\MAIL.PCJ"), kDosFileNotFound);
}

TEST_F(WindowsHostTest, FindFirstGivesTheSizeAndTheReadOnlyAttribute) {
  DosHandle h = 0;
  ASSERT_EQ(host_.Create("Q:\\LOCKED.DAT", kAttrReadOnly, h), kDosOk);
  ASSERT_EQ(WriteAt(h, 0, "12345"), kDosOk);  // the handle is read/write all the same
  EXPECT_EQ(host_.Close(h), kDosOk);
  FoundFile found;
  // The file is found although the search names only kAttrArchive: the read-only attribute doesn't
  // hide it.
  ASSERT_EQ(host_.FindFirst("Q:\\locked.dat", kAttrArchive, found), kDosOk);
  EXPECT_EQ(found.size, 5u);
  EXPECT_EQ(found.attributes & kAttrReadOnly, kAttrReadOnly);
  // Windows refuses to delete a read-only file, so the attribute is cleared to let the directory
  // be removed.
  SetFileAttributesW(WideText(dir_ / "LOCKED.DAT").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsHostTest, UnicodeNamesTravelAsUtf8BothWays) {
  // A folder and a file whose names no ANSI code page holds whole.
  const std::string folder = "bbs-\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac";  // "bbs-ü日本"
  ASSERT_TRUE(CreateDirectoryW(WideText(dir_ / folder).c_str(), nullptr));
  // Q: now points into the new folder, so both the mapped root and the file name carry characters
  // beyond ASCII.
  SetVariable("POSTCULL_DRIVE_Q", dir_ / folder);
  const std::string name = "\xce\xb1\xce\xb2.DAT";  // "αβ.DAT"
  DosHandle h = MustCreate("Q:\\" + name);
  ASSERT_EQ(WriteAt(h, 0, "x"), kDosOk);
  EXPECT_EQ(host_.Close(h), kDosOk);
  // Asks Windows directly, past the host platform, so a name garbled the same way on writing and
  // reading would still be caught.
  const DWORD attributes = GetFileAttributesW(WideText(dir_ / folder + "/" + name).c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  FoundFile found;
  ASSERT_EQ(host_.FindFirst("Q:\\" + name, kAttrArchive, found), kDosOk);
  EXPECT_EQ(found.name, name);
}

TEST_F(WindowsHostTest, AnUnmappedDriveIsTheWindowsDriveItself) {
  // Drops any mapping of C: from the environment the test was started in, which would otherwise
  // decide the result.
  SetVariable("POSTCULL_DRIVE_C", "");
  HostPath mapped = TranslateDosPath("Q:\\", PathUse::kExisting);
  EXPECT_EQ(mapped.error, kDosOk);
  EXPECT_EQ(mapped.path, dir_.path());
  HostPath unmapped = TranslateDosPath("C:\\", PathUse::kExisting);
  EXPECT_EQ(unmapped.error, kDosOk);
  EXPECT_EQ(unmapped.path, "C:/");
  // ".." stays on the drive, as DOS has it.
  HostPath climbed = TranslateDosPath("Q:\\..\\..", PathUse::kExisting);
  EXPECT_EQ(climbed.path, dir_.path());
  // A drive that does not exist is named as such, with the variable to set.
  const OpenFailureExplanation why = host_.ExplainOpenFailure("R:\\SLBBS\\CONFIG.SL2", 3);
  EXPECT_NE(why.reason.find("drive R: does not exist"), std::string::npos) << why.reason;
  EXPECT_NE(why.reason.find("POSTCULL_DRIVE_R"), std::string::npos) << why.reason;
  EXPECT_EQ(why.host_path, "R:\\SLBBS\\CONFIG.SL2");  // as Windows' users write it
}

}  // namespace
}  // namespace postcull
