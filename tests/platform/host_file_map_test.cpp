// The host platform's transfers through a file's mapping, beside a second
// descriptor that reads and writes the same file by plain calls, as a BBS
// node does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_platform.h"
#include "support/temp_dir.h"

namespace postcull {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kReadOnlyDenyNone = 0x40;
constexpr std::uint8_t kReadWriteDenyNone = 0x42;
constexpr std::uint32_t kPage = 4096;

class HostFileMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("PROBE.DAT", std::string(kPage, 'p'));
    DosHandle h = 0;
    ASSERT_EQ(host_.Open(PathOf("PROBE.DAT"), kReadOnlyDenyNone, h), 0);
    char c = 0;
    std::uint16_t done = 0;
    ASSERT_EQ(host_.Read(h, &c, 1, done), 0);
    ASSERT_EQ(host_.Close(h), 0);
    if (Count(HostCall::kMappedRead) == 0)
      GTEST_SKIP() << "the file system of " << dir_ << " takes no mapping here";
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::uint64_t Count(HostCall call) const { return host_.Calls().CountOf(call); }
  // A node's own descriptor on the file.
  int NodeOpen(const std::string& name) const { return open(PathOf(name).c_str(), O_RDWR); }
  std::string Read(DosHandle h, std::uint32_t at, std::uint16_t count) {
    std::uint32_t position = 0;
    EXPECT_EQ(host_.Seek(h, kSeekFromStart, static_cast<std::int32_t>(at), position), 0);
    std::string bytes(count, '\0');
    std::uint16_t done = 0;
    EXPECT_EQ(host_.Read(h, bytes.data(), count, done), 0);
    bytes.resize(done);
    return bytes;
  }
  DosError Write(DosHandle h, std::uint32_t at, const std::string& bytes) {
    std::uint32_t position = 0;
    EXPECT_EQ(host_.Seek(h, kSeekFromStart, static_cast<std::int32_t>(at), position), 0);
    std::uint16_t done = 0;
    const DosError e = host_.Write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), done);
    if (e == kDosOk) {
      EXPECT_EQ(done, bytes.size());
    }
    return e;
  }

  const testing::TempDir temp_{"postcull-map"};
  const fs::path dir_{temp_.path()};
  HostPlatform host_{RendererKind::kPlain};
};

TEST_F(HostFileMapTest, ACopyAndANodesCallSeeEachOtherAtOnce) {
  Put("MAIL.HDR", std::string(4 * kPage, '.'));
  DosHandle h = 0;
  ASSERT_EQ(host_.Open(PathOf("MAIL.HDR"), kReadWriteDenyNone, h), 0);
  const int node = NodeOpen("MAIL.HDR");
  ASSERT_GE(node, 0);
  const std::uint64_t calls_before = Count(HostCall::kRead) + Count(HostCall::kWrite);

  ASSERT_EQ(Write(h, 100, "ABCD"), kDosOk);
  char seen[4] = {};
  ASSERT_EQ(pread(node, seen, 4, 100), 4);
  EXPECT_EQ(std::string(seen, 4), "ABCD");

  ASSERT_EQ(pwrite(node, "wxyz", 4, 3 * kPage - 2), 4);  // across a page boundary
  EXPECT_EQ(Read(h, 3 * kPage - 2, 4), "wxyz");

  EXPECT_EQ(Count(HostCall::kRead) + Count(HostCall::kWrite),
            calls_before + (StoreBytes() > 0 ? 0 : 1));
  EXPECT_EQ(Count(HostCall::kMappedRead), 2u);  // the probe's and this one

  // A write of at most StoreBytes() is one store instruction, which a kill
  // between two instructions cannot cut; a longer one is a call, which the
  // kernel makes whole. Near the end of the file the store ends there.
  ASSERT_EQ(Write(h, 205, "PQR"), kDosOk);
  ASSERT_EQ(Write(h, 206, "STU"), kDosOk);
  ASSERT_EQ(Write(h, 4 * kPage - 3, "yz"), kDosOk);
  ASSERT_EQ(Write(h, 304, std::string(StoreBytes() + 1, '+')), kDosOk);
  if (StoreBytes() > 0) {
    EXPECT_EQ(Count(HostCall::kMappedWrite), 4u);
    EXPECT_EQ(Count(HostCall::kWrite), 1u);
  } else {
    EXPECT_EQ(Count(HostCall::kMappedWrite), 0u);
    EXPECT_EQ(Count(HostCall::kWrite), 5u);
  }
  ASSERT_EQ(pread(node, seen, 4, 205), 4);
  EXPECT_EQ(std::string(seen, 4), "PSTU");
  EXPECT_EQ(host_.JoinedWritesPay(h), StoreBytes() == 0) << "each change better written by itself";

  // Committed: the mapping's stores synced with the file.
  const std::uint64_t syncs = Count(HostCall::kSync);
  EXPECT_EQ(host_.CommitFile(h), 0);
  EXPECT_EQ(Count(HostCall::kSync), syncs + 1);
  close(node);
  ASSERT_EQ(host_.Close(h), 0);
  std::string expected(4 * kPage, '.');
  expected.replace(100, 4, "ABCD");
  expected.replace(205, 4, "PSTU");
  expected.replace(4 * kPage - 3, 2, "yz");
  expected.replace(304, StoreBytes() + 1, std::string(StoreBytes() + 1, '+'));
  expected.replace(3 * kPage - 2, 4, "wxyz");
  EXPECT_EQ(Get("MAIL.HDR"), expected);
}

TEST_F(HostFileMapTest, PastTheMappingTransfersAreCallsUntilALengthQueryRemapsIt) {
  Put("MAIL.MSG", std::string(2 * kPage, 'a'));
  DosHandle h = 0;
  ASSERT_EQ(host_.Open(PathOf("MAIL.MSG"), kReadWriteDenyNone, h), 0);
  const int node = NodeOpen("MAIL.MSG");
  ASSERT_GE(node, 0);
  const std::string grown(kPage, 'b');
  ASSERT_EQ(pwrite(node, grown.data(), grown.size(), 2 * kPage), static_cast<ssize_t>(kPage));

  // Past the length it was mapped at: by call, and right.
  EXPECT_EQ(Read(h, 2 * kPage - 1, 2), "ab");
  ASSERT_EQ(Write(h, 2 * kPage + 10, "N"), kDosOk);
  EXPECT_EQ(Count(HostCall::kRead), 1u);
  EXPECT_EQ(Count(HostCall::kWrite), 1u);

  // A length query that finds the file grown maps it again, at its length.
  std::uint32_t end = 0;
  ASSERT_EQ(host_.Seek(h, kSeekFromEnd, 0, end), 0);
  EXPECT_EQ(end, 3 * kPage);
  const std::uint64_t copies = Count(HostCall::kMappedRead);
  EXPECT_EQ(Read(h, 2 * kPage + 9, 3), "bNb");
  EXPECT_EQ(Count(HostCall::kMappedRead), copies + 1);
  EXPECT_EQ(Count(HostCall::kRead), 1u);
  close(node);
  ASSERT_EQ(host_.Close(h), 0);
}

// A process that takes no lock cuts the file shorter under the mapping: the
// copy that meets the missing pages faults, the transfer is made by call
// instead (a read finds the end of the file, a write extends it, as a
// pwrite would), and the process goes on.
TEST_F(HostFileMapTest, AFileCutShorterUnderItsMappingFallsBackToCalls) {
  Put("MAIL.HDR", std::string(3 * kPage, 'c'));
  DosHandle h = 0;
  ASSERT_EQ(host_.Open(PathOf("MAIL.HDR"), kReadWriteDenyNone, h), 0);
  ASSERT_EQ(truncate(PathOf("MAIL.HDR").c_str(), kPage), 0);

  EXPECT_EQ(Read(h, 2 * kPage + 10, 4), "");
  EXPECT_EQ(Count(HostCall::kRead), 1u);
  EXPECT_EQ(Read(h, 10, 2), "cc");  // no mapping now: by call
  EXPECT_EQ(Count(HostCall::kRead), 2u);

  ASSERT_EQ(host_.Close(h), 0);
  Put("MAIL.HDR", std::string(3 * kPage, 'c'));
  ASSERT_EQ(host_.Open(PathOf("MAIL.HDR"), kReadWriteDenyNone, h), 0);
  ASSERT_EQ(truncate(PathOf("MAIL.HDR").c_str(), 10), 0);
  ASSERT_EQ(Write(h, 2 * kPage, "Z"), kDosOk);
  EXPECT_EQ(Count(HostCall::kWrite), 1u);
  ASSERT_EQ(host_.Close(h), 0);
  EXPECT_EQ(Get("MAIL.HDR"), std::string(10, 'c') + std::string(2 * kPage - 10, '\0') + "Z");
}

// A handle opened for reading reads through a mapping and cannot write
// through it; a file of Create, and any file while the variable turns them
// off, is read and written by calls.
TEST_F(HostFileMapTest, ReadOnlyHandlesNewFilesAndTheVariableKeepTheCalls) {
  Put("MAIL.MBR", std::string(kPage, 'm'));
  DosHandle h = 0;
  ASSERT_EQ(host_.Open(PathOf("MAIL.MBR"), kReadOnlyDenyNone, h), 0);
  EXPECT_EQ(Read(h, 0, 2), "mm");
  EXPECT_EQ(Count(HostCall::kRead), 0u);
  EXPECT_EQ(Write(h, 0, "X"), kDosAccessDenied);
  EXPECT_EQ(Count(HostCall::kWrite), 1u);
  EXPECT_TRUE(host_.JoinedWritesPay(h));
  ASSERT_EQ(host_.Close(h), 0);
  EXPECT_EQ(Get("MAIL.MBR"), std::string(kPage, 'm'));

  ASSERT_EQ(host_.Create(PathOf("MAIL.PCJ"), 0, h), 0);
  ASSERT_EQ(Write(h, 0, std::string(100, 'j')), kDosOk);
  EXPECT_EQ(Read(h, 0, 2), "jj");
  EXPECT_EQ(Count(HostCall::kWrite), 2u);
  EXPECT_EQ(Count(HostCall::kRead), 1u);
  ASSERT_EQ(host_.Close(h), 0);
  // A file of the extended open, made empty: by calls until its length is
  // taken afresh, then through a mapping.
  ASSERT_EQ(
      host_.OpenWith(PathOf("MAIL.ARC"), kReadWriteDenyNone, kCreateAbsent | kOpenNoFollow, h), 0);
  ASSERT_EQ(Write(h, 0, std::string(100, 'a')), kDosOk);
  EXPECT_EQ(Count(HostCall::kWrite), 3u);
  host_.LengthMayHaveGrown(h);
  ASSERT_EQ(Write(h, 10, "bb"), kDosOk);
  EXPECT_EQ(Read(h, 9, 4), "abba");
  EXPECT_EQ(Count(HostCall::kWrite), StoreBytes() > 0 ? 3u : 4u);
  EXPECT_EQ(Count(HostCall::kRead), 1u);
  ASSERT_EQ(host_.Close(h), 0);

  ASSERT_EQ(setenv(std::string(kMapFilesVariable).c_str(), "0", 1), 0);
  {
    HostPlatform off(RendererKind::kPlain);
    ASSERT_EQ(off.Open(PathOf("MAIL.MBR"), kReadWriteDenyNone, h), 0);
    char c[2] = {};
    std::uint16_t done = 0;
    ASSERT_EQ(off.Read(h, c, 2, done), 0);
    ASSERT_EQ(off.Write(h, "W", 1, done), 0);
    EXPECT_EQ(off.Calls().CountOf(HostCall::kRead), 1u);
    EXPECT_EQ(off.Calls().CountOf(HostCall::kWrite), 1u);
    EXPECT_EQ(off.Calls().CountOf(HostCall::kMappedRead), 0u);
    EXPECT_EQ(off.Calls().CountOf(HostCall::kMap), 0u);
    ASSERT_EQ(off.Close(h), 0);
  }
  unsetenv(std::string(kMapFilesVariable).c_str());
}

// The pages a mapping touches are given back as it goes: reading every page
// of a file far larger than the bound leaves the process's resident memory
// of mapped files within about the bound.
TEST_F(HostFileMapTest, ReadingAWholeLargeFileKeepsFewOfItsPagesResident) {
  constexpr std::uint32_t kPages = 8 * kResidentPages;
  {
    std::ofstream out(dir_ / "MAIL.MSG", std::ios::binary);
    const std::string page(kPage, 't');
    for (std::uint32_t i = 0; i < kPages; ++i) out << page;
  }
  auto resident_file_kb = [] {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kb = -1;
    while (status >> key) {
      if (key == "RssFile:" && status >> kb) return kb;
    }
    return kb;
  };
  const long before = resident_file_kb();
  if (before < 0) GTEST_SKIP() << "no RssFile in /proc/self/status";
  DosHandle h = 0;
  ASSERT_EQ(host_.Open(PathOf("MAIL.MSG"), kReadWriteDenyNone, h), 0);
  long most = before;
  for (std::uint32_t i = 0; i < kPages; ++i) {
    ASSERT_EQ(Read(h, i * kPage + 7, 1), "t");
    if (i % 256 == 0) most = std::max(most, resident_file_kb());
  }
  EXPECT_EQ(Count(HostCall::kRead), 0u);
  EXPECT_LT(most - before, 2 * kResidentPages * kPage / 1024)
      << "resident kB of mapped files grew from " << before << " to " << most;
  ASSERT_EQ(host_.Close(h), 0);
}

}  // namespace
}  // namespace postcull
