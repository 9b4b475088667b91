/*
 * Checks that the message of a journal record is gone from the base and that the lists and threads
 * near it hold together, and rewrites links where they do not. Problem runs Check, which throws
 * CheckFailed at the first fault, and hands the reason back as text. The checks write nothing;
 * MendThreads and MendLists do, working from the live headers. All share around_, the record
 * numbers of nearby headers: Check fills it through CheckMemberEnds and GatherAround, and
 * CheckChains, ListKeys and both mending methods start from it, so it has to be filled before they
 * run.
 */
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

// Fills `m` for the caller when `member` is not 0; with 0 nothing is read and `m` stays as passed.
// Both ends of the list enter around_ before the tests, so they remain there even when a test
// fails.
void Finisher::CheckMemberEnds(RecordNumber member, std::int32_t number_named, MemberRecord& m) {
  auto fail = [](const std::string& why) { throw CheckFailed{why}; };
  MessageHeader x;
  if (member != 0) {
    ReadMember(base_, m, member);
    for (std::int32_t n : {m.FirstMessage(), m.LastMessage()}) {
      const RecordNumber rec = n != 0 ? FindHeader(base_, x, kByNumber, n, 0) : 0;
      if (rec != 0) around_.insert(rec);
    }
    if (m.FirstMessage() == number_named || m.LastMessage() == number_named)
      fail("the member record of " + m.Name() + " still names it");
    // An empty list has 0 at both ends and a list of one message names it twice, so a single 0
    // means a half-changed record.
    if ((m.FirstMessage() == 0) != (m.LastMessage() == 0))
      fail("the member record of " + m.Name() + " has only one end of its list");
    // The lookup must stay left of the link test: it loads `x`, and after a miss `x` holds
    // whatever was read last. With FirstMessage 40, header 40 must be found and its RecipientPrev
    // must be 0.
    if (m.FirstMessage() != 0 &&
        (FindHeader(base_, x, kByNumber, m.FirstMessage(), 0) == 0 || x.RecipientPrev() != 0))
      fail("the member record of " + m.Name() + " starts its list at message " +
           std::to_string(m.FirstMessage()) + ", which does not start it");
    if (m.LastMessage() != 0 &&
        (FindHeader(base_, x, kByNumber, m.LastMessage(), 0) == 0 || x.RecipientNext() != 0))
      fail("the member record of " + m.Name() + " ends its list at message " +
           std::to_string(m.LastMessage()) + ", which does not end it");
  }
}

// Follows the free list of each open file from its head to the closing 0. Every record reached
// must lie inside the file and carry the free mark, so a list that runs into a live record fails
// here.
void Finisher::CheckFreeLists() {
  auto fail = [](const std::string& why) { throw CheckFailed{why}; };
  for (RecordFile* rf : {&base_.HeaderFile, &base_.TextFile}) {
    if (!rf->open) continue;
    FileHeader fh;
    ReadFileHeader(*rf, fh);
    const std::int32_t records = RecordCount(*rf);
    std::int32_t length = 0;
    for (RecordNumber n = fh.FreeListHead(); n != 0; ++length) {
      // The range is tested before the read, so a damaged link is reported instead of being used
      // as a record number.
      if (n < 0 || n > records)
        fail("the free list of " + FileNameOf(rf->file) + " names record " + std::to_string(n) +
             ", outside the file");
      // `length` is the number of records already passed. In a file of 3 records an intact list
      // ends with at most 3 passed; a looping one gets to 4 and fails, so the walk is bounded.
      if (length > records) fail("the free list of " + FileNameOf(rf->file) + " loops");
      std::uint8_t link[kRecordLinkSize];
      ReadRecordLink(*rf, n, link);
      if (link[kFreeMarkOffset] != kFreeRecordMark)
        fail("the free list of " + FileNameOf(rf->file) + " reaches record " + std::to_string(n) +
             ", which is in use");
      n = LoadLE<std::int32_t>(link + kFreeNextOffset);
    }
  }
}

// The order matters in two places: CheckMemberEnds loads `m`, which the neighbour loop compares
// with, and GatherAround completes around_ before that loop, CheckWholeLists and CheckChains read
// it. The index lookups pass hint 0, so they walk the chain from its slot.
void Finisher::Check(const MessageHeader& d, RecordNumber member) {
  RecordFile& hf = base_.HeaderFile;
  const std::int32_t number = record_.number;
  const MessageHeader& dj = was_;
  const std::int32_t id = dj.Id();
  auto fail = [](const std::string& why) { throw CheckFailed{why}; };
  // A Number a node has given to a message of its own since names that one.
  const std::int32_t number_named = reused_ ? kNamesNothing : number;
  MessageHeader x;
  if (!reused_ && FindHeader(base_, x, kByNumber, number, 0) != 0)
    fail("it is still in the ByNumber index");
  // The same for an Id.
  const std::int32_t id_named = id_reused_ ? kNamesNothing : id;
  if (!id_reused_ && FindHeader(base_, x, kById, id, 0) != 0) fail("it is still in the ById index");
  BaseHeader h;
  ReadBaseHeader(hf, h);
  if (h.FirstMessage() == number_named || h.LastMessage() == number_named)
    fail("the base header still names it");
  if ((h.FirstMessage() == 0) != (h.LastMessage() == 0))
    fail("the base header has only one end of the base list");
  if (h.FirstMessage() != 0 &&
      (FindHeader(base_, x, kByNumber, h.FirstMessage(), 0) == 0 || x.BasePrev() != 0))
    fail("the base header's FirstMessage " + std::to_string(h.FirstMessage()) +
         " does not start the base list");
  if (h.LastMessage() != 0 &&
      (FindHeader(base_, x, kByNumber, h.LastMessage(), 0) == 0 || x.BaseNext() != 0))
    fail("the base header's LastMessage " + std::to_string(h.LastMessage()) +
         " does not end the base list");
  // The messages at the ends of both lists are looked at too.
  for (std::int32_t n : {h.FirstMessage(), h.LastMessage()}) {
    // Number 0 means no message and is not looked up; a Number that is not found gives record 0,
    // which must not enter around_ because records count from 1.
    const RecordNumber rec = n != 0 ? FindHeader(base_, x, kByNumber, n, 0) : 0;
    if (rec != 0) around_.insert(rec);
  }
  MemberRecord m;
  CheckMemberEnds(member, number_named, m);
  CheckFreeLists();
  GatherAround(d, dj);
  for (RecordNumber rec : around_) {
    MessageHeader a;
    ReadRecord(hf, rec, a.bytes.data());
    // around_ can hold freed records, since GatherAround adds records by file position; their
    // leftover links are not judged.
    if (a.Status() == kFreeRecordMark) continue;
    const std::string who = "message " + std::to_string(a.Number());
    const struct {
      std::int32_t link, names;
      const char* field;
    } links[] = {
        {a.BasePrev(), number_named, "BasePrev"},
        {a.BaseNext(), number_named, "BaseNext"},
        {a.RecipientPrev(), number_named, "RecipientPrev"},
        {a.RecipientNext(), number_named, "RecipientNext"},
        {a.ThreadPrev(), id_named, "ThreadPrev"},
        {a.ThreadNext(), id_named, "ThreadNext"},
        {a.ThreadFirst(), id_named, "ThreadFirst"},
    };
    for (const auto& l : links)
      if (l.link == l.names) fail(who + " still names it (" + l.field + ")");
    MessageHeader p;
    // Tests one link from both sides: the header named by `key` must exist, and its opposite field
    // must hold `want`. If message 40 has BaseNext 42, header 42 is looked up and its BasePrev
    // must be 40. A `key` of 0 passes here, and the tests after these calls deal with list ends.
    auto partner = [&](IndexKind kind, std::int32_t key, RecordNumber hint, std::size_t field,
                       std::int32_t want, const char* what) {
      if (key == 0) return;
      if (FindHeader(base_, p, kind, key, hint) == 0)
        fail(who + "'s " + what + " is not in the base");
      if (LoadLE<std::int32_t>(&p.bytes[field]) != want)
        fail(who + "'s " + what + " does not link back to it");
    };
    // The next links come with a record number to use as a hint. FindHeader checks it against the
    // key, so an outdated one costs a read but cannot change the result.
    partner(kByNumber, a.BaseNext(), a.BaseNextRecord(), kMsgBasePrevOffset, a.Number(),
            "next message in the base");
    partner(kByNumber, a.BasePrev(), 0, kMsgBaseNextOffset, a.Number(),
            "previous message in the base");
    partner(kByNumber, a.RecipientNext(), a.RecipientNextRecord(), kMsgRecipientPrevOffset,
            a.Number(), "next message to its recipient");
    partner(kByNumber, a.RecipientPrev(), 0, kMsgRecipientNextOffset, a.Number(),
            "previous message to its recipient");
    partner(kById, a.ThreadNext(), 0, kMsgThreadPrevOffset, a.Id(), "next message in the thread");
    partner(kById, a.ThreadPrev(), 0, kMsgThreadNextOffset, a.Id(),
            "previous message in the thread");
    // A 0 link is right only at a true end, so the base header must name this same message. This
    // catches a list cut in two, whose inner ends would otherwise look like proper ones.
    if (a.BaseNext() == 0 && h.LastMessage() != a.Number())
      fail(who + " ends the base list, but the base header does not say so");
    if (a.BasePrev() == 0 && h.FirstMessage() != a.Number())
      fail(who + " starts the base list, but the base header does not say so");
    // `m` was loaded only for a nonzero `member`. Neighbours addressed to someone else are
    // skipped, as their ends belong to another member record.
    if (member != 0) {
      const std::string to = RecipientKey(a);
      if (to == m.Name() && a.RecipientNext() == 0 && m.LastMessage() != a.Number())
        fail(who + " ends the list of " + m.Name() + ", but its member record does not say so");
      if (to == m.Name() && a.RecipientPrev() == 0 && m.FirstMessage() != a.Number())
        fail(who + " starts the list of " + m.Name() + ", but its member record does not say so");
    }
  }
  CheckWholeLists(h, dj, fail);
  CheckChains(fail);
}

// The base list, and the recipient lists of ListKeys that have a member
// record, whole: each runs from its first message to its last, every
// message linking back to the one before it, and holds every live message
// (to that recipient). A node's change made on the half-made lists can
// break one far from the message: a node's deletion of a neighbour trusts a
// link that the deletion had already changed.
template <typename Fail>
void Finisher::CheckWholeLists(const BaseHeader& h, const MessageHeader& dj, Fail fail) {
  const std::set<std::string> keys = ListKeys(dj);
  std::int32_t live = 0;
  std::map<std::string, std::int32_t> to_key;
  // These counts come from the records themselves, not from the links, so they give the walks
  // below an independent figure for how many messages each list must hold.
  ForEachLiveHeader([&](const MessageHeader& a) {
    ++live;
    const std::string key = RecipientKey(a);
    if (keys.count(key) != 0) ++to_key[key];
  });
  // Walks one list by Number; a null `key` selects the base list and its fields, otherwise the
  // recipient fields are used and each message must be addressed to `*key`.
  auto walk = [&](const std::string& what, const std::string* key, std::int32_t first,
                  std::int32_t last, std::int32_t want) {
    const bool recipient = key != nullptr;
    const std::size_t prev_field = recipient ? kMsgRecipientPrevOffset : kMsgBasePrevOffset;
    const std::size_t next_field = recipient ? kMsgRecipientNextOffset : kMsgBaseNextOffset;
    const std::size_t hint_field =
        recipient ? kMsgRecipientNextRecordOffset : kMsgBaseNextRecordOffset;
    std::int32_t count = 0, prev = 0;
    RecordNumber hint = 0;
    MessageHeader a;
    for (std::int32_t n = first; n != 0; ++count) {
      // Tested before the next header is read, which bounds the walk. With `want` 3, a fourth
      // message fails at count 3, whether it comes from a loop or from a message that does not
      // belong.
      if (count >= want)
        fail(what + " holds more than the " + std::to_string(want) +
             " messages it can hold (it loops)");
      if (FindHeader(base_, a, kByNumber, n, hint) == 0)
        fail(what + " reaches message " + std::to_string(n) + ", which is not in the base");
      if (recipient && RecipientKey(a) != *key)
        fail(what + " reaches message " + std::to_string(n) + ", to another recipient");
      // `prev` is the Number just visited and starts at 0, so the first message must have 0 in its
      // previous field.
      if (LoadLE<std::int32_t>(&a.bytes[prev_field]) != prev)
        fail(what + ": message " + std::to_string(n) + " does not link back to " +
             (prev == 0 ? std::string("nothing, as the first") : std::to_string(prev)));
      prev = n;
      n = LoadLE<std::int32_t>(&a.bytes[next_field]);
      hint = LoadLE<std::int32_t>(&a.bytes[hint_field]);
    }
    // For an empty list the loop does not run and `prev` is still 0, so `last` must be 0 as well.
    if (prev != last)
      fail(what + " ends at message " + std::to_string(prev) + ", not at " + std::to_string(last));
    // Too few messages means that some live header is cut off from the list although the links
    // that were followed all agree.
    if (count != want)
      fail(what + " holds " + std::to_string(count) + " of the " + std::to_string(want) +
           " messages");
  };
  walk("the base list", nullptr, h.FirstMessage(), h.LastMessage(), live);
  for (const std::string& key : keys) {
    MemberRecord m;
    RecordNumber member = 0;
    FindMember(base_, key, m, member);
    if (member == 0) continue;
    // A key without live messages has no entry in to_key; operator[] then yields 0, and the
    // member's list must be empty.
    walk("the list of " + m.Name(), &key, m.FirstMessage(), m.LastMessage(), to_key[key]);
  }
}

// Collects the headers named by either header image, then those whose records the journal's spans
// touched. Only names that a lookup finds are added, so links to vanished messages drop out.
void Finisher::GatherAround(const MessageHeader& d, const MessageHeader& dj) {
  RecordFile& hf = base_.HeaderFile;
  MessageHeader x;
  auto named_by = [&](const MessageHeader& h) {
    for (std::int32_t n : {h.BasePrev(), h.BaseNext(), h.RecipientPrev(), h.RecipientNext()}) {
      const RecordNumber rec = n != 0 ? FindHeader(base_, x, kByNumber, n, 0) : 0;
      if (rec != 0) around_.insert(rec);
    }
    for (std::int32_t n : {h.ThreadPrev(), h.ThreadNext(), h.ReplyTo()}) {
      const RecordNumber rec = n != 0 ? FindHeader(base_, x, kById, n, 0) : 0;
      if (rec != 0) around_.insert(rec);
    }
  };
  named_by(d);
  named_by(dj);
  for (const JournalSpan& g : record_.spans) {
    // Offsets below data_offset lie in front of the first record and belong to no message.
    if (g.file != JournalFile::kHeader || g.offset < hf.data_offset) continue;
    // The division drops the position inside the record, and records count from 1. A span starting
    // 4 bytes into the third record gives 2 + 1 = 3.
    const RecordNumber rec = (g.offset - hf.data_offset) / kMessageHeaderSize + 1;
    around_.insert(rec);
    MessageHeader freed;
    ReadRecord(hf, rec, freed.bytes.data());
    // A freed record no longer has live neighbours of its own, but its remaining bytes may still
    // name messages next to where it was.
    if (freed.Status() == kFreeRecordMark) named_by(freed);
  }
  // Done last because a span can have added the message's own record again.
  around_.erase(record_.record);
}

// The thread chains of the headers around the message, whole: from each,
// back to the first of its chain and on to the last, every link has its
// partner and every message carries the first one's Id as ThreadFirst.
template <typename Fail>
void Finisher::CheckChains(Fail fail) {
  RecordFile& hf = base_.HeaderFile;
  const std::int32_t records = RecordCount(hf);
  ThreadClaims claims = ClaimsNow();
  // No message but its neighbours in the chain names a message of it.
  auto alone = [&](const MessageHeader& m, RecordNumber prev, RecordNumber next) {
    // `prev` and `next` are record numbers, 0 at the ends of the chain. If records 12 and 30 both
    // have this Id as ThreadNext and the chain came from 12, record 30 fails; at the first message
    // any such claim fails.
    for (RecordNumber c : claims.next_of[m.Id()])
      if (c != prev)
        fail("message " + std::to_string(m.Number()) +
             " is named as the next in its thread by a message before which it is not");
    for (RecordNumber c : claims.prev_of[m.Id()])
      if (c != next)
        fail("message " + std::to_string(m.Number()) +
             " is named as the previous in its thread by a message after which it is not");
  };
  // Holds the records of chains already walked, so several neighbours in one thread cost one walk.
  std::set<RecordNumber> seen;
  for (RecordNumber rec : around_) {
    if (seen.count(rec) != 0) continue;
    MessageHeader a;
    ReadRecord(hf, rec, a.bytes.data());
    if (a.Status() == kFreeRecordMark) continue;
    RecordNumber head_rec = rec;
    // Goes back to the first message, checking each step from both sides. A chain without a
    // beginning is stopped by the hop count, as no chain is longer than the file has records.
    for (std::int32_t hops = 0; a.ThreadPrev() != 0; ++hops) {
      if (hops > records)
        fail("the thread chain of message " + std::to_string(a.Number()) + " loops");
      MessageHeader p;
      const RecordNumber rp = FindHeader(base_, p, kById, a.ThreadPrev(), 0);
      if (rp == 0 || p.ThreadNext() != a.Id())
        fail("message " + std::to_string(a.Number()) +
             "'s previous message in the thread does not link back to it");
      a = p;
      head_rec = rp;
    }
    const std::int32_t first = a.Id();
    seen.insert(head_rec);
    RecordNumber at = head_rec, prev = 0;
    for (std::int32_t hops = 0;; ++hops) {
      // The first message is tested as well: its ThreadFirst must be its own Id.
      if (a.ThreadFirst() != first)
        fail("message " + std::to_string(a.Number()) + " has ThreadFirst " +
             std::to_string(a.ThreadFirst()) + ", not the first of its chain, " +
             std::to_string(first));
      if (hops > records) fail("the thread chain of Id " + std::to_string(first) + " loops");
      MessageHeader f;
      const RecordNumber rf =
          a.ThreadNext() == 0 ? 0 : FindHeader(base_, f, kById, a.ThreadNext(), 0);
      if (a.ThreadNext() != 0 && (rf == 0 || f.ThreadPrev() != a.Id()))
        fail("message " + std::to_string(a.Number()) +
             "'s next message in the thread does not link back to it");
      // Must run before `prev` and `at` move on, while `prev` is still the record in front of `a`
      // and `rf` the one behind it.
      alone(a, prev, rf);
      if (rf == 0) break;
      seen.insert(rf);
      prev = at;
      at = rf;
      a = f;
    }
  }
}

// Reads every record once and turns the thread links round: next_of[Id] lists the records whose
// ThreadNext is that Id, prev_of[Id] those whose ThreadPrev is. The result is a snapshot that
// later writes do not update, so MendThreads takes a new one each round.
Finisher::ThreadClaims Finisher::ClaimsNow() {
  RecordFile& hf = base_.HeaderFile;
  ThreadClaims c;
  const std::int32_t records = RecordCount(hf);
  MessageHeader a;
  for (RecordNumber rec = 1; rec <= records; ++rec) {
    ReadRecord(hf, rec, a.bytes.data());
    if (a.Status() == kFreeRecordMark) continue;
    if (a.ThreadNext() != 0) c.next_of[a.ThreadNext()].push_back(rec);
    if (a.ThreadPrev() != 0) c.prev_of[a.ThreadPrev()].push_back(rec);
  }
  return c;
}

// Works in two passes. The first repeats until no link changes and no new neighbour turns up; the
// second sets ThreadFirst, which depends on the links being settled. Loops in the data end at hop
// and round limits instead of throwing.
void Finisher::MendThreads() {
  RecordFile& hf = base_.HeaderFile;
  const std::int32_t records = RecordCount(hf);
  MessageHeader a, x;
  auto id_at = [&](RecordNumber rec) {
    ReadRecord(hf, rec, x.bytes.data());
    return x.Id();
  };
  bool changed = true;
  for (std::int32_t round = 0; changed && round <= records; ++round) {
    changed = false;
    ThreadClaims claims = ClaimsNow();
    // A copy, because around_ grows inside the loop; headers added now get their turn in the next
    // round.
    const std::set<RecordNumber> looked_at = around_;
    for (RecordNumber rec : looked_at) {
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      MessageHeader now = a;
      std::vector<RecordNumber>& before = claims.next_of[a.Id()];
      std::vector<RecordNumber>& after = claims.prev_of[a.Id()];
      // A header that names itself must not count as its own neighbour, or it could be chosen as
      // its own partner below.
      std::erase(before, rec);
      std::erase(after, rec);
      around_.insert(before.begin(), before.end());
      around_.insert(after.begin(), after.end());
      // A link whose partner links back is kept. Otherwise the only claimant takes its place, and
      // with none or several the link becomes 0. If Id 50 has ThreadPrev 40, 40 is gone, and just
      // one header, Id 30, has ThreadNext 50, then ThreadPrev becomes 30. `id_at` overwrites `x`,
      // which the condition has finished with by then.
      if (now.ThreadPrev() == 0 || FindHeader(base_, x, kById, now.ThreadPrev(), 0) == 0 ||
          x.ThreadNext() != now.Id())
        now.SetThreadPrev(before.size() == 1 ? id_at(before.front()) : 0);
      if (now.ThreadNext() == 0 || FindHeader(base_, x, kById, now.ThreadNext(), 0) == 0 ||
          x.ThreadPrev() != now.Id())
        now.SetThreadNext(after.size() == 1 ? id_at(after.front()) : 0);
      // Writing only real differences also lets the rounds end: `changed` stays false once all
      // links agree.
      if (now.bytes != a.bytes) {
        WriteRecord(hf, rec, now.bytes.data());
        changed = true;
      }
    }
    // New neighbours need a round of their own even if nothing was written.
    if (around_ != looked_at) changed = true;
  }
  for (RecordNumber rec : around_) {
    ReadRecord(hf, rec, a.bytes.data());
    if (a.Status() == kFreeRecordMark) continue;
    RecordNumber at = rec;
    // `a` and `at` move together, so the later write puts each header back into its own record. A
    // missing predecessor makes the current header the first of the chain.
    for (std::int32_t hops = 0; a.ThreadPrev() != 0 && hops <= records; ++hops) {
      const RecordNumber rp = FindHeader(base_, x, kById, a.ThreadPrev(), 0);
      if (rp == 0) break;
      a = x;
      at = rp;
    }
    const std::int32_t first = a.Id();
    // Carries the first Id forward along ThreadNext. A lookup that fails sets `at` to 0 and ends
    // the walk before `a` can be written anywhere.
    for (std::int32_t hops = 0; at != 0 && hops <= records; ++hops) {
      if (a.ThreadFirst() != first) {
        a.SetThreadFirst(first);
        WriteRecord(hf, at, a.bytes.data());
      }
      if (a.ThreadNext() == 0) break;
      at = FindHeader(base_, a, kById, a.ThreadNext(), 0);
    }
  }
}

// Returns nothing when all checks pass. Only CheckFailed is turned into text; any other exception
// goes on to the caller.
std::optional<std::string> Finisher::Problem(const MessageHeader& d, RecordNumber member) {
  try {
    Check(d, member);
  } catch (const CheckFailed& failed) {
    return failed.why;
  }
  return std::nullopt;
}

// The recipient of the deleted message is included even when no live message to them remains, so a
// list that became empty is still checked and mended. The rest depends on what around_ holds at
// the time of the call.
std::set<std::string> Finisher::ListKeys(const MessageHeader& dj) {
  std::set<std::string> keys = {RecipientKey(dj)};
  MessageHeader a;
  for (RecordNumber rec : around_) {
    ReadRecord(base_.HeaderFile, rec, a.bytes.data());
    if (a.Status() != kFreeRecordMark) keys.insert(RecipientKey(a));
  }
  return keys;
}

// Rebuilds the base list and the recipient lists of ListKeys from the live headers in ascending
// Number, without trusting any existing link. All headers are collected before the first write.
void Finisher::MendLists(const MessageHeader& dj) {
  RecordFile& hf = base_.HeaderFile;
  const std::set<std::string> keys = ListKeys(dj);
  struct Entry {
    std::int32_t number;
    RecordNumber record;
  };
  std::vector<Entry> all;
  std::map<std::string, std::vector<Entry>> by_key;
  {
    const std::int32_t records = RecordCount(hf);
    MessageHeader a;
    for (RecordNumber rec = 1; rec <= records; ++rec) {
      ReadRecord(hf, rec, a.bytes.data());
      if (a.Status() == kFreeRecordMark) continue;
      all.push_back({a.Number(), rec});
      const std::string key = RecipientKey(a);
      if (keys.count(key) != 0) by_key[key].push_back({a.Number(), rec});
    }
  }
  auto by_number = [](const Entry& x, const Entry& y) { return x.number < y.number; };
  // Sorts `list` in place and sets each header's links from its position. For Numbers 12, 15, 20
  // in records 3, 8, 5, header 15 gets previous 12, next 20 and next record 5; the ends get 0.
  auto relink = [&](std::vector<Entry>& list, std::size_t prev_field, std::size_t next_field,
                    std::size_t next_record_field) {
    std::sort(list.begin(), list.end(), by_number);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::int32_t prev = i > 0 ? list[i - 1].number : 0;
      const std::int32_t next = i + 1 < list.size() ? list[i + 1].number : 0;
      MessageHeader a;
      // The header is read afresh because the base list's pass may just have rewritten it; an
      // older copy would undo that when the recipient links are written.
      ReadRecord(hf, list[i].record, a.bytes.data());
      MessageHeader now = a;
      if (LoadLE<std::int32_t>(&now.bytes[prev_field]) != prev)
        StoreLE<std::int32_t>(&now.bytes[prev_field], prev);
      if (LoadLE<std::int32_t>(&now.bytes[next_field]) != next) {
        StoreLE<std::int32_t>(&now.bytes[next_field], next);
        StoreLE<std::int32_t>(&now.bytes[next_record_field],
                              i + 1 < list.size() ? list[i + 1].record : 0);
      }
      if (now.bytes != a.bytes) WriteRecord(hf, list[i].record, now.bytes.data());
    }
  };
  relink(all, kMsgBasePrevOffset, kMsgBaseNextOffset, kMsgBaseNextRecordOffset);
  BaseHeader h;
  ReadBaseHeader(hf, h);
  const BaseHeader was = h;
  // `front` and `back` are the lowest and highest Number only because relink has sorted `all`.
  h.SetFirstMessage(all.empty() ? 0 : all.front().number);
  h.SetLastMessage(all.empty() ? 0 : all.back().number);
  if (h.bytes != was.bytes) WriteBaseHeader(hf, h);
  for (const std::string& key : keys) {
    // A key without live messages gets an empty list here, which sets both ends in its member
    // record to 0.
    std::vector<Entry>& list = by_key[key];
    relink(list, kMsgRecipientPrevOffset, kMsgRecipientNextOffset, kMsgRecipientNextRecordOffset);
    MemberRecord m;
    RecordNumber member = 0;
    FindMember(base_, key, m, member);
    if (member == 0) continue;
    const MemberRecord before = m;
    m.SetFirstMessage(list.empty() ? 0 : list.front().number);
    m.SetLastMessage(list.empty() ? 0 : list.back().number);
    if (m.bytes != before.bytes) {
      WriteMember(base_, m, member);
      // The base keeps a copy of the current member in memory; without this it would go on holding
      // the old ends of the list.
      if (base_.CurrentMember.Name() == m.Name()) base_.CurrentMember = m;
    }
  }
}

}  // namespace postcull::recovery
