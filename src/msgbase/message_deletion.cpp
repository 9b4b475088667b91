#include "msgbase/message_deletion.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "msgbase/deletion_batch.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "platform/console.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr IndexKind kByNumber = IndexKind::kByNumber;
constexpr IndexKind kById = IndexKind::kById;

void WriteHeader(MessageBase& base, RecordNumber record, const MessageHeader& header) {
  WriteRecord(base.HeaderFile, record, header.bytes.data());
}

// Thread start: D starts its thread, so its followers get the Id of D's immediate
// follower as their ThreadFirst, the follower itself included.
void PassOnThreadStart(MessageBase& base, const MessageHeader& d) {
  MessageHeader w = d;
  LinkWalk walk(base.HeaderFile, "thread chain");
  bool first_found = false;
  std::int32_t new_first = 0;
  while (w.ThreadNext() != 0) {
    const RecordNumber rw = FindKnownHeader(base, w, kById, w.ThreadNext(), 0);
    if (rw == 0) break;
    walk.Visit(rw);
    if (!first_found) {
      new_first = w.Id();
      first_found = true;
    }
    w.SetThreadFirst(new_first);
    WriteHeader(base, rw, w);
  }
}

// Parent: the message D answers loses one reply; if D ended its replies, the
// message before D in the thread ends them now (the parent itself when D
// followed it directly, or when D has no ThreadPrev).
void RepairParent(MessageBase& base, const MessageHeader& d) {
  MessageHeader w;
  const RecordNumber rw = FindKnownHeader(base, w, kById, d.ReplyTo(), 0);
  if (rw == 0) return;
  if (w.ReplyCount() > 0) w.SetReplyCount(w.ReplyCount() - 1);
  if (w.LastReply() == d.Id()) {
    MessageHeader p;
    if (d.ThreadPrev() != 0 && FindKnownHeader(base, p, kById, d.ThreadPrev(), 0) != 0) {
      w.SetLastReply(p.Id());
    } else {
      w.SetLastReply(w.Id());
    }
  }
  WriteHeader(base, rw, w);
}

// Replies: the replies to D that directly follow it in the thread chain no
// longer answer anything; the walk stops at the first follower that does not
// answer D.
void OrphanReplies(MessageBase& base, const MessageHeader& d) {
  MessageHeader w;
  LinkWalk walk(base.HeaderFile, "thread chain");
  RecordNumber rw = FindKnownHeader(base, w, kById, d.ThreadNext(), 0);
  while (rw != 0 && w.ReplyTo() == d.Id()) {
    walk.Visit(rw);
    w.SetReplyTo(0);
    WriteHeader(base, rw, w);
    if (w.ThreadNext() == 0) break;
    rw = FindKnownHeader(base, w, kById, w.ThreadNext(), 0);
  }
}

// Recipient: the recipient's member record, under the member file's lock.
void RepairRecipient(MessageBase& base, const MessageHeader& d) {
  RecordFile& mf = base.MemberFile;
  // A base opened without its member file has no recipient lists to repair;
  // locking a file that is not open would only fail on a multinode system.
  if (!mf.open) return;
  if (!LockFile(mf)) return;
  MemberRecord m;
  RecordNumber record = 0;
  FindMember(base, d.ToName(), m, record);
  if (record != 0) {
    bool changed = false;
    if (m.FirstMessage() == d.Number()) {
      m.SetFirstMessage(d.RecipientNext());
      changed = true;
    }
    if (m.LastMessage() == d.Number()) {
      m.SetLastMessage(d.RecipientPrev());
      changed = true;
    }
    if (changed) {
      WriteMember(base, m, record);
      if (base.CurrentMember.Name() == m.Name()) base.CurrentMember = m;
    }
  }
  UnlockFile(mf);
}

}  // namespace

void StageDeletionSteps(MessageBase& base, const MessageHeader& d, RecordNumber r,
                        TextChainCopy& chain) {
  RecordFile& hf = base.HeaderFile;
  MessageHeader w;

  // Thread start.
  if (d.ThreadFirst() == d.Id()) PassOnThreadStart(base, d);

  // Parent: the message D answers.
  if (d.ReplyTo() != 0) RepairParent(base, d);

  // Replies: the messages that answer D.
  if (d.LastReply() != d.Id() && d.ThreadNext() != 0) OrphanReplies(base, d);

  // Base list, backward neighbour.
  if (d.BasePrev() != 0) {
    const RecordNumber rw = FindKnownHeader(base, w, kByNumber, d.BasePrev(), 0);
    if (rw != 0) {
      w.SetBaseNext(d.BaseNext());
      w.SetBaseNextRecord(d.BaseNextRecord());
      WriteHeader(base, rw, w);
    }
  }

  // Base list, forward neighbour, reached through its hint.
  if (d.BaseNext() != 0) {
    const RecordNumber rw = FindKnownHeader(base, w, kByNumber, d.BaseNext(), d.BaseNextRecord());
    if (rw != 0) {
      w.SetBasePrev(d.BasePrev());
      WriteHeader(base, rw, w);
    }
  }

  // Recipient list, backward neighbour.
  if (d.RecipientPrev() != 0) {
    const RecordNumber rw = FindKnownHeader(base, w, kByNumber, d.RecipientPrev(), 0);
    if (rw != 0) {
      w.SetRecipientNext(d.RecipientNext());
      w.SetRecipientNextRecord(d.RecipientNextRecord());
      WriteHeader(base, rw, w);
    }
  }

  // Recipient list, forward neighbour, reached through its hint.
  if (d.RecipientNext() != 0) {
    const RecordNumber rw =
        FindKnownHeader(base, w, kByNumber, d.RecipientNext(), d.RecipientNextRecord());
    if (rw != 0) {
      w.SetRecipientPrev(d.RecipientPrev());
      WriteHeader(base, rw, w);
    }
  }

  // Thread chain, both neighbours.
  if (d.ThreadPrev() != 0) {
    const RecordNumber rw = FindKnownHeader(base, w, kById, d.ThreadPrev(), 0);
    if (rw != 0) {
      w.SetThreadNext(d.ThreadNext());
      WriteHeader(base, rw, w);
    }
  }
  if (d.ThreadNext() != 0) {
    const RecordNumber rw = FindKnownHeader(base, w, kById, d.ThreadNext(), 0);
    if (rw != 0) {
      w.SetThreadPrev(d.ThreadPrev());
      WriteHeader(base, rw, w);
    }
  }

  // Base header, read again under the header lock.
  BaseHeader& header = base.Header;
  ReadBaseHeader(hf, header);
  if (header.MessageCount() > 0) header.SetMessageCount(header.MessageCount() - 1);
  if (header.FirstMessage() == d.Number()) header.SetFirstMessage(d.BaseNext());
  if (header.LastMessage() == d.Number()) header.SetLastMessage(d.BasePrev());
  WriteBaseHeader(hf, header);

  // Recipient's member record.
  RepairRecipient(base, d);

  // Out of both indexes, onto the free list.
  RemoveHeader(base, r, d.Number(), d.Id());

  // The text chain.
  FreeTextChain(base, d.TextStart(), &chain);
}

MessageDeletion::MessageDeletion(MessageBase& base, std::int32_t number)
    : batch_(std::make_unique<DeletionBatch>(base, BatchBounds{1, 0})), number_(number) {}

MessageDeletion::~MessageDeletion() = default;

DeletionOutcome MessageDeletion::Prepare() {
  const DeletionOutcome begun = batch_->Begin();
  if (begun != DeletionOutcome::kReady) return begun;
  const DeletionOutcome added = batch_->Add(number_);
  if (added == DeletionOutcome::kReady) {
    const PreparedDeletion& p = batch_->At(0);
    header_ = std::make_unique<MessageHeader>();
    header_->bytes = p.header;
  }
  return added;
}

const MessageHeader& MessageDeletion::Header() const {
  if (!header_) std::abort();  // only after Prepare found the message
  return *header_;
}

RecordNumber MessageDeletion::Record() const {
  return batch_->Size() == 0 ? 0 : batch_->At(0).record;
}

const TextChainCopy& MessageDeletion::TextChain() const {
  if (batch_->Size() == 0) std::abort();  // only after Prepare found the message
  return batch_->At(0).chain;
}

void MessageDeletion::ReportRefusal() const {
  batch_->ReportRefusal();
}

void MessageDeletion::Commit() {
  batch_->Commit();
}

bool DeleteMessage(MessageBase& base, std::int32_t number) {
  MessageDeletion deletion(base, number);
  switch (deletion.Prepare()) {
    case DeletionOutcome::kReady:
      deletion.Commit();
      return true;
    case DeletionOutcome::kLockRefused:
      deletion.ReportRefusal();
      return false;
    case DeletionOutcome::kNotFound:
      return false;
  }
  return false;
}

void FreeTextChain(MessageBase& base, RecordNumber first, TextChainCopy* copy) {
  RecordFile& tf = base.TextFile;
  if (!LockFile(tf)) return;
  // Each block's use count drops as the walk passes it, so a block met twice
  // would lose a use it never had, or be freed twice and loop the free list:
  // a chain that comes back to a block it has passed ends the walk there.
  LinkWalk walk(tf, "text chain", LinkWalk::Revisit::kRefused);
  TextBlock block;
  for (RecordNumber n = first; n != 0; n = block.NextBlock()) {
    RequireRecordSize(tf, kTextBlockSize);
    walk.Follow(n);
    ReadRecord(tf, n, block.bytes.data());
    walk.Visit(n);
    if (copy != nullptr) {
      copy->blocks.push_back(n);
      copy->stored.push_back(block.bytes);
    }
    // A free block inside a chain belongs to the free list, not to this
    // message: taking a use off it would break the free list's mark.
    if (block.UseCount() == kFreeRecordMark)
      AbortDamagedData(tf.file, "the text chain reaches free block " + std::to_string(n));
    if (block.UseCount() > 1) {
      // Shared with other messages: one use fewer, the text stays.
      block.SetUseCount(static_cast<std::uint8_t>(block.UseCount() - 1));
      WriteRecord(tf, n, block.bytes.data());
    } else {
      FreeRecord(tf, n);
    }
  }
  UnlockFile(tf);
}

}  // namespace postcull
