#include "msgbase/write_ahead.h"

#include "msgbase/message_base.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

void WriteBytes(MessageBase& base, const JournalSpan& span,
                const std::vector<std::uint8_t>& bytes) {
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
  for (std::size_t i = 0; i < record.spans.size(); ++i) {
    const JournalSpan& span = record.spans[i];
    if (now != nullptr && (*now)[i] == span.after) continue;
    WriteBytes(base, span, span.after);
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
