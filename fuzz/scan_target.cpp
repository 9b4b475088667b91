#include "fuzz/scan_target.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "driver/program.h"
#include "fuzz/board_input.h"
#include "fuzz/fuzz_board.h"
#include "fuzz/planted_journal.h"
#include "platform/little_endian.h"
#include "support/fake_platform.h"
#include "tools/checker/base_checker.h"

namespace postcull::fuzz {

namespace b = postcull::builder;

namespace {

// An image with present false is not loaded, and CheckFiles reports it if the file exists after
// the run.
struct Image {
  Bytes bytes;
  bool present = true;
};

// Never returns, so callers need no recovery path after a finding.
[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "postcull fuzz target: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Only the exact value "1" counts; unset, empty or "yes" means off.
bool Wanted(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::string(value) == "1";
}

// Thrown from the fake DOS once a run has used up its calls.
struct CallBudgetSpent {};

// The size that NODES.SL2 may reach: the records up to NodeCount of the
// configuration as the run reads it (a CONFIG.SL2 of the right size).
std::size_t NodesSizeAllowed(const Image& config, std::size_t nodes_size) {
  // The program stops on a CONFIG.SL2 that is missing or of another size before it adds node
  // records, so no growth is allowed.
  if (!config.present || config.bytes.size() != b::kConfigSize) return nodes_size;
  const std::int16_t count = LoadLE<std::int16_t>(&config.bytes[b::kConfigNodeCount]);
  // No node number lies in 0..NodeCount when the count is negative, so OpenNodesFile refuses
  // before writing.
  if (count < 0) return nodes_size;
  // Records run from 0 to NodeCount: a count of 3 allows 4 records. A file already longer keeps
  // its own size as the limit.
  return std::max(nodes_size, static_cast<std::size_t>(count + 1) * b::kNodeRecordSize);
}

int ExitCodeOfScreen(const std::vector<std::string>& lines) {
  const std::string prefix = "Runtime error ";
  // Searched from the bottom, so the last error line decides; atoi stops at the first non-digit
  // after the number.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) return std::atoi(it->c_str() + prefix.size());
  }
  return -1;
}

void CheckEnd(int code, const std::vector<std::string>& lines) {
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 65:
    case 66:
      return;
    default:
      // With code 5, the last such line must begin "Runtime error 5"; without one the -1 matches
      // no code that gets here.
      if (ExitCodeOfScreen(lines) != code)
        Finding("exit code " + std::to_string(code) + " without a Runtime error line naming it");
  }
}

// DOS names are the same in any case: a base path of "C:\\BBs\\MAIL\\" names
// the board's MAIL directory.
bool SameDosPath(std::string a, std::string b) {
  // Both strings are copies, so the caller's paths keep their case.
  for (std::string* s : {&a, &b})
    for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return a == b;
}

// What the command line may change: a check nothing at all; a discard only
// the journal; a run or a recovery the base's files and its journal.
enum class Writes : std::uint8_t { kNothing, kJournalOnly, kRun };

Writes WritesOf(const std::vector<std::string>& args) {
  if (args[0] == "--check" || args[0] == "--dry-run") return Writes::kNothing;
  if (args[0] == "--discard-unfinished") return Writes::kJournalOnly;
  return Writes::kRun;
}

void CheckNothingWritten(const testing::FakePlatform& fake,
                         const std::map<std::string, Image>& before, Writes writes) {
  for (const testing::FakeCall& call : fake.Calls()) {
    const bool journal = SameDosPath(call.path, kJournalPath);
    const bool changes = call.op == testing::FakeOp::kWrite ||
                         call.op == testing::FakeOp::kCreate || call.op == testing::FakeOp::kDelete;
    if (changes && (writes == Writes::kNothing || !journal))
      Finding("a command that writes " +
              std::string(writes == Writes::kNothing ? "nothing" : "only the journal") +
              " changed " + call.path);
    if (writes == Writes::kNothing && call.op == testing::FakeOp::kLock)
      Finding("a command that only reads locked " + call.path);
  }
  for (const auto& [path, image] : before) {
    if (writes == Writes::kJournalOnly && SameDosPath(path, kJournalPath)) continue;
    if (fake.HasFile(path) != image.present ||
        (image.present && fake.FileBytes(path) != image.bytes))
      Finding(path + " changed under a command that may not change it");
  }
}

// The checker's problems with the MAIL base among `files`; -1 when a file is missing.
long Problems(const std::map<std::string, Image>& files) {
  const Image& hdr = files.at(kHdrPath);
  const Image& msg = files.at(kMsgPath);
  const Image& mbr = files.at(kMbrPath);
  if (!hdr.present || !msg.present || !mbr.present) return -1;
  return static_cast<long>(
      checker::CheckBaseImages(hdr.bytes, msg.bytes, mbr.bytes, {kHdrPath, kMsgPath, kMbrPath})
          .problems.size());
}

void CheckFiles(const testing::FakePlatform& fake, const std::map<std::string, Image>& before) {
  // The one file a run may make is the base's deletion journal, and a run
  // that nothing failed under leaves none behind.
  for (const testing::FakeCall& call : fake.Calls()) {
    if (call.op == testing::FakeOp::kCreate && !SameDosPath(call.path, kJournalPath))
      Finding(call.path + " was created");
  }
  if (fake.HasFile(kJournalPath) && before.find(kJournalPath) == before.end())
    Finding("the deletion journal was left behind");
  const Image& config = before.at(kConfigPath);
  for (const auto& [path, image] : before) {
    const bool present = fake.HasFile(path);
    // A planted journal may be finished and removed, or grow by a repair's record.
    if (SameDosPath(path, kJournalPath)) continue;
    if (present != image.present) Finding(path + (present ? " appeared" : " went away"));
    if (!present) continue;
    const Bytes after = fake.FileBytes(path);
    if (path == kConfigPath || path == kUserPath || path == kSubboardPath) {
      if (after != image.bytes) Finding(path + " was changed");
      continue;
    }
    if (path == kNodesPath) {
      const std::size_t allowed = NodesSizeAllowed(config, image.bytes.size());
      if (after.size() > allowed) {
        Finding("NODES.SL2 grew to " + std::to_string(after.size()) + " bytes, past " +
                std::to_string(allowed));
      }
      // Whole records that were there stay; what is added is zero records.
      const std::size_t kept = image.bytes.size() / b::kNodeRecordSize * b::kNodeRecordSize;
      for (std::size_t i = 0; i < after.size(); ++i) {
        const bool changed = i >= image.bytes.size() || after[i] != image.bytes[i];
        if (changed && (i < kept || after[i] != 0))
          Finding("NODES.SL2 byte " + std::to_string(i) + " changed");
      }
      continue;
    }
    if (after.size() > image.bytes.size()) {
      Finding(path + " grew from " + std::to_string(image.bytes.size()) + " to " +
              std::to_string(after.size()) + " bytes");
    }
  }
}

// The files of the input's board before its patches: as built, or with a
// planted journal (board_input.h).
std::map<std::string, Image> PlantedFiles(const BoardInput& input) {
  std::map<std::string, Image> images;
  for (const auto& [path, bytes] : FuzzBoards()[input.board].files)
    images[path] = Image{bytes, true};
  switch (input.journal) {
    case JournalSource::kNone:
      break;
    case JournalSource::kRaw:
      images[kJournalPath] = Image{{}, true};
      break;
    case JournalSource::kBackup:
    case JournalSource::kKilled:
    case JournalSource::kOtherBoard: {
      const std::size_t from = input.journal == JournalSource::kOtherBoard
                                   ? (input.board + 1) % FuzzBoards().size()
                                   : input.board;
      const KilledRun& killed = KilledRunOf(from, input.kill_after);
      if (input.journal == JournalSource::kKilled) {
        for (const auto& [path, bytes] : killed.files) images[path] = Image{bytes, true};
      }
      const auto journal = killed.files.find(kJournalPath);
      images[kJournalPath] =
          journal == killed.files.end() ? Image{{}, false} : Image{journal->second, true};
      break;
    }
  }
  return images;
}

}  // namespace

int RunScanInput(const std::uint8_t* data, std::size_t size) {
  const BoardInput input = DecodeInput(data, size);
  const FuzzBoard& board = FuzzBoards()[input.board];
  const std::vector<std::string>& args = CommandLineOf(input);
  std::map<std::string, Image> images = PlantedFiles(input);
  for (const Patch& p : input.patches) {
    Image& image = images[PatchableFiles()[p.file]];
    ApplyPatch(image.bytes, image.present, p);
  }

  testing::FakePlatform fake;
  fake.SetDate(kFuzzToday.year, kFuzzToday.month, kFuzzToday.day);
  for (const auto& [path, image] : images)
    if (image.present) fake.AddFile(path, image.bytes);

  long calls = 0;
  fake.OnCall([&calls](const testing::FakeCall&) {
    if (++calls > kCallBudget) throw CallBudgetSpent{};
  });

  int code = -1;
  try {
    RunProgram(args);
  } catch (const testing::FakeExit& end) {
    code = end.code;
  } catch (const CallBudgetSpent&) {
    Finding("the run made more than " + std::to_string(kCallBudget) + " calls");
  }
  if (code < 0) Finding("the program ended without Exit");
  if (Wanted("POSTCULL_FUZZ_SHOW")) {
    std::fprintf(stderr, "board %s, command line %zu, %zu patches: exit %d\n", board.name.c_str(),
                 input.command_line, input.patches.size(), code);
    for (const std::string& line : fake.ScreenLines())
      std::fprintf(stderr, "  | %s\n", line.c_str());
  }
  CheckEnd(code, fake.ScreenLines());
  CheckFiles(fake, images);
  if (input.journal != JournalSource::kNone) {
    const Writes writes = WritesOf(args);
    if (writes != Writes::kRun) CheckNothingWritten(fake, images, writes);
    // Whatever lies beside it, a sound base stays sound.
    std::map<std::string, Image> after;
    for (const char* path : {kHdrPath, kMsgPath, kMbrPath})
      after[path] = Image{fake.HasFile(path) ? fake.FileBytes(path) : Bytes{}, fake.HasFile(path)};
    if (Problems(images) == 0 && Problems(after) != 0)
      Finding("a sound base was left unsound (exit " + std::to_string(code) + ")");
    // A record left by a kill, on the files as the kill left them: finished soundly.
    if (input.journal == JournalSource::kKilled && input.patches.empty() &&
        writes == Writes::kRun && code == 0 && Problems(after) != 0)
      Finding("the run's own record was finished, and the base left unsound");
  }
  return 0;
}

}  // namespace postcull::fuzz
