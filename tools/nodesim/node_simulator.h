// A simulated BBS node: one process that works on a message base as a node of the BBS
// does, while other nodes and POSTCULL share the files. It opens the base's three files
// through the program's record-file layer (record_live_file.h), on the BBS's terms
// (deny-none opens, MultinodeMode on), and makes every change through the live writer
// (tools/builder/live_writer.h) under the lock protocol.
//
// From a seed it makes a random mix of operations, each followed by a pause:
//   post    a new message from "NODE <n>": to one of the recipients, or now and then to a
//           new name (which gets a member record); a new thread or a reply to a message
//           in the base; its own text (new or free blocks), none, or sharing the text of
//           another message from one of its first blocks on; dated one of the ages
//   read    a message in the base: its TimesRead goes up by one, its text is read
//   delete  a message in the base, as the BBS deletes it
//   hold    the lock of one of the three files, for a while, as a node does while it
//           works, without changing anything
// until the operation count or the time is reached (whichever comes first). Messages
// are picked at random header records, looked at without a lock; a message gone by the
// time it is asked for is a miss.
//
// Keys: a node posts Numbers and Ids that are its node number modulo the node count,
// above the floors it is given (the highest keys of the base it starts on) and above
// every key it has posted, so simulated nodes never post the same key and no key is used
// twice, even after the message that held the highest one is deleted.
//
// Everything it does is logged (node_log.h) to the stream it is given.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/builder/filler.h"
#include "tools/builder/live_writer.h"
#include "tools/nodesim/node_log.h"
#include "tools/nodesim/record_live_file.h"

namespace postcull::nodesim {

// Relative weights of the operations.
struct OperationMix {
  int post = 40, read = 30, remove = 15, hold = 15;
};

struct NodeOptions {
  std::string base;  // the base's path without extension (DOS, e.g. C:\BBS\MAIL\MAIL)
  int node = 1;      // this node's number, 1..nodes
  int nodes = 1;     // simulated nodes that share the base's keys
  std::uint64_t seed = 1;
  std::int64_t operations = 0;  // 0: no bound by count
  double seconds = 0;           // 0: no bound by time
  OperationMix mix{};
  int hold_min_ms = 20, hold_max_ms = 200;
  int pause_min_ms = 0, pause_max_ms = 20;
  std::vector<int> ages = {0, 10, 40, 400};  // days before today of the messages posted
  std::vector<std::string> recipients = {"SYSOP", "JOHN SMITH", "MARY JONES"};
  int new_member_percent = 5;  // posts to a name that has no member record yet
  int reply_percent = 40;
  int share_percent = 15;
  int no_text_percent = 10;
  int max_text = 900;             // bytes of a message's own text, at most
  std::int32_t number_floor = 0;  // Numbers posted are above this
  std::int32_t id_floor = 0;      // Ids posted are above this
  std::uint64_t filler_seed = builder::kDefaultSeed;
  std::uint8_t delay_method = 3;  // the clock of the record-file layer's lock waits
  LockPatience patience{};
};

inline constexpr int kNodeExitOk = 0;
inline constexpr int kNodeExitErrors = 1;  // some operation logged an error
inline constexpr int kNodeExitUsage = 64;
inline constexpr int kNodeExitNoBase = 66;  // a file of the base could not be opened

class NodeSimulator {
 public:
  // Needs the platform installed (SetPlatform).
  NodeSimulator(const NodeOptions& options, std::ostream& log);

  // Opens the base, runs the operations, logs the end line; returns the exit code.
  int Run();
  const NodeTotals& totals() const { return totals_; }

 private:
  struct Picked;
  bool PickMessage(builder::LiveBase& base, bool with_text, Picked& out);
  void Post(builder::LiveBase& base);
  void Read(builder::LiveBase& base);
  void Delete(builder::LiveBase& base);
  void Hold(RecordLiveFile& file, const std::string& name);
  std::string Text(int length);
  int Between(int low, int high);
  bool Chance(int percent);
  void Sleep(int ms);

  NodeOptions options_;
  std::ostream& log_;
  builder::SplitMix rng_;
  NodeTotals totals_;
  std::int32_t last_number_ = 0;  // the highest Number this node has posted
  std::int32_t last_id_ = 0;      // the highest Id this node has posted
  int new_names_ = 0;
};

}  // namespace postcull::nodesim
