// Recovery: the finish of a deletion that a run did not live to finish, from
// the record it left in the base's journal (deletion_journal.h).
//
// A run finishes the journal's unfinished record before anything else it does
// to the base (the run sequence, at the open; every deletion, under the locks
// it has just taken, in case another run died meanwhile), holding the three
// locks of the base. Which of the record's writes had been made is known from
// its WritesMade count, when the host has not restarted since the record was
// written (its BootIdentity is the host's): the writes are made in order and
// the host keeps each one it was given. After a restart (a power cut), a
// write counts as made when its region holds the bytes it wrote.
//
// Then, in this order:
//   the record's checksum fails   it was cut short while being written, before
//                                 any write of its deletion: it is dropped
//   it is of another base         refused (below)
//   every region holds the bytes  "nothing was left to write" (every write
//   its made writes leave there,  made) or "written forward": the writes not
//   and the message's own record  yet made are made, as recorded, each counted
//   is as the deletion left it    in the record, and the record marked done
//   otherwise a node changed what worked out anew: the steps of the deletion
//   the deletion writes since     are taken again on what the files hold now,
//                                 with the message's links as its record holds
//                                 them now (past neighbours a node deleted
//                                 since). A link is set where it still names
//                                 the message or holds what the deletion put
//                                 there; a count (MessageCount, a ReplyCount,
//                                 a text block's UseCount) is decreased from
//                                 its value now where the deletion had not yet
//                                 written it, left where it had, and counted
//                                 afresh where that cannot be told (a node's
//                                 change can bring a count back to the very
//                                 value it had); a text block the deletion had
//                                 freed and a node took since is left to the
//                                 node. A message a node deleted itself leaves
//                                 the counts the deletion changes, counted
//                                 afresh. A node's change made on the half-made
//                                 links (a post after a neighbour the deletion
//                                 had already unlinked, a deletion that trusted
//                                 such a link) can break a link away from the
//                                 message: where the check finds one, the base
//                                 list and the recipient lists around it are
//                                 set as they run, in rising Numbers, and a
//                                 thread link around it left without its
//                                 partner is set to the one message that names
//                                 it, or cut (ending or starting a chain
//                                 there). The result is checked before
//                                 anything is written (no list or thread link,
//                                 list end or member record names the message;
//                                 the base list and those recipient lists run
//                                 whole from end to end; the thread chains
//                                 around it run whole, every link with its
//                                 partner; both free lists start at a free
//                                 record), then journalled as a record of its
//                                 own that finishes the first, and made.
// Refused ("no sound repair"): a record of another base; one naming bytes
// past the end of a file or records the file does not hold; a block or record
// that a node took from the free list while its release was half made, with
// the free list changed since; a free record in a hash chain; a result that
// fails the check. Then nothing more is written, the record stays, and the
// program ends as damaged data (exit code 65) with one line naming the
// journal record and advising the checker.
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
  std::int32_t number = 0;  // the message whose deletion was finished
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
// What a sysop does about a record that is refused.
inline constexpr const char* kWhatToDo =
    "run postcull --check to see it, then postcull --recover --discard to drop it";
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
// was nothing to let go.
void DiscardUnfinished(MessageBase& base);

// Finishes the deletion that the open base's journal shows unfinished, if
// there is one, under the base's three locks (taken here, nested inside the
// caller's when held). Ends the program as damaged data where no sound repair
// exists.
RecoveryResult RecoverDeletion(MessageBase& base);

}  // namespace postcull
