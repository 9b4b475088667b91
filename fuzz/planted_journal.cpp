#include "fuzz/planted_journal.h"

#include <utility>

#include "driver/program.h"
#include "fuzz/board_input.h"
#include "support/fake_platform.h"

namespace postcull::fuzz {

namespace {

// Thrown from the fake DOS just after the chosen write: the process dies
// there, with every file as that write left it.
struct Killed {};

KilledRun Make(std::size_t board_index, int kill_after) {
  const FuzzBoard& board = FuzzBoards()[board_index];
  testing::FakePlatform fake;
  fake.SetDate(kFuzzToday.year, kFuzzToday.month, kFuzzToday.day);
  for (const auto& [path, bytes] : board.files) fake.AddFile(path, bytes);
  KilledRun run;
  // The files are taken at the kill itself: nothing that runs while the
  // exception unwinds the program counts.
  auto take = [&] {
    run.files.clear();
    for (const auto& [path, bytes] : board.files)
      if (fake.HasFile(path)) run.files[path] = fake.FileBytes(path);
    if (fake.HasFile(kJournalPath)) run.files[kJournalPath] = fake.FileBytes(kJournalPath);
  };
  int writes = 0;
  fake.OnCall([&](const testing::FakeCall& call) {
    if (call.op != testing::FakeOp::kWrite || ++writes != kill_after) return;
    take();
    run.killed = true;
    throw Killed{};
  });
  try {
    RunProgram(kKillCommandLine);
  } catch (const Killed&) {
  } catch (const testing::FakeExit&) {
  }
  fake.OnCall(nullptr);
  if (!run.killed) take();
  return run;
}

}  // namespace

const KilledRun& KilledRunOf(std::size_t board, int kill_after) {
  static std::map<std::pair<std::size_t, int>, KilledRun> made;
  const auto key = std::make_pair(board, kill_after);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, Make(board, kill_after)).first;
  return it->second;
}

}  // namespace postcull::fuzz
