// Deletion journal: the record of a deletion under way, kept beside the
// base's header file, from which the next run finishes a deletion that the
// program did not live to finish (deletion_recovery.h).
//
// The file is the base's directory + its Name (8 characters) + ".PCJ", for
// the MAIL base MAIL.PCJ; the BBS ignores it. It is empty, or holds records
// one after the other from offset 0, the last one followed by kEndMarkSize
// zero bytes. A deletion writes its record at offset 0 (a record is never
// longer lived than its deletion); only a recovery that has to work a
// deletion out anew appends a second record, which names the first by its
// checksum (Finishes), after it, and marks it done before the first: so a
// journal whose first record is done holds nothing unfinished.
//
// Record (offsets from the start of the record; little-endian):
//   offset  size  field
//        0     4  Signature      "PCJ2" (kJournalSignature)
//        4     1  State          'P' pending: its writes are being made; 'U' its
//                                writes are being undone; 'D' done
//        5     1  zero
//        6     2  MadeCount      of a record of several deletions (a batch): the
//                                deletions, from the first, whose writes are all
//                                made; 0 until the first is
//        8     4  RecordSize     bytes of the whole record
//       12     4  Checksum       CRC-32 (crc32.h) of bytes 16 .. RecordSize - 1
//   From here on the record is written once and covered by the checksum:
//       16     4  Finishes       Checksum of the record this one finishes; 0 for
//                                the record of a deletion itself
//       20     1  Flags          bit 0: durable (the journal was committed before
//                                the first write); bit 1: worked out (a
//                                recovery's repair, checked before it is let go)
//       21     1  zero
//       22     2  DeletionCount  the deletions it holds: 1, or the deletions of
//                                a batch made under one hold of the base's locks
//                                (only a deletion's own record holds more than 1)
//       24     9  BaseName       CountedString(8): the base's Name
//       33     1  PathLength     n, at most 79
//       34     n  HeaderPath     the base's header file, as named
//     34+n        DeletionCount deletions, one after the other
//
// Deletion: what recovery needs to know the message again, then its spans.
//        0     4  Number         of the message deleted
//        4     4  Record         its header record
//        8     4  HeaderCrc      CRC-32 of its 256-byte header as it was
//       12     4  IdentityCrc    CRC-32 of its header bytes TextStart .. TimesRead
//                                - 1 (text start, sender, recipient, date: what no
//                                node changes on a message it keeps)
//       16     2  BlockCount
//       18     2  SpanCount
//       20    21  Head           header bytes 0 .. 20 (Status, Number, Id, the hash
//                                chain links, TextStart)
//       41    46  Links          header bytes 198 .. 243 (the list and thread links)
//       87     1  ToNameLength   n: header byte 51
//       88     n  ToName         header bytes 52 .. 51 + n
//     88+n        BlockCount RecordNumbers (4 bytes each): the text chain, in
//                 chain order; then SpanCount spans:
//
// Span: one place of one file whose bytes the deletion changes, written once:
//        0     1  File           0 the header file, 1 the text file, 2 the member file
//        1     4  Offset         byte position in that file
//        5     2  Length         L, 1 .. kMaxSpanLength
//        7     L  Before         what the file held there before the deletion
//      7+L     L  After          what it holds there after
// Spans are given in the order they are written and never overlap; each
// begins and ends with a field the deletion changes, whole (change_spans.h),
// and bytes inside it between such fields hold the same Before and After.
// The rest of the header (its text fields, its counts) is not kept: recovery
// rebuilds the whole header from the header record as it finds it, with the
// Before bytes of the spans over it laid back, and knows it for the message's
// own header as it was when its CRC is HeaderCrc.
//
// A batch. The deletions of a record of several are made one after the other,
// each as it was worked out on the base as the ones before it leave it (its
// spans' Before bytes are what those left): the first deletion's spans, then
// MadeCount 1, the second's, MadeCount 2, and so on, the last deletion's spans
// followed by the State 'D'. With the durable choice the base files are
// committed before each MadeCount and the journal after it, so a power cut
// leaves, as a kill does, every deletion before MadeCount made and none after
// the one at MadeCount begun. So a recovery finishes the deletion at MadeCount
// as it finishes a record of one, and then each one after it in turn.
//
// Invariants: the State and MadeCount are the only bytes of a record that
// change after it is written, and they are outside the checksum, so a record
// whose checksum holds is whole; one whose checksum fails was being written when the program
// died, before any of its writes was made. Every change of the journal is
// made under the header file's lock. A record of the program's earlier
// format ("PCJ1") is never finished by this one: done, it holds nothing
// unfinished; pending, recovery refuses it (deletion_recovery.h).
//
// Who has it open. A run keeps the journal open from its first deletion (or
// its first look for an unfinished one) to the close of the base, and, on a
// multinode board, holds one of kPresenceSlots one-byte region locks at
// kPresenceOffset while it does. At the close, under the header file's lock,
// the journal is removed when it holds nothing unfinished and no other run
// holds a presence lock: a run that leaves never takes the file from under
// one that is still writing to it. A symbolic link put under the name
// meanwhile is not removed (platform.h, DeleteFile).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/span_bytes.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

struct MessageBase;

inline constexpr std::string_view kJournalExtension = ".PCJ";
inline constexpr char kJournalSignature[4] = {'P', 'C', 'J', '2'};
inline constexpr char kOldJournalSignature[4] = {'P', 'C', 'J', '1'};
inline constexpr std::uint8_t kJournalPending = 'P';
inline constexpr std::uint8_t kJournalUndoing = 'U';
inline constexpr std::uint8_t kJournalDone = 'D';
inline constexpr std::uint8_t kJournalDurableFlag = 0x01;
inline constexpr std::uint8_t kJournalWorkedOutFlag = 0x02;

// --- record layout --------------------------------------------------------------
inline constexpr std::size_t kJrSignatureOffset = 0;
inline constexpr std::size_t kJrStateOffset = 4;
inline constexpr std::size_t kJrMadeCountOffset = 6;
inline constexpr std::size_t kJrRecordSizeOffset = 8;
inline constexpr std::size_t kJrChecksumOffset = 12;
inline constexpr std::size_t kJrCheckedOffset = 16;  // the checksum covers from here
inline constexpr std::size_t kJrFinishesOffset = 16;
inline constexpr std::size_t kJrFlagsOffset = 20;
inline constexpr std::size_t kJrDeletionCountOffset = 22;
inline constexpr std::size_t kJrBaseNameOffset = 24;
inline constexpr std::size_t kJrBaseNameRoom = 8;
inline constexpr std::size_t kJrHeaderPathOffset = 33;  // its length, then the path
inline constexpr std::size_t kJrHeaderPathRoom = 79;
inline constexpr std::size_t kJrFixedSize = 34;  // then the path, then the deletions
// Deletion
inline constexpr std::size_t kJdNumberOffset = 0;
inline constexpr std::size_t kJdRecordOffset = 4;
inline constexpr std::size_t kJdHeaderCrcOffset = 8;
inline constexpr std::size_t kJdIdentityCrcOffset = 12;
inline constexpr std::size_t kJdBlockCountOffset = 16;
inline constexpr std::size_t kJdSpanCountOffset = 18;
inline constexpr std::size_t kJdHeadOffset = 20;
inline constexpr std::size_t kJdHeadFrom = 0;  // header bytes 0 .. 20
inline constexpr std::size_t kJdHeadSize = 21;
inline constexpr std::size_t kJdLinksOffset = 41;
inline constexpr std::size_t kJdLinksFrom = 198;  // header bytes 198 .. 243
inline constexpr std::size_t kJdLinksSize = 46;
inline constexpr std::size_t kJdToNameOffset = 87;  // header byte 51, then the name
inline constexpr std::size_t kJdToNameFrom = 51;
inline constexpr std::size_t kJdToNameRoom = 72;
inline constexpr std::size_t kJdFixedSize = 88;  // then the name, the blocks, the spans
inline constexpr std::size_t kJdBlockSize = 4;
inline constexpr std::size_t kJdIdentityFrom = 17;  // TextStart
inline constexpr std::size_t kJdIdentityEnd = 127;  // TimesRead
// Span
inline constexpr std::size_t kJsFileOffset = 0;
inline constexpr std::size_t kJsPositionOffset = 1;
inline constexpr std::size_t kJsLengthOffset = 5;
inline constexpr std::size_t kJsBytesOffset = 7;  // Before, then After

inline constexpr std::size_t kJrHeaderSize = 256;       // a MessageHeader
inline constexpr std::int32_t kMaxSpanLength = 0xFFFF;  // one transfer
inline constexpr std::int32_t kEndMarkSize = 4;
inline constexpr std::uint32_t kPresenceOffset = 0x40000000;  // far past any record
inline constexpr int kPresenceSlots = 64;

// Which of the base's files a span is of.
enum class JournalFile : std::uint8_t { kHeader = 0, kText = 1, kMember = 2 };

struct JournalSpan {
  JournalFile file = JournalFile::kHeader;
  std::int32_t offset = 0;
  SpanBytes before, after;  // the same length
  std::int32_t End() const { return offset + static_cast<std::int32_t>(before.size()); }
};

using HeaderBytes = std::array<std::uint8_t, kJrHeaderSize>;

// One deletion of a record.
struct JournalDeletion {
  std::int32_t number = 0;
  RecordNumber record = 0;
  std::uint32_t header_crc = 0;
  std::uint32_t identity_crc = 0;
  // The message's header as far as the record keeps it (Head, Links and
  // ToName in place; every other byte zero).
  HeaderBytes header{};
  std::vector<RecordNumber> blocks;
  std::vector<JournalSpan> spans;  // in the order they are written
};

// A record as the program holds it. Its JournalDeletion is the deletion it
// is about: the one deletion of a record of one; of a batch, the one a
// recovery finishes next (Select), every deletion of the batch in `batch`.
struct JournalRecord : JournalDeletion {
  // Covered by the checksum.
  std::uint32_t finishes = 0;
  bool durable = false;
  bool worked_out = false;
  std::string header_path;
  std::string base_name;
  // A batch: all its deletions, in the order they are made; empty for a
  // record of one.
  std::vector<JournalDeletion> batch;
  std::size_t Count() const { return batch.empty() ? 1 : batch.size(); }
  // The deletion of the batch this record is about now (its JournalDeletion).
  std::size_t selected = 0;
  void Select(std::size_t i) {
    selected = i;
    static_cast<JournalDeletion&>(*this) = batch[i];
  }
  // The marks: State, and of a batch MadeCount.
  std::uint8_t state = kJournalPending;
  std::uint16_t made = 0;
  bool Done() const { return state == kJournalDone; }
  // Where it lies in the journal, once written or read.
  std::int32_t position = 0;
  std::int32_t size = 0;
  std::uint32_t checksum = 0;
};

// The CRCs of a header, whole and of its identity bytes.
std::uint32_t HeaderCrcOf(const HeaderBytes& header);
std::uint32_t IdentityCrcOf(const HeaderBytes& header);
// Keeps in `record` what it keeps of the message whose header is `header`:
// its Number, both CRCs, and Head, Links and ToName.
void SetIdentity(JournalDeletion& record, const HeaderBytes& header);

// The record's bytes, pending; sets size and checksum.
std::vector<std::uint8_t> EncodeRecord(JournalRecord& record);

enum class RecordReading : std::uint8_t {
  kWhole,  // a whole record: `record` holds it
  kCut,    // a record begun but not whole: its checksum fails, or it is cut off
  kOld,    // a record of the earlier format ("PCJ1"): `record` holds its state only
  kEnd,    // no record here: the end mark, or the end of the file
};
// Reads the record at `bytes` (`available` bytes to the end of the file).
RecordReading DecodeRecord(const std::uint8_t* bytes, std::size_t available, JournalRecord& record);

// What a journal holds: its whole records in order, each (after the first)
// finishing the one before it; whether a record was found cut short; and
// whether its first record is a pending one of the earlier format. A batch
// followed by a done repair of one of its deletions (worked out anew by a
// recovery) is left as the last record, the repair left out: what is left
// unfinished is the batch's from MadeCount on, past the repaired deletion
// when MadeCount still names it.
struct JournalContents {
  std::vector<JournalRecord> records;
  bool cut = false;
  std::int32_t cut_at = 0;  // offset of the record cut short
  bool old_pending = false;
  // The record a recovery has to finish: the last one, when it is not done.
  const JournalRecord* Unfinished() const {
    return !records.empty() && !records.back().Done() ? &records.back() : nullptr;
  }
  bool HoldsUnfinished() const { return old_pending || Unfinished() != nullptr; }
};

// What the journal file's bytes hold.
JournalContents DecodeJournal(const std::uint8_t* bytes, std::size_t size);

// The file a span of `file` is in.
RecordFile& FileOf(MessageBase& base, JournalFile file);

class DeletionJournal {
 public:
  DeletionJournal() = default;
  DeletionJournal(const DeletionJournal&) = delete;
  DeletionJournal& operator=(const DeletionJournal&) = delete;

  // Names the journal (`path`, cut to 79 characters) and the terms it is
  // shared on; it stays closed.
  void Assign(FileSharing& sharing, std::string_view path);
  // Back to the closed, unnamed state (nothing is written or removed).
  void Reset();
  const SharedFile& File() const { return file_; }
  bool IsOpen() const { return file_.open; }

  // The journal is never followed out of the board: it is opened without
  // following a symbolic link and created only where nothing has its name
  // (platform.h, kOpenNoFollow). Anything but a regular file under the name
  // (a symbolic link, to a file or to nowhere, a directory, a FIFO) ends the
  // program as a journal that cannot be opened (exit 66), with the line that
  // names the file, its host path and what it is; nothing is read, written,
  // created or removed through it.
  //
  // Whether a journal is there, looked at without opening it (no lock is
  // needed): false when nothing has the name. Every run looks before it
  // finishes, reads or deletes anything (a run, a dry run, a check, a
  // recovery), so each refuses an odd file under the name at the same point.
  bool Exists();
  // Opens the journal if it exists; false when there is none. The header
  // file's lock is held.
  bool OpenExisting();
  // Opens the journal, creating it when there is none (a journal that
  // another run created meanwhile is opened), and takes a presence slot: a
  // run that writes records keeps one, so that no other run removes the file
  // under it. False, with the last refusal in `refused`, when no slot can be
  // had (the deletion is not made). The header file's lock is held.
  bool OpenForWriting(DosError& refused);
  // Reads what the open journal holds.
  JournalContents Read();
  // False when the journal holds nothing unfinished for certain (it is empty,
  // or its first record is whole enough to say that it is done), from its
  // first bytes alone: the look each deletion takes.
  bool MayHoldUnfinished();
  // Writes `record` at `position`, pending, with the end mark after it;
  // commits the journal when `commit`. Sets the record's position, size and
  // checksum. Only the write-ahead protocol (write_ahead.h) writes records.
  void Write(JournalRecord& record, std::int32_t position, bool commit);
  // Writes the end mark at `position`: what lies there (a record cut short)
  // is not read again.
  void EndAt(std::int32_t position);
  // The record's State: kJournalUndoing or kJournalDone.
  void Mark(JournalRecord& record, std::uint8_t state);
  // The batch's MadeCount; the journal committed after it when `commit`.
  void MarkMade(JournalRecord& record, std::uint16_t made, bool commit);
  // The deletion the record is about is finished: of a batch whose last it
  // is not, MadeCount is the deletions up to it; otherwise the State is done.
  void MarkFinished(JournalRecord& record);
  // Closes the journal; it is removed when it holds nothing unfinished and
  // no other run has it open, decided under `header_file`'s lock. `wait`:
  // the lock is waited for as for any lock (a clean end); otherwise tried
  // once (an end of the program), and the journal stays when it is held.
  void Close(RecordFile& header_file, bool wait);

  // A run's choices: whether deletions are journalled at all (a run that
  // changes nothing has no journal) and whether the journal and the base
  // files are committed to the disk around each deletion (--durable).
  bool enabled = true;
  bool durable = false;

 private:
  // Opens the file with OpenWith(`how` | kOpenNoFollow); the DOS error.
  DosError OpenFile(std::uint8_t mode, std::uint8_t how);
  // Takes a free presence slot unless one is held or none is needed (a
  // single-node system, a run that only reads); kDosOk, or the last refusal.
  DosError TakePresence();
  // The whole file: through the shared-file calls (a failure ends the
  // program), or through plain DOS calls (false on any failure).
  std::vector<std::uint8_t> ReadAll();
  bool ReadQuietly(std::vector<std::uint8_t>& bytes);
  bool OthersPresent();

  SharedFile file_;
  int presence_slot_ = -1;
};

}  // namespace postcull
