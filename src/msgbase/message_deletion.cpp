#include "msgbase/message_deletion.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "msgbase/change_spans.h"
#include "msgbase/deletion_recovery.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "msgbase/write_ahead.h"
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

// Every step of the deletion of D (at record r), in order. Run with a
// WriteStage active, so that its writes are recorded, not made.
void StageSteps(MessageBase& base, const MessageHeader& d, RecordNumber r, TextChainCopy& chain) {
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

}  // namespace

MessageDeletion::MessageDeletion(MessageBase& base, std::int32_t number)
    : base_(base), number_(number) {}

MessageDeletion::~MessageDeletion() {
  // Released in the reverse order of taking.
  for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) UnlockFile(**it);
}

bool MessageDeletion::Take(RecordFile& rf) {
  DosError error = kDosOk;
  if (!TryLockFile(rf, error)) {
    refused_ = &rf.file;
    refused_error_ = error;
    return false;
  }
  locked_.push_back(&rf);
  return true;
}

DeletionOutcome MessageDeletion::Prepare() {
  // Every lock the deletion needs, in the order it uses them, before it
  // reads anything it will change. A base opened without its member or text
  // file has nothing there to repair; locking a file that is not open would
  // only fail on a multinode system.
  if (!Take(base_.HeaderFile)) return DeletionOutcome::kLockRefused;
  if (base_.MemberFile.open && !Take(base_.MemberFile)) return DeletionOutcome::kLockRefused;
  if (base_.TextFile.open && !Take(base_.TextFile)) return DeletionOutcome::kLockRefused;

  // A deletion that another run left unfinished is finished first, under
  // these locks: its record must not be written over, and what it still has
  // to write would change what this one reads.
  if (base_.journal.enabled) {
    DosError error = kDosOk;
    if (!base_.journal.OpenForWriting(error)) {
      refused_ = &base_.journal.File();
      refused_error_ = error;
      return DeletionOutcome::kLockRefused;
    }
    RecoverDeletion(base_);
  }

  // D, the header being deleted, looked up again under the lock: a node may
  // have deleted it since the scan found it. It is never written back.
  MessageHeader d;
  const RecordNumber r = FindKnownHeader(base_, d, kByNumber, number_, 0);
  if (r == 0) return DeletionOutcome::kNotFound;
  id_ = d.Id();

  // Worked out whole: damaged data met on the way ends the program before
  // any write of this deletion is made.
  WriteStage active(SharingOf(base_.HeaderFile.file));
  chain_ = TextChainCopy{};
  StageSteps(base_, d, r, chain_);
  active.Deactivate();
  staged_ = active.TakeWrites();
  seen_ = active.TakeSeen();
  header_ = std::make_unique<MessageHeader>(d);
  record_ = r;
  return DeletionOutcome::kReady;
}

const MessageHeader& MessageDeletion::Header() const {
  if (!header_) std::abort();  // only after Prepare found the message
  return *header_;
}

void MessageDeletion::ReportRefusal() const {
  if (refused_ != nullptr) ReportFileError(*refused_, FileOperation::kLock, refused_error_);
}

void MessageDeletion::Commit() {
  // Ctrl-Break waits until the deletion is whole.
  BreakHold hold;
  // Only the bytes that change, each place once (change_spans.h).
  JournalRecord record = RecordOfDeletion(base_, header_->bytes, record_, chain_.blocks,
                                          SpansOfChange(base_, staged_, &seen_));
  if (base_.journal.enabled && !record.spans.empty()) {
    ApplyChange(base_, record, 0);
  } else {
    WriteSpansUnjournalled(base_, record);
  }
  // Made: the message is out of both chains. The header records it wrote
  // tell which damaged chains it changed.
  std::vector<RecordNumber> written;
  const RecordFile& hf = base_.HeaderFile;
  for (const StagedWrite& w : staged_) {
    if (w.file != &hf.file || w.position < hf.data_offset || w.bytes.empty()) continue;
    const std::int64_t from = w.position - std::int64_t{hf.data_offset};
    const std::int64_t to = from + static_cast<std::int64_t>(w.bytes.size()) - 1;
    for (std::int64_t r = from / hf.record_size; r <= to / hf.record_size; ++r)
      written.push_back(static_cast<RecordNumber>(r + 1));
  }
  std::sort(written.begin(), written.end());
  staged_.clear();
  seen_.Clear();
  base_.Known.Forget(base_, number_, id_, &written);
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
