// The fuzz input: which board, which command line, and a list of patches of
// the board's files. Patches name a file and an offset within it, so a
// mutation of an input stays a change of the same field of the same record.
//
// Layout (every input decodes; what is missing at the end is left out):
//   byte 0      the board, modulo the number of boards
//   byte 1      the command line, modulo kCommandLines.size()
//   then patches, each:
//     byte      the file, modulo PatchableFiles().size()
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

enum class PatchOp : std::uint8_t { kOverwrite, kTruncate, kRemove };

struct Patch {
  std::size_t file = 0;  // index into PatchableFiles()
  PatchOp op = PatchOp::kOverwrite;
  std::uint16_t offset = 0;
  Bytes bytes;  // for an overwrite
};

struct BoardInput {
  std::size_t board = 0;
  std::size_t command_line = 0;
  std::vector<Patch> patches;
};

BoardInput DecodeInput(const std::uint8_t* data, std::size_t size);
// The bytes that DecodeInput turns back into `input` (an overwrite of more
// than 255 bytes is split).
Bytes EncodeInput(const BoardInput& input);

// Applies `patch` to the image of its file; `present` says whether the file
// exists (a removal clears it, an overwrite of a removed file does nothing).
void ApplyPatch(Bytes& file, bool& present, const Patch& patch);

}  // namespace postcull::fuzz
