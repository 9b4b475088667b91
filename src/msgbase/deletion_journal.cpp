#include "msgbase/deletion_journal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/counted_string.h"
#include "platform/crc32.h"
#include "platform/exit_chain.h"
#include "platform/little_endian.h"
#include "recfile/write_stage.h"

namespace postcull {

// The record holds a message header whole, so a change of one size without the other must stop the
// build.
static_assert(kJrHeaderSize == kMessageHeaderSize);

namespace {

// Transfer lengths are passed as 16-bit counts, so 65535 bytes is the most that one call can
// carry.
constexpr std::int32_t kLargestTransfer = 0xFFFF;

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t v) {
  StoreLE(&bytes[at], v);
}
std::int32_t Get32(const std::uint8_t* bytes, std::size_t at) {
  return LoadLE<std::int32_t>(bytes + at);
}

// Writes `count` bytes at `position` in transfers of at most 64 KB.
void WriteAll(SharedFile& file, const std::uint8_t* bytes, std::int32_t position,
              std::size_t count) {
  // 70000 bytes go out as 65535 and then 4465; a count of 0 writes nothing.
  for (std::size_t done = 0; done < count;) {
    const auto n = static_cast<std::uint16_t>(
        std::min<std::size_t>(count - done, static_cast<std::size_t>(kLargestTransfer)));
    SharedWrite(file, bytes + done, position + static_cast<std::int32_t>(done), n);
    done += n;
  }
}

// The journal is one of the base's files: a run that cannot open it ends as
// one that cannot open the base (exit 66, run_sequence.h), naming the file,
// where it was looked for and why, before it deletes anything more.
constexpr int kJournalCannotOpenExitCode = 66;

[[noreturn]] void CannotOpen(const SharedFile& file, DosError error) {
  WriteErrorLn("Error opening MAIL message base!");
  const OpenFailureExplanation why = Os().ExplainOpenFailure(FileNameOf(file), error);
  const std::string where = why.host_path.empty() ? "" : " (" + why.host_path + ")";
  Os().Diagnostic(FileNameOf(file) + where + ": " + why.reason +
                  "; without its deletion journal nothing more is deleted");
  Terminate(kJournalCannotOpenExitCode);
}

}  // namespace

std::uint32_t HeaderCrcOf(const HeaderBytes& header) {
  return Crc32(header.data(), header.size());
}

std::uint32_t IdentityCrcOf(const HeaderBytes& header) {
  return Crc32(header.data() + kJdIdentityFrom, kJdIdentityEnd - kJdIdentityFrom);
}

void SetIdentity(JournalDeletion& record, const HeaderBytes& header) {
  record.number = LoadLE<std::int32_t>(&header[1]);
  record.header_crc = HeaderCrcOf(header);
  record.identity_crc = IdentityCrcOf(header);
  record.header.fill(0);
  auto keep = [&](std::size_t from, std::size_t size) {
    std::copy_n(header.begin() + static_cast<std::ptrdiff_t>(from), size,
                record.header.begin() + static_cast<std::ptrdiff_t>(from));
  };
  keep(kJdHeadFrom, kJdHeadSize);
  keep(kJdLinksFrom, kJdLinksSize);
  keep(kJdToNameFrom, 1 + std::min<std::size_t>(header[kJdToNameFrom], kJdToNameRoom));
}

namespace {

std::size_t ToNameLength(const HeaderBytes& header) {
  return std::min<std::size_t>(header[kJdToNameFrom], kJdToNameRoom);
}

}  // namespace

namespace {

std::size_t DeletionSize(const JournalDeletion& d) {
  std::size_t size = kJdFixedSize + ToNameLength(d.header) + kJdBlockSize * d.blocks.size();
  for (const JournalSpan& g : d.spans) size += kJsBytesOffset + 2 * g.before.size();
  return size;
}

// One deletion at `at`; the offset after it.
std::size_t EncodeDeletion(const JournalDeletion& r, std::vector<std::uint8_t>& bytes,
                           std::size_t d) {
  const std::size_t name = ToNameLength(r.header);
  Put32(bytes, d + kJdNumberOffset, r.number);
  Put32(bytes, d + kJdRecordOffset, r.record);
  StoreLE(&bytes[d + kJdHeaderCrcOffset], r.header_crc);
  StoreLE(&bytes[d + kJdIdentityCrcOffset], r.identity_crc);
  StoreLE(&bytes[d + kJdBlockCountOffset], static_cast<std::uint16_t>(r.blocks.size()));
  StoreLE(&bytes[d + kJdSpanCountOffset], static_cast<std::uint16_t>(r.spans.size()));
  std::copy_n(r.header.begin() + kJdHeadFrom, kJdHeadSize, bytes.begin() + d + kJdHeadOffset);
  std::copy_n(r.header.begin() + kJdLinksFrom, kJdLinksSize, bytes.begin() + d + kJdLinksOffset);
  bytes[d + kJdToNameOffset] = static_cast<std::uint8_t>(name);
  std::copy_n(r.header.begin() + kJdToNameFrom + 1, name, bytes.begin() + d + kJdFixedSize);
  std::size_t at = d + kJdFixedSize + name;
  for (RecordNumber block : r.blocks) {
    Put32(bytes, at, block);
    at += kJdBlockSize;
  }
  for (const JournalSpan& g : r.spans) {
    bytes[at + kJsFileOffset] = static_cast<std::uint8_t>(g.file);
    Put32(bytes, at + kJsPositionOffset, g.offset);
    StoreLE(&bytes[at + kJsLengthOffset], static_cast<std::uint16_t>(g.before.size()));
    at += kJsBytesOffset;
    std::copy(g.before.begin(), g.before.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += g.before.size();
    std::copy(g.after.begin(), g.after.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += g.after.size();
  }
  return at;
}

}  // namespace

std::vector<std::uint8_t> EncodeRecord(JournalRecord& record) {
  const std::string path = record.header_path.substr(0, kJrHeaderPathRoom);
  std::size_t size = kJrFixedSize + path.size();
  if (record.batch.empty()) {
    size += DeletionSize(record);
  } else {
    for (const JournalDeletion& d : record.batch) size += DeletionSize(d);
  }
  std::vector<std::uint8_t> bytes(size, 0);
  std::copy(std::begin(kJournalSignature), std::end(kJournalSignature),
            bytes.begin() + kJrSignatureOffset);
  bytes[kJrStateOffset] = kJournalPending;
  Put32(bytes, kJrRecordSizeOffset, static_cast<std::int32_t>(size));
  StoreLE(&bytes[kJrFinishesOffset], record.finishes);
  bytes[kJrFlagsOffset] = static_cast<std::uint8_t>(
      (record.durable ? kJournalDurableFlag : 0) | (record.worked_out ? kJournalWorkedOutFlag : 0));
  StoreLE<std::uint16_t>(&bytes[kJrDeletionCountOffset],
                         static_cast<std::uint16_t>(record.Count()));
  StoreCountedString(&bytes[kJrBaseNameOffset], kJrBaseNameRoom, record.base_name);
  StoreCountedString(&bytes[kJrHeaderPathOffset], path.size(), path);
  std::size_t at = kJrFixedSize + path.size();
  if (record.batch.empty()) {
    at = EncodeDeletion(record, bytes, at);
  } else {
    for (const JournalDeletion& d : record.batch) at = EncodeDeletion(d, bytes, at);
  }
  record.size = static_cast<std::int32_t>(size);
  record.checksum = Crc32(bytes.data() + kJrCheckedOffset, size - kJrCheckedOffset);
  StoreLE(&bytes[kJrChecksumOffset], record.checksum);
  record.state = kJournalPending;
  record.made = 0;
  return bytes;
}

namespace {

// The deletion at `at` of the record of `usize` bytes; `at` moves past it.
// False when it does not fit the record.
bool DecodeDeletion(const std::uint8_t* bytes, std::size_t usize, std::size_t& at,
                    JournalDeletion& r) {
  auto fits = [&](std::size_t n) { return n <= usize && at <= usize - n; };
  if (!fits(kJdFixedSize)) return false;
  const std::uint8_t* d = bytes + at;
  r.number = Get32(d, kJdNumberOffset);
  r.record = Get32(d, kJdRecordOffset);
  r.header_crc = LoadLE<std::uint32_t>(d + kJdHeaderCrcOffset);
  r.identity_crc = LoadLE<std::uint32_t>(d + kJdIdentityCrcOffset);
  const std::size_t blocks = LoadLE<std::uint16_t>(d + kJdBlockCountOffset);
  const std::size_t spans = LoadLE<std::uint16_t>(d + kJdSpanCountOffset);
  std::copy_n(d + kJdHeadOffset, kJdHeadSize, r.header.begin() + kJdHeadFrom);
  std::copy_n(d + kJdLinksOffset, kJdLinksSize, r.header.begin() + kJdLinksFrom);
  const std::size_t name = d[kJdToNameOffset];
  if (name > kJdToNameRoom) return false;
  at += kJdFixedSize;
  if (!fits(name)) return false;
  r.header[kJdToNameFrom] = static_cast<std::uint8_t>(name);
  std::copy_n(bytes + at, name, r.header.begin() + kJdToNameFrom + 1);
  at += name;
  if (!fits(kJdBlockSize * blocks)) return false;
  for (std::size_t i = 0; i < blocks; ++i, at += kJdBlockSize) r.blocks.push_back(Get32(bytes, at));
  for (std::size_t i = 0; i < spans; ++i) {
    if (!fits(kJsBytesOffset)) return false;
    JournalSpan g;
    const std::uint8_t file = bytes[at + kJsFileOffset];
    if (file > static_cast<std::uint8_t>(JournalFile::kMember)) return false;
    g.file = static_cast<JournalFile>(file);
    g.offset = Get32(bytes, at + kJsPositionOffset);
    const std::size_t n = LoadLE<std::uint16_t>(bytes + at + kJsLengthOffset);
    if (n < 1 || g.offset < 0) return false;
    at += kJsBytesOffset;
    if (!fits(2 * n)) return false;
    g.before.assign(bytes + at, bytes + at + n);
    g.after.assign(bytes + at + n, bytes + at + 2 * n);
    at += 2 * n;
    r.spans.push_back(std::move(g));
  }
  return true;
}

}  // namespace

RecordReading DecodeRecord(const std::uint8_t* bytes, std::size_t available,
                           JournalRecord& record) {
  if (available < static_cast<std::size_t>(kEndMarkSize)) {
    // Fewer bytes than an end mark: the file ends here, unless a signature
    // had begun to be written.
    for (std::size_t i = 0; i < available; ++i)
      if (bytes[i] != 0) return RecordReading::kCut;
    return RecordReading::kEnd;
  }
  if (std::all_of(bytes, bytes + kEndMarkSize, [](std::uint8_t b) { return b == 0; }))
    return RecordReading::kEnd;
  if (std::equal(std::begin(kOldJournalSignature), std::end(kOldJournalSignature), bytes)) {
    // Its State lies where this format's does; nothing else of it is read.
    if (available <= kJrStateOffset) return RecordReading::kCut;
    record = JournalRecord{};
    record.state = bytes[kJrStateOffset];
    return RecordReading::kOld;
  }
  if (!std::equal(std::begin(kJournalSignature), std::end(kJournalSignature), bytes))
    return RecordReading::kCut;
  const std::size_t fixed = kJrFixedSize + kJdFixedSize;
  if (available < fixed) return RecordReading::kCut;
  const std::int32_t size = Get32(bytes, kJrRecordSizeOffset);
  if (size < static_cast<std::int32_t>(fixed) || static_cast<std::size_t>(size) > available)
    return RecordReading::kCut;
  const auto usize = static_cast<std::size_t>(size);
  const std::uint32_t checksum = Crc32(bytes + kJrCheckedOffset, usize - kJrCheckedOffset);
  if (checksum != LoadLE<std::uint32_t>(bytes + kJrChecksumOffset)) return RecordReading::kCut;
  // A whole record is one this program wrote; counts that do not add up to
  // the size are not, and the record counts as cut.
  const std::uint8_t state = bytes[kJrStateOffset];
  if (state != kJournalPending && state != kJournalUndoing && state != kJournalDone)
    return RecordReading::kCut;
  const std::size_t count = LoadLE<std::uint16_t>(bytes + kJrDeletionCountOffset);
  if (count < 1) return RecordReading::kCut;
  JournalRecord r;
  r.finishes = LoadLE<std::uint32_t>(bytes + kJrFinishesOffset);
  r.durable = (bytes[kJrFlagsOffset] & kJournalDurableFlag) != 0;
  r.worked_out = (bytes[kJrFlagsOffset] & kJournalWorkedOutFlag) != 0;
  r.base_name = LoadCountedString(bytes + kJrBaseNameOffset, kJrBaseNameRoom);
  const std::size_t path = bytes[kJrHeaderPathOffset];
  if (path > kJrHeaderPathRoom || kJrFixedSize + path + kJdFixedSize > usize)
    return RecordReading::kCut;
  r.header_path = LoadCountedString(bytes + kJrHeaderPathOffset, path);
  std::size_t at = kJrFixedSize + path;
  for (std::size_t i = 0; i < count; ++i) {
    JournalDeletion d;
    if (!DecodeDeletion(bytes, usize, at, d)) return RecordReading::kCut;
    if (count == 1) {
      static_cast<JournalDeletion&>(r) = std::move(d);
    } else {
      r.batch.push_back(std::move(d));
    }
  }
  if (at != usize) return RecordReading::kCut;
  r.state = state;
  // MadeCount is written after the record, outside its checksum: a count
  // past the batch's deletions names its last.
  r.made = count == 1 ? 0 : LoadLE<std::uint16_t>(bytes + kJrMadeCountOffset);
  if (count > 1) r.Select(std::min<std::size_t>(r.made, count - 1));
  r.size = size;
  r.checksum = checksum;
  record = std::move(r);
  return RecordReading::kWhole;
}

RecordFile& FileOf(MessageBase& base, JournalFile file) {
  switch (file) {
    case JournalFile::kHeader:
      return base.HeaderFile;
    case JournalFile::kText:
      return base.TextFile;
    case JournalFile::kMember:
      return base.MemberFile;
  }
  // Reached only for a value that is none of the enumerators.
  std::abort();
}

// --- DeletionJournal ----------------------------------------------------------------

void DeletionJournal::Assign(FileSharing& sharing, std::string_view path) {
  // Closes a journal still open from an earlier assignment before its file object is reused.
  Reset();
  AssignFile(file_, sharing, path);
}

// Lets go of the file without the look that Close takes, so the journal stays on disk whatever it
// holds. The slot number is dropped too, since it belongs to the handle that was just closed.
void DeletionJournal::Reset() {
  if (file_.open) CloseSharedFile(file_);
  file_ = SharedFile{};
  presence_slot_ = -1;
}

bool DeletionJournal::Exists() {
  if (file_.open) return true;
  const DosError error = Os().FindNoFollow(FileNameOf(file_));
  if (error == kDosFileNotFound || error == kDosPathNotFound) return false;
  if (error != kDosOk) CannotOpen(file_, error);
  return true;
}

DosError DeletionJournal::OpenFile(std::uint8_t mode, std::uint8_t how) {
  // Never through a link, and created only where nothing has the name: the
  // journal is written and removed, so it must be the board's own file.
  DosHandle handle = 0;
  const DosError error = Os().OpenWith(FileNameOf(file_), mode, how | kOpenNoFollow, handle);
  if (error == kDosOk) {
    file_.handle = handle;
    file_.open = true;
  }
  return error;
}

bool DeletionJournal::OpenExisting() {
  if (file_.open) return true;
  const DosError error = OpenFile(SharingOf(file_).FileOpenMode, kOpenExisting);
  if (error == kDosFileNotFound || error == kDosPathNotFound) return false;
  if (error != kDosOk) CannotOpen(file_, error);
  TakePresence();  // a run that only finishes a record can do without
  return true;
}

bool DeletionJournal::OpenForWriting(DosError& refused) {
  if (!file_.open) {
    // A journal another run creates between the look and the creation is
    // opened as the journal it is.
    const DosError error = OpenFile(SharingOf(file_).FileOpenMode, kOpenExisting | kCreateAbsent);
    if (error != kDosOk) CannotOpen(file_, error);
  }
  refused = TakePresence();
  return refused == kDosOk;
}

JournalContents DecodeJournal(const std::uint8_t* bytes, std::size_t size) {
  JournalContents contents;
  std::size_t at = 0;
  while (at < size) {
    JournalRecord record;
    const RecordReading reading = DecodeRecord(bytes + at, size - at, record);
    if (reading == RecordReading::kEnd) break;
    if (reading == RecordReading::kOld) {
      // Of the earlier format: nothing after it is read.
      contents.old_pending = at == 0 && record.state != kJournalDone;
      break;
    }
    if (reading == RecordReading::kCut) {
      contents.cut = true;
      contents.cut_at = static_cast<std::int32_t>(at);
      break;
    }
    // A record after the first finishes the one before it; one that does not
    // is left over from an earlier use of the file, past the end mark.
    if (!contents.records.empty() && record.finishes != contents.records.back().checksum) break;
    record.position = static_cast<std::int32_t>(at);
    at += static_cast<std::size_t>(record.size);
    contents.records.push_back(std::move(record));
  }
  // A batch followed by a done repair of one of its deletions: what is left
  // of it is the batch's, from MadeCount on. A repair of the deletion at
  // MadeCount itself (the count not yet written after it) has finished that
  // one too.
  if (contents.records.size() >= 2) {
    JournalRecord& batch = contents.records[contents.records.size() - 2];
    const JournalRecord& repair = contents.records.back();
    if (repair.Done() && batch.Count() > 1 && !batch.Done()) {
      if (repair.number == batch.number) {
        if (batch.selected + 1 < batch.Count()) {
          batch.made = static_cast<std::uint16_t>(batch.selected + 1);
          batch.Select(batch.made);
        } else {
          batch.state = kJournalDone;
        }
      }
      contents.records.pop_back();
    }
  }
  return contents;
}

std::vector<std::uint8_t> DeletionJournal::ReadAll() {
  const std::int32_t size = SharedFileSize(file_, "DeletionJournal");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(size, 0)));
  for (std::int32_t at = 0; at < size;) {
    const auto n = static_cast<std::uint16_t>(std::min(size - at, kLargestTransfer));
    SharedRead(file_, bytes.data() + at, at, n);
    at += n;
  }
  return bytes;
}

// Fetches the same bytes as ReadAll, but through plain Os() calls whose errors come back as false.
// A short read is a failure too, and so is a size beyond the signed 32-bit range that record
// positions use.
bool DeletionJournal::ReadQuietly(std::vector<std::uint8_t>& bytes) {
  std::uint32_t size = 0;
  // Seeking to the end yields the size; the second seek goes back to the start and leaves `at` at
  // 0 for the loop.
  if (Os().Seek(file_.handle, kSeekFromEnd, 0, size) != kDosOk) return false;
  if (size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  bytes.assign(size, 0);
  std::uint32_t at = 0;
  if (Os().Seek(file_.handle, kSeekFromStart, 0, at) != kDosOk) return false;
  while (at < size) {
    const auto n = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(size - at, static_cast<std::uint32_t>(kLargestTransfer)));
    std::uint16_t done = 0;
    if (Os().Read(file_.handle, bytes.data() + at, n, done) != kDosOk || done != n) return false;
    at += n;
  }
  return true;
}

JournalContents DeletionJournal::Read() {
  const std::vector<std::uint8_t> bytes = ReadAll();
  return DecodeJournal(bytes.data(), bytes.size());
}

bool DeletionJournal::MayHoldUnfinished() {
  const std::int32_t size = SharedFileSize(file_, "DeletionJournal");
  if (size == 0) return false;
  std::uint8_t start[kJrCheckedOffset] = {};
  const auto n = static_cast<std::uint16_t>(std::min<std::int32_t>(size, sizeof start));
  SharedRead(file_, start, 0, n);
  if (n >= kEndMarkSize &&
      std::all_of(start, start + kEndMarkSize, [](std::uint8_t b) { return b == 0; }))
    return false;
  const bool whole_start =
      n == sizeof start &&
      (std::equal(std::begin(kJournalSignature), std::end(kJournalSignature), start) ||
       std::equal(std::begin(kOldJournalSignature), std::end(kOldJournalSignature), start));
  return !whole_start || start[kJrStateOffset] != kJournalDone;
}

void DeletionJournal::Write(JournalRecord& record, std::int32_t position, bool commit) {
  std::vector<std::uint8_t> bytes = EncodeRecord(record);
  bytes.resize(bytes.size() + kEndMarkSize, 0);
  WriteAll(file_, bytes.data(), position, bytes.size());
  // The marks that follow are written in place within what is there now.
  Os().LengthMayHaveGrown(file_.handle);
  record.position = position;
  if (commit) CommitSharedFile(file_);
}

// Ends the chain at `position` without shortening the file: DecodeJournal stops there, and a mark
// at 0 makes the journal read as empty although old bytes remain behind it.
void DeletionJournal::EndAt(std::int32_t position) {
  const std::uint8_t end[kEndMarkSize] = {};
  SharedWrite(file_, end, position, kEndMarkSize);
}

void DeletionJournal::Mark(JournalRecord& record, std::uint8_t state) {
  SharedWrite(file_, &state, record.position + static_cast<std::int32_t>(kJrStateOffset), 1);
  record.state = state;
}

void DeletionJournal::MarkMade(JournalRecord& record, std::uint16_t made, bool commit) {
  std::uint8_t bytes[2];
  StoreLE(bytes, made);
  SharedWrite(file_, bytes, record.position + static_cast<std::int32_t>(kJrMadeCountOffset), 2);
  record.made = made;
  if (commit) CommitSharedFile(file_);
}

void DeletionJournal::MarkFinished(JournalRecord& record) {
  if (record.selected + 1 < record.Count()) {
    MarkMade(record, static_cast<std::uint16_t>(record.selected + 1), durable);
  } else {
    Mark(record, kJournalDone);
  }
}

// Shows other runs that this one has the journal open, by locking one byte of a row of
// kPresenceSlots. With slots 0 and 1 held elsewhere, the byte at kPresenceOffset + 2 is locked and
// 2 is remembered. A slot already held is kept. When all are refused, the last error is returned.
DosError DeletionJournal::TakePresence() {
  // A run that only reads takes no lock and never removes the journal.
  if (presence_slot_ >= 0 || !SharingOf(file_).MultinodeMode || OpensReadOnly(SharingOf(file_)))
    return kDosOk;
  DosError error = kDosOk;
  for (int slot = 0; slot < kPresenceSlots; ++slot) {
    error = Os().LockRegion(kLockRegion, file_.handle,
                            kPresenceOffset + static_cast<std::uint32_t>(slot), 1);
    if (error == kDosOk) {
      presence_slot_ = slot;
      return kDosOk;
    }
    ReportShareError(error);  // ends the program for 1, 6 and 36, as any lock does
  }
  return error;
}

bool DeletionJournal::OthersPresent() {
  if (!SharingOf(file_).MultinodeMode) return false;
  // The slots below ours and above it, each tried once: a slot held by
  // another run makes its range fail.
  const std::uint32_t own = presence_slot_ < 0 ? 0 : static_cast<std::uint32_t>(presence_slot_);
  struct Span {
    std::uint32_t from, length;
  };
  // With slot 3 ours, the spans are slots 0 to 2 and slot 4 to the last; our own byte is left out
  // because it is already locked. Without a slot the first span is empty and the second covers the
  // whole row.
  const Span spans[] = {
      {kPresenceOffset, own},
      {kPresenceOffset + own + (presence_slot_ < 0 ? 0 : 1),
       static_cast<std::uint32_t>(kPresenceSlots) - own - (presence_slot_ < 0 ? 0 : 1)},
  };
  bool others = false;
  for (const Span& s : spans) {
    // Slot 0 has nothing below it and the last slot nothing above.
    if (s.length == 0) continue;
    // A refusal is the answer (another run holds a slot there), not a failure.
    if (Os().LockRegion(kLockRegion, file_.handle, s.from, s.length) != kDosOk) {
      // A lock that succeeded was only a probe and is released at once; kept, it would look to
      // other runs like a run that is present.
      others = true;
    } else if (const DosError error =
                   Os().LockRegion(kUnlockRegion, file_.handle, s.from, s.length);
               error != kDosOk) {
      ReportFileError(file_, FileOperation::kUnlock, error);
    }
  }
  return others;
}

void DeletionJournal::Close(RecordFile& header_file, bool wait) {
  if (!file_.open) return;
  if (OpensReadOnly(SharingOf(file_))) {
    CloseSharedFile(file_);
    return;
  }
  // The header file's lock, so that no other run opens the journal between
  // the look at it and its removal.
  bool held = !header_file.open || header_file.lock_depth > 0;
  bool taken_once = false;
  bool taken = false;
  if (!held) {
    if (wait) {
      taken = LockFile(header_file);  // a refusal prints its LOCK line; the journal stays
    } else if (!SharingOf(header_file.file).MultinodeMode) {
      taken_once = true;
    } else {
      taken_once =
          Os().LockRegion(kLockRegion, header_file.file.handle, 0, kFileHeaderSize) == kDosOk;
    }
  }
  const bool locked = held || taken || taken_once;
  // At the end of the program the look is taken with plain DOS calls: a
  // failure there keeps the journal rather than ending the exit chain early.
  bool remove = false;
  if (locked) {
    std::vector<std::uint8_t> bytes;
    const bool read = wait ? (bytes = ReadAll(), true) : ReadQuietly(bytes);
    remove =
        read && !DecodeJournal(bytes.data(), bytes.size()).HoldsUnfinished() && !OthersPresent();
  }
  CloseSharedFile(file_);
  if (remove) Os().DeleteFile(FileNameOf(file_));
  if (taken) UnlockFile(header_file);
  if (taken_once && SharingOf(header_file.file).MultinodeMode)
    Os().LockRegion(kUnlockRegion, header_file.file.handle, 0, kFileHeaderSize);
  presence_slot_ = -1;
}

}  // namespace postcull
