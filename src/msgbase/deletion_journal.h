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
//        0     4  Signature     "PCJ1" (kJournalSignature)
//        4     1  State         'P' pending: its writes are being made; 'D' done
//        5     3  zero
//        8     4  WritesMade    how many of its writes have been made, counted
//                               after each one
//       12     4  RecordSize    bytes of the whole record
//       16     4  Checksum      CRC-32 (crc32.h) of bytes 20 .. RecordSize - 1
//   From here on the record is written once and covered by the checksum:
//       20     4  Finishes      Checksum of the record this one finishes; 0 for
//                               the record of a deletion itself
//       24     1  Flags         bit 0: durable (the journal was committed before
//                               the first write)
//       25     3  zero
//       28    37  BootIdentity  CountedString(36): the host's boot (platform.h)
//       65    80  HeaderPath    CountedString(79): the base's header file, as named
//      145     9  BaseName      CountedString(8): the base's Name
//      154     4  Number        of the message deleted
//      158     4  Record        its header record
//      162   256  Header        the message's header as it was
//      418     4  BlockCount    blocks of its text chain
//      422     4  RegionCount
//      426     4  WriteCount
//      430        BlockCount RecordNumbers: the text chain, in chain order
//                 RegionCount regions, then WriteCount writes:
//
// Region: a maximal range of one file that the deletion writes (writes that
// overlap are one region; the ranges of a record never overlap):
//        0     1  File          0 the header file, 1 the text file, 2 the member file
//        1     3  zero
//        4     4  Offset        byte position in that file
//        8     4  Length        L, 1..kMaxRegionLength
//       12     L  Before        what the file held there before the first write
//     12+L     L  After         what it holds there after the last
//
// Write: one write of the deletion, in the order they are made:
//        0     4  Region        index of the region it lies in
//        4     4  Offset        byte position in the file
//        8     4  Length        1..the region's length
//       12     L  Bytes         what it writes
//
// Invariants: the marks (State, WritesMade) are the only bytes of a record
// that change after it is written, and they are outside the checksum, so a
// record whose checksum holds is whole; one whose checksum fails was being
// written when the program died, before any of its writes was made. Every
// change of the journal is made under the header file's lock.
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

#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

struct MessageBase;
struct StagedWrite;

inline constexpr std::string_view kJournalExtension = ".PCJ";
inline constexpr char kJournalSignature[4] = {'P', 'C', 'J', '1'};
inline constexpr std::uint8_t kJournalPending = 'P';
inline constexpr std::uint8_t kJournalDone = 'D';
inline constexpr std::uint8_t kJournalDurableFlag = 0x01;

// --- record layout --------------------------------------------------------------
inline constexpr std::size_t kJrSignatureOffset = 0;
inline constexpr std::size_t kJrStateOffset = 4;
inline constexpr std::size_t kJrWritesMadeOffset = 8;
inline constexpr std::size_t kJrRecordSizeOffset = 12;
inline constexpr std::size_t kJrChecksumOffset = 16;
inline constexpr std::size_t kJrCheckedOffset = 20;  // the checksum covers from here
inline constexpr std::size_t kJrFinishesOffset = 20;
inline constexpr std::size_t kJrFlagsOffset = 24;
inline constexpr std::size_t kJrBootIdentityOffset = 28;
inline constexpr std::size_t kJrBootIdentityRoom = 36;
inline constexpr std::size_t kJrHeaderPathOffset = 65;
inline constexpr std::size_t kJrHeaderPathRoom = 79;
inline constexpr std::size_t kJrBaseNameOffset = 145;
inline constexpr std::size_t kJrBaseNameRoom = 8;
inline constexpr std::size_t kJrNumberOffset = 154;
inline constexpr std::size_t kJrRecordOffset = 158;
inline constexpr std::size_t kJrHeaderOffset = 162;
inline constexpr std::size_t kJrHeaderSize = 256;  // a MessageHeader
inline constexpr std::size_t kJrBlockCountOffset = 418;
inline constexpr std::size_t kJrRegionCountOffset = 422;
inline constexpr std::size_t kJrWriteCountOffset = 426;
inline constexpr std::size_t kJrFixedSize = 430;  // the blocks follow
inline constexpr std::size_t kJrBlockSize = 4;
// Region
inline constexpr std::size_t kJrRegionFileOffset = 0;
inline constexpr std::size_t kJrRegionPositionOffset = 4;
inline constexpr std::size_t kJrRegionLengthOffset = 8;
inline constexpr std::size_t kJrRegionBytesOffset = 12;  // Before, then After
// Write
inline constexpr std::size_t kJrWriteRegionOffset = 0;
inline constexpr std::size_t kJrWritePositionOffset = 4;
inline constexpr std::size_t kJrWriteLengthOffset = 8;
inline constexpr std::size_t kJrWriteBytesOffset = 12;

inline constexpr std::int32_t kMaxRegionLength = 0xFFFF;  // one transfer
inline constexpr std::int32_t kEndMarkSize = 4;
inline constexpr std::uint32_t kPresenceOffset = 0x40000000;  // far past any record
inline constexpr int kPresenceSlots = 64;

// Which of the base's files a region or a write is of.
enum class JournalFile : std::uint8_t { kHeader = 0, kText = 1, kMember = 2 };

struct JournalRegion {
  JournalFile file = JournalFile::kHeader;
  std::int32_t offset = 0;
  std::vector<std::uint8_t> before, after;  // the same length
  std::int32_t End() const { return offset + static_cast<std::int32_t>(before.size()); }
};

struct JournalWrite {
  std::int32_t region = 0;  // index into JournalRecord::regions
  std::int32_t offset = 0;  // byte position in the region's file
  std::vector<std::uint8_t> bytes;
};

// A record as the program holds it.
struct JournalRecord {
  // Covered by the checksum.
  std::uint32_t finishes = 0;
  bool durable = false;
  std::string boot_identity;
  std::string header_path;
  std::string base_name;
  std::int32_t number = 0;
  RecordNumber record = 0;
  std::array<std::uint8_t, kJrHeaderSize> header{};  // the MessageHeader as it was
  std::vector<RecordNumber> blocks;
  std::vector<JournalRegion> regions;  // in the order of their first write
  std::vector<JournalWrite> writes;    // in the order they are made
  // The marks.
  bool done = false;
  std::int32_t writes_made = 0;
  // Where it lies in the journal, once written or read.
  std::int32_t position = 0;
  std::int32_t size = 0;
  std::uint32_t checksum = 0;
};

// The record's bytes, pending with no write made; sets size and checksum.
std::vector<std::uint8_t> EncodeRecord(JournalRecord& record);

enum class RecordReading : std::uint8_t {
  kWhole,  // a whole record: `record` holds it
  kCut,    // a record begun but not whole: its checksum fails, or it is cut off
  kEnd,    // no record here: the end mark, or the end of the file
};
// Reads the record at `bytes` (`available` bytes to the end of the file).
RecordReading DecodeRecord(const std::uint8_t* bytes, std::size_t available, JournalRecord& record);

// What a journal holds: its whole records in order, each (after the first)
// finishing the one before it; and whether a record was found cut short.
struct JournalContents {
  std::vector<JournalRecord> records;
  bool cut = false;
  std::int32_t cut_at = 0;  // offset of the record cut short
  // The record a recovery has to finish: the last one, when it is pending.
  const JournalRecord* Unfinished() const {
    return !records.empty() && !records.back().done ? &records.back() : nullptr;
  }
};

// What the journal file's bytes hold.
JournalContents DecodeJournal(const std::uint8_t* bytes, std::size_t size);

// The file a region or write of `file` is in.
RecordFile& FileOf(MessageBase& base, JournalFile file);

// The record of the deletion of the message whose header is `header`
// (`number`, at header record `record`, text chain `blocks`) and whose writes
// are `writes`: the writes
// of one file that overlap become one region, whose before bytes are taken
// from `seen` (the reads of the stage the writes were worked out in, made
// under the same locks) where one of them holds the region whole, and read
// from the files now otherwise (no write stage may be active). Writes of
// files other than the base's three abort the program (a fault of the
// program).
JournalRecord RecordOfDeletion(MessageBase& base,
                               const std::array<std::uint8_t, kJrHeaderSize>& header,
                               std::int32_t number, RecordNumber record,
                               const std::vector<RecordNumber>& blocks,
                               const std::vector<StagedWrite>& writes,
                               const SeenReads* seen = nullptr);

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
  // Writes `record` at `position`, pending and with no write made, with the
  // end mark after it; commits the journal when `commit`. Sets the record's
  // position, size and checksum.
  void Write(JournalRecord& record, std::int32_t position, bool commit);
  // Writes the end mark at `position`: what lies there (a record cut short)
  // is not read again.
  void EndAt(std::int32_t position);
  // The marks: `n` writes made; done.
  void MarkWritesMade(JournalRecord& record, std::int32_t n);
  void MarkDone(JournalRecord& record);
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
