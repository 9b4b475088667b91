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

static_assert(kJrHeaderSize == kMessageHeaderSize);

namespace {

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

std::vector<std::uint8_t> EncodeRecord(JournalRecord& record) {
  std::size_t size = kJrFixedSize + kJrBlockSize * record.blocks.size();
  for (const JournalRegion& r : record.regions) size += kJrRegionBytesOffset + 2 * r.before.size();
  for (const JournalWrite& w : record.writes) size += kJrWriteBytesOffset + w.bytes.size();
  std::vector<std::uint8_t> bytes(size, 0);
  std::copy(std::begin(kJournalSignature), std::end(kJournalSignature),
            bytes.begin() + kJrSignatureOffset);
  bytes[kJrStateOffset] = kJournalPending;
  Put32(bytes, kJrWritesMadeOffset, 0);
  Put32(bytes, kJrRecordSizeOffset, static_cast<std::int32_t>(size));
  StoreLE(&bytes[kJrFinishesOffset], record.finishes);
  bytes[kJrFlagsOffset] = record.durable ? kJournalDurableFlag : 0;
  StoreCountedString(&bytes[kJrBootIdentityOffset], kJrBootIdentityRoom, record.boot_identity);
  StoreCountedString(&bytes[kJrHeaderPathOffset], kJrHeaderPathRoom, record.header_path);
  StoreCountedString(&bytes[kJrBaseNameOffset], kJrBaseNameRoom, record.base_name);
  Put32(bytes, kJrNumberOffset, record.number);
  Put32(bytes, kJrRecordOffset, record.record);
  std::copy(record.header.begin(), record.header.end(), bytes.begin() + kJrHeaderOffset);
  Put32(bytes, kJrBlockCountOffset, static_cast<std::int32_t>(record.blocks.size()));
  Put32(bytes, kJrRegionCountOffset, static_cast<std::int32_t>(record.regions.size()));
  Put32(bytes, kJrWriteCountOffset, static_cast<std::int32_t>(record.writes.size()));
  std::size_t at = kJrFixedSize;
  for (RecordNumber block : record.blocks) {
    Put32(bytes, at, block);
    at += kJrBlockSize;
  }
  for (const JournalRegion& r : record.regions) {
    bytes[at + kJrRegionFileOffset] = static_cast<std::uint8_t>(r.file);
    Put32(bytes, at + kJrRegionPositionOffset, r.offset);
    Put32(bytes, at + kJrRegionLengthOffset, static_cast<std::int32_t>(r.before.size()));
    at += kJrRegionBytesOffset;
    std::copy(r.before.begin(), r.before.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += r.before.size();
    std::copy(r.after.begin(), r.after.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += r.after.size();
  }
  for (const JournalWrite& w : record.writes) {
    Put32(bytes, at + kJrWriteRegionOffset, w.region);
    Put32(bytes, at + kJrWritePositionOffset, w.offset);
    Put32(bytes, at + kJrWriteLengthOffset, static_cast<std::int32_t>(w.bytes.size()));
    at += kJrWriteBytesOffset;
    std::copy(w.bytes.begin(), w.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += w.bytes.size();
  }
  record.size = static_cast<std::int32_t>(size);
  record.checksum = Crc32(bytes.data() + kJrCheckedOffset, size - kJrCheckedOffset);
  StoreLE(&bytes[kJrChecksumOffset], record.checksum);
  record.done = false;
  record.writes_made = 0;
  return bytes;
}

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
  if (!std::equal(std::begin(kJournalSignature), std::end(kJournalSignature), bytes))
    return RecordReading::kCut;
  if (available < kJrFixedSize) return RecordReading::kCut;
  const std::int32_t size = Get32(bytes, kJrRecordSizeOffset);
  if (size < static_cast<std::int32_t>(kJrFixedSize) || static_cast<std::size_t>(size) > available)
    return RecordReading::kCut;
  const auto usize = static_cast<std::size_t>(size);
  const std::uint32_t checksum = Crc32(bytes + kJrCheckedOffset, usize - kJrCheckedOffset);
  if (checksum != LoadLE<std::uint32_t>(bytes + kJrChecksumOffset)) return RecordReading::kCut;
  const std::uint8_t state = bytes[kJrStateOffset];
  if (state != kJournalPending && state != kJournalDone) return RecordReading::kCut;

  // Whole. What follows is what the program wrote; counts that do not add up
  // to the size are not, and the record counts as cut.
  JournalRecord r;
  r.finishes = LoadLE<std::uint32_t>(bytes + kJrFinishesOffset);
  r.durable = (bytes[kJrFlagsOffset] & kJournalDurableFlag) != 0;
  r.boot_identity = LoadCountedString(bytes + kJrBootIdentityOffset, kJrBootIdentityRoom);
  r.header_path = LoadCountedString(bytes + kJrHeaderPathOffset, kJrHeaderPathRoom);
  r.base_name = LoadCountedString(bytes + kJrBaseNameOffset, kJrBaseNameRoom);
  r.number = Get32(bytes, kJrNumberOffset);
  r.record = Get32(bytes, kJrRecordOffset);
  std::copy(bytes + kJrHeaderOffset, bytes + kJrHeaderOffset + kJrHeaderSize, r.header.begin());
  const std::int32_t blocks = Get32(bytes, kJrBlockCountOffset);
  const std::int32_t regions = Get32(bytes, kJrRegionCountOffset);
  const std::int32_t writes = Get32(bytes, kJrWriteCountOffset);
  if (blocks < 0 || regions < 0 || writes < 0) return RecordReading::kCut;
  std::size_t at = kJrFixedSize;
  auto fits = [&](std::size_t n) { return n <= usize && at <= usize - n; };
  if (!fits(kJrBlockSize * static_cast<std::size_t>(blocks))) return RecordReading::kCut;
  for (std::int32_t i = 0; i < blocks; ++i, at += kJrBlockSize)
    r.blocks.push_back(Get32(bytes, at));
  for (std::int32_t i = 0; i < regions; ++i) {
    if (!fits(kJrRegionBytesOffset)) return RecordReading::kCut;
    JournalRegion g;
    const std::uint8_t file = bytes[at + kJrRegionFileOffset];
    if (file > static_cast<std::uint8_t>(JournalFile::kMember)) return RecordReading::kCut;
    g.file = static_cast<JournalFile>(file);
    g.offset = Get32(bytes, at + kJrRegionPositionOffset);
    const std::int32_t length = Get32(bytes, at + kJrRegionLengthOffset);
    if (length < 1 || length > kMaxRegionLength || g.offset < 0) return RecordReading::kCut;
    at += kJrRegionBytesOffset;
    const auto n = static_cast<std::size_t>(length);
    if (!fits(2 * n)) return RecordReading::kCut;
    g.before.assign(bytes + at, bytes + at + n);
    g.after.assign(bytes + at + n, bytes + at + 2 * n);
    at += 2 * n;
    r.regions.push_back(std::move(g));
  }
  for (std::int32_t i = 0; i < writes; ++i) {
    if (!fits(kJrWriteBytesOffset)) return RecordReading::kCut;
    JournalWrite w;
    w.region = Get32(bytes, at + kJrWriteRegionOffset);
    w.offset = Get32(bytes, at + kJrWritePositionOffset);
    const std::int32_t length = Get32(bytes, at + kJrWriteLengthOffset);
    if (w.region < 0 || w.region >= regions || length < 1) return RecordReading::kCut;
    const JournalRegion& g = r.regions[static_cast<std::size_t>(w.region)];
    if (w.offset < g.offset || w.offset > g.End() - length) return RecordReading::kCut;
    at += kJrWriteBytesOffset;
    const auto n = static_cast<std::size_t>(length);
    if (!fits(n)) return RecordReading::kCut;
    w.bytes.assign(bytes + at, bytes + at + n);
    at += n;
    r.writes.push_back(std::move(w));
  }
  if (at != usize) return RecordReading::kCut;
  r.done = state == kJournalDone;
  r.writes_made = Get32(bytes, kJrWritesMadeOffset);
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
  std::abort();
}

JournalRecord RecordOfDeletion(MessageBase& base,
                               const std::array<std::uint8_t, kJrHeaderSize>& header,
                               std::int32_t number, RecordNumber record,
                               const std::vector<RecordNumber>& blocks,
                               const std::vector<StagedWrite>& writes, const SeenReads* seen) {
  // The before bytes are the files' own: nothing may be laid over them.
  if (SharingOf(base.HeaderFile.file).stage != nullptr) std::abort();
  JournalRecord r;
  r.durable = base.journal.durable;
  r.boot_identity = Os().BootIdentity();
  r.header_path = FileNameOf(base.HeaderFile.file);
  r.base_name = base.Name.str();
  r.number = number;
  r.record = record;
  r.header = header;
  r.blocks = blocks;

  auto file_of = [&](const SharedFile* f) {
    for (JournalFile j : {JournalFile::kHeader, JournalFile::kText, JournalFile::kMember})
      if (&FileOf(base, j).file == f) return j;
    std::abort();  // a write of a file the deletion does not own
  };
  // Per file, the ranges written, merged where they overlap; each keeps the
  // index of the first write in it.
  struct Range {
    std::int32_t begin, end;
    std::size_t first_write;
  };
  std::map<JournalFile, std::vector<Range>> ranges;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const StagedWrite& w = writes[i];
    ranges[file_of(w.file)].push_back(
        Range{w.position, w.position + static_cast<std::int32_t>(w.bytes.size()), i});
  }
  struct Placed {
    JournalFile file;
    Range range;
  };
  std::vector<Placed> placed;
  for (auto& [file, list] : ranges) {
    std::sort(list.begin(), list.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& g : list) {
      if (!merged.empty() && g.begin < merged.back().end) {
        merged.back().end = std::max(merged.back().end, g.end);
        merged.back().first_write = std::min(merged.back().first_write, g.first_write);
      } else {
        merged.push_back(g);
      }
    }
    for (const Range& g : merged) placed.push_back(Placed{file, g});
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.range.first_write < b.range.first_write;
  });
  for (const Placed& p : placed) {
    JournalRegion g;
    g.file = p.file;
    g.offset = p.range.begin;
    g.before.resize(static_cast<std::size_t>(p.range.end - p.range.begin));
    if (g.before.size() > static_cast<std::size_t>(kMaxRegionLength)) std::abort();
    SharedFile& file = FileOf(base, p.file).file;
    if (seen == nullptr || !seen->Find(file, g.offset, g.before.data(), g.before.size()))
      SharedRead(file, g.before.data(), g.offset, static_cast<std::uint16_t>(g.before.size()));
    g.after = g.before;
    r.regions.push_back(std::move(g));
  }
  for (const StagedWrite& w : writes) {
    const JournalFile file = file_of(w.file);
    JournalWrite jw;
    jw.offset = w.position;
    jw.bytes = w.bytes;
    for (std::size_t i = 0; i < r.regions.size(); ++i) {
      JournalRegion& g = r.regions[i];
      if (g.file == file && g.offset <= w.position &&
          w.position + static_cast<std::int32_t>(w.bytes.size()) <= g.End()) {
        jw.region = static_cast<std::int32_t>(i);
        std::copy(w.bytes.begin(), w.bytes.end(),
                  g.after.begin() + static_cast<std::ptrdiff_t>(w.position - g.offset));
        break;
      }
    }
    r.writes.push_back(std::move(jw));
  }
  return r;
}

// --- DeletionJournal ----------------------------------------------------------------

void DeletionJournal::Assign(FileSharing& sharing, std::string_view path) {
  Reset();
  AssignFile(file_, sharing, path);
}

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

bool DeletionJournal::ReadQuietly(std::vector<std::uint8_t>& bytes) {
  std::uint32_t size = 0;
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
  const bool whole_start = n == sizeof start && std::equal(std::begin(kJournalSignature),
                                                           std::end(kJournalSignature), start);
  return !whole_start || start[kJrStateOffset] != kJournalDone;
}

void DeletionJournal::Write(JournalRecord& record, std::int32_t position, bool commit) {
  std::vector<std::uint8_t> bytes = EncodeRecord(record);
  bytes.resize(bytes.size() + kEndMarkSize, 0);
  WriteAll(file_, bytes.data(), position, bytes.size());
  record.position = position;
  if (commit) CommitSharedFile(file_);
}

void DeletionJournal::EndAt(std::int32_t position) {
  const std::uint8_t end[kEndMarkSize] = {};
  SharedWrite(file_, end, position, kEndMarkSize);
}

void DeletionJournal::MarkWritesMade(JournalRecord& record, std::int32_t n) {
  std::uint8_t count[4];
  StoreLE(count, n);
  SharedWrite(file_, count, record.position + static_cast<std::int32_t>(kJrWritesMadeOffset), 4);
  record.writes_made = n;
}

void DeletionJournal::MarkDone(JournalRecord& record) {
  const std::uint8_t state = kJournalDone;
  SharedWrite(file_, &state, record.position + static_cast<std::int32_t>(kJrStateOffset), 1);
  record.done = true;
}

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
  const Span spans[] = {
      {kPresenceOffset, own},
      {kPresenceOffset + own + (presence_slot_ < 0 ? 0 : 1),
       static_cast<std::uint32_t>(kPresenceSlots) - own - (presence_slot_ < 0 ? 0 : 1)},
  };
  bool others = false;
  for (const Span& s : spans) {
    if (s.length == 0) continue;
    // A refusal is the answer (another run holds a slot there), not a failure.
    if (Os().LockRegion(kLockRegion, file_.handle, s.from, s.length) != kDosOk) {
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
    remove = read && DecodeJournal(bytes.data(), bytes.size()).Unfinished() == nullptr &&
             !OthersPresent();
  }
  CloseSharedFile(file_);
  if (remove) Os().DeleteFile(FileNameOf(file_));
  if (taken) UnlockFile(header_file);
  if (taken_once && SharingOf(header_file.file).MultinodeMode)
    Os().LockRegion(kUnlockRegion, header_file.file.handle, 0, kFileHeaderSize);
  presence_slot_ = -1;
}

}  // namespace postcull
