#include "tools/builder/live_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/builder/filler.h"
#include "tools/builder/message_base_image.h"
#include "tools/builder/record_image.h"
#include "tools/layout/fields.h"

namespace postcull::builder {

bool LockFileHeader(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = static_cast<off_t>(kFileHeaderSize);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void UnlockFileHeader(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = static_cast<off_t>(kFileHeaderSize);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

class LiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int32_t L32(const Bytes& b, std::size_t at) {
  return LoadLE<std::int32_t>(&b[at]);
}
void S32(Bytes& b, std::size_t at, std::int32_t v) {
  StoreLE<std::int32_t>(&b[at], v);
}

// One record file of the base, open read/write for the duration of the change.
class LiveFile {
 public:
  LiveFile(const std::string& path, std::uint64_t seed, bool wait)
      : path_(path), seed_(FileSeed(BaseName(path), seed)), wait_(wait) {
    fd_ = ::open(path.c_str(), O_RDWR);
    if (fd_ < 0) throw LiveError("cannot open " + path + ": " + std::strerror(errno));
  }
  ~LiveFile() {
    if (locked_) UnlockFileHeader(fd_);
    ::close(fd_);
  }
  LiveFile(const LiveFile&) = delete;
  LiveFile& operator=(const LiveFile&) = delete;

  void Lock() {
    if (!LockFileHeader(fd_, wait_)) {
      throw LiveError("the lock of " + path_ + " was not granted: " + std::strerror(errno));
    }
    locked_ = true;
  }
  void Unlock() {
    UnlockFileHeader(fd_);
    locked_ = false;
  }

  void ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) const {
    ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
    if (got != static_cast<ssize_t>(n)) {
      throw LiveError("short read at " + std::to_string(pos) + " of " + path_);
    }
  }
  void WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) const {
    ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(pos));
    if (put != static_cast<ssize_t>(n)) {
      throw LiveError("short write at " + std::to_string(pos) + " of " + path_);
    }
  }
  std::int32_t Read32(std::size_t pos) const {
    std::uint8_t b[4];
    ReadAt(pos, b, 4);
    return LoadLE<std::int32_t>(b);
  }
  void Write32(std::size_t pos, std::int32_t v) const {
    std::uint8_t b[4];
    StoreLE<std::int32_t>(b, v);
    WriteAt(pos, b, 4);
  }

  // Reads the FileHeader (under the lock, so the free-list head is the one other nodes
  // left) and notes how many records the file holds.
  void LoadHeader() {
    std::uint8_t h[kFileHeaderSize];
    ReadAt(0, h, kFileHeaderSize);
    record_size_ = LoadLE<std::uint16_t>(h + kHeaderRecordSize);
    data_offset_ = LoadLE<std::int32_t>(h + kHeaderDataOffset);
    free_head_ = LoadLE<std::int32_t>(h + kHeaderFreeHead);
    if (record_size_ < 6 || data_offset_ < static_cast<std::int32_t>(kFileHeaderSize)) {
      throw LiveError(path_ + ": record size " + std::to_string(record_size_) +
                      " and data offset " + std::to_string(data_offset_) + " cannot be used");
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw LiveError("cannot stat " + path_);
    const long long size = static_cast<long long>(st.st_size);
    count_ =
        size < data_offset_ ? 0 : static_cast<RecordNumber>((size - data_offset_) / record_size_);
    next_append_ = count_ + 1;
  }
  std::uint16_t record_size() const { return record_size_; }
  RecordNumber count() const { return count_; }
  std::size_t Offset(RecordNumber n) const { return RecordAt(data_offset_, record_size_, n); }

  Bytes ReadRecord(RecordNumber n) const {
    if (n < 1 || n > count_) {
      throw LiveError(path_ + ": a link names record " + std::to_string(n) + " of " +
                      std::to_string(count_));
    }
    Bytes b(record_size_);
    ReadAt(Offset(n), b.data(), b.size());
    return b;
  }
  void WriteRecord(RecordNumber n, const Bytes& b) const { WriteAt(Offset(n), b.data(), b.size()); }

  // A fresh record image for record n: the builder's filler at those file positions.
  Bytes FreshRecord(RecordNumber n) const {
    Bytes b(record_size_);
    Fill(b, seed_, 0, b.size(), Offset(n));
    b[0] = LiveStatusByte(seed_, Offset(n));
    return b;
  }

  // Takes a record: the head of the free list, else one past the end. The new head is
  // written by StoreFreeHead.
  RecordNumber Allocate() {
    if (free_head_ != 0) {
      RecordNumber r = free_head_;
      Bytes rec = ReadRecord(r);
      if (rec[0] != kFreeMark) {
        throw LiveError(path_ + ": the free list names record " + std::to_string(r) +
                        ", which is not free");
      }
      free_head_ = L32(rec, kFreeNext);
      return r;
    }
    RecordNumber r = next_append_++;
    count_ = std::max(count_, r);
    return r;
  }
  void StoreFreeHead() const { Write32(kHeaderFreeHead, free_head_); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::uint64_t seed_;
  bool wait_;
  int fd_ = -1;
  bool locked_ = false;
  std::uint16_t record_size_ = 0;
  std::int32_t data_offset_ = 0;
  RecordNumber free_head_ = 0;
  RecordNumber count_ = 0;
  RecordNumber next_append_ = 1;
};

struct IndexField {
  std::size_t table, key, link;
};
constexpr IndexField kNumberIndex{kByNumberTable, kMsgNumber, kMsgNumberChain};
constexpr IndexField kIdIndex{kByIdTable, kMsgId, kMsgIdChain};

std::size_t Slot(const IndexField& f, std::int32_t key) {
  return f.table + 4 * static_cast<std::size_t>(key % static_cast<std::int32_t>(kBucketCount));
}

// Where a key stands in its hash chain: the record before its place (0: the slot) and the
// record after it. `found` is the record holding the key, 0 when there is none.
struct ChainPlace {
  RecordNumber prev = 0, next = 0, found = 0;
};

ChainPlace FindInChain(const LiveFile& hdr, const IndexField& f, std::int32_t key) {
  ChainPlace place;
  RecordNumber cur = hdr.Read32(Slot(f, key));
  for (RecordNumber steps = 0; cur != 0; ++steps) {
    if (steps > hdr.count()) throw LiveError(hdr.path() + ": a hash chain loops");
    Bytes rec = hdr.ReadRecord(cur);
    const std::int32_t k = L32(rec, f.key);
    if (k == key) {
      place.found = cur;
      place.next = L32(rec, f.link);
      return place;
    }
    if (k < key) break;
    place.prev = cur;
    cur = L32(rec, f.link);
  }
  place.next = cur;
  return place;
}

// The header of the message with that key, or 0.
RecordNumber Find(const LiveFile& hdr, const IndexField& f, std::int32_t key, Bytes* out) {
  if (key <= 0) return 0;
  RecordNumber r = FindInChain(hdr, f, key).found;
  if (r != 0 && out != nullptr) *out = hdr.ReadRecord(r);
  return r;
}

// The highest key of an index: each chain's head holds its chain's highest key.
std::int32_t HighestKey(const LiveFile& hdr, const IndexField& f) {
  Bytes table(4 * kBucketCount);
  hdr.ReadAt(f.table, table.data(), table.size());
  std::int32_t high = 0;
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    RecordNumber r = L32(table, 4 * b);
    if (r != 0) high = std::max(high, L32(hdr.ReadRecord(r), f.key));
  }
  return high;
}

bool NameLessBytes(const std::string& a, const std::string& b) {
  return NameLess(a, b);
}

// Searches the member tree: the record of `name`, or 0 with the parent and side where it
// would hang.
struct MemberPlace {
  RecordNumber found = 0, parent = 0;
  bool left = false;
};

MemberPlace FindMemberRecord(const LiveFile& mbr, const std::string& name) {
  MemberPlace place;
  RecordNumber cur = mbr.Read32(kTreeRoot);
  for (RecordNumber steps = 0; cur != 0; ++steps) {
    if (steps > mbr.count()) throw LiveError(mbr.path() + ": the member tree loops");
    Bytes rec = mbr.ReadRecord(cur);
    std::string stored = LoadCountedString(rec.data() + kMemberName, kMemberNameCapacity);
    if (stored == name) {
      place.found = cur;
      return place;
    }
    place.parent = cur;
    place.left = NameLessBytes(name, stored);
    cur = L32(rec, place.left ? kLeftLink : kRightLink);
  }
  return place;
}

std::string RecipientKey(const Bytes& header) {
  return UpcaseName(LoadCountedString(header.data() + kMsgToName, kMsgToNameCapacity))
      .substr(0, kMemberNameCapacity);
}

}  // namespace

LiveAddResult AddMessageLive(const LiveBaseFiles& files, const LiveMessage& m,
                             const LiveOptions& options) {
  LiveAddResult result;
  try {
    LiveFile hdr(files.hdr, options.seed, options.wait_for_locks);
    LiveFile msg(files.msg, options.seed, options.wait_for_locks);
    LiveFile mbr(files.mbr, options.seed, options.wait_for_locks);
    hdr.Lock();
    hdr.LoadHeader();
    if (hdr.record_size() < kMsgRecipientNextRecord + 4) {
      throw LiveError(files.hdr + ": header records of " + std::to_string(hdr.record_size()) +
                      " bytes cannot hold a message header");
    }
    Bytes base_header(kBaseHeaderSize);
    hdr.ReadAt(kBaseHeaderOffset, base_header.data(), base_header.size());
    const std::int32_t last_message = L32(base_header, kBaseLastMessage);

    // --- Checks before anything is written ---
    const std::int32_t number = m.number != 0 ? m.number : HighestKey(hdr, kNumberIndex) + 1;
    const std::int32_t id = m.id != 0 ? m.id : HighestKey(hdr, kIdIndex) + 1;
    if (number <= 0 || id <= 0) throw LiveError("Numbers and Ids are positive");
    if (number <= last_message) {
      throw LiveError("Number " + std::to_string(number) + " is not above LastMessage " +
                      std::to_string(last_message));
    }
    const ChainPlace number_place = FindInChain(hdr, kNumberIndex, number);
    const ChainPlace id_place = FindInChain(hdr, kIdIndex, id);
    if (number_place.found != 0) throw LiveError("Number " + std::to_string(number) + " exists");
    if (id_place.found != 0) throw LiveError("Id " + std::to_string(id) + " exists");
    Bytes parent;
    RecordNumber parent_record = 0;
    if (m.reply_to != 0) {
      parent_record = Find(hdr, kNumberIndex, m.reply_to, &parent);
      if (parent_record == 0) {
        throw LiveError("message " + std::to_string(m.reply_to) + " to reply to is not there");
      }
    }
    const std::string recipient = UpcaseName(m.to).substr(0, kMemberNameCapacity);

    // --- 1. Text blocks ---
    std::string text = m.text;
    if (text.empty() && !m.no_text) text = GeneratedText(number, m.from, m.to);
    std::vector<RecordNumber> chain;
    if (!text.empty()) {
      msg.Lock();
      msg.LoadHeader();
      if (msg.record_size() < kTextNextBlock + 4) {
        throw LiveError(files.msg + ": text blocks of " + std::to_string(msg.record_size()) +
                        " bytes");
      }
      const std::size_t blocks = (text.size() + kTextDataSize - 1) / kTextDataSize;
      for (std::size_t k = 0; k < blocks; ++k) chain.push_back(msg.Allocate());
      for (std::size_t k = 0; k < blocks; ++k) {
        Bytes block = msg.FreshRecord(chain[k]);
        block[kTextUseCount] = 1;
        const std::string piece = text.substr(k * kTextDataSize, kTextDataSize);
        std::copy(piece.begin(), piece.end(), block.begin() + kTextData);
        S32(block, kTextNextBlock, k + 1 < blocks ? chain[k + 1] : 0);
        msg.WriteRecord(chain[k], block);
      }
      msg.StoreFreeHead();
      msg.Unlock();
    }

    // --- 2. The header record ---
    const RecordNumber record = hdr.Allocate();
    hdr.StoreFreeHead();

    // --- The recipient's member and the previous message of its list ---
    mbr.Lock();
    mbr.LoadHeader();
    MemberPlace member = FindMemberRecord(mbr, recipient);
    std::int32_t recipient_prev = 0;
    std::int32_t recipient_first = 0;  // for a new member: the oldest message to it
    if (member.found != 0) {
      recipient_prev = L32(mbr.ReadRecord(member.found), kMemberLastMessage);
    }
    mbr.Unlock();
    if (member.found == 0) {
      // Messages to a name without a member record are still linked among themselves:
      // find the latest one by walking the base list back, then its list's start.
      std::int32_t cur = last_message;
      for (RecordNumber steps = 0; cur != 0 && recipient_prev == 0; ++steps) {
        if (steps > hdr.count()) throw LiveError(files.hdr + ": the base list loops");
        Bytes h;
        if (Find(hdr, kNumberIndex, cur, &h) == 0) break;
        if (RecipientKey(h) == recipient) recipient_prev = cur;
        cur = L32(h, kMsgBasePrev);
      }
      recipient_first = recipient_prev;
      for (RecordNumber steps = 0; recipient_first != 0; ++steps) {
        if (steps > hdr.count()) throw LiveError(files.hdr + ": a recipient list loops");
        Bytes h;
        if (Find(hdr, kNumberIndex, recipient_first, &h) == 0) break;
        std::int32_t prev = L32(h, kMsgRecipientPrev);
        if (prev == 0) break;
        recipient_first = prev;
      }
    }

    // --- Thread place ---
    Bytes end_of_replies;
    RecordNumber end_record = 0;
    std::int32_t thread_prev = 0, thread_next = 0, thread_first = id, reply_to = 0;
    if (parent_record != 0) {
      reply_to = L32(parent, kMsgId);
      thread_first = L32(parent, kMsgThreadFirst);
      end_record = Find(hdr, kIdIndex, L32(parent, kMsgLastReply), &end_of_replies);
      if (end_record == 0) {  // a LastReply naming a deleted message: go after the parent
        end_record = parent_record;
        end_of_replies = parent;
      }
      thread_prev = L32(end_of_replies, kMsgId);
      thread_next = L32(end_of_replies, kMsgThreadNext);
    }

    // --- 3. The header, then both hash chains ---
    Bytes h = hdr.FreshRecord(record);
    S32(h, kMsgNumber, number);
    S32(h, kMsgId, id);
    S32(h, kMsgNumberChain, number_place.next);
    S32(h, kMsgIdChain, id_place.next);
    S32(h, kMsgTextStart, chain.empty() ? 0 : chain.front());
    PutString(h, kMsgFromName, kMsgFromNameCapacity, m.from);
    PutString(h, kMsgToName, kMsgToNameCapacity, m.to);
    const Date date = m.date ? *m.date : DaysFromToday(-m.age_days);
    h[kMsgDate] = date.year;
    h[kMsgDate + 1] = date.month;
    h[kMsgDate + 2] = date.day;
    S32(h, kMsgTimesRead, m.times_read);
    S32(h, kMsgReplyCount, 0);
    S32(h, kMsgBasePrev, last_message);
    S32(h, kMsgBaseNext, 0);
    S32(h, kMsgThreadPrev, thread_prev);
    S32(h, kMsgThreadNext, thread_next);
    S32(h, kMsgThreadFirst, thread_first);
    S32(h, kMsgLastReply, id);
    S32(h, kMsgReplyTo, reply_to);
    S32(h, kMsgRecipientPrev, recipient_prev);
    S32(h, kMsgRecipientNext, 0);
    S32(h, kMsgBaseNextRecord, 0);
    S32(h, kMsgRecipientNextRecord, 0);
    hdr.WriteRecord(record, h);
    auto link_in = [&](const IndexField& f, const ChainPlace& place) {
      if (place.prev == 0) {
        hdr.Write32(Slot(f, L32(h, f.key)), record);
      } else {
        Bytes p = hdr.ReadRecord(place.prev);
        S32(p, f.link, record);
        hdr.WriteRecord(place.prev, p);
      }
    };
    link_in(kNumberIndex, number_place);
    link_in(kIdIndex, id_place);

    // --- 4. The base list and the base header ---
    if (last_message != 0) {
      Bytes prev;
      RecordNumber r = Find(hdr, kNumberIndex, last_message, &prev);
      if (r != 0) {
        S32(prev, kMsgBaseNext, number);
        S32(prev, kMsgBaseNextRecord, record);
        hdr.WriteRecord(r, prev);
      }
    }
    hdr.ReadAt(kBaseHeaderOffset, base_header.data(), base_header.size());
    S32(base_header, kBaseMessageCount, L32(base_header, kBaseMessageCount) + 1);
    S32(base_header, kBaseLastMessage, number);
    if (L32(base_header, kBaseFirstMessage) == 0) S32(base_header, kBaseFirstMessage, number);
    hdr.WriteAt(kBaseHeaderOffset, base_header.data(), base_header.size());

    // --- 5a. The previous message of the recipient's list ---
    if (recipient_prev != 0) {
      Bytes prev;
      RecordNumber r = Find(hdr, kNumberIndex, recipient_prev, &prev);
      if (r != 0) {
        S32(prev, kMsgRecipientNext, number);
        S32(prev, kMsgRecipientNextRecord, record);
        hdr.WriteRecord(r, prev);
      }
    }

    // --- 6. The thread ---
    if (parent_record != 0) {
      Bytes e = hdr.ReadRecord(end_record);
      S32(e, kMsgThreadNext, id);
      hdr.WriteRecord(end_record, e);
      if (thread_next != 0) {
        Bytes f;
        RecordNumber r = Find(hdr, kIdIndex, thread_next, &f);
        if (r != 0) {
          S32(f, kMsgThreadPrev, id);
          hdr.WriteRecord(r, f);
        }
      }
      Bytes p = hdr.ReadRecord(parent_record);
      S32(p, kMsgReplyCount, L32(p, kMsgReplyCount) + 1);
      hdr.WriteRecord(parent_record, p);
      // The parent and every ancestor whose replies ended where this reply now stands.
      const std::int32_t old_end = L32(parent, kMsgLastReply);
      RecordNumber a = parent_record;
      for (RecordNumber steps = 0; a != 0; ++steps) {
        if (steps > hdr.count()) throw LiveError(files.hdr + ": a ReplyTo chain loops");
        Bytes anc = hdr.ReadRecord(a);
        if (L32(anc, kMsgLastReply) != old_end) break;
        S32(anc, kMsgLastReply, id);
        hdr.WriteRecord(a, anc);
        a = Find(hdr, kIdIndex, L32(anc, kMsgReplyTo), nullptr);
      }
    }

    // --- 5b. The member record ---
    mbr.Lock();
    mbr.LoadHeader();
    member = FindMemberRecord(mbr, recipient);
    if (member.found != 0) {
      Bytes rec = mbr.ReadRecord(member.found);
      if (L32(rec, kMemberFirstMessage) == 0) S32(rec, kMemberFirstMessage, number);
      S32(rec, kMemberLastMessage, number);
      mbr.WriteRecord(member.found, rec);
      result.member_record = member.found;
    } else {
      if (mbr.record_size() < kMemberLastMessage + 4) {
        throw LiveError(files.mbr + ": member records of " + std::to_string(mbr.record_size()) +
                        " bytes");
      }
      RecordNumber r = mbr.Allocate();
      Bytes rec = mbr.FreshRecord(r);
      S32(rec, kLeftLink, 0);
      S32(rec, kRightLink, 0);
      PutString(rec, kMemberName, kMemberNameCapacity, recipient);
      S32(rec, kMemberFirstMessage, recipient_first != 0 ? recipient_first : number);
      S32(rec, kMemberLastMessage, number);
      mbr.WriteRecord(r, rec);
      mbr.StoreFreeHead();
      if (member.parent == 0) {
        mbr.Write32(kTreeRoot, r);
      } else {
        Bytes p = mbr.ReadRecord(member.parent);
        S32(p, member.left ? kLeftLink : kRightLink, r);
        mbr.WriteRecord(member.parent, p);
      }
      result.member_record = r;
      result.new_member = true;
    }
    mbr.Unlock();
    hdr.Unlock();

    result.added = true;
    result.number = number;
    result.id = id;
    result.record = record;
    result.text_chain = chain;
  } catch (const std::exception& e) {
    result.added = false;
    result.error = e.what();
  }
  return result;
}

}  // namespace postcull::builder
