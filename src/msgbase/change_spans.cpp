#include "msgbase/change_spans.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <tuple>

#include "msgbase/message_base.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

using Field = std::pair<std::int32_t, std::int32_t>;

// The field among `fields` ({offset, size} from `base`) that holds `pos`;
// the byte alone when none does.
Field InTable(std::int32_t base, std::int32_t pos,
              std::initializer_list<std::pair<int, int>> fields) {
  for (auto [at, size] : fields)
    if (pos >= base + at && pos < base + at + size) return {base + at, base + at + size};
  return {pos, pos + 1};
}

std::int32_t RecordStart(const RecordFile& rf, std::int32_t pos) {
  return rf.data_offset + (pos - rf.data_offset) / rf.record_size * rf.record_size;
}

// The first index in [from, n) where `a` and `b` differ; n when none does.
// Eight bytes at a time: most of an extent is a whole record whose bytes a
// change leaves as they were.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                            std::size_t n) {
  std::size_t i = from;
  for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// One extent: writes of one file that overlap, laid over one another.
struct Extent {
  JournalFile file = JournalFile::kHeader;
  std::int32_t begin = 0, end = 0;
  std::size_t at = 0;  // its bytes before at Extents::bytes[at], after them its bytes after
  std::size_t Size() const { return static_cast<std::size_t>(end - begin); }
};

// The extents of a change, by file (in the order of their JournalFile
// values) and then by position, their bytes in one buffer.
struct Extents {
  std::vector<Extent> list;
  std::vector<std::uint8_t> bytes;
  // The writes of each extent, rising: those of list[k] are
  // writes_in[first_write[k] .. first_write[k + 1]).
  std::vector<std::uint32_t> writes_in;
  std::vector<std::uint32_t> first_write;
  std::uint8_t* Before(const Extent& e) { return bytes.data() + e.at; }
  std::uint8_t* After(const Extent& e) { return bytes.data() + e.at + e.Size(); }
};

// The base's three files, in the order of their JournalFile values.
constexpr JournalFile kFiles[] = {JournalFile::kHeader, JournalFile::kText, JournalFile::kMember};

JournalFile FileOfWrite(MessageBase& base, const SharedFile* f) {
  for (JournalFile j : kFiles)
    if (&FileOf(base, j).file == f) return j;
  std::abort();  // a write of a file the change does not own
}

// A range written.
struct Range {
  JournalFile file;
  std::int32_t begin, end;
  bool operator<(const Range& o) const {
    return std::tie(file, begin, end) < std::tie(o.file, o.begin, o.end);
  }
};

}  // namespace

// The work of SpansOfChange, kept with its room.
struct SpanRoom::Parts {
  Extents extents;
  std::vector<Range> ranges;
  std::vector<std::uint32_t> extent_of, next;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
};

SpanRoom::SpanRoom() : parts(std::make_unique<Parts>()) {}
SpanRoom::~SpanRoom() = default;

namespace {

// The extents of `writes`: the ranges written, merged where they overlap,
// with their bytes before (from `seen`, or read from the file) and after
// (the writes laid over them in order).
void ExtentsOf(MessageBase& base, const std::vector<StagedWrite>& writes, const SeenReads* seen,
               SpanRoom::Parts& room) {
  std::vector<Range>& ranges = room.ranges;
  ranges.clear();
  for (const StagedWrite& w : writes)
    ranges.push_back(Range{FileOfWrite(base, w.file), w.position,
                           w.position + static_cast<std::int32_t>(w.bytes.size())});
  std::sort(ranges.begin(), ranges.end());
  Extents& x = room.extents;
  x.list.clear();
  std::size_t total = 0;
  for (const Range& r : ranges) {
    if (!x.list.empty() && x.list.back().file == r.file && r.begin < x.list.back().end) {
      x.list.back().end = std::max(x.list.back().end, r.end);
    } else {
      x.list.push_back(Extent{r.file, r.begin, r.end, 0});
    }
  }
  for (Extent& e : x.list) {
    if (e.Size() > static_cast<std::size_t>(kMaxSpanLength)) std::abort();
    e.at = total;
    total += 2 * e.Size();
  }
  x.bytes.resize(total);
  for (const Extent& e : x.list) {
    SharedFile& shared = FileOf(base, e.file).file;
    const std::size_t n = e.Size();
    std::uint8_t* before = x.Before(e);
    const auto count = static_cast<std::uint16_t>(n);
    if (seen != nullptr && seen->Find(shared, e.begin, before, n)) {
      // what the stage read
    } else if (WriteStage* stage = SharingOf(shared).stage; stage != nullptr) {
      // A change worked out on top of others not yet made (a batch):
      // what it found there is what those leave.
      stage->ReadUnder(shared, e.begin, before, count);
    } else {
      SharedRead(shared, before, e.begin, count);
    }
    std::memcpy(x.After(e), before, n);
  }
  // Each write laid over its extent: the last of its file that begins at or
  // before it.
  std::vector<std::uint32_t>& extent_of = room.extent_of;
  extent_of.assign(writes.size(), 0);
  x.first_write.assign(x.list.size() + 1, 0);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const StagedWrite& w = writes[i];
    if (w.bytes.empty()) continue;
    const JournalFile file = FileOfWrite(base, w.file);
    const auto it =
        std::upper_bound(x.list.begin(), x.list.end(), std::pair{file, w.position},
                         [](const std::pair<JournalFile, std::int32_t>& key, const Extent& e) {
                           return std::tie(key.first, key.second) < std::tie(e.file, e.begin);
                         });
    const auto k = static_cast<std::size_t>(std::prev(it) - x.list.begin());
    const Extent& e = x.list[k];
    std::copy(w.bytes.begin(), w.bytes.end(),
              x.After(e) + static_cast<std::size_t>(w.position - e.begin));
    extent_of[i] = static_cast<std::uint32_t>(k);
    ++x.first_write[k + 1];
  }
  for (std::size_t k = 0; k < x.list.size(); ++k) x.first_write[k + 1] += x.first_write[k];
  x.writes_in.resize(x.first_write.back());
  std::vector<std::uint32_t>& next = room.next;
  next.assign(x.first_write.begin(), x.first_write.end() - 1);
  for (std::size_t i = 0; i < writes.size(); ++i)
    if (!writes[i].bytes.empty()) x.writes_in[next[extent_of[i]]++] = static_cast<std::uint32_t>(i);
}

}  // namespace

Field FieldAt(MessageBase& base, JournalFile file, std::int32_t pos, bool frees) {
  if (pos < kFileHeaderSize)
    return InTable(
        0, pos,
        {{kHeaderRecordSizeOffset, 2}, {kHeaderDataOffsetOffset, 4}, {kHeaderFreeListOffset, 4}});
  const RecordFile& rf = FileOf(base, file);
  if (pos < rf.data_offset || rf.record_size == 0) {
    if (file != JournalFile::kHeader) return {pos, pos + 1};
    if (pos < kBaseHeaderOffset + static_cast<std::int32_t>(kBaseHeaderSize))
      return InTable(kBaseHeaderOffset, pos,
                     {{kBaseHeaderMessageCountOffset, 4},
                      {kBaseHeaderFirstMessageOffset, 4},
                      {kBaseHeaderLastMessageOffset, 4}});
    if (pos < kIndexTablesOffset) return {pos, pos + 1};
    const std::int32_t slot = kIndexTablesOffset + (pos - kIndexTablesOffset) / 4 * 4;
    return {slot, slot + 4};
  }
  const std::int32_t record = RecordStart(rf, pos);
  if (frees && file != JournalFile::kMember &&
      pos < record + static_cast<std::int32_t>(kRecordLinkSize))
    return {record, record + static_cast<std::int32_t>(kRecordLinkSize)};
  switch (file) {
    case JournalFile::kHeader:
      return InTable(record, pos,
                     {{kMsgNumberOffset, 4},
                      {kMsgIdOffset, 4},
                      {kMsgNumberChainOffset, 4},
                      {kMsgIdChainOffset, 4},
                      {kMsgTextStartOffset, 4},
                      {kMsgTimesReadOffset, 4},
                      {kMsgReplyCountOffset, 4},
                      {kMsgBasePrevOffset, 4},
                      {kMsgBaseNextOffset, 4},
                      {kMsgThreadPrevOffset, 4},
                      {kMsgThreadNextOffset, 4},
                      {kMsgThreadFirstOffset, 4},
                      {kMsgLastReplyOffset, 4},
                      {kMsgReplyToOffset, 4},
                      {kMsgRecipientPrevOffset, 4},
                      {kMsgRecipientNextOffset, 4},
                      {kMsgBaseNextRecordOffset, 4},
                      {kMsgRecipientNextRecordOffset, 4}});
    case JournalFile::kText:
      return InTable(record, pos, {{kTextNextBlockOffset, 4}});
    case JournalFile::kMember:
      return InTable(record, pos, {{kMemberFirstMessageOffset, 4}, {kMemberLastMessageOffset, 4}});
  }
  return {pos, pos + 1};
}

bool SpanFrees(const JournalSpan& span, std::int32_t start) {
  if (start < span.offset || start >= span.End()) return false;
  const auto at = static_cast<std::size_t>(start - span.offset);
  return span.after[at] == kFreeRecordMark && span.before[at] != kFreeRecordMark;
}

std::vector<JournalSpan> SpansOfChange(MessageBase& base, const std::vector<StagedWrite>& writes,
                                       const SeenReads* seen) {
  SpanRoom room;
  return SpansOfChange(base, writes, seen, room);
}

std::vector<JournalSpan> SpansOfChange(MessageBase& base, const std::vector<StagedWrite>& writes,
                                       const SeenReads* seen, SpanRoom& room) {
  // The before bytes are the files' own, or with a stage active what its
  // sealed changes leave there: never the change's own writes.
  ExtentsOf(base, writes, seen, *room.parts);
  Extents& extents = room.parts->extents;
  // The changed fields of each extent, joined where they lie close.
  std::vector<JournalSpan> spans;
  spans.reserve(extents.list.size() + 4);
  // For each span, the last write over a changed byte of it, and its index.
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& order = room.parts->order;
  order.clear();
  // The span being gathered: [from, to) with the runs of changed bytes in it.
  std::vector<std::pair<std::int32_t, std::int32_t>>& runs = room.parts->runs;
  runs.clear();
  for (std::size_t x = 0; x < extents.list.size(); ++x) {
    const Extent& e = extents.list[x];
    const JournalFile file = e.file;
    const RecordFile& rf = FileOf(base, file);
    const std::uint8_t* before = extents.Before(e);
    const std::uint8_t* after = extents.After(e);
    const std::uint32_t* first_write = extents.writes_in.data() + extents.first_write[x];
    const std::uint32_t* end_write = extents.writes_in.data() + extents.first_write[x + 1];
    const auto n = static_cast<std::int32_t>(e.Size());
    std::int32_t from = -1, to = -1;
    auto emit = [&] {
      JournalSpan& span = spans.emplace_back(JournalSpan{file, e.begin + from, {}, {}});
      span.before.assign(before + from, before + to);
      span.after.assign(after + from, after + to);
      // The last write over a changed byte of it (the extent's writes rise).
      std::uint32_t last = 0;
      bool found = false;
      for (const std::uint32_t* w = end_write; w != first_write && !found;) {
        const StagedWrite& write = writes[*--w];
        const std::int32_t wb = write.position - e.begin;
        const std::int32_t we = wb + static_cast<std::int32_t>(write.bytes.size());
        for (const auto& [rb, re] : runs) {
          if (wb < re && rb < we) {
            last = *w;
            found = true;
          }
        }
      }
      order.emplace_back(last, static_cast<std::uint32_t>(spans.size() - 1));
      runs.clear();
    };
    for (std::int32_t i = 0; i < n;) {
      // The next run of changed bytes.
      const auto rb = static_cast<std::int32_t>(
          FirstDifference(before, after, static_cast<std::size_t>(i), static_cast<std::size_t>(n)));
      if (rb >= n) break;
      std::int32_t re = rb;
      while (re < n && before[re] != after[re]) ++re;
      // Its bytes widened to their fields (every byte of a field widens to
      // the same field: the next byte to look at is the one after it).
      std::int32_t fb = rb, fe = re;
      for (std::int32_t k = rb; k < re;) {
        const std::int32_t pos = e.begin + k;
        bool frees = false;
        if (file != JournalFile::kMember && pos >= rf.data_offset && rf.record_size != 0) {
          const std::int32_t start = RecordStart(rf, pos) - e.begin;
          frees = start >= 0 && after[start] == kFreeRecordMark && before[start] != kFreeRecordMark;
        }
        const auto [first, end] = FieldAt(base, file, pos, frees);
        fb = std::min(fb, std::max(first - e.begin, 0));
        fe = std::max(fe, std::min(end - e.begin, n));
        k = std::max(k + 1, end - e.begin);
      }
      if (from >= 0 && fb > to + kJoinGap) emit();
      if (runs.empty()) from = fb;
      to = std::max(to, fe);
      runs.emplace_back(rb, re);
      i = re;
    }
    if (!runs.empty()) emit();
  }
  // By the last write, and in the order found where two share it: span j
  // becomes the one found order[j].second-th, moved in place cycle by cycle.
  std::sort(order.begin(), order.end());
  constexpr std::uint32_t kPlaced = 0xFFFFFFFFu;
  for (std::uint32_t j = 0; j < order.size(); ++j) {
    if (order[j].second == j || order[j].second == kPlaced) continue;
    JournalSpan first = std::move(spans[j]);
    for (std::uint32_t k = j;;) {
      const std::uint32_t from = order[k].second;
      order[k].second = kPlaced;
      if (from == j) {
        spans[k] = std::move(first);
        break;
      }
      spans[k] = std::move(spans[from]);
      k = from;
    }
  }
  return spans;
}

JournalDeletion DeletionOf(const HeaderBytes& header, RecordNumber record,
                           const std::vector<RecordNumber>& blocks,
                           std::vector<JournalSpan> spans) {
  JournalDeletion d;
  SetIdentity(d, header);
  d.record = record;
  d.blocks = blocks;
  d.spans = std::move(spans);
  return d;
}

JournalRecord RecordOfDeletion(MessageBase& base, const HeaderBytes& header, RecordNumber record,
                               const std::vector<RecordNumber>& blocks,
                               std::vector<JournalSpan> spans) {
  JournalRecord r;
  r.durable = base.journal.durable;
  r.header_path = FileNameOf(base.HeaderFile.file);
  r.base_name = base.Name.str();
  static_cast<JournalDeletion&>(r) = DeletionOf(header, record, blocks, std::move(spans));
  return r;
}

}  // namespace postcull
