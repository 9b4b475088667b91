// The write-ahead protocol: the one way a journalled change of a base reaches
// its files. A deletion's commit, recovery's writing forward, its worked-out
// repairs and their undoing all go through here; nothing else writes a
// journal record.
//
// A change, held as a journal record (deletion_journal.h) whose spans say
// what each changed place holds before and after, is applied so:
//   1. the record is written to the journal, pending (JournalChange); with
//      the journal's durable choice the journal is committed to the disk
//      before anything else is written;
//   2. each span's After bytes are written, once, in the record's order
//      (MakeSpans);
//   3. with the durable choice the three base files are committed, then the
//      record is marked done (LetGo).
// A kill anywhere leaves a record that says, span by span from the bytes the
// files hold, what was made (its After bytes), what was not (its Before
// bytes), and what a node changed since (neither); deletion_recovery.h
// finishes it. A change undone (Undo) is marked undoing first, then every
// span gets its Before bytes back, in the reverse order: a kill during the
// undo leaves a record marked undoing, which the next run undoes again (the
// same bytes: undoing twice is undoing once).
//
// A batch (a record of several deletions) is applied deletion by deletion:
// the record, then each deletion's spans followed by the batch's MadeCount
// (with the durable choice the base files committed before it and the
// journal after it), the last deletion's by the done mark. So a kill or a
// power cut leaves every deletion before MadeCount made, the one at it made
// in part or not at all, none after it begun (deletion_journal.h).
//
// Every call is made under the header file's lock (and, for the base files,
// the other two): the journal and the files change only there.
#pragma once

#include <cstdint>
#include <vector>

#include "msgbase/deletion_journal.h"

namespace postcull {

struct MessageBase;

// Spans written one after the other at most this many bytes apart share one
// transfer (the bytes between them written back as the file holds them): a
// page more copied costs less than a call.
inline constexpr std::int32_t kSpanJoinGap = 2048;

// Step 1: `record` written at `position` of the base's open journal.
void JournalChange(MessageBase& base, JournalRecord& record, std::int32_t position);
// Step 2: the spans' After bytes written, in order; with `now` (the bytes
// each span's place holds, one per span), only where they differ from them.
// Without `now` (a commit), spans that follow one another in the order, of
// one file and at most kSpanJoinGap bytes apart, are written in one
// transfer when the hold's read cache holds the bytes between them and
// joined writes pay on that file (JoinedWritesPay).
// True when anything was written.
bool MakeSpans(MessageBase& base, const JournalDeletion& record,
               const std::vector<std::vector<std::uint8_t>>* now = nullptr);
// Step 3: the base files committed when durable (`wrote`: after writes of
// this run), the record's deletion marked finished (MarkFinished: of a
// batch, MadeCount up to it, unless it is the last).
void LetGo(MessageBase& base, JournalRecord& record, bool wrote = true);
// All three: the change of a deletion, or of every deletion of a batch in
// turn.
void ApplyChange(MessageBase& base, JournalRecord& record, std::int32_t position);
// The spans of `record` written as they stand, with no journal (a run that
// keeps none).
void WriteSpansUnjournalled(MessageBase& base, const JournalDeletion& record);
// The record marked undoing, every span's Before bytes written back in the
// reverse order, the base files committed when durable.
void Undo(MessageBase& base, JournalRecord& record);

}  // namespace postcull
