// Message deletion: takes one message out of a base so that the base stays
// whole for the BBS and for the nodes that share it.
//
// DeleteMessage works through these steps, in this order, on the header D
// found by its Number (D itself is never written back):
//   thread start     D starts its thread: its followers get the Id of D's
//                    immediate follower as ThreadFirst
//   parent           the message D answers loses one reply, and a new
//                    LastReply when D ended its replies
//   replies          the replies to D that directly follow it answer nothing
//   base list        the backward, then the forward neighbour (by its hint)
//   recipient list   the backward, then the forward neighbour (by its hint)
//   thread chain     the backward, then the forward neighbour
//   base header      MessageCount, FirstMessage, LastMessage, read again first
//   recipient        the member record's FirstMessage / LastMessage
//   index            D out of both hash chains, its record onto the free list
//   text chain       each block loses one use; a block of D alone is freed
//
// Whole or not at all. Before the first change, a deletion holds every lock
// it needs, in the order it uses them: the header file's (nested inside the
// caller's when the caller holds it), the member file's, the text file's. It
// then works the whole deletion out with a WriteStage active
// (write_stage.h): every read it makes, every header, slot, text block and
// member record it will change, and every check of those (a loop in a chain,
// a free record or block inside a chain, a record size it cannot handle) comes
// before its first write. A lock it cannot have leaves the message exactly as
// it was; damaged data ends the program (exit code 65) with nothing of that
// deletion written. Only then are the writes made, under a BreakHold: the
// bytes the steps change, leaving every file as the steps above leave it. A read or write that
// fails while they are made ends the program (exit code 2) with the writes
// before it in place; the exit chain closes the base and releases its locks.
//
// Lookups and unlinks start where the base's known index (known_index.h)
// says, each checked under the locks (message_index.h: FindKnownHeader,
// RemoveHeader), and walk from the head where the check fails or nothing is
// known; the writes are the same either way. Commit, once the writes are
// made, takes the message out of the known index.
//
// Journalled. Commit makes only the bytes that change (change_spans.h): per
// file the places whose bytes differ, fields whole, joined where close, each
// written once. It writes them through the write-ahead protocol
// (write_ahead.h): the deletion's record (the message, and every span with
// its bytes before and after) to the base's journal before the first write,
// the record marked done after the last, with the journal's durable choice
// the journal committed to the disk first and the three files before the
// record is done. Prepare first finishes a deletion that the journal shows
// unfinished (deletion_recovery.h), under the locks it has just taken, so
// that a run never writes its record over another's that is still to be
// finished. The bytes of the BBS files after a deletion are the same with a
// journal as without.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dos_errors.h"
#include "recfile/record_file.h"
#include "recfile/write_stage.h"

namespace postcull {

struct MessageBase;
struct MessageHeader;
struct TextBlock;

// A text chain as a deletion found it: its blocks in chain order, and what
// each held.
struct TextChainCopy {
  std::vector<RecordNumber> blocks;
  std::vector<std::array<std::uint8_t, 256>> stored;
};

enum class DeletionOutcome : std::uint8_t {
  kReady,        // worked out whole; Commit makes it
  kNotFound,     // the base holds no message of that Number (any more)
  kLockRefused,  // a lock could not be had; nothing was read to be changed
};

class DeletionBatch;

// One deletion of one message: a batch of one (deletion_batch.h). Holds its
// locks from Prepare until Commit or its end, which releases them in the
// reverse order.
class MessageDeletion {
 public:
  MessageDeletion(MessageBase& base, std::int32_t number);
  ~MessageDeletion();
  MessageDeletion(const MessageDeletion&) = delete;
  MessageDeletion& operator=(const MessageDeletion&) = delete;

  // Takes the locks, finds the header under them and works out every write.
  DeletionOutcome Prepare();
  // After kLockRefused: the LOCK line of the file whose lock was refused.
  void ReportRefusal() const;
  // After kReady: makes the writes and lets the locks go.
  void Commit();

  // After kReady: the message's header as found under the lock, its record,
  // and its text chain as stored.
  const MessageHeader& Header() const;
  RecordNumber Record() const;
  const TextChainCopy& TextChain() const;

 private:
  std::unique_ptr<DeletionBatch> batch_;
  std::int32_t number_;
  std::unique_ptr<MessageHeader> header_;
};

// Every step of the deletion of D (at header record r), in order, each
// written through the shared-file calls: run with a WriteStage active, so
// that its writes are recorded, not made. The text chain's blocks and what
// they held are added to `chain`.
void StageDeletionSteps(MessageBase& base, const MessageHeader& d, RecordNumber r,
                        TextChainCopy& chain);

// Deletes the message with this Number from `base`: Prepare, then Commit.
// True when it deleted; false when a lock could not be had (the LOCK line is
// printed) or the index does not hold the number, and then nothing changed.
bool DeleteMessage(MessageBase& base, std::int32_t number);

// Releases the text chain of the base's TextFile that starts at block
// `first` (0: an empty chain), under the text file's lock. With `copy`, the
// blocks it passes and what they held are added there.
void FreeTextChain(MessageBase& base, RecordNumber first, TextChainCopy* copy = nullptr);

}  // namespace postcull
