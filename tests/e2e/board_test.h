// The fixture of the end-to-end tests: a board written into a fresh
// temporary directory that stands for drive C, runs of the built program on
// it, and the screens it must show.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/report_text.h"
#include "e2e/e2e_support.h"
#include "support/mail.h"

namespace postcull::e2e {

using reporttext::Reported;

using reporttext::kTitle;
using reporttext::kUsage;

// A two-node board (the header locks are real OFD locks) in C:\BBS, its data
// files in C:\BBS\DATA\, each subboard's base in C:\BBS\<name>\.
b::BbsDescription Board();

// The board of the journal's kill tests: messages 1, 3, 5 and 6 are old and
// read ("30 1" deletes them, in this order): a thread (3 answers 1, 5 answers
// 3), text that 6 shares with 5, two recipients, a free header record and a
// free text block; 2 and 4 stay.
b::BbsDescription KillBoard();

// A message of the MAIL base.
using testing::Mail;

class BoardTest : public ::testing::Test {
 protected:
  // Builds the board and writes it under the temporary directory.
  void Write(const b::BbsDescription& description);
  // Runs the program in the temporary directory with drive C mapped to it.
  ProgramRun Run(const std::vector<std::string>& args, RunOptions options = {});
  FileTree Files() const { return ReadTree(Root()); }
  std::string HostPath(const std::string& key) const { return Root() + "/" + key; }
  // The temporary directory: drive C, the program's current directory.
  const std::string& Root() const { return dir_->path(); }
  // Starts again in a new, empty temporary directory (for a table of cases).
  void Fresh() { dir_ = std::make_unique<TempDir>(); }

  // The report of MAIL message `number` as the description gives it.
  Reported ReportOf(std::int32_t number) const;
  std::vector<Reported> ReportsOf(const std::vector<std::int32_t>& numbers) const;
  // The screen of a run that deleted `numbers`.
  std::vector<std::string> ScreenOf(const std::vector<std::int32_t>& numbers,
                                    int date_style = 0) const;

  // After a run that deleted `numbers`: every file as the oracle has it, each
  // deleted header freed and each kept one in place, the base header's count,
  // and the checker's verdict.
  void ExpectDeleted(const std::vector<std::int32_t>& numbers);

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  b::BbsDescription description;
  b::BuiltBbs built;
};

}  // namespace postcull::e2e
