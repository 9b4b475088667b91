// The log of a simulated node: one line per operation, fields separated by tabs, each
// line written and flushed when its operation has ended, so that a node stopped at any
// moment leaves the record of every change it made. Tests read it back with ReadNodeLog.
//
//   post    <number> <id> <age days> <times read> <reply to> <shares text of> <from block>
//           <blocks> <digest> <from> <to>
//   read    <number> <times read after the read> <blocks> <digest>
//   delete  <number> <id>
//   hold    <file> <milliseconds>
//   miss    <operation> <number>   the message picked was gone when it was asked for
//                                  (0: no message was found to pick)
//   refused <operation> <reason>   a change the base did not allow at that moment (the
//                                  message it replies to, or shares text with, was gone)
//   error   <operation> <reason>   a change that failed: damage found, a lock never granted
//   end     <operations> <posts> <reads> <deletes> <holds> <misses> <refusals> <errors>
//           <lock refusals> <longest lock wait ms>
//
// <longest lock wait ms> is the longest time, in whole milliseconds, from a lock's
// first request to its grant (or to giving it up), over every lock the node asked
// for, the lock of each file's open included.
//
// <digest> is TextDigest of the message's text chain: bytes 1..251 of every block, in
// chain order. <reply to> and <shares text of> are Numbers, 0 for none. Names hold no tab.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace postcull::nodesim {

// FNV-1a, 64 bits, over the text data of a chain.
std::uint64_t TextDigest(const std::vector<std::uint8_t>& text_data);

struct PostEntry {
  std::int32_t number = 0, id = 0;
  int age_days = 0;
  std::int32_t times_read = 0;
  std::int32_t reply_to = 0, share_text_of = 0;
  int share_from_block = 0;
  int blocks = 0;
  std::uint64_t digest = 0;
  std::string from, to;
};

struct ReadEntry {
  std::int32_t number = 0;
  std::int32_t times_read = 0;
  int blocks = 0;
  std::uint64_t digest = 0;
};

struct DeleteEntry {
  std::int32_t number = 0, id = 0;
};

struct NodeTotals {
  std::int64_t operations = 0, posts = 0, reads = 0, deletes = 0, holds = 0, misses = 0,
               refusals = 0, errors = 0, lock_refusals = 0, longest_lock_wait_ms = 0;
};

struct NodeLog {
  std::vector<PostEntry> posts;
  std::vector<ReadEntry> reads;
  std::vector<DeleteEntry> deletes;
  std::vector<std::string> errors;     // "<operation>: <reason>"
  std::vector<std::string> malformed;  // lines that are none of the above
  bool ended = false;                  // the end line was written
  NodeTotals totals;                   // from the end line
};

void WritePost(std::ostream& out, const PostEntry& e);
void WriteRead(std::ostream& out, const ReadEntry& e);
void WriteDelete(std::ostream& out, const DeleteEntry& e);
void WriteHold(std::ostream& out, const std::string& file, int ms);
void WriteMiss(std::ostream& out, const std::string& operation, std::int32_t number);
void WriteRefused(std::ostream& out, const std::string& operation, const std::string& reason);
void WriteError(std::ostream& out, const std::string& operation, const std::string& reason);
void WriteEnd(std::ostream& out, const NodeTotals& t);

NodeLog ReadNodeLog(std::istream& in);
// The log in a file; an unreadable file gives an empty log with ended false.
NodeLog ReadNodeLogFile(const std::string& path);

}  // namespace postcull::nodesim
