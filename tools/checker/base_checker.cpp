// Contents:
//   1. Report lines: how findings name records, messages and members
//   2. File headers
//   3. Free lists
//   4. Message headers: liveness and keys
//   5. Hash chains
//   6. Base list
//   7. Member tree
//   8. Recipient lists
//   9. Thread chains and replies
//  10. Text chains and use counts
//  11. Every record live or free
//  12. Finding the files
#include "tools/checker/base_checker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "tools/checker/base_image.h"
#include "tools/layout/fields.h"

namespace postcull::checker {
namespace {

// ===========================================================================
// 1. Report lines
// ===========================================================================

template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

std::string Hex(std::uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", b);
  return std::string(text) + "h";
}

// A name from a record, quoted, with unprintable bytes escaped so that every
// finding stays on one line.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Upper-cases a to z only, as the BBS does for member names; bytes of 80h and
// above stay as they are.
std::string Upcase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return s;
}

// Two index kinds over the header records.
struct IndexKind {
  const char* name;      // "ByNumber"
  const char* key_name;  // "Number"
  std::size_t key_at;
  std::size_t chain_at;
  std::size_t table_at;
};
constexpr IndexKind kByNumber{"ByNumber", "Number", kMsgNumber, kMsgNumberChain, kByNumberTable};
constexpr IndexKind kById{"ById", "Id", kMsgId, kMsgIdChain, kByIdTable};

// How a link names its source in a finding.
std::string FromWhere(std::int32_t from, const char* start, const char* unit) {
  return from == 0 ? std::string(start) : Cat(unit, " ", from);
}

class Checker {
 public:
  explicit Checker(CheckReport& report) : report_(report) {}

  // Checks the three files; an image whose read_error is set is reported as unread.
  void Run(RecordFileImage hdr, RecordFileImage msg, RecordFileImage mbr);

 private:
  // A problem found in the file the current section is about (about_).
  template <typename... Parts>
  void Problem(const Parts&... parts) {
    ProblemIn(*about_, parts...);
  }
  template <typename... Parts>
  void ProblemIn(const RecordFileImage& file, const Parts&... parts) {
    report_.problems.push_back(Cat(parts...));
    report_.problem_files.push_back(file.name);
  }
  template <typename... Parts>
  void Note(const Parts&... parts) {
    report_.notes.push_back(Cat(parts...));
  }

  bool Readable(const RecordFileImage& f);
  bool CheckFileHeader(RecordFileImage& f, std::size_t min_size, std::size_t max_size,
                       std::size_t min_data_offset, const char* what_ends_there);
  void WalkFreeList(const RecordFileImage& f, std::vector<char>& on_free, const char* unit);
  void CollectHeaders();
  void CheckHashChains(const IndexKind& kind,
                       std::unordered_map<std::int32_t, std::int32_t>& found);
  void ResolveKeys();
  void CheckBaseList();
  void CheckMemberTree();
  void CheckRecipientLists();
  void CheckRecipientLinksOutsideLists(std::int32_t rec);
  void CheckThreads();
  void CheckReplies();
  void CheckTextChains();
  void CheckLiveOrFree();

  // --- header-file accessors; rec must be a live header ---
  std::int32_t H(std::int32_t rec, std::size_t at) const { return hdr_.Field32(rec, at); }
  std::int32_t NumberOf(std::int32_t rec) const { return H(rec, kMsgNumber); }
  std::int32_t IdOf(std::int32_t rec) const { return H(rec, kMsgId); }
  // Record of the live message with that Number or Id; 0 when none.
  std::int32_t ByNumber(std::int32_t number) const {
    auto it = by_number_.find(number);
    return it == by_number_.end() ? 0 : it->second;
  }
  std::int32_t ById(std::int32_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? 0 : it->second;
  }
  std::string Msg(std::int32_t rec) const {
    return Cat("message ", NumberOf(rec), " (record ", rec, ")");
  }
  std::string MsgId(std::int32_t rec) const {
    return Cat("message ", NumberOf(rec), " (record ", rec, ", Id ", IdOf(rec), ")");
  }
  std::string RecipientKey(std::int32_t rec) const {
    return Upcase(LoadCountedString(hdr_.Record(rec) + kMsgToName, kMsgToNameCapacity)
                      .substr(0, kRecipientKeyLength));
  }
  std::string MemberName(std::int32_t mrec) const {
    return LoadCountedString(mbr_.Record(mrec) + kMemberName, kMemberNameCapacity);
  }
  std::string Member(std::int32_t mrec) const {
    return Cat("member ", Quoted(MemberName(mrec)), " (record ", mrec, ")");
  }
  bool Marked(const RecordFileImage& f, std::int32_t n) const {
    return f.Record(n)[kRecordStatus] == kFreeMark;
  }

  CheckReport& report_;
  RecordFileImage hdr_, msg_, mbr_;
  const RecordFileImage* about_ = &hdr_;  // the file the findings of a section are in
  bool hdr_ok_ = false, msg_ok_ = false, mbr_ok_ = false;  // readable and laid out

  std::vector<char> hdr_free_, msg_free_, mbr_free_;  // on the free list, by record
  std::vector<char> live_;                            // header Status is not FFh
  std::vector<std::int32_t> live_records_;            // live headers, ascending
  // The live header that holds each Number and Id: the one the program's
  // lookup finds (the first in its hash chain), else the lowest record.
  std::unordered_map<std::int32_t, std::int32_t> by_number_, by_id_;

  std::vector<char> in_tree_;               // member record reached in the tree and not free
  std::vector<std::int32_t> tree_members_;  // live members, ascending
  std::map<std::string, std::int32_t> member_by_name_;  // first member of each name

  std::vector<std::int32_t> text_reach_;    // live headers whose chain reaches a block
  std::vector<std::int32_t> text_reacher_;  // the first of them (a header record)
};

// ===========================================================================
// 2. File headers
// ===========================================================================

bool Checker::Readable(const RecordFileImage& f) {
  about_ = &f;
  if (!f.Read()) {
    Problem(f.name.empty() ? f.path : f.name, ": cannot read ", f.path, ": ", f.read_error);
    report_.files_read = false;
    return false;
  }
  return true;
}

// Checks the record file header and lays the file out. min_data_offset is the
// end of the header data that precedes record 1. Returns whether records can
// be addressed.
bool Checker::CheckFileHeader(RecordFileImage& f, std::size_t min_size, std::size_t max_size,
                              std::size_t min_data_offset, const char* what_ends_there) {
  about_ = &f;
  if (f.bytes.size() < min_data_offset) {
    Problem(f.name, ": file is ", f.bytes.size(), " bytes, shorter than its ", what_ends_there,
            " (", min_data_offset, " bytes)");
    return false;
  }
  LayOut(f);
  bool ok = true;
  if (f.record_size < min_size || f.record_size > max_size) {
    if (min_size == max_size) {
      Problem(f.name, ": record size ", f.record_size, ", expected ", min_size);
    } else {
      Problem(f.name, ": record size ", f.record_size, ", expected ", min_size, " to ", max_size);
    }
    ok = false;
  }
  if (f.data_offset < static_cast<std::int32_t>(min_data_offset)) {
    Problem(f.name, ": data offset ", f.data_offset, " lies inside its ", what_ends_there,
            " (which end at ", min_data_offset, ")");
    ok = false;
  } else if (static_cast<std::size_t>(f.data_offset) > f.bytes.size()) {
    Problem(f.name, ": file is ", f.bytes.size(), " bytes, shorter than its data offset ",
            f.data_offset);
  }
  if (!ok) {
    f.record_count = 0;
    return false;
  }
  if (f.trailing_bytes > 0) {
    Note(f.name, ": ", f.trailing_bytes, " bytes after the last whole record (record ",
         f.record_count, ") are not a record");
  }
  return true;
}

// ===========================================================================
// 3. Free lists
// ===========================================================================

// Walks the free list from the file header, marking its records. Whether each
// record on it is marked free is judged later with liveness (section 11).
void Checker::WalkFreeList(const RecordFileImage& f, std::vector<char>& on_free, const char* unit) {
  about_ = &f;
  on_free.assign(static_cast<std::size_t>(f.record_count) + 1, 0);
  std::int32_t from = 0;
  std::int32_t cur = f.free_head;
  while (cur != 0) {
    if (!f.InRange(cur)) {
      Problem(f.name, " free list: link to ", unit, " ", cur, " from ",
              FromWhere(from, "the file header", unit), " is outside the file's ", f.record_count,
              " records");
      return;
    }
    if (on_free[cur]) {
      Problem(f.name, " free list loops back to ", unit, " ", cur, " (from ", unit, " ", from, ")");
      return;
    }
    on_free[cur] = 1;
    from = cur;
    cur = f.Field32(cur, kFreeNext);
  }
}

// ===========================================================================
// 4. Message headers: liveness and keys
// ===========================================================================

void Checker::CollectHeaders() {
  about_ = &hdr_;
  live_.assign(static_cast<std::size_t>(hdr_.record_count) + 1, 0);
  for (std::int32_t rec = 1; rec <= hdr_.record_count; ++rec) {
    if (hdr_.Record(rec)[kMsgStatus] == kFreeMark) continue;
    live_[rec] = 1;
    live_records_.push_back(rec);
  }
  for (std::int32_t rec : live_records_) {
    std::int32_t number = NumberOf(rec);
    std::int32_t id = IdOf(rec);
    if (number <= 0) Problem(Msg(rec), ": Number ", number, " is not positive");
    if (id <= 0) Problem(MsgId(rec), ": Id ", id, " is not positive");
  }
  report_.messages = static_cast<std::int32_t>(live_records_.size());
}

// After the hash chains have named the holder the program would find, every
// other live header with the same key is a duplicate.
void Checker::ResolveKeys() {
  about_ = &hdr_;
  for (std::int32_t rec : live_records_) {
    by_number_.emplace(NumberOf(rec), rec);
    by_id_.emplace(IdOf(rec), rec);
  }
  for (std::int32_t rec : live_records_) {
    std::int32_t holder = ByNumber(NumberOf(rec));
    if (holder != rec) {
      Problem(Msg(rec), ": Number ", NumberOf(rec), " is also held by record ", holder);
    }
    holder = ById(IdOf(rec));
    if (holder != rec) Problem(MsgId(rec), ": Id ", IdOf(rec), " is also held by ", MsgId(holder));
  }
}

// ===========================================================================
// 5. Hash chains
// ===========================================================================

// Each of the 1024 slots heads a chain through the kind's chain link. A live
// header is in exactly one chain of each kind, that of bucket key mod 1024,
// and the keys strictly descend from the head: the program's lookup stops at
// the first key that is not greater than the one sought.
void Checker::CheckHashChains(const IndexKind& kind,
                              std::unordered_map<std::int32_t, std::int32_t>& found) {
  about_ = &hdr_;
  // Bucket + 1 of the chain that reached each record; 0 for none.
  std::vector<std::int32_t> in_chain(static_cast<std::size_t>(hdr_.record_count) + 1, 0);
  for (std::int32_t b = 0; b < static_cast<std::int32_t>(kBucketCount); ++b) {
    // Named only for a problem: a base has 1024 chains of each kind.
    const auto chain = [&] { return Cat(kind.name, " chain of bucket ", b); };
    std::int32_t from = 0;
    std::int32_t prev_live = 0;
    std::int32_t cur = hdr_.FileField32(kind.table_at + 4 * static_cast<std::size_t>(b));
    while (cur != 0) {
      if (!hdr_.InRange(cur)) {
        Problem(chain(), ": link to record ", cur, " from ",
                FromWhere(from, "the table slot", "record"), " is outside the file's ",
                hdr_.record_count, " records");
        break;
      }
      if (in_chain[cur] == b + 1) {
        Problem(chain(), " loops back to record ", cur, " (from record ", from, ")");
        break;
      }
      if (in_chain[cur] != 0) {
        Problem(chain(), ": record ", cur, " (from ", FromWhere(from, "the table slot", "record"),
                ") is already in the chain of bucket ", in_chain[cur] - 1);
        break;
      }
      in_chain[cur] = b + 1;
      if (!live_[cur]) {
        Problem(chain(), " holds record ", cur, ", which is free");
      } else {
        std::int32_t key = hdr_.Field32(cur, kind.key_at);
        if (key > 0 && key % static_cast<std::int32_t>(kBucketCount) != b) {
          Problem(chain(), " holds ", kind.key_name, " ", key, " (record ", cur,
                  "), which belongs in bucket ", key % static_cast<std::int32_t>(kBucketCount));
        } else {
          found.emplace(key, cur);  // the program's lookup stops at the first match
        }
        if (prev_live != 0) {
          std::int32_t prev_key = hdr_.Field32(prev_live, kind.key_at);
          if (key >= prev_key) {
            Problem(chain(), ": ", kind.key_name, " ", key, " (record ", cur, ") follows ",
                    kind.key_name, " ", prev_key, " (record ", prev_live,
                    "); keys must strictly descend");
          }
        }
        prev_live = cur;
      }
      from = cur;
      cur = hdr_.Field32(cur, kind.chain_at);
    }
  }
  for (std::int32_t rec : live_records_) {
    if (in_chain[rec] != 0) continue;
    std::int32_t key = hdr_.Field32(rec, kind.key_at);
    if (key > 0) {
      Problem(MsgId(rec), " is missing from the ", kind.name, " chain of bucket ",
              key % static_cast<std::int32_t>(kBucketCount));
    } else {
      Problem(MsgId(rec), " is in no ", kind.name, " chain");
    }
  }
}

// ===========================================================================
// 6. Base list
// ===========================================================================

// All live messages, linked by Number through BasePrev and BaseNext, from
// the base header's FirstMessage to its LastMessage.
void Checker::CheckBaseList() {
  about_ = &hdr_;
  std::int32_t count = hdr_.FileField32(kBaseHeaderOffset + kBaseMessageCount);
  std::int32_t first = hdr_.FileField32(kBaseHeaderOffset + kBaseFirstMessage);
  std::int32_t last = hdr_.FileField32(kBaseHeaderOffset + kBaseLastMessage);
  std::int32_t live = static_cast<std::int32_t>(live_records_.size());
  if (count != live) {
    Problem("base header: MessageCount ", count, ", but the base holds ", live, " messages");
  }
  std::vector<char> listed(static_cast<std::size_t>(hdr_.record_count) + 1, 0);
  if (first == 0) {
    if (live > 0) Problem("base header: FirstMessage is 0, but the base holds ", live, " messages");
    if (last != 0) Problem("base header: LastMessage is ", last, ", but FirstMessage is 0");
  } else if (ByNumber(first) == 0) {
    Problem("base header: FirstMessage ", first, " names no message in the base");
  } else {
    std::int32_t cur = ByNumber(first);
    std::int32_t prev = 0;
    bool ended = false;
    for (;;) {
      if (listed[cur]) {
        Problem("base list loops back to ", Msg(cur), " (from ", Msg(prev), ")");
        break;
      }
      listed[cur] = 1;
      std::int32_t expected_prev = prev == 0 ? 0 : NumberOf(prev);
      std::int32_t back = H(cur, kMsgBasePrev);
      if (back != expected_prev) {
        Problem("base list: ", Msg(cur), " has BasePrev ", back, ", expected ", expected_prev,
                prev == 0 ? " (the first of the list)" : "");
      }
      std::int32_t next = H(cur, kMsgBaseNext);
      if (next == 0) {
        ended = true;
        break;
      }
      std::int32_t next_rec = ByNumber(next);
      if (next_rec == 0) {
        Problem("base list: ", Msg(cur), " has BaseNext ", next,
                ", which names no message in the base");
        break;
      }
      std::int32_t hint = H(cur, kMsgBaseNextRecord);
      if (hint != next_rec) {
        Note(Msg(cur), ": BaseNextRecord ", hint, " is stale (message ", next, " is in record ",
             next_rec, ")");
      }
      prev = cur;
      cur = next_rec;
    }
    if (ended && last != NumberOf(cur)) {
      Problem("base header: LastMessage ", last, ", but the base list ends at ", Msg(cur));
    }
  }
  for (std::int32_t rec : live_records_) {
    if (!listed[rec]) Problem(Msg(rec), " is not in the base list");
  }
}

// ===========================================================================
// 7. Member tree
// ===========================================================================

// The member records hang in a binary search tree from the root in the tree
// header, ordered byte-wise by Name with a prefix first. Each record is
// reached once; a free record in the tree is not descended into (its left
// link was overwritten by the free-list link).
void Checker::CheckMemberTree() {
  about_ = &mbr_;
  in_tree_.assign(static_cast<std::size_t>(mbr_.record_count) + 1, 0);
  std::vector<char> reached(static_cast<std::size_t>(mbr_.record_count) + 1, 0);
  struct Visit {
    std::int32_t rec;
    std::int32_t from;  // parent record; 0 for the tree header
    const char* side;   // "left", "right" or "root"
    std::int32_t low;   // nearest ancestor whose right subtree holds rec; 0 none
    std::int32_t high;  // nearest ancestor whose left subtree holds rec; 0 none
  };
  std::vector<Visit> stack;
  stack.push_back({mbr_.FileField32(kTreeRoot), 0, "root", 0, 0});
  while (!stack.empty()) {
    Visit v = stack.back();
    stack.pop_back();
    if (v.rec == 0) continue;
    std::string link = v.from == 0 ? std::string("member tree: the tree header's root links")
                                   : Cat("member tree: ", Member(v.from), " links ", v.side);
    if (!mbr_.InRange(v.rec)) {
      Problem(link, " to record ", v.rec, ", outside the file's ", mbr_.record_count, " records");
      continue;
    }
    if (reached[v.rec]) {
      Problem(link, " to record ", v.rec,
              ", which the tree has already reached (a loop or a shared subtree)");
      continue;
    }
    reached[v.rec] = 1;
    if (Marked(mbr_, v.rec)) {
      Problem(link, " to record ", v.rec, ", which is free");
      continue;
    }
    in_tree_[v.rec] = 1;
    std::uint8_t length = mbr_.Record(v.rec)[kMemberName];
    if (length > kMemberNameCapacity) {
      Problem(Member(v.rec), ": Name length ", static_cast<int>(length), " is more than ",
              kMemberNameCapacity);
    }
    std::string name = MemberName(v.rec);
    if (v.low != 0 && !(name > MemberName(v.low))) {
      Problem("member tree: ", Member(v.rec), " is in the right subtree of ", Member(v.low),
              name == MemberName(v.low) ? " and has the same name" : " but sorts before it");
    } else if (v.high != 0 && !(name < MemberName(v.high))) {
      Problem("member tree: ", Member(v.rec), " is in the left subtree of ", Member(v.high),
              name == MemberName(v.high) ? " and has the same name" : " but sorts after it");
    }
    member_by_name_.emplace(name, v.rec);
    // Right first, so that the left subtree is walked first.
    stack.push_back({mbr_.Field32(v.rec, kRightLink), v.rec, "right", v.rec, v.high});
    stack.push_back({mbr_.Field32(v.rec, kLeftLink), v.rec, "left", v.low, v.rec});
  }
  for (std::int32_t rec = 1; rec <= mbr_.record_count; ++rec) {
    if (in_tree_[rec]) tree_members_.push_back(rec);
  }
  report_.members = static_cast<std::int32_t>(tree_members_.size());
}

// ===========================================================================
// 8. Recipient lists
// ===========================================================================

// Each member's messages, linked by Number through RecipientPrev and
// RecipientNext, from the member's FirstMessage to its LastMessage.
void Checker::CheckRecipientLists() {
  about_ = &mbr_;
  // Member record whose list holds each header; 0 for none.
  std::vector<std::int32_t> holder(static_cast<std::size_t>(hdr_.record_count) + 1, 0);
  for (std::int32_t m : tree_members_) {
    std::string name = MemberName(m);
    std::int32_t first = mbr_.Field32(m, kMemberFirstMessage);
    std::int32_t last = mbr_.Field32(m, kMemberLastMessage);
    if (first == 0) {
      if (last != 0) Problem(Member(m), ": FirstMessage is 0, but LastMessage is ", last);
      continue;
    }
    std::int32_t cur = ByNumber(first);
    if (cur == 0) {
      Problem(Member(m), ": FirstMessage ", first, " names no message in the base");
      continue;
    }
    std::int32_t prev = 0;
    bool ended = false;
    for (;;) {
      if (holder[cur] == m) {
        Problem(Member(m), ": recipient list loops back to ", Msg(cur), " (from ", Msg(prev), ")");
        break;
      }
      if (holder[cur] != 0) {
        Problem(Member(m), ": recipient list reaches ", Msg(cur), ", which is in the list of ",
                Member(holder[cur]));
        break;
      }
      holder[cur] = m;
      std::string to = RecipientKey(cur);
      if (to != name) {
        Problem(Member(m), ": recipient list holds ", Msg(cur), ", addressed to ", Quoted(to));
      }
      std::int32_t expected_prev = prev == 0 ? 0 : NumberOf(prev);
      std::int32_t back = H(cur, kMsgRecipientPrev);
      if (back != expected_prev) {
        ProblemIn(hdr_, Member(m), ": ", Msg(cur), " has RecipientPrev ", back, ", expected ",
                  expected_prev, prev == 0 ? " (the first of the list)" : "");
      }
      std::int32_t next = H(cur, kMsgRecipientNext);
      if (next == 0) {
        ended = true;
        break;
      }
      std::int32_t next_rec = ByNumber(next);
      if (next_rec == 0) {
        ProblemIn(hdr_, Member(m), ": ", Msg(cur), " has RecipientNext ", next,
                  ", which names no message in the base");
        break;
      }
      std::int32_t hint = H(cur, kMsgRecipientNextRecord);
      if (hint != next_rec) {
        Note(Msg(cur), ": RecipientNextRecord ", hint, " is stale (message ", next,
             " is in record ", next_rec, ")");
      }
      prev = cur;
      cur = next_rec;
    }
    if (ended && last != NumberOf(cur)) {
      Problem(Member(m), ": LastMessage ", last, ", but the recipient list ends at ", Msg(cur));
    }
  }
  for (std::int32_t rec : live_records_) {
    std::string to = RecipientKey(rec);
    auto it = member_by_name_.find(to);
    if (it == member_by_name_.end()) {
      Note(Msg(rec), ": recipient ", Quoted(to), " has no member record");
      if (holder[rec] == 0) CheckRecipientLinksOutsideLists(rec);
    } else if (holder[rec] == 0) {
      ProblemIn(hdr_, Msg(rec), " is not in the recipient list of ", Member(it->second));
    }
  }
}

// A message whose recipient has no member is in no member's list; whatever
// links it has must still pair up, for the deletion repairs both neighbours.
void Checker::CheckRecipientLinksOutsideLists(std::int32_t rec) {
  about_ = &hdr_;
  std::int32_t next = H(rec, kMsgRecipientNext);
  if (next != 0) {
    std::int32_t n = ByNumber(next);
    if (n == 0) {
      Problem(Msg(rec), ": RecipientNext ", next, " names no message in the base");
    } else if (H(n, kMsgRecipientPrev) != NumberOf(rec)) {
      Problem(Msg(n), " has RecipientPrev ", H(n, kMsgRecipientPrev), ", expected ", NumberOf(rec),
              " (whose RecipientNext names it)");
    }
  }
  std::int32_t back = H(rec, kMsgRecipientPrev);
  if (back != 0) {
    std::int32_t p = ByNumber(back);
    if (p == 0) {
      Problem(Msg(rec), ": RecipientPrev ", back, " names no message in the base");
    } else if (H(p, kMsgRecipientNext) != NumberOf(rec)) {
      Problem(Msg(p), " has RecipientNext ", H(p, kMsgRecipientNext), ", expected ", NumberOf(rec),
              " (whose RecipientPrev names it)");
    }
  }
}

// ===========================================================================
// 9. Thread chains and replies
// ===========================================================================

// The messages of a thread, linked by Id through ThreadPrev and ThreadNext;
// every one carries the Id of the chain's first message in ThreadFirst. The
// walks start at the messages that no ThreadNext names, so a broken back link
// is one finding and not a second chain.
void Checker::CheckThreads() {
  about_ = &hdr_;
  std::vector<char> named_next(static_cast<std::size_t>(hdr_.record_count) + 1, 0);
  for (std::int32_t rec : live_records_) {
    std::int32_t next = H(rec, kMsgThreadNext);
    if (next != 0 && ById(next) != 0) named_next[ById(next)] = 1;
  }
  // First record of the chain walk that reached each header; 0 for none.
  std::vector<std::int32_t> chain_of(static_cast<std::size_t>(hdr_.record_count) + 1, 0);
  auto walk = [&](std::int32_t head) {
    // A first message whose ThreadPrev is set has lost its place in a chain;
    // which first message its chain should name is then unknown.
    std::int32_t back = H(head, kMsgThreadPrev);
    bool check_first = back == 0;
    if (!check_first) {
      Problem(MsgId(head), " has ThreadPrev ", back,
              ", but no message's ThreadNext names it; expected 0 (the first of its chain)");
    }
    std::int32_t first_id = IdOf(head);
    std::int32_t cur = head;
    std::int32_t prev = 0;
    for (;;) {
      if (chain_of[cur] == head) {
        Problem("thread chain of Id ", first_id, " loops back to ", MsgId(cur), " (from ",
                MsgId(prev), ")");
        return;
      }
      if (chain_of[cur] != 0) {
        Problem("thread chain of Id ", first_id, " reaches ", MsgId(cur),
                ", which is in the chain of Id ", IdOf(chain_of[cur]));
        return;
      }
      chain_of[cur] = head;
      if (prev != 0 && H(cur, kMsgThreadPrev) != IdOf(prev)) {
        Problem(MsgId(cur), " has ThreadPrev ", H(cur, kMsgThreadPrev), ", expected ", IdOf(prev),
                " (the message before it in its thread chain)");
      }
      std::int32_t thread_first = H(cur, kMsgThreadFirst);
      if (check_first && thread_first != first_id) {
        Problem(MsgId(cur), " has ThreadFirst ", thread_first, ", expected ", first_id,
                " (the first of its thread chain)");
      }
      std::int32_t next = H(cur, kMsgThreadNext);
      if (next == 0) return;
      std::int32_t next_rec = ById(next);
      if (next_rec == 0) {
        Problem(MsgId(cur), " has ThreadNext ", next, ", which names no message in the base");
        return;
      }
      prev = cur;
      cur = next_rec;
    }
  };
  for (std::int32_t head : live_records_) {
    if (!named_next[head]) walk(head);
  }
  // What is left lies on loops of ThreadNext links (each record has one
  // ThreadNext, so anything else would have been reached). A loop through a
  // first message (ThreadPrev 0) is its chain led back to its start.
  for (std::int32_t head : live_records_) {
    if (chain_of[head] == 0 && H(head, kMsgThreadPrev) == 0) walk(head);
  }
  for (std::int32_t start : live_records_) {
    if (chain_of[start] != 0) continue;
    std::int32_t cur = start;
    while (cur != 0 && chain_of[cur] == 0) {
      chain_of[cur] = start;
      cur = ById(H(cur, kMsgThreadNext));
    }
    Problem("thread chain through ", MsgId(start),
            " has no first message: its ThreadNext links form a loop");
  }
}

// ReplyCount is the number of live messages whose ReplyTo names the message.
// A ReplyTo or LastReply naming a deleted message is left behind by the
// deletion for replies to replies, as by the BBS: a note.
void Checker::CheckReplies() {
  about_ = &hdr_;
  std::unordered_map<std::int32_t, std::int32_t> replies;  // header record -> replies to it
  for (std::int32_t rec : live_records_) {
    std::int32_t reply_to = H(rec, kMsgReplyTo);
    if (reply_to != 0) {
      std::int32_t parent = ById(reply_to);
      if (parent == 0) {
        Note(MsgId(rec), ": ReplyTo ", reply_to, " names no message in the base");
      } else {
        ++replies[parent];
      }
    }
    std::int32_t last_reply = H(rec, kMsgLastReply);
    if (last_reply != 0 && ById(last_reply) == 0) {
      Note(MsgId(rec), ": LastReply ", last_reply, " names no message in the base");
    }
  }
  for (std::int32_t rec : live_records_) {
    auto it = replies.find(rec);
    std::int32_t actual = it == replies.end() ? 0 : it->second;
    std::int32_t count = H(rec, kMsgReplyCount);
    if (count != actual) {
      Problem(MsgId(rec), " has ReplyCount ", count, ", but ", actual,
              actual == 1 ? " message replies" : " messages reply", " to it");
    }
  }
}

// ===========================================================================
// 10. Text chains and use counts
// ===========================================================================

// Each live header's text is the chain of blocks from its TextStart through
// NextBlock. Chains may share blocks; each block's UseCount counts the live
// headers whose chain reaches it.
void Checker::CheckTextChains() {
  about_ = &msg_;
  std::size_t blocks = static_cast<std::size_t>(msg_.record_count) + 1;
  text_reach_.assign(blocks, 0);
  text_reacher_.assign(blocks, 0);
  std::vector<std::int32_t> walked_by(blocks, 0);  // header record of the walk that passed
  for (std::int32_t rec : live_records_) {
    std::int32_t from = 0;
    std::int32_t cur = H(rec, kMsgTextStart);
    while (cur != 0) {
      if (!msg_.InRange(cur)) {
        Problem(Msg(rec), ": text chain links to block ", cur, " from ",
                FromWhere(from, "TextStart", "block"), ", outside ", msg_.name, "'s ",
                msg_.record_count, " blocks");
        break;
      }
      if (walked_by[cur] == rec) {
        Problem(Msg(rec), ": text chain loops back to block ", cur, " (from block ", from, ")");
        break;
      }
      walked_by[cur] = rec;
      if (Marked(msg_, cur)) {
        Problem(Msg(rec), ": text chain reaches block ", cur, " from ",
                FromWhere(from, "TextStart", "block"), ", which is free");
        break;
      }
      if (text_reach_[cur]++ == 0) text_reacher_[cur] = rec;
      from = cur;
      cur = msg_.Field32(cur, kTextNextBlock);
    }
  }
  for (std::int32_t b = 1; b <= msg_.record_count; ++b) {
    if (text_reach_[b] == 0) continue;
    ++report_.text_blocks;
    std::uint8_t use = msg_.Record(b)[kTextUseCount];
    if (use != text_reach_[b]) {
      Problem(msg_.name, ": block ", b, " has UseCount ", static_cast<int>(use), ", but ",
              text_reach_[b], text_reach_[b] == 1 ? " message reaches" : " messages reach", " it (",
              Msg(text_reacher_[b]), text_reach_[b] == 1 ? ")" : " first)");
    }
  }
}

// ===========================================================================
// 11. Every record live or free
// ===========================================================================

// A record that is neither live nor on the free list is space that nothing
// will give back; one on both would be handed out again while still in use.
void Checker::CheckLiveOrFree() {
  about_ = &hdr_;
  for (std::int32_t rec = 1; rec <= hdr_.record_count; ++rec) {
    if (live_[rec] && hdr_free_[rec]) {
      Problem(hdr_.name, ": ", Msg(rec), " is live (Status ", Hex(hdr_.Record(rec)[kMsgStatus]),
              ") and on the free list");
    } else if (!live_[rec] && !hdr_free_[rec]) {
      Problem(hdr_.name, ": record ", rec, " is marked free but is not on the free list");
    }
  }
  if (msg_ok_) {
    about_ = &msg_;
    for (std::int32_t b = 1; b <= msg_.record_count; ++b) {
      bool live = text_reach_[b] > 0;
      bool marked = Marked(msg_, b);
      if (live && msg_free_[b]) {
        Problem(msg_.name, ": block ", b, " is on the free list, but ", Msg(text_reacher_[b]),
                text_reach_[b] > 1 ? Cat(" and ", text_reach_[b] - 1, " more use it") : " uses it");
      } else if (!live && msg_free_[b] && !marked) {
        Problem(msg_.name, " free list holds block ", b, ", which is not marked free (UseCount ",
                static_cast<int>(msg_.Record(b)[kTextUseCount]), ")");
      } else if (!live && !msg_free_[b] && marked) {
        Problem(msg_.name, ": block ", b, " is marked free but is not on the free list");
      } else if (!live && !msg_free_[b]) {
        Problem(msg_.name, ": block ", b, " (UseCount ",
                static_cast<int>(msg_.Record(b)[kTextUseCount]),
                ") is neither free nor reached by any message");
      }
    }
  }
  if (mbr_ok_) {
    about_ = &mbr_;
    for (std::int32_t m = 1; m <= mbr_.record_count; ++m) {
      bool marked = Marked(mbr_, m);
      if (in_tree_[m] && mbr_free_[m]) {
        Problem(mbr_.name, ": ", Member(m), " is in the member tree and on the free list");
      } else if (!in_tree_[m] && mbr_free_[m] && !marked) {
        Problem(mbr_.name, " free list holds record ", m, ", which is not marked free (byte 0 is ",
                Hex(mbr_.Record(m)[kRecordStatus]), ")");
      } else if (!in_tree_[m] && !mbr_free_[m] && marked) {
        Problem(mbr_.name, ": record ", m, " is marked free but is not on the free list");
      } else if (!in_tree_[m] && !mbr_free_[m]) {
        Problem(mbr_.name, ": record ", m, " (", Quoted(MemberName(m)),
                ") is neither in the member tree nor free");
      }
    }
  }
}

void Checker::Run(RecordFileImage hdr, RecordFileImage msg, RecordFileImage mbr) {
  hdr_ = std::move(hdr);
  msg_ = std::move(msg);
  mbr_ = std::move(mbr);
  bool hdr_read = Readable(hdr_);
  bool msg_read = Readable(msg_);
  bool mbr_read = Readable(mbr_);
  hdr_ok_ = hdr_read && CheckFileHeader(hdr_, kMessageHeaderSize, kMessageHeaderSize,
                                        kHashTablesEnd, "base header and hash tables");
  msg_ok_ = msg_read &&
            CheckFileHeader(msg_, kTextBlockSize, kTextBlockSize, kFileHeaderSize, "file header");
  mbr_ok_ = mbr_read && CheckFileHeader(mbr_, kMemberRecordMinSize, kMemberRecordMaxSize,
                                        kTreeHeaderEnd, "file header and tree header");
  if (!hdr_ok_) return;  // without message headers there is nothing to relate

  WalkFreeList(hdr_, hdr_free_, "record");
  if (msg_ok_) WalkFreeList(msg_, msg_free_, "block");
  if (mbr_ok_) WalkFreeList(mbr_, mbr_free_, "record");

  CollectHeaders();
  CheckHashChains(kByNumber, by_number_);
  CheckHashChains(kById, by_id_);
  ResolveKeys();
  CheckBaseList();
  if (mbr_ok_) {
    CheckMemberTree();
    CheckRecipientLists();
  }
  CheckThreads();
  CheckReplies();
  if (msg_ok_) CheckTextChains();
  CheckLiveOrFree();
}

// ===========================================================================
// 12. Finding the files
// ===========================================================================

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && Upcase(a) == Upcase(b);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `dir` named `name`, ignoring case: `preferred` or else `name`
// spelled exactly when it exists, else the first match in byte order. Empty
// when there is none.
std::string FindEntry(const std::string& dir, const std::string& name, bool want_directory,
                      const std::string& preferred = "") {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> matches;
  while (const dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (SameIgnoringCase(entry, name)) matches.push_back(entry);
  }
  ::closedir(d);
  std::sort(matches.begin(), matches.end());
  for (const std::string& exact : {name, preferred}) {
    if (std::find(matches.begin(), matches.end(), exact) != matches.end()) {
      matches.insert(matches.begin(), exact);
    }
  }
  for (const std::string& m : matches) {
    std::string path = dir.empty() ? m : dir + "/" + m;
    if (IsDirectory(path) == want_directory) return path;
  }
  return "";
}

std::string StripTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

CheckReport CheckBaseImages(const std::vector<std::uint8_t>& hdr,
                            const std::vector<std::uint8_t>& msg,
                            const std::vector<std::uint8_t>& mbr, const BaseFileNames& names) {
  auto image = [](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    RecordFileImage f;
    f.path = f.name = name;
    f.bytes = bytes;
    return f;
  };
  CheckReport report;
  Checker(report).Run(image(names.hdr, hdr), image(names.msg, msg), image(names.mbr, mbr));
  return report;
}

CheckReport CheckBase(const std::string& hdr_path, const std::string& msg_path,
                      const std::string& mbr_path) {
  RecordFileImage hdr, msg, mbr;
  ReadRecordFile(hdr_path, hdr);
  ReadRecordFile(msg_path, msg);
  ReadRecordFile(mbr_path, mbr);
  CheckReport report;
  Checker(report).Run(std::move(hdr), std::move(msg), std::move(mbr));
  return report;
}

BaseFiles FindBaseFiles(const std::string& host_dir, const std::string& base_name) {
  std::string dir = StripTrailingSlashes(host_dir);
  BaseFiles files;
  std::string hdr = FindEntry(dir, base_name + ".HDR", false);
  if (hdr.empty()) {
    std::string sub = FindEntry(dir, base_name, true);
    if (sub.empty()) return files;
    dir = sub;
    hdr = FindEntry(dir, base_name + ".HDR", false);
    if (hdr.empty()) return files;
  }
  files.hdr = hdr;
  files.msg = FindEntry(dir, base_name + ".MSG", false);
  files.mbr = FindEntry(dir, base_name + ".MBR", false);
  return files;
}

namespace {

// Checks the files found; reports each one that was not.
CheckReport CheckFound(const BaseFiles& found, const std::string& where,
                       const std::string& base_name) {
  std::vector<std::string> missing;
  if (found.hdr.empty()) missing.push_back(base_name + ".HDR");
  if (found.msg.empty() && !found.hdr.empty()) missing.push_back(base_name + ".MSG");
  if (found.mbr.empty() && !found.hdr.empty()) missing.push_back(base_name + ".MBR");
  if (!missing.empty()) {
    CheckReport report;
    report.files_read = false;
    for (const std::string& m : missing) {
      report.problems.push_back(Cat(m, ": not found in ", where));
      report.problem_files.push_back(m);
    }
    return report;
  }
  return CheckBase(found.hdr, found.msg, found.mbr);
}

}  // namespace

CheckReport CheckBaseInDirectory(const std::string& host_dir, const std::string& base_name) {
  return CheckFound(FindBaseFiles(host_dir, base_name), host_dir, Upcase(base_name));
}

CheckReport CheckBaseAtHeader(const std::string& hdr_path) {
  std::size_t slash = hdr_path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : hdr_path.substr(0, slash);
  std::string file = slash == std::string::npos ? hdr_path : hdr_path.substr(slash + 1);
  std::size_t dot = file.find_last_of('.');
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  // Companions spelled like the header file win: mail.hdr goes with mail.msg.
  bool lower = dot != std::string::npos && file.substr(dot) == ".hdr";
  BaseFiles found;
  found.hdr = hdr_path;
  found.msg = FindEntry(dir, stem + ".MSG", false, lower ? stem + ".msg" : "");
  found.mbr = FindEntry(dir, stem + ".MBR", false, lower ? stem + ".mbr" : "");
  return CheckFound(found, dir.empty() ? "." : dir, Upcase(stem));
}

}  // namespace postcull::checker
