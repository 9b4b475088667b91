#include "msgbase/message_deletion.h"

#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"

namespace postcull {

namespace {

constexpr IndexKind kByNumber = IndexKind::kByNumber;
constexpr IndexKind kById = IndexKind::kById;

void WriteHeader(RecordNumber record, const MessageHeader& header) {
  WriteRecord(CurrentBase.HeaderFile, record, header.bytes.data());
}

// Step 3: D starts its thread, so its followers get the Id of D's immediate
// follower as their ThreadFirst, the follower itself included.
void PassOnThreadStart(const MessageHeader& d) {
  MessageHeader w = d;
  LinkWalk walk(CurrentBase.HeaderFile, "thread chain");
  bool first_found = false;
  std::int32_t new_first = 0;
  while (w.ThreadNext() != 0) {
    const RecordNumber rw = FindHeader(w, kById, w.ThreadNext(), 0);
    if (rw == 0) break;
    walk.Visit(rw);
    if (!first_found) {
      new_first = w.Id();
      first_found = true;
    }
    w.SetThreadFirst(new_first);
    WriteHeader(rw, w);
  }
}

// Step 4: the message D answers loses one reply; if D ended its replies, the
// message before D in the thread ends them now (the parent itself when D
// followed it directly, or when D has no ThreadPrev).
void RepairParent(const MessageHeader& d) {
  MessageHeader w;
  const RecordNumber rw = FindHeader(w, kById, d.ReplyTo(), 0);
  if (rw == 0) return;
  if (w.ReplyCount() > 0) w.SetReplyCount(w.ReplyCount() - 1);
  if (w.LastReply() == d.Id()) {
    MessageHeader p;
    if (d.ThreadPrev() != 0 && FindHeader(p, kById, d.ThreadPrev(), 0) != 0) {
      w.SetLastReply(p.Id());
    } else {
      w.SetLastReply(w.Id());
    }
  }
  WriteHeader(rw, w);
}

// Step 5: the replies to D that directly follow it in the thread chain no
// longer answer anything; the walk stops at the first follower that does not
// answer D.
void OrphanReplies(const MessageHeader& d) {
  MessageHeader w;
  LinkWalk walk(CurrentBase.HeaderFile, "thread chain");
  RecordNumber rw = FindHeader(w, kById, d.ThreadNext(), 0);
  while (rw != 0 && w.ReplyTo() == d.Id()) {
    walk.Visit(rw);
    w.SetReplyTo(0);
    WriteHeader(rw, w);
    if (w.ThreadNext() == 0) break;
    rw = FindHeader(w, kById, w.ThreadNext(), 0);
  }
}

// Step 12: the recipient's member record, under the member file's lock.
void RepairRecipient(const MessageHeader& d) {
  RecordFile& mf = CurrentBase.MemberFile;
  // A base opened without its member file has no recipient lists to repair;
  // locking a file that is not open would only fail on a multinode system.
  if (!mf.open) return;
  if (!LockFile(mf)) return;
  MemberRecord m;
  RecordNumber record = 0;
  FindMember(d.ToName(), m, record);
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
      WriteMember(m, record);
      if (CurrentMember.Name() == m.Name()) CurrentMember = m;
    }
  }
  UnlockFile(mf);
}

}  // namespace

void DeleteMessage(std::int32_t number) {
  RecordFile& hf = CurrentBase.HeaderFile;
  // 1. The caller holds the header lock already; this nests.
  if (!LockFile(hf)) return;

  // 2. D, the header being deleted; it is never written back.
  MessageHeader d;
  const RecordNumber r = FindHeader(d, kByNumber, number, 0);
  if (r != 0) {
    MessageHeader w;

    // 3. Thread start.
    if (d.ThreadFirst() == d.Id()) PassOnThreadStart(d);

    // 4. The message D answers.
    if (d.ReplyTo() != 0) RepairParent(d);

    // 5. The messages that answer D.
    if (d.LastReply() != d.Id() && d.ThreadNext() != 0) OrphanReplies(d);

    // 6. Base list, backward neighbour.
    if (d.BasePrev() != 0) {
      const RecordNumber rw = FindHeader(w, kByNumber, d.BasePrev(), 0);
      if (rw != 0) {
        w.SetBaseNext(d.BaseNext());
        w.SetBaseNextRecord(d.BaseNextRecord());
        WriteHeader(rw, w);
      }
    }

    // 7. Base list, forward neighbour, reached through its hint.
    if (d.BaseNext() != 0) {
      const RecordNumber rw = FindHeader(w, kByNumber, d.BaseNext(), d.BaseNextRecord());
      if (rw != 0) {
        w.SetBasePrev(d.BasePrev());
        WriteHeader(rw, w);
      }
    }

    // 8. Recipient list, backward neighbour.
    if (d.RecipientPrev() != 0) {
      const RecordNumber rw = FindHeader(w, kByNumber, d.RecipientPrev(), 0);
      if (rw != 0) {
        w.SetRecipientNext(d.RecipientNext());
        w.SetRecipientNextRecord(d.RecipientNextRecord());
        WriteHeader(rw, w);
      }
    }

    // 9. Recipient list, forward neighbour, reached through its hint.
    if (d.RecipientNext() != 0) {
      const RecordNumber rw = FindHeader(w, kByNumber, d.RecipientNext(), d.RecipientNextRecord());
      if (rw != 0) {
        w.SetRecipientPrev(d.RecipientPrev());
        WriteHeader(rw, w);
      }
    }

    // 10. Thread chain.
    if (d.ThreadPrev() != 0) {
      const RecordNumber rw = FindHeader(w, kById, d.ThreadPrev(), 0);
      if (rw != 0) {
        w.SetThreadNext(d.ThreadNext());
        WriteHeader(rw, w);
      }
    }
    if (d.ThreadNext() != 0) {
      const RecordNumber rw = FindHeader(w, kById, d.ThreadNext(), 0);
      if (rw != 0) {
        w.SetThreadPrev(d.ThreadPrev());
        WriteHeader(rw, w);
      }
    }

    // 11. Base header, read again under the header lock.
    BaseHeader& header = CurrentBase.Header;
    ReadBaseHeader(hf, header);
    if (header.MessageCount() > 0) header.SetMessageCount(header.MessageCount() - 1);
    if (header.FirstMessage() == d.Number()) header.SetFirstMessage(d.BaseNext());
    if (header.LastMessage() == d.Number()) header.SetLastMessage(d.BasePrev());
    WriteBaseHeader(hf, header);

    // 12. Recipient's member record.
    RepairRecipient(d);

    // 13. Out of both indexes, onto the free list.
    RemoveHeader(r, d.Number(), d.Id());

    // 14. The text chain.
    FreeTextChain(d.TextStart());
  }

  // 15.
  UnlockFile(hf);
}

void FreeTextChain(RecordNumber first) {
  RecordFile& tf = CurrentBase.TextFile;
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
