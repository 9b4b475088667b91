#include "msgbase/write_ahead.h"

#include "msgbase/message_base.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

void WriteBytes(MessageBase& base, const JournalSpan& span, const SpanBytes& bytes) {
  SharedWrite(FileOf(base, span.file).file, bytes.data(), span.offset,
              static_cast<std::uint16_t>(bytes.size()));
}

}  // namespace

void JournalChange(MessageBase& base, JournalRecord& record, std::int32_t position) {
  DeletionJournal& journal = base.journal;
  record.durable = journal.durable;
  journal.Write(record, position, journal.durable);
}

bool MakeSpans(MessageBase& base, const JournalDeletion& record,
               const std::vector<std::vector<std::uint8_t>>* now) {
  bool wrote = false;
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < record.spans.size(); ++i) {
    const JournalSpan& span = record.spans[i];
    if (now != nullptr && (*now)[i] == span.after) continue;
    // A commit joins the spans that follow this one in the record's order,
    // of the same file and at most kSpanJoinGap bytes on, when the bytes
    // between them are held by the hold's read cache (what the file holds
    // under these locks): the same bytes, in fewer transfers, and no kill
    // state that the spans written one by one could not leave.
    // Where the host stores each write in memory, joining saves nothing and
    // each span is written by itself.
    std::size_t j = i + 1;
    if (now == nullptr && JoinedWritesPay(FileOf(base, span.file).file)) {
      joined.assign(span.after.begin(), span.after.end());
      std::int32_t end = span.End();
      for (; j < record.spans.size(); ++j) {
        const JournalSpan& next = record.spans[j];
        const std::int32_t gap = next.offset - end;
        if (next.file != span.file || gap < 0 || gap > kSpanJoinGap ||
            next.End() - span.offset > kMaxSpanLength)
          break;
        const std::size_t at = joined.size();
        joined.resize(at + static_cast<std::size_t>(gap));
        if (gap > 0 && !SharedReadKept(FileOf(base, span.file).file, joined.data() + at, end,
                                       static_cast<std::uint16_t>(gap))) {
          joined.resize(at);
          break;
        }
        joined.insert(joined.end(), next.after.begin(), next.after.end());
        end = next.End();
      }
    }
    if (j > i + 1) {
      SharedWrite(FileOf(base, span.file).file, joined.data(), span.offset,
                  static_cast<std::uint16_t>(joined.size()));
      i = j - 1;
    } else {
      WriteBytes(base, span, span.after);
    }
    wrote = true;
  }
  return wrote;
}

void LetGo(MessageBase& base, JournalRecord& record, bool wrote) {
  DeletionJournal& journal = base.journal;
  if (journal.durable && wrote) CommitBaseFiles(base);
  journal.MarkFinished(record);
}

void ApplyChange(MessageBase& base, JournalRecord& record, std::int32_t position) {
  JournalChange(base, record, position);
  if (record.batch.empty()) {
    MakeSpans(base, record);
    LetGo(base, record);
    return;
  }
  // Each deletion's own spans, then its mark: a kill leaves the deletions
  // before MadeCount made.
  for (std::size_t i = 0; i < record.batch.size(); ++i) {
    record.selected = i;
    MakeSpans(base, record.batch[i]);
    LetGo(base, record);
  }
}

void WriteSpansUnjournalled(MessageBase& base, const JournalDeletion& record) {
  for (const JournalSpan& span : record.spans) WriteBytes(base, span, span.after);
}

void Undo(MessageBase& base, JournalRecord& record) {
  DeletionJournal& journal = base.journal;
  if (record.state != kJournalUndoing) journal.Mark(record, kJournalUndoing);
  for (auto it = record.spans.rbegin(); it != record.spans.rend(); ++it)
    WriteBytes(base, *it, it->before);
  if (journal.durable) CommitBaseFiles(base);
}

}  // namespace postcull
