// The boards that the fuzz target patches: fixed builder boards, dated
// against a fixed day, so that an input means the same files on every run and
// on every day. Each board is a two-node or single-node BBS in C:\BBS with its
// data files in C:\BBS\DATA\ and its MAIL base in C:\BBS\MAIL\, as the
// end-to-end tests lay it out.
//
// Owns the images of the files (by DOS path) and the order in which an input
// names the files it may patch: CONFIG.SL2, NODES.SL2, USER.SL2,
// SUBBOARD.SL2, MAIL.HDR, MAIL.MSG, MAIL.MBR, MAIL.PCJ. Every other file of the board
// (FILEDIR.SL2, CHAT.SL2, the other subboards' bases) is loaded unpatched.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/builder/bbs_builder.h"

namespace postcull::fuzz {

using Bytes = std::vector<std::uint8_t>;

// The day the fake DOS shows; the boards' dates are set against it.
inline constexpr DosDate kFuzzToday{2026, 12, 22, 2};

inline constexpr const char* kConfigPath = "C:\\BBS\\CONFIG.SL2";
inline constexpr const char* kNodesPath = "C:\\BBS\\DATA\\NODES.SL2";
inline constexpr const char* kUserPath = "C:\\BBS\\DATA\\USER.SL2";
inline constexpr const char* kSubboardPath = "C:\\BBS\\DATA\\SUBBOARD.SL2";
inline constexpr const char* kHdrPath = "C:\\BBS\\MAIL\\MAIL.HDR";
inline constexpr const char* kMsgPath = "C:\\BBS\\MAIL\\MAIL.MSG";
inline constexpr const char* kMbrPath = "C:\\BBS\\MAIL\\MAIL.MBR";
// Beside the header file: the journal of the deletion in hand.
inline constexpr const char* kJournalPath = "C:\\BBS\\MAIL\\MAIL.PCJ";

// The files an input may patch, in the order of its file numbers: the
// first kBaseFileCount always, the journal (the last) only beside a planted
// one (board_input.h).
const std::vector<std::string>& PatchableFiles();
inline constexpr std::size_t kBaseFileCount = 7;

struct FuzzBoard {
  std::string name;
  builder::BuiltBbs built;
  std::map<std::string, Bytes> files;  // every file of the board, by DOS path
};

// The boards, built on first use and kept for the life of the process.
const std::vector<FuzzBoard>& FuzzBoards();

// "C:\BBS\..." of a builder key ("BBS/MAIL/MAIL.HDR").
std::string DosPathOfKey(const std::string& key);

}  // namespace postcull::fuzz
