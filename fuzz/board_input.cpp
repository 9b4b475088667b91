/*
 * Translates between a flat string of fuzz bytes and a BoardInput: a board, a command line, an
 * optional journal source with its kill point, and a list of patches. DecodeInput gives every byte
 * string a meaning by reducing indexes modulo their tables, and EncodeInput writes the same layout
 * back, so the two must change together. ApplyPatch then carries out one patch on a file held in
 * memory.
 */
#include "fuzz/board_input.h"

#include <algorithm>

#include "fuzz/fuzz_board.h"

namespace postcull::fuzz {

namespace {

// Op bytes 0 to 223 overwrite, 224 to 247 truncate and 248 to 255 remove.
constexpr std::uint8_t kFirstTruncate = 224;
constexpr std::uint8_t kFirstRemove = 248;
constexpr std::size_t kLongestOverwrite = 255;
constexpr std::uint8_t kJournalMode = 0x80;

}  // namespace

BoardInput DecodeInput(const std::uint8_t* data, std::size_t size) {
  BoardInput input;
  std::size_t at = 0;
  // Past the end this yields 0, so an empty or cut input still decodes.
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  input.board = next() % FuzzBoards().size();
  const std::uint8_t command = next();
  std::size_t files = kBaseFileCount;
  if (command < kJournalMode) {
    input.command_line = command % kCommandLines.size();
  } else {
    input.command_line = command & 0x07;
    input.journal = static_cast<JournalSource>(((command >> 3) & 0x03) + 1);
    // A raw journal has no kill byte, and EncodeInput leaves it out likewise; otherwise every
    // later byte would shift by one.
    if (input.journal != JournalSource::kRaw) input.kill_after = 1 + next() % kKillPoints;
    files = PatchableFiles().size();
  }
  while (at < size) {
    Patch p;
    p.file = next() % files;
    std::uint8_t op = next();
    p.op = op >= kFirstRemove     ? PatchOp::kRemove
           : op >= kFirstTruncate ? PatchOp::kTruncate
                                  : PatchOp::kOverwrite;
    std::uint8_t low = next();
    std::uint8_t high = next();
    p.offset = static_cast<std::uint16_t>(low | (high << 8));
    if (p.op == PatchOp::kOverwrite) {
      const std::size_t asked = next();  // before `at` is read for what remains
      const std::size_t count = std::min(asked, size - at);
      p.bytes.assign(data + at, data + at + count);
      at += count;
    }
    input.patches.push_back(std::move(p));
  }
  return input;
}

Bytes EncodeInput(const BoardInput& input) {
  Bytes out = {static_cast<std::uint8_t>(input.board)};
  if (input.journal == JournalSource::kNone) {
    out.push_back(static_cast<std::uint8_t>(input.command_line));
  } else {
    const int source = static_cast<int>(input.journal) - 1;
    out.push_back(static_cast<std::uint8_t>(kJournalMode | (source << 3) | input.command_line));
    if (input.journal != JournalSource::kRaw)
      out.push_back(static_cast<std::uint8_t>(input.kill_after - 1));
  }
  auto head = [&](const Patch& p, std::uint8_t op, std::uint16_t offset) {
    out.push_back(static_cast<std::uint8_t>(p.file));
    out.push_back(op);
    out.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
  };
  for (const Patch& p : input.patches) {
    switch (p.op) {
      case PatchOp::kRemove:
        head(p, kFirstRemove, 0);
        break;
      case PatchOp::kTruncate:
        head(p, kFirstTruncate, p.offset);
        break;
      case PatchOp::kOverwrite:
        // The count is a single byte, so 600 bytes become patches of 255, 255 and 90, at offsets
        // 0, 255 and 510 from the first. An empty overwrite still writes one patch with count 0.
        for (std::size_t done = 0; done < p.bytes.size() || done == 0;) {
          std::size_t n = std::min(kLongestOverwrite, p.bytes.size() - done);
          head(p, 0, static_cast<std::uint16_t>(p.offset + done));
          out.push_back(static_cast<std::uint8_t>(n));
          out.insert(out.end(), p.bytes.begin() + done, p.bytes.begin() + done + n);
          done += n;
          if (n == 0) break;
        }
        break;
    }
  }
  return out;
}

const std::vector<std::string>& CommandLineOf(const BoardInput& input) {
  return input.journal == JournalSource::kNone ? kCommandLines[input.command_line]
                                               : kJournalCommandLines[input.command_line];
}

void ApplyPatch(Bytes& file, bool& present, const Patch& patch) {
  // Once removed, a file stays absent and later patches to it do nothing.
  if (!present) return;
  switch (patch.op) {
    case PatchOp::kRemove:
      file.clear();
      present = false;
      return;
    case PatchOp::kTruncate:
      // The + 1 lets the full length be drawn: for 10 bytes, offset 10 keeps all and 25 keeps 3.
      file.resize(patch.offset % (file.size() + 1));
      return;
    case PatchOp::kOverwrite: {
      // An empty file starts at 0, which avoids a modulo by zero. In a 10-byte file offset 25
      // lands at 5, and 8 bytes there grow it to 13.
      std::size_t at = file.empty() ? 0 : patch.offset % file.size();
      if (file.size() < at + patch.bytes.size()) file.resize(at + patch.bytes.size());
      std::copy(patch.bytes.begin(), patch.bytes.end(), file.begin() + at);
      return;
    }
  }
}

}  // namespace postcull::fuzz
