#include "msgbase/known_index.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr std::int32_t kSlotMask = kIndexSlotCount - 1;
constexpr int kSlotBits = 10;    // 1024 slots
constexpr int kRecordBits = 23;  // records below 2^23
constexpr std::int64_t kRecordLimit = std::int64_t{1} << kRecordBits;
constexpr std::uint64_t kRecordMask = (std::uint64_t{1} << kRecordBits) - 1;
constexpr std::string_view kFromTheHead = "head";
constexpr std::int64_t kNoneOffered = std::numeric_limits<std::int64_t>::min();

// The smallest number above `key` whose slot is `bucket`.
std::int64_t SlotNumberAbove(std::int64_t key, std::int32_t bucket) {
  std::int64_t n = ((key + 1) & ~std::int64_t{kSlotMask}) | bucket;
  if (n <= key) n += kIndexSlotCount;
  return n;
}

// The smallest value of a rising vector above `key`, if any.
std::optional<std::int64_t> FirstAbove(const std::vector<std::int32_t>& rising, std::int64_t key) {
  auto it = std::upper_bound(rising.begin(), rising.end(), key,
                             [](std::int64_t k, std::int32_t v) { return k < v; });
  if (it == rising.end()) return std::nullopt;
  return *it;
}

// Whether two rising vectors hold a value in common.
bool SharesARecord(const std::vector<RecordNumber>& a, const std::vector<RecordNumber>& b) {
  for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
    if (*x == *y) return true;
    if (*x < *y)
      ++x;
    else
      ++y;
  }
  return false;
}

template <typename T>
void SortUnique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::size_t TableOf(IndexKind kind) {
  return static_cast<std::size_t>(kind);
}

}  // namespace

ChainWalk ChainWalkOfEnvironment() {
  const std::optional<std::string> value = Os().GetEnvironment(kChainWalkVariable);
  return value && *value == kFromTheHead ? ChainWalk::kFromTheHead : ChainWalk::kFromKnownPlaces;
}

KnownIndex::Entry KnownIndex::Pack(std::int32_t quotient, RecordNumber record) {
  const std::uint64_t v =
      (static_cast<std::uint64_t>(quotient) << kRecordBits) | static_cast<std::uint64_t>(record);
  Entry e;
  for (std::size_t i = 0; i < e.packed.size(); ++i)
    e.packed[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return e;
}

namespace {
std::uint64_t Unpack(const std::array<std::uint8_t, 6>& packed) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) v |= std::uint64_t{packed[i]} << (8 * i);
  return v;
}
}  // namespace

std::int32_t KnownIndex::QuotientOf(const Entry& e) {
  return static_cast<std::int32_t>(Unpack(e.packed) >> kRecordBits);
}

RecordNumber KnownIndex::RecordOfEntry(const Entry& e) {
  return static_cast<RecordNumber>(Unpack(e.packed) & kRecordMask);
}

std::int64_t KnownIndex::KeyOf(const Entry& e, std::int32_t bucket) {
  return (std::int64_t{QuotientOf(e)} << kSlotBits) | bucket;
}

void KnownIndex::Clear() {
  known_.fill(false);
  for (Table& t : tables_) ResetTable(t);
  std::vector<std::pair<std::int32_t, std::int32_t>>().swap(next_);
  offered_.fill(kNoneOffered);
  walking_ = false;
  records_ = 0;
}

void KnownIndex::WalkUnsound(MessageBase& base, std::int32_t bucket, std::int32_t records,
                             std::int64_t& budget, UnsoundChain& chain) {
  RecordFile& hf = base.HeaderFile;
  chain.keys.clear();
  chain.records.clear();
  chain.ends_in_damage = false;
  RecordNumber current = 0;
  ReadBucket(base, current, IndexKind::kByNumber, bucket);
  std::unordered_set<RecordNumber> seen;
  std::uint8_t bytes[kMsgNumberChainOffset + 4];
  while (current != 0) {
    // A link outside the file stops a lookup with an error, and one back to
    // a record already passed goes round until the walk's bound stops it.
    if (current < 1 || current > records || !seen.insert(current).second || budget <= 0) {
      chain.ends_in_damage = true;
      break;
    }
    --budget;
    SharedRead(hf.file, bytes, RecordOffset(hf, current), static_cast<std::uint16_t>(sizeof bytes));
    const std::int32_t key = LoadLE<std::int32_t>(bytes + kMsgNumberOffset);
    if (BucketOf(key) == bucket) chain.keys.push_back(key);
    chain.records.push_back(current);
    current = LoadLE<std::int32_t>(bytes + kMsgNumberChainOffset);
  }
  SortUnique(chain.keys);
  SortUnique(chain.records);
}

const KnownIndex::UnsoundChain* KnownIndex::DamagedChain(const Table& table, std::int32_t bucket) {
  auto it = std::lower_bound(table.damaged.begin(), table.damaged.end(), bucket,
                             [](const auto& e, std::int32_t b) { return e.first < b; });
  return it != table.damaged.end() && it->first == bucket ? &it->second : nullptr;
}

void KnownIndex::AddVisitTo(UnsoundChain& chain, std::int64_t number) {
  if (number > std::numeric_limits<std::int32_t>::max()) return;
  chain.visits.push_back(static_cast<std::int32_t>(number));
  SortUnique(chain.visits);
}

void KnownIndex::ResetTable(Table& table) {
  std::vector<Entry>().swap(table.entries);
  table.begin.fill(0);
  table.size.fill(0);
  table.unsound.fill(false);
  std::vector<std::pair<std::int32_t, UnsoundChain>>().swap(table.damaged);
}

bool KnownIndex::LearnTable(MessageBase& base, IndexKind kind, std::int32_t records, Table& table) {
  RecordFile& hf = base.HeaderFile;
  std::uint8_t slots[kIndexTableSize];
  SharedRead(hf.file, slots, BucketOffset(kind, 0), static_cast<std::uint16_t>(kIndexTableSize));
  const std::size_t key_offset = kind == IndexKind::kByNumber ? kMsgNumberOffset : kMsgIdOffset;
  const std::size_t link_offset =
      kind == IndexKind::kByNumber ? kMsgNumberChainOffset : kMsgIdChainOffset;
  // Only the bytes up to this table's chain link are read.
  const auto needed = static_cast<std::uint16_t>(link_offset + 4);
  // The ByNumber table is learned chain by chain: a chain that is not sound
  // is left unknown (its numbers are visited one by one, from the head of
  // the chain) and the others are still learned. The ById table is all or
  // nothing. Either way the reads stay within twice the record count, so a
  // base whose chains all loop costs no more than two passes over it.
  const bool chain_by_chain = kind == IndexKind::kByNumber;
  const std::int64_t read_budget = std::int64_t{records} + kIndexSlotCount;
  std::int64_t reads = 0;
  std::int64_t unsound_budget = records;  // the walks of unsound chains, together
  table.entries.reserve(static_cast<std::size_t>(records));
  std::uint8_t bytes[kChainBytes];
  for (std::int32_t bucket = 0; bucket < kIndexSlotCount; ++bucket) {
    table.begin[bucket] = static_cast<std::uint32_t>(table.entries.size());
    RecordNumber current = LoadLE<std::int32_t>(slots + kIndexSlotSize * bucket);
    std::int64_t previous_key = std::numeric_limits<std::int64_t>::max();
    bool sound = true;
    std::int64_t chain_length = 0;
    while (current != 0) {
      // Every entry of a chain is a distinct record of the file, so a chain
      // that would hold more than the file's records goes round a loop.
      if (current < 1 || current > records || current >= kRecordLimit || ++chain_length > records ||
          ++reads > read_budget) {
        sound = false;
        break;
      }
      SharedRead(hf.file, bytes, RecordOffset(hf, current), needed);
      const std::int32_t key = LoadLE<std::int32_t>(bytes + key_offset);
      if (bytes[kMsgStatusOffset] == kFreeRecordMark || key <= 0 || (key & kSlotMask) != bucket ||
          key >= previous_key || table.entries.size() >= static_cast<std::size_t>(records)) {
        sound = false;
        break;
      }
      table.entries.push_back(Pack(key >> kSlotBits, current));
      previous_key = key;
      current = LoadLE<std::int32_t>(bytes + link_offset);
    }
    if (!sound) {
      if (!chain_by_chain || reads > read_budget) return false;
      table.entries.resize(table.begin[bucket]);
      table.unsound[bucket] = true;
      UnsoundChain chain;
      WalkUnsound(base, bucket, records, unsound_budget, chain);
      table.damaged.emplace_back(bucket, std::move(chain));
    }
    table.size[bucket] = static_cast<std::uint32_t>(table.entries.size()) - table.begin[bucket];
  }
  return true;
}

bool KnownIndex::Learn(MessageBase& base) {
  Clear();
  RecordFile& hf = base.HeaderFile;
  RequireRecordSize(hf, kMessageHeaderSize);
  const std::int32_t records = RecordCount(hf);
  records_ = std::max(records, 0);
  // Each table on its own: a damaged ById table leaves the scan its known
  // Numbers, and the lookups by Id walk from the head of their chains.
  for (IndexKind kind : {IndexKind::kByNumber, IndexKind::kById}) {
    Table& table = tables_[TableOf(kind)];
    known_[TableOf(kind)] = LearnTable(base, kind, std::max(records, 0), table);
    if (!known_[TableOf(kind)]) ResetTable(table);
  }
  return Known(IndexKind::kByNumber);
}

bool KnownIndex::Known(IndexKind kind) const {
  return known_[TableOf(kind)];
}

std::uint32_t KnownIndex::Position(const Table& table, std::int32_t bucket, std::int64_t key) {
  // The chain descends: the entries above `key` come first.
  const Entry* first = table.entries.data() + table.begin[bucket];
  const Entry* last = first + table.size[bucket];
  const Entry* at = std::partition_point(
      first, last, [bucket, key](const Entry& e) { return KeyOf(e, bucket) > key; });
  return static_cast<std::uint32_t>(at - first);
}

KnownIndex::Place KnownIndex::Locate(IndexKind kind, std::int32_t key) const {
  Place place;
  if (!Known(kind)) return place;
  const Table& table = tables_[TableOf(kind)];
  const std::int32_t bucket = BucketOf(key);
  if (table.unsound[bucket]) return place;  // nothing learned of this chain
  const std::uint32_t i = Position(table, bucket, key);
  const Entry* chain = table.entries.data() + table.begin[bucket];
  const std::uint32_t size = table.size[bucket];
  std::uint32_t after = i;
  if (i < size && KeyOf(chain[i], bucket) == key) {
    place.record = RecordOfEntry(chain[i]);
    after = i + 1;
  }
  if (i > 0) {
    place.before = RecordOfEntry(chain[i - 1]);
    place.before_key = static_cast<std::int32_t>(KeyOf(chain[i - 1], bucket));
  }
  if (after < size) place.after = RecordOfEntry(chain[after]);
  return place;
}

void KnownIndex::Erase(Table& table, std::int32_t key) {
  const std::int32_t bucket = BucketOf(key);
  const std::uint32_t i = Position(table, bucket, key);
  Entry* chain = table.entries.data() + table.begin[bucket];
  std::uint32_t& size = table.size[bucket];
  if (i >= size || KeyOf(chain[i], bucket) != key) return;
  std::move(chain + i + 1, chain + size, chain + i);
  --size;
}

void KnownIndex::Forget(std::int32_t number, std::int32_t id) {
  if (Known(IndexKind::kByNumber)) Erase(tables_[TableOf(IndexKind::kByNumber)], number);
  if (Known(IndexKind::kById)) Erase(tables_[TableOf(IndexKind::kById)], id);
}

void KnownIndex::Forget(MessageBase& base, std::int32_t number, std::int32_t id,
                        const std::vector<RecordNumber>* written) {
  Forget(number, id);
  if (!Known(IndexKind::kByNumber)) return;
  for (auto& [bucket, chain] : tables_[TableOf(IndexKind::kByNumber)].damaged) {
    // The deletion unlinked its message from its own slot's chain, and wrote
    // (and freed) records that another damaged chain may pass.
    if (written != nullptr && bucket != BucketOf(number) && !SharesARecord(*written, chain.records))
      continue;
    std::int64_t budget = records_;
    WalkUnsound(base, bucket, records_, budget, chain);
    if (!walking_) continue;
    // Below every key left, the next lookup of the slot meets the damage.
    if (chain.ends_in_damage) AddVisitTo(chain, SlotNumberAbove(position_, bucket));
    Offer(bucket);
  }
}

void KnownIndex::Offer(std::int32_t bucket) {
  const std::optional<std::int32_t> k =
      SmallestAbove(tables_[TableOf(IndexKind::kByNumber)], bucket, position_);
  const std::int64_t offer = k ? *k : kNoneOffered;
  if (offer == offered_[bucket]) return;
  offered_[bucket] = offer;
  if (k) {
    next_.emplace_back(*k, bucket);
    std::push_heap(next_.begin(), next_.end(), std::greater<>());
  }
}

std::optional<std::int32_t> KnownIndex::SmallestAbove(const Table& table, std::int32_t bucket,
                                                      std::int64_t key) {
  if (table.unsound[bucket]) {
    // What a lookup can find or stop at in the damaged chain, and the
    // numbers to visit beside.
    const UnsoundChain* chain = DamagedChain(table, bucket);
    if (chain == nullptr) return std::nullopt;
    const std::optional<std::int64_t> a = FirstAbove(chain->keys, key);
    const std::optional<std::int64_t> b = FirstAbove(chain->visits, key);
    if (!a && !b) return std::nullopt;
    return static_cast<std::int32_t>(a && b ? std::min(*a, *b) : a ? *a : *b);
  }
  const std::uint32_t i = Position(table, bucket, key);
  if (i == 0) return std::nullopt;
  return static_cast<std::int32_t>(KeyOf(table.entries[table.begin[bucket] + i - 1], bucket));
}

std::optional<std::int32_t> KnownIndex::FirstNumber(std::int32_t number) {
  next_.clear();
  offered_.fill(kNoneOffered);
  walking_ = false;
  if (!Known(IndexKind::kByNumber)) return std::nullopt;
  Table& table = tables_[TableOf(IndexKind::kByNumber)];
  // A damaged chain's first number of the range: below every key the chain
  // holds, its lookup meets the damage.
  for (auto& [bucket, chain] : table.damaged)
    if (chain.ends_in_damage) AddVisitTo(chain, SlotNumberAbove(std::int64_t{number} - 1, bucket));
  for (std::int32_t bucket = 0; bucket < kIndexSlotCount; ++bucket) {
    if (auto k = SmallestAbove(table, bucket, std::int64_t{number} - 1)) {
      next_.emplace_back(*k, bucket);
      offered_[bucket] = *k;
    }
  }
  std::make_heap(next_.begin(), next_.end(), std::greater<>());
  walking_ = true;
  if (next_.empty()) return std::nullopt;
  position_ = next_.front().first;
  return position_;
}

std::optional<std::int32_t> KnownIndex::NextNumber(std::int32_t number) {
  const Table& table = tables_[TableOf(IndexKind::kByNumber)];
  while (!next_.empty() &&
         (next_.front().first <= number || next_.front().first != offered_[next_.front().second])) {
    std::pop_heap(next_.begin(), next_.end(), std::greater<>());
    const auto [given, bucket] = next_.back();
    next_.pop_back();
    if (given != offered_[bucket]) continue;  // stale: the slot offers another now
    offered_[bucket] = kNoneOffered;
    if (auto k = SmallestAbove(table, bucket, number)) {
      offered_[bucket] = *k;
      next_.emplace_back(*k, bucket);
      std::push_heap(next_.begin(), next_.end(), std::greater<>());
    }
  }
  if (next_.empty()) return std::nullopt;
  position_ = next_.front().first;
  return position_;
}

}  // namespace postcull
