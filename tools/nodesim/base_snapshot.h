// What a message base holds, as the simulated nodes' logs are checked against it: every
// live header of the .HDR (a record whose Status is not FFh) with the fields a node sets
// and the TextDigest (node_log.h) of its text chain in the .MSG.
//
// It reads the file images itself and trusts nothing in them: a text chain that loops or
// leaves the file ends the walk there and marks the message's text as broken. It says
// nothing about the links between messages; the checker (tools/checker) judges those.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace postcull::nodesim {

struct SnapshotMessage {
  std::int32_t number = 0;
  std::int32_t id = 0;
  builder::RecordNumber record = 0;
  std::string from, to;
  builder::Date date{};
  std::int32_t times_read = 0;
  int blocks = 0;
  std::uint64_t digest = 0;
  bool text_broken = false;  // the chain looped or named a block outside the file
};

struct BaseSnapshot {
  std::map<std::int32_t, SnapshotMessage> messages;  // by Number (the last record holding it)
  int duplicates = 0;                                // live headers holding a Number twice
};

// From the images of a .HDR and a .MSG; files too short for their FileHeader hold nothing.
BaseSnapshot SnapshotBase(const std::vector<std::uint8_t>& hdr,
                          const std::vector<std::uint8_t>& msg);
// From the files at those host paths (an unreadable file holds nothing).
BaseSnapshot SnapshotBaseFiles(const std::string& hdr_path, const std::string& msg_path);

}  // namespace postcull::nodesim
