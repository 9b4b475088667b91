// The live writer: the changes a BBS node makes to a message base on disk while other
// nodes (and POSTCULL) keep the same files open: posting a message, reading one (which
// raises its TimesRead) and deleting one. It is the one writer of live changes: the
// builder's tests call it on host files (HostLiveFile), the node simulator (tools/nodesim)
// on the program's record-file layer; both reach the files only through LiveFileAccess
// (live_file.h).
//
// Locks: the node's lock protocol is the write lock on bytes 0..11 (the FileHeader) of a
// record file. The .HDR's lock is held for the whole of every change; the .MSG's and the
// .MBR's are taken inside it, one at a time, while those files change. Whoever changes a
// base holds the .HDR's lock first, so a node and POSTCULL can never deadlock on the
// inner two.
//
// Posting, as the BBS makes it:
//   1. text blocks for the message: free blocks from the .MSG free list first, else new
//      records at the end; UseCount 1, chained through NextBlock; a message that shares
//      another's text continues its chain with that chain from a given block on, and
//      every block of that tail gains one UseCount;
//   2. a header record: the head of the .HDR free list, else a new record at the end;
//   3. the header is written whole (filler in the bytes no field names, the same filler
//      the builder puts at that file position), then linked into the ByNumber and ById
//      chains of its buckets where its key keeps each chain strictly descending;
//   4. the end of the base list: the old last message's BaseNext / BaseNextRecord and
//      the base header's MessageCount, LastMessage (and FirstMessage of an empty base);
//   5. the end of the recipient's list: the previous message's RecipientNext /
//      RecipientNextRecord, and the member's LastMessage (FirstMessage when it had none);
//      a recipient without a member record gets one, inserted as a leaf of the member
//      tree (its list then starts at the recipient's oldest message, if any);
//   6. for a reply: the place after the message that ends the parent's replies in the
//      thread chain, the parent's ReplyCount, and the LastReply of the parent and of every
//      ancestor whose replies ended at that same message.
//
// Deleting, as the BBS deletes (the same repairs, in the same order, as POSTCULL's
// deletion): the followers of a thread's first message get a new ThreadFirst; the parent
// loses one ReplyCount and, when the message ended its replies, gets a new LastReply; the
// replies that directly follow lose their ReplyTo; the base, recipient and thread
// neighbours are linked past it; the base header's MessageCount, FirstMessage and
// LastMessage; the recipient's member record (under the .MBR's lock); both hash chains
// and the header free list; the text chain (under the .MSG's lock): a block used by
// others loses one UseCount, any other is freed.
//
// Every record changed is read under the lock just before it is changed and written back
// whole (a freed record: its first six bytes). Every walk over links is bounded by its
// file's record count. Nothing is written unless the change can be made (its keys new,
// the parent or the message present); an I/O error or damage found after the first write
// leaves the base as far as it got, as a node that crashed would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"
#include "tools/builder/live_file.h"

namespace postcull::builder {

// The three files of a base, open, and the filler seed it was built with.
struct LiveBase {
  LiveFileAccess& hdr;
  LiveFileAccess& msg;
  LiveFileAccess& mbr;
  std::uint64_t seed = kDefaultSeed;
};

struct LiveBaseFiles {
  std::string hdr{}, msg{}, mbr{};  // host paths
};

struct LiveMessage {
  std::int32_t number = 0;  // 0: chosen (see below)
  std::int32_t id = 0;      // 0: chosen (see below)
  std::string from = "SYSOP";
  std::string to = "JOHN SMITH";
  std::optional<Date> date{};  // when not set: age_days before today
  int age_days = 0;
  std::int32_t times_read = 0;
  std::int32_t reply_to = 0;  // Number of the message it answers; 0 starts a thread
  std::string text{};         // "" gives the builder's generated text (unless no_text or shared)
  bool no_text = false;
  // After its own blocks, the chain goes on with the chain of message `share_text_of` (a
  // Number) from that chain's block `share_from_block` on (0: the whole chain).
  std::int32_t share_text_of = 0;
  int share_from_block = 0;
  // A chosen Number is the smallest above LastMessage, above the highest Number in the
  // base and above number_floor that is key_phase modulo key_step; a chosen Id likewise
  // above the highest Id and id_floor. Nodes given different phases of one step never
  // choose the same key, even once the message with the highest key is gone.
  std::int32_t number_floor = 0;
  std::int32_t id_floor = 0;
  std::int32_t key_step = 1;
  std::int32_t key_phase = 0;
};

struct LiveOptions {
  bool wait_for_locks = true;         // false: fail at once when another process holds a lock
  std::uint64_t seed = kDefaultSeed;  // the filler seed the base was built with
};

struct LiveAddResult {
  bool added = false;
  std::string error{};  // why not, when not added
  std::int32_t number = 0;
  std::int32_t id = 0;
  RecordNumber record = 0;                 // the header record
  std::vector<RecordNumber> text_chain{};  // its text blocks, shared ones included
  std::vector<std::uint8_t> text_data{};   // bytes 1..251 of each block of the chain
  RecordNumber member_record = 0;
  bool new_member = false;
};

// Posts the message. Nothing is written unless it can be added (its Number and Id new,
// the Number above LastMessage, the parent and the message whose text it shares present,
// that chain long enough and none of its blocks used 254 times already).
LiveAddResult AddMessageLive(LiveBase& base, const LiveMessage& message);
// The same on host files, opened for this change only.
LiveAddResult AddMessageLive(const LiveBaseFiles& files, const LiveMessage& message,
                             const LiveOptions& options = {});

struct LiveReadResult {
  bool found = false;
  std::string error{};  // set when the read could not be made (not for a message absent)
  std::int32_t number = 0;
  std::int32_t id = 0;
  std::int32_t times_read = 0;  // after this read
  std::string from{}, to{};
  Date date{};
  std::vector<RecordNumber> text_chain{};
  std::vector<std::uint8_t> text_data{};  // bytes 1..251 of each block of the chain
};

// Reads message `number` as a node shows it to a caller: under the .HDR's lock, its
// TimesRead is raised by one and its text chain read.
LiveReadResult ReadMessageLive(LiveBase& base, std::int32_t number);

struct LiveDeleteResult {
  bool deleted = false;
  std::string error{};  // set when the deletion failed (not for a message absent)
  std::int32_t id = 0;
  RecordNumber record = 0;
};

// Deletes message `number` as the BBS does; a Number not in the base changes nothing.
LiveDeleteResult DeleteMessageLive(LiveBase& base, std::int32_t number);

// A message as one header record shows it.
struct LiveListing {
  std::int32_t number = 0;
  std::int32_t id = 0;
  RecordNumber text_start = 0;
};

// The number of whole header records, and the message in header record `record` (none
// for a free record or one outside the file), read without a lock, as a node looks
// before it asks for one: by the time it does, the message may be gone.
RecordNumber HeaderRecordCount(LiveBase& base);
std::optional<LiveListing> MessageAtRecord(LiveBase& base, RecordNumber record);

}  // namespace postcull::builder
