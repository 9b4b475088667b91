// The call record of a run (POSTCULL_IO_RECORD) is what the benchmarks'
// replay and floor programs make again on a fresh copy of the board: both
// must get through every call of a run that deletes (the deletion journal made
// and removed included) and leave the same files, of the same lengths, as the
// run left. Skipped when the benchmarks are not built.
#include <unistd.h>

#include <filesystem>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

namespace fs = std::filesystem;

class IoRecordTest : public BoardTest {
 protected:
  void PutBack(const FileTree& tree) {
    fs::remove_all(Root() + "/BBS");
    WriteTree(Root(), tree);
  }
  static std::map<std::string, std::size_t> Lengths(const FileTree& tree) {
    std::map<std::string, std::size_t> lengths;
    for (const auto& [name, bytes] : tree) lengths[name] = bytes.size();
    return lengths;
  }
};

TEST_F(IoRecordTest, TheReplayAndTheFloorMakeTheRunsCallsAgain) {
  const std::string replay = std::string(POSTCULL_BINARY_DIR) + "/bench_io_replay";
  const std::string floor = std::string(POSTCULL_BINARY_DIR) + "/bench_io_floor";
  if (access(replay.c_str(), X_OK) != 0 || access(floor.c_str(), X_OK) != 0)
    GTEST_SKIP() << "the benchmarks are not built";
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 90, 2, "JOHN SMITH", "MARY JONES"), Mail(2, 5, 2, "MARY JONES"),
                       Mail(3, 80, 1, "MARY JONES", "JOHN SMITH")};
  Write(d);
  const FileTree before = Files();
  TempDir elsewhere;
  const std::string record = elsewhere.path() + "/calls.rec";
  RunOptions options;
  options.env["POSTCULL_IO_RECORD"] = record;
  const ProgramRun run = Run({"C:\\BBS", "30", "1"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_NE(run.stdout_text.find("Total Messages Deleted: 2"), std::string::npos);
  const FileTree after = Files();
  ASSERT_NE(after, before);  // it deleted

  for (const std::string& program : {replay, floor}) {
    SCOPED_TRACE(program);
    PutBack(before);
    const ProgramRun again = RunBinary(program, {record, elsewhere.path() + "/out.txt"});
    EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_EQ(Lengths(Files()), Lengths(after));
  }
}

}  // namespace
}  // namespace postcull::e2e
