// Writes the seed inputs of the fuzz target into a directory: every board
// with every command line as built, the builder's own damage (loops in a hash
// chain, a thread, a text chain, a tree) as patches, and fields set to values
// at the edges of what the program accepts. The saved corpus in fuzz/corpus
// started from these seeds.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/board_input.h"
#include "fuzz/fuzz_board.h"

namespace {

namespace b = postcull::builder;
namespace f = postcull::fuzz;

// Returns the size of the list for a path that is not in it. Difference tests for that value; the
// patch helpers below do not, so their callers must pass a listed path.
std::size_t FileNumber(const std::string& dos_path) {
  const auto& files = f::PatchableFiles();
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i] == dos_path) return i;
  return files.size();
}

// The patches that turn the board's files into `damaged`'s: one overwrite per
// run of changed bytes.
std::vector<f::Patch> Difference(const f::FuzzBoard& board, const b::BuiltBbs& damaged) {
  std::vector<f::Patch> patches;
  for (const auto& [key, bytes] : damaged.files) {
    const std::string path = f::DosPathOfKey(key);
    const std::size_t file = FileNumber(path);
    // `at` throws if the damaged board holds a file this board lacks. That cannot come from the
    // copy itself, because `board.files` was filled from the same keys.
    const f::Bytes& before = board.files.at(path);
    // Skips files an input cannot name and files whose length changed, which cannot be compared
    // byte for byte. With equal lengths each run starts inside the file, so ApplyPatch's modulo
    // does not move it.
    if (file == f::PatchableFiles().size() || bytes.size() != before.size()) continue;
    // Unchanged bytes end a run: 01 02 03 04 against 01 09 08 04 gives one patch at offset 1 with
    // bytes 09 08. A run may be longer than 255 bytes, as EncodeInput splits it.
    for (std::size_t i = 0; i < bytes.size();) {
      if (bytes[i] == before[i]) {
        ++i;
        continue;
      }
      f::Patch p;
      p.file = file;
      p.offset = static_cast<std::uint16_t>(i);
      while (i < bytes.size() && bytes[i] != before[i]) p.bytes.push_back(bytes[i++]);
      patches.push_back(std::move(p));
    }
  }
  return patches;
}

// `offset` must fit in 16 bits, since the cast keeps only the low ones. It must also lie within
// the file, or ApplyPatch wraps it round to another field.
f::Patch Overwrite(const char* path, std::size_t offset, std::vector<std::uint8_t> bytes) {
  return f::Patch{FileNumber(path), f::PatchOp::kOverwrite, static_cast<std::uint16_t>(offset),
                  std::move(bytes)};
}

// Goes through the unsigned type so that the shifts work on the plain bit pattern. The lowest byte
// goes first: 320 becomes 40 01 00 00, and INT32_MIN becomes 00 00 00 80.
f::Patch Put32(const char* path, std::size_t offset, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  return Overwrite(path, offset,
                   {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

// Same byte order as Put32: 199 becomes C7 00.
f::Patch Put16(const char* path, std::size_t offset, std::int16_t value) {
  auto v = static_cast<std::uint16_t>(value);
  return Overwrite(path, offset, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

// ApplyPatch takes the size modulo the current size plus one, so the file must hold at least
// `size` bytes for the cut to fall there. The cut in the middle of a header record below asks for
// 8332 + 768 + 100 = 9200 bytes.
f::Patch Truncate(const char* path, std::size_t size) {
  return f::Patch{FileNumber(path), f::PatchOp::kTruncate, static_cast<std::uint16_t>(size), {}};
}

// The offset is ignored for a removal, and EncodeInput writes 0 for it.
f::Patch Remove(const char* path) {
  return f::Patch{FileNumber(path), f::PatchOp::kRemove, 0, {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus <directory>\n");
    return 64;
  }
  const std::string dir = argv[1];
  int written = 0;
  auto save = [&](const std::string& name, const f::BoardInput& input) {
    f::Bytes bytes = f::EncodeInput(input);
    std::ofstream out(dir + "/seed-" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "fuzz_corpus: cannot write %s/seed-%s\n", dir.c_str(), name.c_str());
      std::exit(1);
    }
    ++written;
  };

  const auto& boards = f::FuzzBoards();
  for (std::size_t bi = 0; bi < boards.size(); ++bi) {
    const f::FuzzBoard& board = boards[bi];
    const std::string& bn = board.name;
    const b::BaseLayout& base = board.built.Base();
    for (std::size_t c = 0; c < f::kCommandLines.size(); ++c)
      save(bn + "-args" + std::to_string(c), {bi, c, {}, f::JournalSource::kNone, 0});

    // The builder's damage.
    const std::int32_t first = base.messages.front().number;
    const std::int32_t second = base.messages[1].number;
    const std::vector<std::pair<std::string, std::function<void(b::BuiltBbs&)>>> damage = {
        {"loop-bynumber",
         [&](b::BuiltBbs& d) { b::LoopHashChain(d, "MAIL", b::IndexKind::kByNumber, second); }},
        {"loop-byid",
         [&](b::BuiltBbs& d) { b::LoopHashChain(d, "MAIL", b::IndexKind::kById, first); }},
        {"loop-thread", [&](b::BuiltBbs& d) { b::LoopThreadChain(d, "MAIL", first); }},
        {"loop-text",
         [&](b::BuiltBbs& d) { b::LoopTextChain(d, "MAIL", base.messages[2].number); }},
        {"loop-members", [&](b::BuiltBbs& d) { b::LoopTree(d.File(base.mbr_file)); }},
        {"loop-subboards", [&](b::BuiltBbs& d) { b::LoopTree(d.File(d.subboard_file)); }},
    };
    for (const auto& [name, apply] : damage) {
      b::BuiltBbs damaged = board.built;
      try {
        apply(damaged);
      } catch (const std::exception&) {
        continue;  // this board has nothing that damage applies to
      }
      save(bn + "-" + name, {bi, 0, Difference(board, damaged), f::JournalSource::kNone, 0});
    }

    // Fields at the edges.
    const std::size_t bh = b::kBaseHeaderOffset;
    const std::int32_t last = base.messages.back().number;
    const std::vector<std::pair<std::string, std::vector<f::Patch>>> edges = {
        {"last-past-end", {Put32(f::kHdrPath, bh + b::kBaseLastMessage, last + 300)}},
        // The whole 32-bit range: a scan that visited every number would take minutes.
        {"last-at-the-top", {Put32(f::kHdrPath, bh + b::kBaseLastMessage, INT32_MAX)}},
        {"first-at-the-bottom",
         {Put32(f::kHdrPath, bh + b::kBaseFirstMessage, INT32_MIN),
          Put32(f::kHdrPath, bh + b::kBaseLastMessage, INT32_MAX)}},
        {"first-zero", {Put32(f::kHdrPath, bh + b::kBaseFirstMessage, 0)}},
        {"first-above-last", {Put32(f::kHdrPath, bh + b::kBaseFirstMessage, last + 1)}},
        {"count-zero", {Put32(f::kHdrPath, bh + b::kBaseMessageCount, 0)}},
        {"hdr-record-size-zero", {Put16(f::kHdrPath, 2, 0)}},
        {"hdr-data-offset-in-tables", {Put32(f::kHdrPath, 4, 140)}},
        {"hdr-free-head-past-end", {Put32(f::kHdrPath, 8, 1000)}},
        {"msg-record-size-255", {Put16(f::kMsgPath, 2, 255)}},
        {"msg-free-head-self", {Put32(f::kMsgPath, 8, 1)}},
        {"mbr-record-size-60", {Put16(f::kMbrPath, 2, 60)}},
        {"node-count-5", {Put16(f::kConfigPath, b::kConfigNodeCount, 5)}},
        {"node-number-3", {Put16(f::kConfigPath, b::kConfigNodeNumber, 3)}},
        {"config-version-199", {Put16(f::kConfigPath, b::kConfigVersion, 199)}},
        {"delay-method-0", {Overwrite(f::kConfigPath, b::kConfigDelayMethod, {0})}},
        {"hdr-cut-mid-record", {Truncate(f::kHdrPath, 8332 + 3 * 256 + 100)}},
        {"msg-cut-to-header", {Truncate(f::kMsgPath, 12)}},
        {"nodes-cut", {Truncate(f::kNodesPath, 100)}},
        {"no-mbr", {Remove(f::kMbrPath)}},
        {"no-user", {Remove(f::kUserPath)}},
    };
    for (const auto& [name, patches] : edges)
      save(bn + "-" + name, {bi, 0, patches, f::JournalSource::kNone, 0});

    // Planted journals: an empty one, and records of runs killed inside
    // their deletions, beside a backup, the kill's own files and the other
    // board, under a run, the check, the recovery and the discard.
    for (std::size_t c : {0u, 2u, 3u}) {
      f::BoardInput input{bi, c, {}, f::JournalSource::kRaw, 0};
      save(bn + "-journal-empty-args" + std::to_string(c), input);
    }
    const std::pair<f::JournalSource, const char*> sources[] = {
        {f::JournalSource::kBackup, "backup"},
        {f::JournalSource::kKilled, "killed"},
        {f::JournalSource::kOtherBoard, "other"}};
    for (const auto& [source, source_name] : sources) {
      for (int kill_after : {3, 10, 25}) {
        for (std::size_t c : {0u, 2u, 3u, 4u}) {
          save(bn + "-journal-" + source_name + "-kill" + std::to_string(kill_after) + "-args" +
                   std::to_string(c),
               {bi, c, {}, source, kill_after});
        }
      }
    }
    // The kill's own files, a field of a message's header changed since.
    save(bn + "-journal-killed-hdr-changed",
         {bi, 3, {Put32(f::kHdrPath, 8332 + 256 + 4, 0x7FFF)}, f::JournalSource::kKilled, 10});
  }
  std::printf("fuzz_corpus: %d seeds written to %s\n", written, dir.c_str());
  return 0;
}
