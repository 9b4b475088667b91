/*
 * Turns a built sample board into files on a fake drive C, and a run's screen and files back into
 * values a test can compare. Install keeps the build in `built`, whose keys Files later walks, so
 * it comes first. The screen parsers work on plain lines, whichever fake printed them.
 */
#include "driver/driver_fixture.h"

#include <cstdlib>

#include "driver/program.h"
#include "support/exit_code.h"

namespace postcull::drivertest {

b::BbsDescription Board() {
  b::BbsDescription d;
  d.bbs_dir = "BBS";
  d.config.data_path = "C:\\BBS\\";
  d.config.node_number = 1;
  d.config.node_count = 2;
  for (b::SubboardDescription& s : d.subboards) s.path = "C:\\BBS\\" + s.name + "\\";
  d.Mail();
  return d;
}

std::string DosPathOf(const std::string& key) {
  std::string dos = "C:\\" + key;
  for (char& c : dos) {
    if (c == '/') c = '\\';
  }
  return dos;
}

std::vector<std::int32_t> ReportedNumbers(const std::vector<std::string>& lines) {
  const std::string prefix = "Message Number ";
  std::vector<std::int32_t> numbers;
  for (const std::string& line : lines) {
    // Position 0 as the search limit makes this a match at the line's start only.
    if (line.rfind(prefix, 0) == 0) {
      numbers.push_back(
          static_cast<std::int32_t>(std::strtol(line.c_str() + prefix.size(), nullptr, 10)));
    }
  }
  return numbers;
}

std::int32_t TotalDeleted(const std::vector<std::string>& lines) {
  const std::string prefix = "Total Messages Deleted: ";
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) {
      return static_cast<std::int32_t>(std::strtol(line.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return -1;
}

DriverTest::DriverTest() {
  // The builder dates messages by the host's calendar; the fake DOS shows the same day.
  b::Date today = b::Today();
  // Years below 87 count from 2000, the rest from 1900: 24 gives 2024, 87 gives 1987.
  fake.SetDate(static_cast<std::uint16_t>(today.year < 87 ? 2000 + today.year : 1900 + today.year),
               today.month, today.day);
}

void DriverTest::Install(const b::BbsDescription& description) {
  built = b::BuildBbs(description);
  for (const auto& [key, bytes] : built.files) fake.AddFile(DosPathOf(key), bytes);
}

int DriverTest::Run(const std::vector<std::string>& args) {
  return ExitCodeOf([&] { RunProgram(args); });
}

int DriverTest::ExitCodeOf(const std::function<void()>& body) {
  return postcull::testing::ExitCodeOf(body);
}

std::map<std::string, Bytes> DriverTest::Files() const {
  std::map<std::string, Bytes> files;
  // The keys come from the build but the bytes from the fake, so a run's changes show, while a
  // file the run itself created is left out.
  for (const auto& entry : built.files) files[entry.first] = FileOf(entry.first);
  return files;
}

}  // namespace postcull::drivertest
