#include "msgbase/known_index.h"

#include <algorithm>
#include <bitset>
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
  std::vector<std::uint32_t>().swap(table.fences);
  table.fence_begin.fill(0);
}

bool KnownIndex::LearnChain(MessageBase& base, IndexKind kind, std::int32_t bucket,
                            RecordNumber head, std::int32_t records, WalkBudget& budget,
                            std::vector<Entry>& out) {
  RecordFile& hf = base.HeaderFile;
  const std::size_t key_offset = kind == IndexKind::kByNumber ? kMsgNumberOffset : kMsgIdOffset;
  const std::size_t link_offset =
      kind == IndexKind::kByNumber ? kMsgNumberChainOffset : kMsgIdChainOffset;
  // Only the bytes up to this table's chain link are read.
  const auto needed = static_cast<std::uint16_t>(link_offset + 4);
  std::uint8_t bytes[kChainBytes];
  RecordNumber current = head;
  std::int64_t previous_key = std::numeric_limits<std::int64_t>::max();
  std::int64_t chain_length = 0;
  while (current != 0) {
    // Every entry of a chain is a distinct record of the file, so a chain
    // that would hold more than the file's records goes round a loop.
    if (current < 1 || current > records || current >= kRecordLimit || ++chain_length > records ||
        ++budget.reads > budget.limit) {
      return false;
    }
    SharedRead(hf.file, bytes, RecordOffset(hf, current), needed);
    const std::int32_t key = LoadLE<std::int32_t>(bytes + key_offset);
    if (bytes[kMsgStatusOffset] == kFreeRecordMark || key <= 0 || (key & kSlotMask) != bucket ||
        key >= previous_key || out.size() >= static_cast<std::size_t>(records)) {
      return false;
    }
    out.push_back(Pack(key >> kSlotBits, current));
    previous_key = key;
    current = LoadLE<std::int32_t>(bytes + link_offset);
  }
  return true;
}

bool KnownIndex::LearnTable(MessageBase& base, IndexKind kind, std::int32_t records, Table& table,
                            const std::bitset<1024>* laid_out) {
  RecordFile& hf = base.HeaderFile;
  std::uint8_t slots[kIndexTableSize];
  SharedRead(hf.file, slots, BucketOffset(kind, 0), static_cast<std::uint16_t>(kIndexTableSize));
  // The ByNumber table is learned chain by chain: a chain that is not sound
  // is left unknown (its numbers are visited one by one, from the head of
  // the chain) and the others are still learned. The ById table is all or
  // nothing. Either way the reads stay within twice the record count, so a
  // base whose chains all loop costs no more than two passes over it.
  const bool chain_by_chain = kind == IndexKind::kByNumber;
  WalkBudget budget{0, std::int64_t{records} + kIndexSlotCount};
  std::int64_t unsound_budget = records;  // the walks of unsound chains, together
  if (laid_out == nullptr) table.entries.reserve(static_cast<std::size_t>(records));
  std::vector<Entry> walked;
  for (std::int32_t bucket = 0; bucket < kIndexSlotCount; ++bucket) {
    // A chain the passes found whole stays as they laid it out (LearnInPasses).
    if (laid_out != nullptr && laid_out->test(static_cast<std::size_t>(bucket))) continue;
    const RecordNumber head = LoadLE<std::int32_t>(slots + kIndexSlotSize * bucket);
    bool sound = true;
    if (laid_out == nullptr) {
      table.begin[bucket] = static_cast<std::uint32_t>(table.entries.size());
      sound = LearnChain(base, kind, bucket, head, records, budget, table.entries);
      if (!sound) table.entries.resize(table.begin[bucket]);
      table.size[bucket] = static_cast<std::uint32_t>(table.entries.size()) - table.begin[bucket];
    } else {
      // The walk finds live headers of this slot, each of which the passes
      // gave room here; a base that changed meanwhile may not fit, and is
      // then learned by walks alone.
      walked.clear();
      sound = LearnChain(base, kind, bucket, head, records, budget, walked);
      if (walked.size() > table.size[bucket]) return false;
      std::copy(walked.begin(), walked.end(), table.entries.begin() + table.begin[bucket]);
      table.size[bucket] = sound ? static_cast<std::uint32_t>(walked.size()) : 0;
    }
    if (!sound) {
      if (!chain_by_chain || budget.reads > budget.limit) return false;
      table.unsound[bucket] = true;
      UnsoundChain chain;
      WalkUnsound(base, bucket, records, unsound_budget, chain);
      table.damaged.emplace_back(bucket, std::move(chain));
    }
  }
  return true;
}

namespace {

// The header records of the file in order, read in blocks of whole records.
template <typename Visit>
void ForEachHeader(RecordFile& hf, std::int32_t records, Visit visit) {
  constexpr std::int32_t kRecordsABlock = 128;  // 32 KB a read
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kRecordsABlock) * kMessageHeaderSize);
  for (std::int32_t first = 1; first <= records; first += kRecordsABlock) {
    const std::int32_t n = std::min(kRecordsABlock, records - first + 1);
    SharedRead(hf.file, block.data(), RecordOffset(hf, first),
               static_cast<std::uint16_t>(n * kMessageHeaderSize));
    for (std::int32_t i = 0; i < n; ++i)
      visit(first + i, block.data() + static_cast<std::size_t>(i) * kMessageHeaderSize);
  }
}

constexpr std::array<std::size_t, 2> kKeyOffsets = {kMsgNumberOffset, kMsgIdOffset};
constexpr std::array<std::size_t, 2> kLinkOffsets = {kMsgNumberChainOffset, kMsgIdChainOffset};

}  // namespace

bool KnownIndex::LearnInPasses(MessageBase& base, std::int32_t records,
                               std::array<std::bitset<1024>, 2>& whole) {
  RecordFile& hf = base.HeaderFile;
  if (records >= kRecordLimit) return false;
  // The first pass counts the live headers of each slot, and gives each slot
  // its room; the second puts every live header in its slot's room.
  for (Table& table : tables_) table.size.fill(0);
  ForEachHeader(hf, records, [&](RecordNumber, const std::uint8_t* h) {
    if (h[kMsgStatusOffset] == kFreeRecordMark) return;
    for (std::size_t t = 0; t < 2; ++t) {
      const std::int32_t key = LoadLE<std::int32_t>(h + kKeyOffsets[t]);
      if (key > 0) ++tables_[t].size[static_cast<std::size_t>(key & kSlotMask)];
    }
  });
  for (Table& table : tables_) {
    std::uint32_t at = 0;
    for (std::int32_t b = 0; b < kIndexSlotCount; ++b) {
      table.begin[b] = at;
      at += table.size[b];
      table.size[b] = 0;
    }
    if (at > static_cast<std::uint32_t>(records)) return false;
    table.entries.reserve(static_cast<std::size_t>(records));
    table.entries.resize(at);
  }
  bool fits = true;
  ForEachHeader(hf, records, [&](RecordNumber r, const std::uint8_t* h) {
    if (h[kMsgStatusOffset] == kFreeRecordMark) return;
    for (std::size_t t = 0; t < 2; ++t) {
      Table& table = tables_[t];
      const std::int32_t key = LoadLE<std::int32_t>(h + kKeyOffsets[t]);
      if (key <= 0) continue;
      const auto b = static_cast<std::size_t>(key & kSlotMask);
      const std::uint32_t room =
          (b + 1 < kIndexSlotCount ? table.begin[b + 1] : table.entries.size()) - table.begin[b];
      // A node that posted between the passes; the walks decide instead.
      if (table.size[b] == room) {
        fits = false;
        return;
      }
      table.entries[table.begin[b] + table.size[b]++] = Pack(key >> kSlotBits, r);
    }
  });
  if (!fits) return false;
  // Each slot's headers in chain order (keys descending): the chain the
  // walk from the slot would find, if the links say so.
  for (std::size_t t = 0; t < 2; ++t) {
    Table& table = tables_[t];
    whole[t].set();
    for (std::int32_t b = 0; b < kIndexSlotCount; ++b) {
      Entry* first = table.entries.data() + table.begin[b];
      Entry* last = first + table.size[b];
      // Two headers of one key: the third pass finds the second of them
      // where the first stands.
      std::sort(first, last,
                [](const Entry& x, const Entry& y) { return QuotientOf(x) > QuotientOf(y); });
    }
  }
  // The third pass checks every link against that order: the slot names the
  // first header, each header the next, and the last none.
  for (std::size_t t = 0; t < 2; ++t) {
    std::uint8_t slots[kIndexTableSize];
    SharedRead(hf.file, slots, BucketOffset(static_cast<IndexKind>(t), 0),
               static_cast<std::uint16_t>(kIndexTableSize));
    const Table& table = tables_[t];
    for (std::int32_t b = 0; b < kIndexSlotCount; ++b) {
      const RecordNumber head = LoadLE<std::int32_t>(slots + kIndexSlotSize * b);
      const RecordNumber first =
          table.size[b] > 0 ? RecordOfEntry(table.entries[table.begin[b]]) : 0;
      if (head != first) whole[t].reset(static_cast<std::size_t>(b));
    }
  }
  ForEachHeader(hf, records, [&](RecordNumber r, const std::uint8_t* h) {
    if (h[kMsgStatusOffset] == kFreeRecordMark) return;
    for (std::size_t t = 0; t < 2; ++t) {
      const Table& table = tables_[t];
      const std::int32_t key = LoadLE<std::int32_t>(h + kKeyOffsets[t]);
      if (key <= 0) continue;
      const std::int32_t b = key & kSlotMask;
      if (!whole[t].test(static_cast<std::size_t>(b))) continue;
      const std::uint32_t i = Position(table, b, key);
      const Entry* chain = table.entries.data() + table.begin[b];
      const RecordNumber next = i + 1 < table.size[b] ? RecordOfEntry(chain[i + 1]) : 0;
      if (i >= table.size[b] || RecordOfEntry(chain[i]) != r ||
          LoadLE<std::int32_t>(h + kLinkOffsets[t]) != next) {
        whole[t].reset(static_cast<std::size_t>(b));
      }
    }
  });
  return true;
}

bool KnownIndex::Learn(MessageBase& base, ChainLearning way) {
  Clear();
  tables_[TableOf(IndexKind::kByNumber)].in_scan_order = true;
  RecordFile& hf = base.HeaderFile;
  RequireRecordSize(hf, kMessageHeaderSize);
  const std::int32_t records = RecordCount(hf);
  records_ = std::max(records, 0);
  // Three passes over the file in blocks find the chains of a sound base,
  // far fewer reads than a walk of each chain, one header at a time; a
  // chain the passes do not find whole (damage, or a node's change between
  // them) is walked as before, and a base that changed too much to fit the
  // passes' room is learned by walks alone.
  std::array<std::bitset<1024>, 2> whole{};
  const bool passes = way == ChainLearning::kInPasses && LearnInPasses(base, records_, whole);
  if (!passes) {
    for (Table& t : tables_) ResetTable(t);
  }
  // Each table on its own: a damaged ById table leaves the scan its known
  // Numbers, and the lookups by Id walk from the head of their chains.
  for (IndexKind kind : {IndexKind::kByNumber, IndexKind::kById}) {
    Table& table = tables_[TableOf(kind)];
    bool known = LearnTable(base, kind, records_, table, passes ? &whole[TableOf(kind)] : nullptr);
    if (!known && passes) {
      // The passes' room did not hold what the walks found: by walks alone.
      ResetTable(table);
      known = LearnTable(base, kind, records_, table, nullptr);
    }
    known_[TableOf(kind)] = known;
    if (known) BuildFences(table);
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
  const std::uint32_t size = table.size[bucket];
  auto above = [bucket, key](const Entry& e) { return KeyOf(e, bucket) > key; };
  if (table.in_scan_order) {
    // The answer is the i whose entries before it are above `key` and whose
    // entries from it on are not: checked at the last answer and beside it.
    std::uint32_t& last = table.last_position[bucket];
    for (const std::uint32_t i : {last, last - 1, last + 1}) {
      if (i > size) continue;  // last - 1 of 0 wraps past every size
      if ((i == 0 || above(first[i - 1])) && (i == size || !above(first[i]))) return last = i;
    }
    return last = PositionBySearch(table, bucket, key);
  }
  return PositionBySearch(table, bucket, key);
}

std::uint32_t KnownIndex::PositionBySearch(const Table& table, std::int32_t bucket,
                                           std::int64_t key) {
  const Entry* first = table.entries.data() + table.begin[bucket];
  const std::uint32_t size = table.size[bucket];
  auto above = [bucket, key](const Entry& e) { return KeyOf(e, bucket) > key; };
  if (table.fences.empty())
    return static_cast<std::uint32_t>(std::partition_point(first, first + size, above) - first);
  // The fences above `key` first: the first entry not above it lies after
  // the last of them and at or before the next fence (or the end).
  const std::uint32_t* fence = table.fences.data() + table.fence_begin[bucket];
  const std::uint32_t fences = (size + kFenceStride - 1) / kFenceStride;
  const auto j = static_cast<std::uint32_t>(
      std::partition_point(fence, fence + fences,
                           [bucket, key](std::uint32_t q) {
                             return ((std::int64_t{q} << kSlotBits) | bucket) > key;
                           }) -
      fence);
  if (j == 0) return 0;
  const std::uint32_t from = (j - 1) * kFenceStride + 1;
  const std::uint32_t to = std::min(j * kFenceStride, size);
  return static_cast<std::uint32_t>(std::partition_point(first + from, first + to, above) - first);
}

void KnownIndex::BuildFences(Table& table) {
  std::size_t total = 0;
  for (std::uint32_t size : table.size) total += (size + kFenceStride - 1) / kFenceStride;
  table.fences.clear();
  table.fences.reserve(total);
  for (std::int32_t b = 0; b < kIndexSlotCount; ++b) {
    table.fence_begin[b] = static_cast<std::uint32_t>(table.fences.size());
    for (std::uint32_t i = 0; i < table.size[b]; i += kFenceStride)
      table.fences.push_back(
          static_cast<std::uint32_t>(QuotientOf(table.entries[table.begin[b] + i])));
  }
}

void KnownIndex::RefreshFences(Table& table, std::int32_t bucket, std::uint32_t from) {
  if (table.fences.empty()) return;
  const Entry* chain = table.entries.data() + table.begin[bucket];
  std::uint32_t* fence = table.fences.data() + table.fence_begin[bucket];
  // A chain only shrinks: its fences stay within the room they were given.
  for (std::uint32_t j = from / kFenceStride; j * kFenceStride < table.size[bucket]; ++j)
    fence[j] = static_cast<std::uint32_t>(QuotientOf(chain[j * kFenceStride]));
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
  RefreshFences(table, bucket, i);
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
