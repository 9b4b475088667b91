// Message deletion: takes one message out of CurrentBase so that the base
// stays whole for the BBS and for the nodes that share it.
//
// DeleteMessage takes the message out of its thread (the followers of a
// thread start get a new ThreadFirst; the parent's ReplyCount and LastReply
// and the replies' ReplyTo are repaired), out of the base list and out of its
// recipient's list, brings the base header and the recipient's member record
// up to date, removes the header from both indexes onto the header file's free
// list, and releases its text chain (a shared block loses one use, a block of
// this message alone is freed).
//
// Locks: the caller holds CurrentBase.HeaderFile's lock; DeleteMessage takes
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

// Deletes the message with this Number. A header lock that cannot be had, or
// a number the index does not hold, changes nothing.
void DeleteMessage(std::int32_t number);

// Releases the text chain of CurrentBase.TextFile that starts at block
// `first` (0: an empty chain), under the text file's lock.
void FreeTextChain(RecordNumber first);

}  // namespace postcull
