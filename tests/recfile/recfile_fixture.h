// What the record-file tests share: a fake platform and the terms its files
// are shared on, made afresh for each test, the start-up steps of the modules
// under test, small record files built byte by byte, and a way to run a piece
// of code that must end the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multitask/multitask.h"
#include "platform/little_endian.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "support/exit_code.h"
#include "support/fake_platform.h"

namespace postcull {

inline constexpr char kMailHdr[] = "C:\\BBS\\MAIL.HDR";

// Runs `body`; returns the exit code of the program end it made, or -1 when
// it returned.
inline int ExitCode(const std::function<void()>& body) {
  return testing::ExitCodeOf(body);
}

// The start-up steps of the modules under test, on the platform just made.
inline void StartUp(FileSharing& sharing) {
  InitMultitasking(sharing.Tasker);
  InitRecordFiles(sharing);
  sharing.FileOpenMode = kDenyNoneReadWrite;
}

class RecFileTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(sharing); }

  // Runs `body`, which must end the program; returns the exit code, or -1
  // when it returns instead.
  int ExitCodeOf(const std::function<void()>& body) { return testing::ExitCodeOf(body); }

  std::vector<std::string> Screen() const { return fake.ScreenLines(); }

  testing::FakePlatform fake;
  FileSharing sharing;
};

// Byte `i` of record `n` in the files MakeRecordFile builds: every record
// differs from every other, so a transfer at the wrong place shows.
inline std::uint8_t RecordByte(std::int32_t n, std::size_t i) {
  return static_cast<std::uint8_t>(n * 37 + static_cast<std::int32_t>(i) * 3 + 1);
}

// A record file as the BBS writes it: the 12-byte header (bytes 0..1 hold a
// value this system never interprets), header data up to the data offset
// (bytes C0h, C1h, ...), then `records` whole records and `tail` bytes of a
// partial one.
inline std::vector<std::uint8_t> MakeRecordFile(std::uint16_t record_size, std::int32_t data_offset,
                                                RecordNumber free_head, std::int32_t records,
                                                std::size_t tail = 0) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(data_offset));
  StoreLE<std::uint16_t>(bytes.data(), 0xA55A);
  StoreLE<std::uint16_t>(bytes.data() + kHeaderRecordSizeOffset, record_size);
  StoreLE<std::int32_t>(bytes.data() + kHeaderDataOffsetOffset, data_offset);
  StoreLE<std::int32_t>(bytes.data() + kHeaderFreeListOffset, free_head);
  for (std::size_t i = kFileHeaderSize; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
  for (std::int32_t n = 1; n <= records; ++n)
    for (std::size_t i = 0; i < record_size; ++i) bytes.push_back(RecordByte(n, i));
  for (std::size_t i = 0; i < tail; ++i) bytes.push_back(0xEE);
  return bytes;
}

}  // namespace postcull
