// The images of one message base (.HDR, .MSG, .MBR) built from a BaseDescription.
//
// The base is computed whole, as it stands after the BBS wrote its messages one by one
// in Number order: each reply went into its thread after the messages that ended its
// parent's replies, each header went into both hash chains in descending key order, onto
// the end of the base list and of its recipient's list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

// Builds the three files of base `name` into `files` under the given keys and returns the
// layout. The DOS file names (for the filler) are name + ".HDR" / ".MSG" / ".MBR".
BaseLayout BuildMessageBase(const BaseDescription& base, const std::string& name,
                            const std::string& hdr_key, const std::string& msg_key,
                            const std::string& mbr_key, std::uint64_t seed,
                            std::map<std::string, std::vector<std::uint8_t>>& files);

// The text a message gets when its description gives none.
std::string GeneratedText(std::int32_t number, const std::string& from, const std::string& to);

}  // namespace postcull::builder
