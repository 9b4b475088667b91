// Shared set-up of the BBS system-file tests: the state of one run and its
// start-up steps, a sample BBS from the builder loaded into the fake under
// drive C, hand-made record trees for the shapes the builder does not make,
// and the catching of a program end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "multitask/multitask.h"
#include "platform/little_endian.h"
#include "recfile/record_file.h"
#include "recfile/record_tree.h"
#include "support/exit_code.h"
#include "support/fake_platform.h"
#include "tools/builder/bbs_builder.h"

namespace postcull::bbstest {

using postcull::testing::FakeExit;
using postcull::testing::FakeOp;
using postcull::testing::FakePlatform;

// The DOS path on drive C of a builder key ("BBS/DATA/NODES.SL2" ->
// "C:\BBS\DATA\NODES.SL2"); drive C is the builder's output root.
inline std::string DosPathOf(const std::string& key) {
  std::string dos = "C:\\" + key;
  for (char& c : dos)
    if (c == '/') c = '\\';
  return dos;
}

inline void LoadBbs(FakePlatform& fake, const builder::BuiltBbs& built) {
  for (const auto& [key, bytes] : built.files) fake.AddFile(DosPathOf(key), bytes);
}

// A small sound BBS: CONFIG.SL2 in C:\BBS\, the data files in C:\BBS\DATA\.
inline builder::BbsDescription SampleBbs() {
  builder::BbsDescription d;
  d.bbs_dir = "BBS";
  d.config.data_path = "C:\\BBS\\DATA\\";
  d.config.node_number = 1;
  d.config.node_count = 1;
  return d;
}

// Runs `body`, which must end the program; returns the exit code.
using postcull::testing::ExitCodeOf;

// One record of a hand-made directory tree.
struct TreeRecord {
  std::string name;
  RecordNumber left = 0;
  RecordNumber right = 0;
  std::string path = "";
};

// A directory file (FileHeader, TreeHeader, records 1..n of `record_size`
// bytes at data offset 24) whose records hold a name, a path and the given
// links; every other byte is the record number, so a stray read shows.
inline std::vector<std::uint8_t> TreeFile(const std::vector<TreeRecord>& records, RecordNumber root,
                                          std::uint16_t record_size = 160) {
  constexpr std::int32_t kDataOffset = 24;
  std::vector<std::uint8_t> f(kDataOffset + records.size() * record_size, 0);
  StoreLE<std::uint16_t>(&f[kHeaderRecordSizeOffset], record_size);
  StoreLE<std::int32_t>(&f[kHeaderDataOffsetOffset], kDataOffset);
  StoreLE<std::int32_t>(&f[kTreeHeaderOffset], root);
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::uint8_t* r = &f[kDataOffset + i * record_size];
    std::fill(r, r + record_size, static_cast<std::uint8_t>(i + 1));
    StoreLE<std::int32_t>(r + 1, records[i].left);
    StoreLE<std::int32_t>(r + 5, records[i].right);
    StoreCountedString(r + kDirNameOffset, kDirNameCapacity, records[i].name);
    StoreCountedString(r + kDirPathOffset, kDirPathCapacity, records[i].path);
  }
  return f;
}

// Names of the list, head first.
inline std::vector<std::string> ListNames(const SubboardList& list) {
  std::vector<std::string> names;
  for (SubboardEntry* e = list.SubboardListHead; e != nullptr; e = e->Next)
    names.push_back(e->Name.str());
  return names;
}

// What one run keeps of the BBS's system files: the terms the files are
// shared on, the system files themselves and the subboard list. None of them
// needs the platform before StartUp, so the platform of a derived fixture,
// made after them, serves.
class BbsFilesTest : public ::testing::Test {
 protected:
  // The start-up steps that come before the system files, then InitSystemFiles.
  void StartUp() {
    InitMultitasking(sharing.Tasker);
    InitRecordFiles(sharing);
    InitSystemFiles(sys, sharing);
    FreeSubboardList(subboards);
  }

  FileSharing sharing;
  SystemFiles sys;
  SubboardList subboards;
};

}  // namespace postcull::bbstest
