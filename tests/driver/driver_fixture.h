// In-process runs of the program on a fake DOS: a sample BBS from the builder
// loaded under drive C (CONFIG.SL2 in C:\BBS\, the data files beside it, the
// MAIL base in C:\BBS\MAIL\), the program started with a command line, its
// end caught, and the screen, the files and the call log read afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/mail.h"
#include "tools/builder/bbs_builder.h"

namespace postcull::drivertest {

namespace b = postcull::builder;
using postcull::testing::FakeExit;
using postcull::testing::FakeOp;
using postcull::testing::FakePlatform;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kBbsDir = "C:\\BBS";
inline constexpr const char* kConfigPath = "C:\\BBS\\CONFIG.SL2";
inline constexpr const char* kNodesPath = "C:\\BBS\\NODES.SL2";
inline constexpr const char* kUserPath = "C:\\BBS\\USER.SL2";
inline constexpr const char* kHdrPath = "C:\\BBS\\MAIL\\MAIL.HDR";
inline constexpr const char* kMsgPath = "C:\\BBS\\MAIL\\MAIL.MSG";
inline constexpr const char* kMbrPath = "C:\\BBS\\MAIL\\MAIL.MBR";

// A two-node board (so the header locks reach DOS) with an empty MAIL base and
// every path a DOS path on drive C.
b::BbsDescription Board();

// A message `age_days` old (negative: in the future), read `times_read` times.
using postcull::testing::Mail;

// "C:\BBS\..." of a builder key ("BBS/MAIL/MAIL.HDR").
std::string DosPathOf(const std::string& key);

// The numbers named by the "Message Number N" lines of a screen.
std::vector<std::int32_t> ReportedNumbers(const std::vector<std::string>& lines);

// N of the screen's "Total Messages Deleted: N" line, the DeletedCount of the
// run that printed it (the run itself is gone once the program has ended);
// -1 when there is no such line.
std::int32_t TotalDeleted(const std::vector<std::string>& lines);

class DriverTest : public ::testing::Test {
 protected:
  DriverTest();

  // Builds the board and loads every file into the fake.
  void Install(const b::BbsDescription& description);
  // Runs the program with these arguments; returns its exit code.
  int Run(const std::vector<std::string>& args);
  // Runs `body`, which must end the program; returns the exit code.
  int ExitCodeOf(const std::function<void()>& body);
  std::vector<std::string> Lines() const { return fake.ScreenLines(); }
  Bytes FileOf(const std::string& key) const { return fake.FileBytes(DosPathOf(key)); }
  // Every file of the board as the fake holds it now, keyed like built.files.
  std::map<std::string, Bytes> Files() const;

  FakePlatform fake;
  b::BuiltBbs built;
};

}  // namespace postcull::drivertest
