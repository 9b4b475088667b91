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
// Locks: the caller holds the base's HeaderFile lock; DeleteMessage takes
// it again, nested, for the whole deletion. Inside it the member file's lock
// and the text file's lock are taken one at a time, each released before the
// next. Every header changed is read under the header lock just before it is
// changed. There is no rollback: a read or write error ends the program (exit
// code 2) and a loop found in damaged links ends it (exit code 65) with the
// repairs written so far in place; the exit chain closes the base and releases
// its locks.
#pragma once

#include <cstdint>

#include "recfile/record_file.h"

namespace postcull {

struct MessageBase;

// Deletes the message with this Number from `base`. A header lock that cannot
// be had, or a number the index does not hold, changes nothing.
void DeleteMessage(MessageBase& base, std::int32_t number);

// Releases the text chain of the base's TextFile that starts at block
// `first` (0: an empty chain), under the text file's lock.
void FreeTextChain(MessageBase& base, RecordNumber first);

}  // namespace postcull
