#include "msgbase/change_spans.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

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

// Per file, one extent: writes that overlap, laid over one another.
struct Extent {
  std::int32_t begin = 0, end = 0;
  std::vector<std::uint8_t> before, after;
  std::vector<std::size_t> writes;  // the indices of the writes laid in it, in order
};

// The base's three files, in the order of their JournalFile values.
constexpr JournalFile kFiles[] = {JournalFile::kHeader, JournalFile::kText, JournalFile::kMember};
constexpr std::size_t kFileCount = std::size(kFiles);

JournalFile FileOfWrite(MessageBase& base, const SharedFile* f) {
  for (JournalFile j : kFiles)
    if (&FileOf(base, j).file == f) return j;
  std::abort();  // a write of a file the change does not own
}

// Per file (by its JournalFile value), the extents of `writes`: the ranges
// written, merged where they overlap, with their bytes before (from `seen`,
// or read from the file) and after (the writes laid over them in order), and
// which writes those were.
using ExtentsByFile = std::array<std::vector<Extent>, kFileCount>;
ExtentsByFile ExtentsOf(MessageBase& base, const std::vector<StagedWrite>& writes,
                        const SeenReads* seen) {
  auto file_of = [&](const SharedFile* f) {
    return static_cast<std::size_t>(FileOfWrite(base, f));
  };
  // Per file, the ranges written, merged into extents where they overlap.
  ExtentsByFile extents;
  {
    std::array<std::vector<std::pair<std::int32_t, std::int32_t>>, kFileCount> ranges;
    for (const StagedWrite& w : writes)
      ranges[file_of(w.file)].emplace_back(w.position,
                                           w.position + static_cast<std::int32_t>(w.bytes.size()));
    for (JournalFile file : kFiles) {
      std::vector<std::pair<std::int32_t, std::int32_t>>& list =
          ranges[static_cast<std::size_t>(file)];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end());
      std::vector<Extent>& out = extents[static_cast<std::size_t>(file)];
      for (const auto& [begin, end] : list) {
        if (!out.empty() && begin < out.back().end) {
          out.back().end = std::max(out.back().end, end);
        } else {
          out.push_back(Extent{begin, end, {}, {}, {}});
        }
      }
      SharedFile& shared = FileOf(base, file).file;
      for (Extent& e : out) {
        const auto n = static_cast<std::size_t>(e.end - e.begin);
        if (n > static_cast<std::size_t>(kMaxSpanLength)) std::abort();
        e.before.resize(n);
        const auto count = static_cast<std::uint16_t>(n);
        if (seen != nullptr && seen->Find(shared, e.begin, e.before.data(), n)) {
          // what the stage read
        } else if (WriteStage* stage = SharingOf(shared).stage; stage != nullptr) {
          // A change worked out on top of others not yet made (a batch):
          // what it found there is what those leave.
          stage->ReadUnder(shared, e.begin, e.before.data(), count);
        } else {
          SharedRead(shared, e.before.data(), e.begin, count);
        }
        e.after = e.before;
      }
    }
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const StagedWrite& w = writes[i];
    for (Extent& e : extents[file_of(w.file)]) {
      if (w.position < e.begin || w.position >= e.end) continue;
      const auto at = static_cast<std::size_t>(w.position - e.begin);
      std::copy(w.bytes.begin(), w.bytes.end(), e.after.begin() + static_cast<std::ptrdiff_t>(at));
      e.writes.push_back(i);
      break;
    }
  }
  return extents;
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
  // The before bytes are the files' own, or with a stage active what its
  // sealed changes leave there: never the change's own writes.
  const ExtentsByFile extents = ExtentsOf(base, writes, seen);
  // The changed fields of each extent, joined where they lie close.
  struct Ordered {
    std::size_t last;
    JournalSpan span;
  };
  std::vector<Ordered> spans;
  for (const JournalFile file : kFiles) {
    const std::vector<Extent>& list = extents[static_cast<std::size_t>(file)];
    if (list.empty()) continue;
    const RecordFile& rf = FileOf(base, file);
    for (const Extent& e : list) {
      const auto begin = e.before.begin();
      const auto n = static_cast<std::int32_t>(e.before.size());
      // The span being gathered: [from, to) with the runs of changed bytes in it.
      std::int32_t from = -1, to = -1;
      std::vector<std::pair<std::int32_t, std::int32_t>> runs;
      auto emit = [&] {
        Ordered o{0, JournalSpan{file, e.begin + from, {}, {}}};
        o.span.before.assign(begin + from, begin + to);
        o.span.after.assign(e.after.begin() + from, e.after.begin() + to);
        // The last write over a changed byte of it.
        for (std::size_t i : e.writes) {
          const StagedWrite& w = writes[i];
          const std::int32_t wb = w.position - e.begin;
          const std::int32_t we = wb + static_cast<std::int32_t>(w.bytes.size());
          for (const auto& [rb, re] : runs)
            if (wb < re && rb < we) o.last = std::max(o.last, i);
        }
        spans.push_back(std::move(o));
        runs.clear();
      };
      for (std::int32_t i = 0; i < n;) {
        // The next run of changed bytes.
        const auto rb = static_cast<std::int32_t>(FirstDifference(e.before.data(), e.after.data(),
                                                                  static_cast<std::size_t>(i),
                                                                  static_cast<std::size_t>(n)));
        if (rb >= n) break;
        std::int32_t re = rb;
        while (re < n &&
               e.before[static_cast<std::size_t>(re)] != e.after[static_cast<std::size_t>(re)])
          ++re;
        // Its bytes widened to their fields.
        std::int32_t fb = rb, fe = re;
        for (std::int32_t k = rb; k < re; ++k) {
          const std::int32_t pos = e.begin + k;
          bool frees = false;
          if (file != JournalFile::kMember && pos >= rf.data_offset && rf.record_size != 0) {
            const std::int32_t start = RecordStart(rf, pos) - e.begin;
            frees = start >= 0 && e.after[static_cast<std::size_t>(start)] == kFreeRecordMark &&
                    e.before[static_cast<std::size_t>(start)] != kFreeRecordMark;
          }
          const auto [first, end] = FieldAt(base, file, pos, frees);
          fb = std::min(fb, std::max(first - e.begin, 0));
          fe = std::max(fe, std::min(end - e.begin, n));
        }
        if (from >= 0 && fb > to + kJoinGap) emit();
        if (runs.empty()) from = fb;
        to = std::max(to, fe);
        runs.emplace_back(rb, re);
        i = re;
      }
      if (!runs.empty()) emit();
    }
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Ordered& a, const Ordered& b) { return a.last < b.last; });
  std::vector<JournalSpan> out;
  out.reserve(spans.size());
  for (Ordered& o : spans) out.push_back(std::move(o.span));
  return out;
}

JournalRecord RecordOfDeletion(MessageBase& base, const HeaderBytes& header, RecordNumber record,
                               const std::vector<RecordNumber>& blocks,
                               std::vector<JournalSpan> spans) {
  JournalRecord r;
  r.durable = base.journal.durable;
  r.header_path = FileNameOf(base.HeaderFile.file);
  r.base_name = base.Name.str();
  SetIdentity(r, header);
  r.record = record;
  r.blocks = blocks;
  r.spans = std::move(spans);
  return r;
}

}  // namespace postcull
