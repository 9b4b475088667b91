// The MAIL base's pending journal record as the sysop sees it and lets it go:
// the report of "--check", and "--discard-unfinished", which drops the record
// on purpose and leaves the base as it stands.
//
// A pending record is the journal's unfinished one (deletion_journal.h): a
// deletion that a run began and did not live to finish. A run or --recover
// finishes it before anything else (deletion_recovery.h); a base put back
// from a backup while its journal stayed, or a journal copied in with
// another board, carries a record that does not belong to the base as it
// now stands, and the sysop may then rather drop it.
//
// --check's report, after its verdict, on standard output:
//   C:\BBS\MAIL\MAIL.PCJ: the deletion of message 772 is unfinished: its journal record is pending
//   <what a recovery would do with it, one line>
//   a run or postcull --recover C:\BBS finishes it; postcull --discard-unfinished C:\BBS drops
//     the record and leaves the base as it stands
// (the last on one line). The journal is opened read-only, no journal is
// made, nothing is locked, written or removed.
//
// --discard-unfinished: under the header file's lock, the journal's pending
// record is let go (DiscardUnfinished, deletion_recovery.h: an end mark at
// offset 0, nothing after it read again), and the journal removed at the
// close when no other run has it open; one line naming the message whose
// record was dropped; nothing else is written. Exit code 0,
// also when nothing was pending (a line says so); 66 when the base or its
// journal could not be opened or the lock could not be had.
#pragma once

#include <optional>
#include <string>

namespace postcull {

struct MessageBase;
struct Run;

// The first line of --check's report of a pending record.
inline constexpr const char* kPendingText = " is unfinished: its journal record is pending";
// --check: when the MAIL base's journal holds an unfinished record, opens the
// base read-only as a run opens it and prints the report above. True when a
// record is pending. Needs the subboard list loaded.
bool ReportPendingRecord(Run& run);

// What a recovery would do with the pending record of the open base, one
// line; nullopt while nothing can say it without writing.
std::optional<std::string> WhatARecoveryWouldDo(MessageBase& base);

// postcull --discard-unfinished: needs BbsPath set; ends the program.
[[noreturn]] void RunDiscard(Run& run);

}  // namespace postcull
