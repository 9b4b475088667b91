// The known index: what the program has learned of the two hash indexes of
// one open base, kept in memory so that a run stays linear in the size of the
// base. The base owns it (MessageBase::Known); nothing else does.
//
// What it holds, for each of the two tables (ByNumber, ById): the chain of
// every slot as the walk found it, in chain order (strictly descending keys),
// as pairs (key, record). So for each live header it knows its record, and
// for each chain its order: the header before each one, or the slot.
//
// How it is learned (Learn): once, at the start of a scan. Three passes read
// the header file in blocks of whole records: the first counts the live
// headers of each slot of both tables, the second puts each in its slot's
// room, which is then sorted by key, and the third checks every link against
// that order (the slot names the first, each header the next, the last
// none). A chain that passes is what a walk from its slot would find, since
// it holds every live header of its slot. Every other chain (a live header
// that no chain reaches, a free record in a chain, a node's change between
// the passes) is walked from its slot, reading only the first bytes of each
// header that the chain needs (Status, the key and the chain link of the
// table), every walk bounded by the record count. No lock is taken: the scan's
// lookups are made without one too, and nothing learned is used before it is
// checked. A walk that meets anything a sound base does not hold (a link
// outside the file, a free record in a chain, keys that do not descend, a key
// in another slot's chain, a key that is not positive) learns nothing of that
// chain in the ByNumber table, and nothing of the ById table: lookups and
// unlinks there walk from the head of the chain, as the reference does.
//
// An unsound ByNumber chain is walked once more as a lookup walks it (every
// link followed whatever the record holds, up to a link of 0, a link outside
// the file or a record met twice) to learn which of its slot's numbers a
// lookup can find there: a lookup of n goes down the chain while the keys are
// above n, so it finds only a key the chain holds, and it meets the chain's
// damage only when n lies below every key the chain holds. The scan visits,
// of that slot, the keys the chain holds and, when the chain ends in damage,
// the first number of the slot in its range (which meets the damage, as the
// reference's lookup of it does, when it lies below every key): the other
// numbers of the slot find nothing and change nothing. A deletion of this
// program that changes such a chain (its message's slot, or a record the
// chain passes) has the chain walked again, and the first number of the slot
// past the deleted one visited when the chain ends in damage. So the scan of
// a damaged base makes the lookups that can find or stop something, in the
// reference's order, and not one per number of a range that a damaged
// LastMessage can make billions long. The walks read at most twice the
// record count beside the passes' three reads of the file (the walks again
// after a deletion at most the record count each).
//
// How it is used: only as hints. Every record it names is read under the
// header file's lock before anything is done with it (the key matches, the
// Status byte is not FFh, the link names what it should); whatever fails the
// check is looked up by the walk as written (message_index.h), so a base that
// a node changed meanwhile is handled exactly as before.
//
// How it is kept: Forget takes out the Number and the Id of each message that
// this program deletes, once its deletion is made (after Commit, never while
// a deletion is being worked out). Changes that other nodes make are not
// learned; they show in the checks.
//
// Memory: 6 bytes per chain entry, so 12 bytes per live header, allocated
// once at Learn for the record count and never grown, and a fence of 4 bytes
// for every 32 entries of a chain (the searches' first steps). An entry packs the
// key's quotient by 1024 (the slot gives the rest; keys are positive, so the
// quotient is below 2^21) and the record (records lie below 2^23: a record's
// byte position fits in 31 bits, and records are 256 bytes). An unsound chain
// adds 8 bytes for each record its walk passes, and 4 for each number visited
// beside its keys.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "recfile/record_file.h"

namespace postcull {

struct MessageBase;
enum class IndexKind : std::uint8_t;

// The one switch between the two ways of walking the index. The reference
// walks every chain from its head for every lookup and every unlink, and
// visits every number of the scan's range; it is what the environment
// variable kChainWalkVariable set to "head" selects.
enum class ChainWalk : std::uint8_t { kFromKnownPlaces, kFromTheHead };
inline constexpr std::string_view kChainWalkVariable = "POSTCULL_CHAIN_WALK";

// The switch as the environment sets it.
ChainWalk ChainWalkOfEnvironment();

// How Learn finds the chains: by three passes over the header file in
// blocks, each chain they do not find whole walked as below; or by walking
// every chain from its slot, one header at a time. Both learn the same
// picture of a base that does not change meanwhile.
enum class ChainLearning : std::uint8_t { kInPasses, kByWalks };

// Bytes of a header that the chains need: Status, Number, Id, NumberChain,
// IdChain (offsets 0..16).
inline constexpr std::uint16_t kChainBytes = 17;

class KnownIndex {
 public:
  // Where a key stands in its chain, as learned.
  struct Place {
    RecordNumber record = 0;  // the header of the key; 0 when none is known
    RecordNumber before = 0;  // the header before it (or before where it would stand); 0: the slot
    std::int32_t before_key = 0;  // the key of `before`
    RecordNumber after = 0;       // the header after it (or after where it would stand); 0: the end
  };

  // Walks every chain of both tables of the base's header file, each table
  // on its own. True when the ByNumber table was learned, which the scan's
  // walk over the Numbers needs; a table whose picture is not sound is not
  // known afterwards.
  bool Learn(MessageBase& base, ChainLearning way = ChainLearning::kInPasses);
  // Forgets everything (a base closed, or opened again).
  void Clear();
  bool Known(IndexKind kind) const;

  Place Locate(IndexKind kind, std::int32_t key) const;
  // The record of `key`, 0 when none is known.
  RecordNumber RecordOf(IndexKind kind, std::int32_t key) const { return Locate(kind, key).record; }
  // The message with this Number and Id left the base by this program's deletion.
  void Forget(std::int32_t number, std::int32_t id);
  // The same, after a deletion that wrote the header records `written`
  // (sorted): the unsound ByNumber chains it changed are walked again.
  // Without `written` (a deletion finished from the journal, whose repair
  // may write more than its record says), every unsound chain is.
  void Forget(MessageBase& base, std::int32_t number, std::int32_t id,
              const std::vector<RecordNumber>* written);

  // The known Numbers in rising order, as the scan visits them: FirstNumber
  // starts the walk at the smallest known Number at or above `number`;
  // NextNumber gives the smallest known Number above `number` (a Number at or
  // above the one FirstNumber or the last NextNumber gave). Nothing when none.
  std::optional<std::int32_t> FirstNumber(std::int32_t number);
  std::optional<std::int32_t> NextNumber(std::int32_t number);

 private:
  // One chain entry: the key's quotient by 1024 and the record, in 6 bytes.
  struct Entry {
    std::array<std::uint8_t, 6> packed{};
  };
  // What a lookup can find in an unsound ByNumber chain, as it stood when
  // last walked.
  struct UnsoundChain {
    std::vector<std::int32_t> keys;     // keys of the slot the chain holds, rising, unique
    std::vector<RecordNumber> records;  // records the walk passed, rising, unique
    std::vector<std::int32_t> visits;   // further numbers to visit, rising, unique
    bool ends_in_damage = false;        // a link outside the file, or a loop
  };
  struct Table {
    std::vector<Entry> entries;               // every chain, slot by slot, in chain order
    std::array<std::uint32_t, 1024> begin{};  // first entry of each slot's chain
    std::array<std::uint32_t, 1024> size{};   // entries the chain still has
    std::array<bool, 1024> unsound{};         // chains left unknown (ByNumber only)
    std::vector<std::pair<std::int32_t, UnsoundChain>> damaged;  // (slot, chain), by slot
    // Every kFenceStride-th entry's quotient, slot by slot, once learned: a
    // search reads a few cache lines of them before the entries between two.
    std::vector<std::uint32_t> fences;
    std::array<std::uint32_t, 1024> fence_begin{};  // first fence of each slot's chain
    // The ByNumber table is searched in the scan's order: each slot's
    // searches come one after the other, a key at a time. The position last
    // found in each slot is tried first (and its neighbours); a search that
    // it does not answer is made in full.
    bool in_scan_order = false;
    mutable std::array<std::uint32_t, 1024> last_position{};
  };
  static constexpr std::uint32_t kFenceStride = 32;

  static Entry Pack(std::int32_t quotient, RecordNumber record);
  static std::int32_t QuotientOf(const Entry& e);
  static RecordNumber RecordOfEntry(const Entry& e);
  static std::int64_t KeyOf(const Entry& e, std::int32_t bucket);
  // The reads a table's walks may still make.
  struct WalkBudget {
    std::int64_t reads = 0;
    std::int64_t limit = 0;
  };
  // Walks slot `bucket`'s chain from `head`, appending its entries to `out`:
  // false when it meets what a sound chain does not hold, or the budget ends.
  static bool LearnChain(MessageBase& base, IndexKind kind, std::int32_t bucket, RecordNumber head,
                         std::int32_t records, WalkBudget& budget, std::vector<Entry>& out);
  // Walks the chains of a table. With `laid_out`, the chains the passes laid
  // out stay as they are, and each other chain is walked into its room
  // there: false, too, when one does not fit its room.
  static bool LearnTable(MessageBase& base, IndexKind kind, std::int32_t records, Table& table,
                         const std::bitset<1024>* laid_out);
  // The passes: every live header in its slot's room of both tables, in key
  // order, and `whole` set for each chain whose links say the same. False
  // when the file changed between the passes so much that the rooms do not
  // hold it (or its records cannot be packed).
  bool LearnInPasses(MessageBase& base, std::int32_t records,
                     std::array<std::bitset<1024>, 2>& whole);
  // Walks slot `bucket`'s ByNumber chain as a lookup does, reading at most
  // `budget` records (a walk cut short by it counts as ending in damage).
  static void WalkUnsound(MessageBase& base, std::int32_t bucket, std::int32_t records,
                          std::int64_t& budget, UnsoundChain& chain);
  static const UnsoundChain* DamagedChain(const Table& table, std::int32_t bucket);
  // The scan visits `number` of that chain's slot too.
  static void AddVisitTo(UnsoundChain& chain, std::int64_t number);
  static void ResetTable(Table& table);
  // The fences of every chain, from the entries as learned; RefreshFences,
  // of slot `bucket`'s from its entry `from` on, after the chain changed there.
  static void BuildFences(Table& table);
  static void RefreshFences(Table& table, std::int32_t bucket, std::uint32_t from);
  // Offers again the slot's next candidate above the scan's position.
  void Offer(std::int32_t bucket);
  // Index within slot `bucket`'s chain of the first entry whose key is not
  // above `key` (the chain's size when there is none).
  static std::uint32_t Position(const Table& table, std::int32_t bucket, std::int64_t key);
  // The same, by a search of the slot's fences and then of its entries.
  static std::uint32_t PositionBySearch(const Table& table, std::int32_t bucket, std::int64_t key);
  // The smallest key of slot `bucket`'s chain above `key`, if any.
  static std::optional<std::int32_t> SmallestAbove(const Table& table, std::int32_t bucket,
                                                   std::int64_t key);
  static void Erase(Table& table, std::int32_t key);

  std::array<bool, 2> known_{};  // ByNumber, ById: learned and sound
  std::array<Table, 2> tables_;  // ByNumber, ById
  // The scan's walk over the Numbers: a min-heap of (Number, slot), each the
  // smallest Number of its slot not yet given; an entry whose Number is not
  // its slot's offered_ one is stale and passed over.
  std::vector<std::pair<std::int32_t, std::int32_t>> next_;
  std::array<std::int64_t, 1024> offered_{};  // kNoneOffered when the slot offers nothing
  bool walking_ = false;                      // FirstNumber was called
  std::int32_t position_ = 0;                 // the Number the scan was given last
  std::int32_t records_ = 0;                  // the header file's record count when learned
};

}  // namespace postcull
