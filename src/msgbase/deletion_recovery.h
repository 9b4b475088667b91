// Recovery: the finish of a deletion that a run did not live to finish, from
// the record it left in the base's journal (deletion_journal.h), written
// through the write-ahead protocol (write_ahead.h).
//
// A run finishes the journal's unfinished record before anything else it does
// to the base (the run sequence, at the open; every deletion, under the locks
// it has just taken, in case another run died meanwhile), holding the three
// locks of the base. Which of the record's spans were made is told span by
// span from the bytes its place holds, in the fields the span changes: its
// After bytes, made; its Before bytes, not made; neither, changed since by a
// node. A span of counts alone tells nothing (a node's post or deletion
// brings a count back to either value). The message's header as it was is
// rebuilt from its header record now with the spans' Before bytes laid back,
// and known for its own when its CRC is the record's.
//
// Then, in this order:
//   the record's checksum fails   it was cut short while being written, before
//                                 any write of its deletion: it is dropped
//   it is of the earlier format   refused (below)
//   it is of another base         refused
//   it names bytes past the end   refused
//   of a file, or records the
//   file does not hold
//   a span holds, in a byte no    refused: the record does not fit the base
//   node's post or deletion       as it stands (a base put back from a backup
//   writes (outside every link,   of another time, a journal of another copy
//   count, list end, index slot   of the board). What a node's protocol
//   and free list head, in a      explains: a changed link, count, list end,
//   record no node freed or       index slot or free list head; a header or
//   took), neither its Before     text record a node freed or took (its first
//   nor its After bytes           bytes changed too)
//   no span holds its After       let go with nothing written: nothing of the
//   bytes, the message is not     deletion was made, and nothing is left to
//   in the base, and the whole    make (a node deleted it whole, or the record
//   base is sound as it stands    is older than the base). Not sound, it is
//                                 worked out (below): a node's post in the
//                                 header record the deletion freed takes back
//                                 its Number and Id and can bring every span
//                                 back to its Before bytes, while the text
//                                 blocks the deletion had still to release
//                                 keep their counts
//   every span holds its Before   "nothing was left to write" or "written
//   or After bytes and tells      forward": the spans not yet made are made,
//   which, and the message's own  and the record marked done
//   record is as it was
//   otherwise                     worked out anew: the steps of the deletion
//                                 are taken again on what the files hold now,
//                                 with the message's links as its record holds
//                                 them now (past neighbours a node deleted
//                                 since). A link is set where it still names
//                                 the message or holds what the deletion put
//                                 there; a count the deletion changes
//                                 (MessageCount, a ReplyCount, a text block's
//                                 UseCount) is counted afresh on the base as
//                                 the repair leaves it; a text block the
//                                 deletion had freed and a node took since is
//                                 left to the node. A node's change made on
//                                 the half-made links (a post after a
//                                 neighbour the deletion had already
//                                 unlinked, a deletion that trusted such a
//                                 link) can break a link away from the
//                                 message: where the check finds one, the base
//                                 list and the recipient lists around it are
//                                 set as they run, in rising Numbers, and a
//                                 thread link around it left without its
//                                 partner is set to the one message that names
//                                 it, or cut. The result is checked before
//                                 anything is written (no list or thread link,
//                                 list end or member record names the message;
//                                 the base list and those recipient lists run
//                                 whole; the thread chains around it run
//                                 whole; both free lists start at a free
//                                 record), then journalled as a record of its
//                                 own that finishes the first (worked out),
//                                 and made. Around a node's changes, the whole
//                                 base is then checked
//                                 (MessageBase::check_after_recovery) before
//                                 the record is let go: not sound, the
//                                 repair's writes are undone from its own
//                                 record (its Before bytes, in the reverse
//                                 order, the record marked 'U' first), its
//                                 record dropped, and the run ends as damaged
//                                 data; the base is byte for byte as it was
//                                 before the recovery began. A record marked
//                                 'U' (a kill during the undo) is undone again
//                                 by the next run, which ends the same way; a
//                                 worked-out record found pending is written
//                                 forward and checked as it stands.
// Refused: nothing more is written, the record stays, and the program ends as
// damaged data (exit code 65) with one line naming the journal record, what
// did not fit, and what to do (kWhatToDo).
//
// A recovery prints one line naming the message whose deletion it finished
// and how ("nothing was left to write", "written forward", "worked out around
// a node's changes"), and one when it dropped a record cut short.
#pragma once

#include <cstdint>
#include <string>

namespace postcull {

struct MessageBase;

enum class RecoveryWay : std::uint8_t {
  kNone,            // nothing unfinished in the journal, or no journal
  kNothingLeft,     // every write had been made; the record is marked done
  kWrittenForward,  // the writes not yet made were made as recorded
  kWorkedOut,       // worked out anew around a node's changes
  kLockRefused,     // a lock of the base could not be had (the LOCK line is printed)
};

struct RecoveryResult {
  RecoveryWay way = RecoveryWay::kNone;
  std::int32_t number = 0;  // the message whose deletion was finished (the last, of a batch)
  int finished = 0;         // deletions finished (of a batch, every one from its MadeCount)
  bool dropped = false;     // a record cut short while being written was dropped
};

// The one-line texts of the finish and of a dropped record.
inline constexpr const char* kFinishedLine = "Finished the interrupted deletion of message ";
inline constexpr const char* kNothingLeftText = " (nothing was left to write)";
inline constexpr const char* kWrittenForwardText = " (written forward)";
inline constexpr const char* kWorkedOutText = " (worked out around a node's changes)";
inline constexpr const char* kJournalHoldsNothingLine =
    "The deletion journal holds nothing unfinished";
inline constexpr const char* kDiscardedLine = "Discarded the unfinished deletion of message ";
inline constexpr const char* kDiscardedText =
    " (nothing more of it is written; its record is let go)";
// What a sysop does about a record that is refused.
inline constexpr const char* kWhatToDo =
    "run postcull --check to see it, then postcull --discard-unfinished to drop it";
inline constexpr const char* kDroppedLine =
    "Dropped a journal record cut short while it was written (none of it was made)";

// The Number of the message whose deletion the open base's journal shows
// unfinished, read without a lock and without writing (for a run that only
// reads); 0 when none is.
std::int32_t UnfinishedDeletion(MessageBase& base);

// One line: which deletion the open base's journal holds unfinished and what
// a recovery would do now (nothing left to write, write it forward, work it
// out around a node's changes, refuse it, and why), or that it holds
// nothing unfinished. Reads only: no write, no lock of its own.
std::string DescribeUnfinished(MessageBase& base);

// Lets go of what the open base's journal holds unfinished, on purpose, with
// nothing more of it written, under the header file's lock (taken here,
// nested inside the caller's when held); one line saying so, or that there
// was nothing to let go. False when the header file's lock could not be had
// (the LOCK line is printed), and then nothing was done.
bool DiscardUnfinished(MessageBase& base);

// Finishes the deletion that the open base's journal shows unfinished, if
// there is one, under the base's three locks (taken here, nested inside the
// caller's when held). Ends the program as damaged data where no sound repair
// exists.
RecoveryResult RecoverDeletion(MessageBase& base);

}  // namespace postcull
