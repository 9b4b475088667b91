// Runs of the built program as a sysop makes them: a sample BBS written by
// the builder into a fresh temporary directory, /build/postcull started on
// it as a separate process with its standard output a pipe (so the screen
// comes out as plain lines) and NO_COLOR set, and afterwards the exit code,
// every line of the output and every byte of every file of the board.
//
// What the files must hold after a run that deletes is computed by
// ExpectedAfterDeleting: the same deletions, in the same order, made
// in-process by the program's own deletion on a fake DOS holding a copy of
// the base. The test then checks the selection on its own (which headers are
// freed, the base header's count) and lets the independent checker judge the
// base, so the oracle vouches only for the bytes of a deletion already known
// to be right.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/lock_holder.h"
#include "support/temp_dir.h"
#include "tools/builder/bbs_builder.h"
#include "tools/checker/base_checker.h"

namespace postcull::e2e {

namespace b = postcull::builder;
using Bytes = std::vector<std::uint8_t>;
using FileTree = std::map<std::string, Bytes>;  // "/"-separated path relative to the root

using testing::LockHolder;
using testing::TempDir;

struct ProgramRun {
  int exit_code = -1;  // -1: ended by a signal (see signal)
  int signal = 0;
  std::vector<std::string> lines;  // standard output split at "\n"
  std::string stdout_text, stderr_text;
};

struct RunOptions {
  std::string cwd;                         // "" : the TempDir's parent process cwd
  std::map<std::string, std::string> env;  // added to PATH, TZ, NO_COLOR=1, POSTCULL_BATCH_MS=0
  // Called with the child's pid once it runs (before its output is read).
  void (*on_start)(pid_t child, void* context) = nullptr;
  void* context = nullptr;
  // Standard descriptors (0, 1, 2) to leave closed in the child, as a
  // scheduler that starts it without them does.
  std::vector<int> closed_descriptors;
  // Run as the unprivileged user "nobody" when the tests run as root, so
  // that file permissions apply to the program as they do to a sysop.
  bool unprivileged = false;
  // Standard output a pipe whose reader is gone before the program starts,
  // as `postcull ... | head` becomes once head has ended.
  bool reader_gone = false;
  // Called once, with the program's pid, as soon as its standard error holds
  // `stderr_cue`: a Ctrl-C, or a lock let go, at a known moment of the run.
  std::string stderr_cue;
  std::function<void(pid_t child)> on_cue;
};

// `text` split at "\n" (a last line without one kept, no empty line after a
// last "\n").
std::vector<std::string> SplitLines(const std::string& text);
// Standard error of a run, line by line.
std::vector<std::string> StderrLines(const ProgramRun& run);
// True for the log line a run writes once it got as far as the scan.
bool IsLogLine(const std::string& line);
// Standard error without the log line; the log line must be there exactly
// once (a failure is added to the test otherwise).
std::vector<std::string> ErrorsBesideTheLog(const ProgramRun& run);

// Paths of the built tools.
std::string PostcullBinary();
// The build of the program that kills itself after a chosen write
// (tests/support/postcull_killpoint_main.cpp).
std::string KillpointBinary();
std::string BasecheckBinary();

// The Windows build of a program (`name`.exe in the build directory that
// POSTCULL_WINDOWS_BUILD names, the windows preset's), run under Wine; ""
// when that variable is unset or names no such program, or Wine is absent.
std::string WindowsBinary(const std::string& name);

// The one place a test program is started: the command line of `binary`
// with `args`. A Windows program (a name ending in .exe) is started by Wine,
// which passes the environment on and gives back its exit code.
std::vector<std::string> StartCommand(const std::string& binary,
                                      const std::vector<std::string>& args);

// Starts `binary` with `args`, waits for its end (at most two minutes) and
// collects what it wrote.
ProgramRun RunBinary(const std::string& binary, const std::vector<std::string>& args,
                     const RunOptions& options = {});
// The same for the program.
ProgramRun RunPostcull(const std::vector<std::string>& args, const RunOptions& options = {});

// Every regular file under `root`.
FileTree ReadTree(const std::string& root);

// Writes every file of `tree` under `root`, making the directories it needs.
void WriteTree(const std::string& root, const FileTree& tree);

// Compares two trees: the same file names, and per file the same bytes; the
// message names the files and the first offsets that differ.
::testing::AssertionResult SameTree(const FileTree& actual, const FileTree& expected);

// The board's files after deleting `numbers` (in this order) from its MAIL
// base, as the program's deletion does it; every other file unchanged.
FileTree ExpectedAfterDeleting(const b::BuiltBbs& built, const std::vector<std::int32_t>& numbers);

// The checker's verdict on the MAIL base as it lies on disk under `root`.
checker::CheckReport CheckMail(const b::BuiltBbs& built, const std::string& root);
std::string Describe(const checker::CheckReport& report);

// The two-digit-year date N days before today, as the builder stores it.
inline b::Date DaysAgo(int days) {
  return b::DaysFromToday(-days);
}

}  // namespace postcull::e2e
