// The fuzz input: which board, which command line, and a list of patches of
// the board's files. Patches name a file and an offset within it, so a
// mutation of an input stays a change of the same field of the same record.
//
// Layout (every input decodes; what is missing at the end is left out):
//   byte 0      the board, modulo the number of boards
//   byte 1      below 80h: the command line, modulo kCommandLines.size(), and
//               no journal beside the base;
//               80h and above: a planted journal (MAIL.PCJ beside the base):
//                 bits 0..2  the command line, kJournalCommandLines[bits]
//                 bits 3..4  where the journal comes from (JournalSource - 1):
//                   0  raw: an empty MAIL.PCJ, for the patches to fill
//                   1  a backup: the record a run of the program left when it
//                      was killed after write K (kKillCommandLine), beside
//                      the board as built
//                   2  the kill itself: every file as that run left them
//                   3  another copy: the record of such a run on the other
//                      board, beside this one
//   byte 2      with a planted record (1..3): K = 1 + byte modulo kKillPoints
//   then patches, each:
//     byte      the file, modulo PatchableFiles().size() with a journal,
//               modulo kBaseFileCount without
//     byte      the operation: 0..223 overwrite, 224..247 truncate, 248..255 remove
//     2 bytes   offset, little-endian: for an overwrite, modulo the file's
//               size (0 for an empty file); for a truncation, the new size
//               modulo the size plus one; a removal ignores it
//     byte      for an overwrite, the number of bytes that follow (as many
//               as the input still holds); an overwrite past the end makes
//               the file longer
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace postcull::fuzz {

using Bytes = std::vector<std::uint8_t>;

// The command lines an input can choose from (after the program name).
inline const std::array<std::vector<std::string>, 4> kCommandLines = {{
    {"C:\\BBS", "30", "1"},
    {"C:\\BBS", "0"},
    {"C:\\BBS", "-32768", "0"},
    {"C:\\BBS", "400", "2"},
}};

// The command lines of an input with a planted journal: runs, a dry run, the
// check, the recovery and the discard of a pending record.
inline const std::array<std::vector<std::string>, 8> kJournalCommandLines = {{
    {"C:\\BBS", "30", "1"},
    {"C:\\BBS", "-32768", "0"},
    {"--check", "C:\\BBS"},
    {"--recover", "C:\\BBS"},
    {"--discard-unfinished", "C:\\BBS"},
    {"--dry-run", "C:\\BBS", "30", "1"},
    {"--verify", "C:\\BBS", "0"},
    {"--durable", "--recover", "C:\\BBS"},
}};

// The run whose kill leaves a planted record: every message deleted.
inline const std::vector<std::string> kKillCommandLine = {"C:\\BBS", "-32768", "0"};
inline constexpr int kKillPoints = 64;

enum class JournalSource : std::uint8_t { kNone, kRaw, kBackup, kKilled, kOtherBoard };

enum class PatchOp : std::uint8_t { kOverwrite, kTruncate, kRemove };

struct Patch {
  std::size_t file = 0;  // index into PatchableFiles()
  PatchOp op = PatchOp::kOverwrite;
  std::uint16_t offset = 0;
  Bytes bytes;  // for an overwrite
};

struct BoardInput {
  std::size_t board = 0;
  std::size_t command_line = 0;  // into kCommandLines, or kJournalCommandLines with a journal
  std::vector<Patch> patches;
  JournalSource journal = JournalSource::kNone;
  int kill_after = 0;  // 1..kKillPoints with a planted record
};

// The arguments the input's command line stands for.
const std::vector<std::string>& CommandLineOf(const BoardInput& input);

BoardInput DecodeInput(const std::uint8_t* data, std::size_t size);
// The bytes that DecodeInput turns back into `input` (an overwrite of more
// than 255 bytes is split).
Bytes EncodeInput(const BoardInput& input);

// Applies `patch` to the image of its file; `present` says whether the file
// exists (a removal clears it, an overwrite of a removed file does nothing).
void ApplyPatch(Bytes& file, bool& present, const Patch& patch);

}  // namespace postcull::fuzz
