/*
 * Plays one node working on a shared message base: it posts, reads, deletes and holds file locks
 * in a random mix, and logs how each operation ended. Run opens the three files and draws
 * operations by weight until a limit is reached. Post, Read and Delete choose messages through
 * PickMessage, which reads without the lock, so a message may be gone when the live call asks for
 * it; that is logged as a miss or a refusal. The random draws share one generator, so adding or
 * reordering a draw changes the rest of a run.
 */
#include "tools/nodesim/node_simulator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "multitask/multitask.h"
#include "recfile/shared_file.h"
#include "tools/builder/live_writer.h"

namespace postcull::nodesim {

namespace {

// Cuts at either kind of slash, so hold lines carry a bare name such as MAIL.HDR.
std::string FileNameOf(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// What was seen at picking time; it may be out of date by the time it is used, so callers go on by
// number alone.
struct NodeSimulator::Picked {
  std::int32_t number = 0;
  std::int32_t id = 0;
  builder::RecordNumber text_start = 0;
};

// Adding the node number gives nodes that share a seed different generator states; the product
// wraps modulo 2^64.
NodeSimulator::NodeSimulator(const NodeOptions& options, std::ostream& log)
    : options_(options),
      log_(log),
      rng_(options.seed * 0x9E37'79B9'7F4A'7C15ull + static_cast<std::uint64_t>(options.node)) {}

// Both ends are included: Between(1, 9) draws from 9 values. When high is not above low, it
// returns low without a draw.
int NodeSimulator::Between(int low, int high) {
  if (high <= low) return low;
  return low + static_cast<int>(rng_.Below(static_cast<std::uint64_t>(high - low) + 1));
}

bool NodeSimulator::Chance(int percent) {
  return static_cast<int>(rng_.Below(100)) < percent;
}

void NodeSimulator::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The loop may overshoot, so the resize cuts the text to exactly length bytes, at least 1. A short
// length cuts into the greeting: 5 leaves "Node ".
std::string NodeSimulator::Text(int length) {
  std::string text = "Node " + std::to_string(options_.node) + " writes:\r\n";
  while (static_cast<int>(text.size()) < length) {
    const int word = Between(1, 9);
    for (int k = 0; k < word; ++k) text += static_cast<char>('a' + rng_.Below(26));
    text += rng_.Below(8) == 0 ? "\r\n" : " ";
  }
  text.resize(static_cast<std::size_t>(std::max(length, 1)));
  return text;
}

// Tries up to 16 random records and passes over those without a usable message, or without text
// when with_text is set. False therefore does not mean an empty base: with one record in ten
// usable, all 16 tries fail about 18 times in 100.
bool NodeSimulator::PickMessage(builder::LiveBase& base, bool with_text, Picked& out) {
  try {
    const builder::RecordNumber count = builder::HeaderRecordCount(base);
    for (int tries = 0; tries < 16 && count > 0; ++tries) {
      const auto record =
          static_cast<builder::RecordNumber>(1 + rng_.Below(static_cast<std::uint64_t>(count)));
      std::optional<builder::LiveListing> m = builder::MessageAtRecord(base, record);
      if (!m || m->number <= 0 || (with_text && m->text_start == 0)) continue;
      out = Picked{m->number, m->id, m->text_start};
      return true;
    }
  } catch (const builder::LiveError&) {
    // A record read without the lock, while another node changed the file: nothing found.
  }
  return false;
}

void NodeSimulator::Post(builder::LiveBase& base) {
  builder::LiveMessage m;
  m.from = "NODE " + std::to_string(options_.node);
  if (Chance(options_.new_member_percent) || options_.recipients.empty()) {
    // The node number keeps invented names apart between nodes: node 3's seventh is USER 3-7. An
    // empty recipients list also ends here, so the draw below has something to choose from.
    m.to = "USER " + std::to_string(options_.node) + "-" + std::to_string(++new_names_);
  } else {
    m.to = options_.recipients[rng_.Below(options_.recipients.size())];
  }
  m.age_days = options_.ages.empty() ? 0 : options_.ages[rng_.Below(options_.ages.size())];
  m.times_read = Between(0, 3);
  Picked parent, sharer;
  if (Chance(options_.reply_percent) && PickMessage(base, false, parent)) {
    m.reply_to = parent.number;
  }
  if (Chance(options_.share_percent) && PickMessage(base, true, sharer)) {
    m.share_text_of = sharer.number;
    m.share_from_block = Between(0, 1);
    if (Chance(50)) m.text = Text(Between(1, 300));
  } else if (Chance(options_.no_text_percent)) {
    m.no_text = true;
  } else {
    m.text = Text(Between(1, std::max(options_.max_text, 1)));
  }
  // The floors rise with the highest keys this node has been given, and never drop below those set
  // in the options.
  m.number_floor = std::max(options_.number_floor, last_number_);
  m.id_floor = std::max(options_.id_floor, last_id_);
  m.key_step = std::max(options_.nodes, 1);
  m.key_phase = options_.node;

  builder::LiveAddResult r = builder::AddMessageLive(base, m);
  // Only a post with a link is tried again, with both links dropped. If the second try fails too,
  // the log holds a refused line and an error line for one operation.
  if (!r.added && (m.reply_to != 0 || m.share_text_of != 0)) {
    // The message it answers or shares text with may be gone since it was picked (or
    // its chain is shorter than the block asked for): it goes out as a thread of its own.
    WriteRefused(log_, "post", r.error);
    ++totals_.refusals;
    m.reply_to = 0;
    m.share_text_of = 0;
    m.share_from_block = 0;
    r = builder::AddMessageLive(base, m);
  }
  if (!r.added) {
    WriteError(log_, "post", r.error);
    ++totals_.errors;
    return;
  }
  last_number_ = std::max(last_number_, r.number);
  last_id_ = std::max(last_id_, r.id);
  ++totals_.posts;
  // The links come from m after any retry, so the entry shows the post as it was finally added.
  WritePost(log_, PostEntry{r.number, r.id, m.age_days, m.times_read, m.reply_to, m.share_text_of,
                            m.share_from_block, static_cast<int>(r.text_chain.size()),
                            TextDigest(r.text_data), m.from, m.to});
}

void NodeSimulator::Read(builder::LiveBase& base) {
  Picked p;
  if (!PickMessage(base, false, p)) {
    WriteMiss(log_, "read", 0);
    ++totals_.misses;
    return;
  }
  builder::LiveReadResult r = builder::ReadMessageLive(base, p.number);
  if (!r.error.empty()) {
    WriteError(log_, "read", r.error);
    ++totals_.errors;
  } else if (!r.found) {
    WriteMiss(log_, "read", p.number);
    ++totals_.misses;
  } else {
    ++totals_.reads;
    WriteRead(log_, ReadEntry{r.number, r.times_read, static_cast<int>(r.text_chain.size()),
                              TextDigest(r.text_data)});
  }
}

void NodeSimulator::Delete(builder::LiveBase& base) {
  Picked p;
  if (!PickMessage(base, false, p)) {
    WriteMiss(log_, "delete", 0);
    ++totals_.misses;
    return;
  }
  builder::LiveDeleteResult r = builder::DeleteMessageLive(base, p.number);
  if (!r.error.empty()) {
    WriteError(log_, "delete", r.error);
    ++totals_.errors;
  } else if (!r.deleted) {
    WriteMiss(log_, "delete", p.number);
    ++totals_.misses;
  } else {
    ++totals_.deletes;
    WriteDelete(log_, DeleteEntry{p.number, r.id});
  }
}

// The lock is kept while the node sleeps, so others that need it must wait. The log line is
// written after Unlock, so writing it does not lengthen the hold.
void NodeSimulator::Hold(RecordLiveFile& file, const std::string& name) {
  const int ms = Between(options_.hold_min_ms, options_.hold_max_ms);
  if (!file.Lock()) {
    WriteError(log_, "hold", "the lock of " + name + " was not granted");
    ++totals_.errors;
    return;
  }
  Sleep(ms);
  file.Unlock();
  ++totals_.holds;
  WriteHold(log_, name, ms);
}

int NodeSimulator::Run() {
  FileSharing sharing;
  InitMultitasking(sharing.Tasker);
  InitRecordFiles(sharing);
  sharing.FileOpenMode = kDenyNoneReadWrite;
  sharing.MultinodeMode = true;
  sharing.Tasker.DelayMethod = options_.delay_method;

  const std::string name = FileNameOf(options_.base);
  RecordLiveFile hdr(sharing, options_.base + ".HDR", options_.patience);
  RecordLiveFile msg(sharing, options_.base + ".MSG", options_.patience);
  RecordLiveFile mbr(sharing, options_.base + ".MBR", options_.patience);
  if (!hdr.Open() || !msg.Open() || !mbr.Open()) {
    // This exit writes no end line, so a reader of the log finds ended false.
    WriteError(log_, "open", "the base " + options_.base + " could not be opened");
    return kNodeExitNoBase;
  }
  builder::LiveBase base{hdr, msg, mbr, options_.filler_seed};

  const OperationMix& mix = options_.mix;
  const int weight = mix.post + mix.read + mix.remove + mix.hold;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(options_.seconds));
  while (weight > 0) {
    // A limit of 0 is switched off. Both are tested only between operations, so a hold or pause
    // under way can run past the deadline.
    if (options_.operations > 0 && totals_.operations >= options_.operations) break;
    if (options_.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
    int pick = static_cast<int>(rng_.Below(static_cast<std::uint64_t>(weight)));
    // Each subtraction moves pick past one share of the weight. With post 5, read 3, remove 1 and
    // hold 1, a pick of 6 becomes 1, then -2, and reads; 9 becomes 4, 1, 0 and holds.
    if ((pick -= mix.post) < 0) {
      Post(base);
    } else if ((pick -= mix.read) < 0) {
      Read(base);
    } else if ((pick -= mix.remove) < 0) {
      Delete(base);
    } else {
      switch (rng_.Below(3)) {
        case 0:
          Hold(hdr, name + ".HDR");
          break;
        case 1:
          Hold(msg, name + ".MSG");
          break;
        default:
          Hold(mbr, name + ".MBR");
          break;
      }
    }
    ++totals_.operations;
    Sleep(Between(options_.pause_min_ms, options_.pause_max_ms));
  }
  totals_.lock_refusals = hdr.lock_refusals() + msg.lock_refusals() + mbr.lock_refusals();
  totals_.longest_lock_wait_ms =
      std::max({hdr.longest_wait_ms(), msg.longest_wait_ms(), mbr.longest_wait_ms()});
  WriteEnd(log_, totals_);
  // Misses and refusals are expected between competing nodes and do not affect the exit code; only
  // errors do.
  return totals_.errors > 0 ? kNodeExitErrors : kNodeExitOk;
}

}  // namespace postcull::nodesim
