#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/change_spans.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "msgbase/recovery_state.h"
#include "msgbase/write_ahead.h"
#include "platform/console.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "recfile/write_stage.h"

namespace postcull::recovery {

RecordNumber Finisher::RecordOfNeighbour(std::size_t partner_field, std::int32_t names) const {
  const RecordFile& hf = base_.HeaderFile;
  for (const JournalSpan& g : record_.spans) {
    if (g.file != JournalFile::kHeader || g.offset < hf.data_offset) continue;
    const RecordNumber rec = (g.offset - hf.data_offset) / kMessageHeaderSize + 1;
    const std::int32_t at = RecordOffset(hf, rec) + static_cast<std::int32_t>(partner_field);
    if (at < g.offset || at + 4 > g.End()) continue;
    const auto in = static_cast<std::size_t>(at - g.offset);
    if (LoadLE<std::int32_t>(&g.before[in]) == names && LoadLE<std::int32_t>(&g.after[in]) != names)
      return rec;
  }
  return 0;
}

std::size_t Finisher::PartnerOf(std::size_t field) {
  switch (field) {
    case kMsgBasePrevOffset:
      return kMsgBaseNextOffset;
    case kMsgBaseNextOffset:
      return kMsgBasePrevOffset;
    case kMsgRecipientPrevOffset:
      return kMsgRecipientNextOffset;
    case kMsgRecipientNextOffset:
      return kMsgRecipientPrevOffset;
    case kMsgThreadPrevOffset:
      return kMsgThreadNextOffset;
    default:
      return kMsgThreadPrevOffset;
  }
}

void Finisher::SkipDeleted(MessageHeader& d) {
  RecordFile& hf = base_.HeaderFile;
  struct Link {
    IndexKind kind;
    std::size_t field;
    std::size_t hint_field;  // 0: none
    int list;                // the list link it is (forced_), -1 for a thread link
    bool after;              // the neighbour after the message
    bool recipient;          // among the messages to its recipient
  };
  const Link links[] = {
      {kByNumber, kMsgBasePrevOffset, 0, 0, false, false},
      {kByNumber, kMsgBaseNextOffset, kMsgBaseNextRecordOffset, 1, true, false},
      {kByNumber, kMsgRecipientPrevOffset, 0, 2, false, true},
      {kByNumber, kMsgRecipientNextOffset, kMsgRecipientNextRecordOffset, 3, true, true},
      {kById, kMsgThreadPrevOffset, 0, -1, false, false},
      {kById, kMsgThreadNextOffset, 0, -1, true, false},
  };
  const std::int32_t records = RecordCount(hf);
  for (const Link& l : links) {
    std::int32_t key = LoadLE<std::int32_t>(&d.bytes[l.field]);
    bool skipped = false;
    MessageHeader x;
    for (std::int32_t hops = 0; key != 0 && hops < records; ++hops) {
      if (FindHeader(base_, x, l.kind, key, 0) != 0) break;
      // Only the message's own neighbours are known by the record.
      const RecordNumber rec =
          hops == 0 ? RecordOfNeighbour(PartnerOf(l.field),
                                        l.kind == kByNumber ? record_.number : was_.Id())
                    : 0;
      if (rec == 0) break;
      ReadRecord(hf, rec, x.bytes.data());
      if (x.Status() != kFreeRecordMark) break;
      key = LoadLE<std::int32_t>(&x.bytes[l.field]);
      skipped = true;
    }
    if (key != 0 && FindHeader(base_, x, l.kind, key, 0) == 0) {
      if (l.list >= 0) {
        // Its Number is a node's message's now: the message was out of
        // the lists, and its neighbours by Number are that message's.
        if (reused_) continue;
        key = NeighbourByNumber(d, l.after, l.recipient);
      } else {
        // Its Id is a node's message's now: a link naming it names that one.
        if (id_reused_) continue;
        key = ThreadNeighbourNow(d, l.after);
        if (!l.after && key == 0) chain_head_now_ = true;
      }
      skipped = true;
    }
    // The last of a list when the deletion began: a node's post may have
    // gone after it since (the base header or the member record still
    // naming it as the last), naming it as its previous message.
    if (key == 0 && l.after && l.list >= 0 && !reused_) {
      key = NamingNow(d, l.recipient ? kMsgRecipientPrevOffset : kMsgBasePrevOffset);
      skipped = key != 0;
    }
    if (!skipped) continue;
    if (l.list >= 0) forced_[l.list] = true;
    StoreLE(&d.bytes[l.field], key);
    if (l.hint_field != 0) {
      StoreLE<std::int32_t>(&d.bytes[l.hint_field],
                            key == 0 ? 0 : FindHeader(base_, x, l.kind, key, 0));
    }
  }
  // The message before it in its thread chain may go on to a message that
  // a node put there since (a reply it placed after that one, in the place
  // the deletion had opened): that one keeps the place, and the message's
  // followers, which cannot follow it too, start a chain of their own as
  // the links stand.
  if (d.ThreadPrev() != 0) {
    MessageHeader p;
    const RecordNumber rp = FindHeader(base_, p, kById, d.ThreadPrev(), 0);
    if (rp != 0 && !Ours(JournalFile::kHeader, HeaderField(rp, kMsgThreadNextOffset),
                         p.ThreadNext(), id_reused_ ? kNamesNothing : d.Id())) {
      d.SetThreadPrev(0);
      chain_head_now_ = true;
      around_.insert(rp);  // its own link is looked at in the check
    }
  }
}

std::int32_t Finisher::NamingNow(const MessageHeader& d, std::size_t prev_field) {
  std::int32_t found = 0;
  ForEachLiveHeader([&](const MessageHeader& a) {
    if (found == 0 && a.Id() != d.Id() && LoadLE<std::int32_t>(&a.bytes[prev_field]) == d.Number())
      found = a.Number();
  });
  return found;
}

std::int32_t Finisher::ThreadNeighbourNow(const MessageHeader& d, bool after) {
  const std::size_t towards = after ? kMsgThreadPrevOffset : kMsgThreadNextOffset;
  std::int32_t found = 0;
  ForEachLiveHeader([&](const MessageHeader& a) {
    if (found == 0 && a.Id() != d.Id() && LoadLE<std::int32_t>(&a.bytes[towards]) == d.Id())
      found = a.Id();
  });
  return found;
}

std::int32_t Finisher::NeighbourByNumber(const MessageHeader& d, bool after, bool recipient) {
  const std::string to = RecipientKey(d);
  std::int32_t best = 0;
  ForEachLiveHeader([&](const MessageHeader& a) {
    const std::int32_t n = a.Number();
    if (n == d.Number() || (recipient && RecipientKey(a) != to)) return;
    if (after ? n > d.Number() && (best == 0 || n < best)
              : n < d.Number() && (best == 0 || n > best))
      best = n;
  });
  return best;
}

void Finisher::Put(RecordNumber record, const MessageHeader& was, const MessageHeader& now) {
  around_.insert(record);
  if (now.bytes != was.bytes) WriteRecord(base_.HeaderFile, record, now.bytes.data());
}

void Finisher::Unchain(RecordNumber r, std::int32_t number, std::int32_t id, bool live) {
  RecordFile& hf = base_.HeaderFile;
  for (IndexKind kind : {kByNumber, kById}) {
    const std::int32_t key = kind == kByNumber ? number : id;
    const std::int32_t bucket = BucketOf(key);
    RecordNumber current = 0;
    ReadBucket(base_, current, kind, bucket);
    RecordNumber previous = 0;
    LinkWalk walk(hf, "hash chain");
    MessageHeader a;
    while (current != 0) {
      walk.Follow(current);
      ReadRecord(hf, current, a.bytes.data());
      walk.Visit(current);
      const bool free = a.Status() == kFreeRecordMark;
      if (current == r && (live || free)) {
        if (previous == 0) {
          WriteBucket(base_, ChainLink(a, kind), kind, bucket);
        } else {
          MessageHeader p;
          ReadRecord(hf, previous, p.bytes.data());
          const MessageHeader was = p;
          SetChainLink(p, kind, ChainLink(a, kind));
          Put(previous, was, p);
        }
        break;
      }
      if (free) Refuse("free header record " + std::to_string(current) + " is in a hash chain");
      previous = current;
      current = ChainLink(a, kind);
    }
  }
}

void Finisher::StepThreadStart() {
  RecordFile& hf = base_.HeaderFile;
  const MessageHeader& dj = was_;
  const std::int32_t id = dj.Id();
  const std::int32_t names_id = names_id_;
  const MessageHeader& d = d_;
  MessageHeader w;
  // Thread start: the thread's first message, or the first of its chain
  // as the links stand now (its previous message gone, deleted by a
  // node, and no message's ThreadNext naming it), whose followers carry
  // the thread's first Id.
  // The latter only while the message after it still names it: one
  // that a node linked elsewhere keeps its place and its ThreadFirst.
  bool head_now = chain_head_now_;
  if (head_now) {
    MessageHeader f;
    head_now = d.ThreadNext() != 0 && FindHeader(base_, f, kById, d.ThreadNext(), 0) != 0 &&
               f.ThreadPrev() == names_id;
  }
  if (d.ThreadFirst() == id || head_now) {
    const std::int32_t carried = d.ThreadFirst();
    w = d;
    LinkWalk walk(hf, "thread chain");
    bool first_found = false;
    std::int32_t new_first = 0;
    while (w.ThreadNext() != 0) {
      const RecordNumber rw = FindHeader(base_, w, kById, w.ThreadNext(), 0);
      if (rw == 0) break;
      walk.Visit(rw);
      if (!first_found) {
        new_first = w.Id();
        first_found = true;
      }
      const MessageHeader was = w;
      if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadFirstOffset), w.ThreadFirst(),
               names_id) ||
          (head_now && w.ThreadFirst() == carried))
        w.SetThreadFirst(new_first);
      Put(rw, was, w);
    }
  }
}

void Finisher::StepParent() {
  const std::int32_t names_id = names_id_;
  const MessageHeader& d = d_;
  MessageHeader w;
  // Parent.
  if (d.ReplyTo() != 0) {
    const RecordNumber rw = FindHeader(base_, w, kById, d.ReplyTo(), 0);
    if (rw != 0) {
      const MessageHeader was = w;
      if (Recount(JournalFile::kHeader, HeaderField(rw, kMsgReplyCountOffset)))
        recount_parents_.push_back(rw);
      if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgLastReplyOffset), w.LastReply(),
               names_id)) {
        MessageHeader p;
        std::int32_t last = w.Id();
        if (d.ThreadPrev() != 0 && FindHeader(base_, p, kById, d.ThreadPrev(), 0) != 0)
          last = p.Id();
        w.SetLastReply(last);
      }
      Put(rw, was, w);
    }
  }
}

void Finisher::StepReplies() {
  RecordFile& hf = base_.HeaderFile;
  const MessageHeader& dj = was_;
  const std::int32_t id = dj.Id();
  const std::int32_t names_id = names_id_;
  const MessageHeader& d = d_;
  MessageHeader w;
  // Replies: those that answer the message, and those the deletion had
  // already made answer nothing, which the walk passes.
  if ((d.LastReply() != id || dj.LastReply() != id) && d.ThreadNext() != 0) {
    LinkWalk walk(hf, "thread chain");
    RecordNumber rw = FindHeader(base_, w, kById, d.ThreadNext(), 0);
    while (rw != 0) {
      const bool orphaned =
          After(JournalFile::kHeader, HeaderField(rw, kMsgReplyToOffset)).has_value();
      if (w.ReplyTo() != names_id && !orphaned) break;
      walk.Visit(rw);
      const MessageHeader was = w;
      if (w.ReplyTo() == names_id) w.SetReplyTo(0);
      Put(rw, was, w);
      if (w.ThreadNext() == 0) break;
      rw = FindHeader(base_, w, kById, w.ThreadNext(), 0);
    }
  }
}

void Finisher::StepLists() {
  const std::int32_t names_number = names_number_;
  const MessageHeader& d = d_;
  MessageHeader w;
  // Base list and recipient list, each neighbour on both sides.
  struct ListLinks {
    std::int32_t prev, next;
    RecordNumber next_record;
    std::size_t prev_field, next_field, next_record_field;
  };
  const ListLinks lists[] = {
      {d.BasePrev(), d.BaseNext(), d.BaseNextRecord(), kMsgBasePrevOffset, kMsgBaseNextOffset,
       kMsgBaseNextRecordOffset},
      {d.RecipientPrev(), d.RecipientNext(), d.RecipientNextRecord(), kMsgRecipientPrevOffset,
       kMsgRecipientNextOffset, kMsgRecipientNextRecordOffset},
  };
  for (std::size_t li = 0; li < 2; ++li) {
    const ListLinks& l = lists[li];
    if (l.prev != 0) {
      const RecordNumber rw = FindHeader(base_, w, kByNumber, l.prev, 0);
      if (rw != 0) {
        MessageHeader now = w;
        if (forced_[2 * li] || Ours(JournalFile::kHeader, HeaderField(rw, l.next_field),
                                    LoadLE<std::int32_t>(&w.bytes[l.next_field]), names_number)) {
          StoreLE(&now.bytes[l.next_field], l.next);
          StoreLE(&now.bytes[l.next_record_field], l.next_record);
        }
        Put(rw, w, now);
      }
    }
    if (l.next != 0) {
      const RecordNumber rw = FindHeader(base_, w, kByNumber, l.next, l.next_record);
      if (rw != 0) {
        MessageHeader now = w;
        if (forced_[2 * li + 1] || Ours(JournalFile::kHeader, HeaderField(rw, l.prev_field),
                                        LoadLE<std::int32_t>(&w.bytes[l.prev_field]), names_number))
          StoreLE(&now.bytes[l.prev_field], l.prev);
        Put(rw, w, now);
      }
    }
  }
}

void Finisher::StepThreadChain() {
  const std::int32_t names_id = names_id_;
  const MessageHeader& d = d_;
  MessageHeader w;
  // Thread chain, both neighbours.
  if (d.ThreadPrev() != 0) {
    const RecordNumber rw = FindHeader(base_, w, kById, d.ThreadPrev(), 0);
    if (rw != 0) {
      MessageHeader now = w;
      if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadNextOffset), w.ThreadNext(),
               names_id))
        now.SetThreadNext(d.ThreadNext());
      Put(rw, w, now);
    }
  }
  if (d.ThreadNext() != 0) {
    const RecordNumber rw = FindHeader(base_, w, kById, d.ThreadNext(), 0);
    if (rw != 0) {
      MessageHeader now = w;
      if (Ours(JournalFile::kHeader, HeaderField(rw, kMsgThreadPrevOffset), w.ThreadPrev(),
               names_id))
        now.SetThreadPrev(d.ThreadPrev());
      Put(rw, w, now);
    }
  }
}

void Finisher::StepBaseHeader() {
  RecordFile& hf = base_.HeaderFile;
  const std::int32_t names_number = names_number_;
  const MessageHeader& d = d_;
  // Base header.
  {
    BaseHeader h;
    ReadBaseHeader(hf, h);
    const BaseHeader was = h;
    const std::int32_t at = kBaseHeaderOffset;
    if (Recount(JournalFile::kHeader,
                at + static_cast<std::int32_t>(kBaseHeaderMessageCountOffset)))
      recount_messages_ = true;
    if (Ours(JournalFile::kHeader, at + static_cast<std::int32_t>(kBaseHeaderFirstMessageOffset),
             h.FirstMessage(), names_number))
      h.SetFirstMessage(d.BaseNext());
    if (Ours(JournalFile::kHeader, at + static_cast<std::int32_t>(kBaseHeaderLastMessageOffset),
             h.LastMessage(), names_number))
      h.SetLastMessage(d.BasePrev());
    if (h.bytes != was.bytes) WriteBaseHeader(hf, h);
  }
}

void Finisher::StepMember() {
  RecordFile& mf = base_.MemberFile;
  const MessageHeader& dj = was_;
  const std::int32_t names_number = names_number_;
  const MessageHeader& d = d_;
  RecordNumber& member = member_;
  // Recipient's member record.
  if (mf.open) {
    MemberRecord m;
    FindMember(base_, dj.ToName(), m, member);
    if (member != 0) {
      const MemberRecord was = m;
      const std::int32_t at = RecordOffset(mf, member);
      if (Ours(JournalFile::kMember, at + static_cast<std::int32_t>(kMemberFirstMessageOffset),
               m.FirstMessage(), names_number))
        m.SetFirstMessage(d.RecipientNext());
      if (Ours(JournalFile::kMember, at + static_cast<std::int32_t>(kMemberLastMessageOffset),
               m.LastMessage(), names_number))
        m.SetLastMessage(d.RecipientPrev());
      if (m.bytes != was.bytes) {
        WriteMember(base_, m, member);
        if (base_.CurrentMember.Name() == m.Name()) base_.CurrentMember = m;
      }
    }
  }
}

void Finisher::StepRecord() {
  RecordFile& hf = base_.HeaderFile;
  const RecordNumber r = record_.record;
  const bool live = live_;
  const FreeProgress& own = own_;
  // The message's record onto the free list, as far as that was not made.
  if (live) {
    FinishRelease(hf, r, own, "header free list", true, [&] { FreeRecord(hf, r); });
  } else if (own.frees && own.link == FieldState::kMade &&
             record_now_.Status() == kFreeRecordMark) {
    ListReleased(hf, r, own, "header free list");
  } else if (own.frees && own.link == FieldState::kNotMade && own.head == FieldState::kMade) {
    RetakenHalfReleased(hf, r, own);
  }
}

void Finisher::StepTextChain() {
  RecordFile& tf = base_.TextFile;
  // The text chain: each block released as far as that was not made.
  if (!record_.blocks.empty() && !tf.open) Refuse("the text file of the base is not open");
  for (RecordNumber b : record_.blocks) {
    if (b < 1 || b > RecordCount(tf))
      Refuse("it names text block " + std::to_string(b) + ", which the text file does not hold");
    const std::int32_t at = RecordOffset(tf, b);
    const FreeProgress p = FreeOf(JournalFile::kText, tf, b);
    if (p.frees) {
      // Released by the deletion: marked free already, it is listed.
      if (p.link == FieldState::kMade) {
        ListReleased(tf, b, p, "text free list");
        continue;
      }
      // Changed by a node: taken from the free list for a text of its
      // own, or shared by a message that a node made of this one. The
      // block's uses by the messages but this one say which.
      if (p.link == FieldState::kUnknown) {
        recount_blocks_.push_back(b);
        continue;
      }
      // Released as a deletion releases it now, unless a message uses it:
      // a node's post may have taken it from the free list and written
      // a text that begins as the message's did.
      FinishRelease(tf, b, p, "text free list", false, [&] {
        if (uses().at(b) == 0) ReleaseNow(b);
      });
      continue;
    }
    if (Recount(JournalFile::kText, at)) recount_blocks_.push_back(b);
  }
}

void Finisher::MendIfBroken() {
  const MessageHeader& d = d_;
  const MessageHeader& dj = was_;
  const RecordNumber member = member_;
  if (const std::optional<std::string> problem = Problem(d, member)) {
    // A node's change made on the half-made deletion can break a link
    // beside it, or away from it (a node's deletion of the message, or of
    // a neighbour, sets links from ones the deletion had made stale): the
    // lists run in rising Numbers, and are mended so whole; a thread link
    // left without its partner is mended around the message.
    GatherAround(d, dj);  // the check may have stopped before it looked at them all
    MendLists(dj);
    MendThreads();
    if (const std::optional<std::string> again = Problem(d, member))
      Refuse("worked out anew, " + *again);
  }
}

std::vector<std::size_t> Finisher::JudgeMessage(bool& deleted_by_node) {
  const RecordFile& hf = base_.HeaderFile;
  const std::int32_t number = record_.number;
  const std::int32_t id = was_.Id();
  // The message's links as its record holds them now, while it holds it.
  // Once the record is not the message's, the deletion released it (and a
  // node may have taken it since), or a node deleted the message itself.
  // A node that deleted the message and posted again may have given its
  // post the same Number, Id and record (the message had the highest of
  // each): the post is told by its sender, recipient, date and text
  // start, which no node changes on a message it keeps (their CRC, kept in
  // the record as IdentityCrc; two messages whose four agree are taken for
  // one).
  const bool same_message = IdentityCrcOf(record_now_.bytes) == record_.identity_crc;
  live_ = record_now_.Status() != kFreeRecordMark && record_now_.Number() == number &&
          record_now_.Id() == id && same_message;
  const bool live = live_;
  deleted_by_node = false;
  std::vector<std::size_t> node_tallies;  // spans whose counts a node's deletion changed too
  own_ = FreeOf(JournalFile::kHeader, hf, record_.record);
  const FreeProgress& own = own_;
  if (!live) {
    const bool released =
        own.frees && (own.link == FieldState::kMade || own.link == FieldState::kUnknown ||
                      own.head == FieldState::kMade || own.head == FieldState::kUnknown);
    if (!released) {
      // A node deleted the message itself, from what the base held: its
      // deletion made every change of this one (the same links, the
      // message out of the index, its record and text released), and
      // decreased each count once more where this one had already
      // decreased it. What is left: those counts, every one the deletion
      // changes counted afresh (which of its writes were made may not
      // show: a post under the same Number sets the fields that tell), and
      // the links around the message, which the node set from the
      // message's own where this deletion had already changed them (the
      // check of the result looks, and they are mended as the lists run).
      for (std::size_t i = 0; i < made_.size(); ++i)
        if (ChangesTally(i)) node_tallies.push_back(i);
      deleted_by_node = true;
    }
  }
  return node_tallies;
}

void Finisher::JudgeNumbers() {
  const std::int32_t number = record_.number;
  const RecordNumber r = record_.record;
  const std::int32_t id = was_.Id();
  const bool live = live_;
  // The message's links, past the neighbours that a node deleted since
  // (which the node could not take out of these links: the deletion had
  // already taken the message out of theirs).
  // A node may have posted a message under the Number since (the base's
  // last message gone, the next post takes its Number): then a link by
  // Number names that message, not this one, and only links that hold what
  // the deletion put there are its own.
  {
    MessageHeader x;
    const RecordNumber found = FindHeader(base_, x, kByNumber, number, 0);
    // Its own record, freed by the deletion but still chained (a restart
    // can leave the unlink unmade), is not a node's message.
    const bool own_freed = record_now_.Status() == kFreeRecordMark;
    reused_ = found != 0 && (found != r || (!live && !own_freed));
    // The same for the Id (the message had the highest Id too).
    const RecordNumber found_id = FindHeader(base_, x, kById, id, 0);
    id_reused_ = found_id != 0 && (found_id != r || (!live && !own_freed));
  }
  names_number_ = reused_ ? kNamesNothing : number;
  names_id_ = id_reused_ ? kNamesNothing : id;
}

RecoveryWay Finisher::MakeRepair(WriteStage& stage) {
  const RecordNumber r = record_.record;
  stage.Deactivate();
  const std::vector<StagedWrite> writes = stage.Writes();
  BreakHold hold;
  // The repair is journalled as a record of its own, after the first, and
  // made as a deletion is; the first is done once the repair is whole.
  JournalRecord repair =
      RecordOfDeletion(base_, d_.bytes, r, record_.blocks, SpansOfChange(base_, writes, nullptr));
  if (repair.spans.empty()) {
    LetGo(base_, record_, true);
    return RecoveryWay::kNothingLeft;
  }
  repair.number = record_.number;
  repair.finishes = record_.checksum;
  repair.worked_out = true;
  JournalChange(base_, repair, record_.position + record_.size);
  MakeSpans(base_, repair);
  const bool around_a_node = !NoNodeSeen();
  if (around_a_node) CheckWholeOrUndo(repair);
  // The repair first: a journal whose first record is done holds nothing
  // unfinished (deletion_journal.h).
  LetGo(base_, repair);
  base_.journal.MarkFinished(record_);
  return around_a_node ? RecoveryWay::kWorkedOut : RecoveryWay::kWrittenForward;
}

RecoveryWay Finisher::WorkOut() {
  RecordFile& hf = base_.HeaderFile;
  RecordFile& mf = base_.MemberFile;
  const std::int32_t number = record_.number;
  const RecordNumber r = record_.record;
  const MessageHeader& dj = was_;
  const std::int32_t id = dj.Id();

  bool deleted_by_node = false;
  const std::vector<std::size_t> node_tallies = JudgeMessage(deleted_by_node);
  const bool live = live_;
  JudgeNumbers();
  d_ = live ? record_now_ : dj;
  SkipDeleted(d_);

  WriteStage stage(SharingOf(hf.file));
  member_ = 0;
  if (mf.open) {
    // Found either way: the check of the result looks at it too (a node's
    // deletion of a neighbour on the half-made list may have broken it).
    MemberRecord m;
    FindMember(base_, dj.ToName(), m, member_);
  }
  if (deleted_by_node) {
    for (std::size_t i : node_tallies)
      TalliesOf(i, recount_messages_, recount_parents_, recount_blocks_);
  } else {
    // Out of both hash chains first: the lookups of the steps below must
    // not meet its record, which a restart can leave freed but chained.
    Unchain(r, number, id, live);
    // The steps, in the order a deletion takes them.
    StepThreadStart();
    StepParent();
    StepReplies();
    StepLists();
    StepThreadChain();
    StepBaseHeader();
    StepMember();
    StepRecord();
    StepTextChain();
  }
  Recount();
  MendIfBroken();

  return MakeRepair(stage);
}

}  // namespace postcull::recovery
