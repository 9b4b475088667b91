// Adding one message to a message base on disk, as a BBS node does while other nodes
// (and POSTCULL) keep the same files open.
//
// Locks: the node's lock protocol is the write lock on bytes 0..11 (the FileHeader) of a
// record file. The .HDR's lock is held for the whole change; the .MSG's and the .MBR's are
// taken inside it, one at a time, while those files change, in the same order POSTCULL's
// deletion takes them, so the two can never deadlock. The locks are open-file-description
// locks (F_OFD_SETLK / F_OFD_SETLKW): DOS region locks under dosemu2 conflict with these,
// and they belong to this open file only, so closing another descriptor of the same file
// cannot drop them.
//
// The change, as the BBS makes it:
//   1. text blocks for the message: free blocks from the .MSG free list first, else new
//      records at the end; UseCount 1, chained through NextBlock;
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
// Every record changed is read under the lock just before it is changed and written back
// whole. Every walk over links is bounded by its file's record count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

struct LiveBaseFiles {
  std::string hdr{}, msg{}, mbr{};  // host paths
};

struct LiveMessage {
  std::int32_t number = 0;  // 0: one above the highest Number in the base
  std::int32_t id = 0;      // 0: one above the highest Id in the base
  std::string from = "SYSOP";
  std::string to = "JOHN SMITH";
  std::optional<Date> date{};  // when not set: age_days before today
  int age_days = 0;
  std::int32_t times_read = 0;
  std::int32_t reply_to = 0;  // Number of the message it answers; 0 starts a thread
  std::string text{};         // "" gives the builder's generated text (unless no_text)
  bool no_text = false;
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
  std::vector<RecordNumber> text_chain{};  // its text blocks
  RecordNumber member_record = 0;
  bool new_member = false;
};

// Adds the message. Nothing is written unless the message can be added (its Number and Id
// new, the Number above LastMessage, the parent present); I/O errors after the first
// write leave the base as far as it got, as a node that crashed would.
LiveAddResult AddMessageLive(const LiveBaseFiles& files, const LiveMessage& message,
                             const LiveOptions& options = {});

// The region lock of a record file's FileHeader, for tests and the node simulator that
// want to hold it as another node would. Returns false when it is not granted (or, with
// wait, on an error).
bool LockFileHeader(int fd, bool wait);
void UnlockFileHeader(int fd);

}  // namespace postcull::builder
