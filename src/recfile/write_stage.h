// A change worked out whole before any of it reaches a file.
//
// While a WriteStage is active on a run's FileSharing, SharedWrite records
// each write of a file shared on those terms here instead of making it, and
// SharedRead lays the recorded writes over the bytes it reads, so the code of
// a change reads its own writes as if they had been made. The stage makes no
// write itself: its owner takes the recorded writes (TakeWrites, Seal) and
// makes what they change (the message base's change_spans.h and
// write_ahead.h); a stage destroyed before that drops them.
//
// So a change that meets damaged data, a lock it cannot have or an interrupt
// while it is being worked out ends with every file exactly as it was: the
// reads all come first, the writes all come after, and the writes are those
// the change would have made in place. Files do not grow through a stage:
// every staged write lies inside what the file already holds.
//
// Several changes can be worked out one after another on one stage, each on
// what the ones before it leave (a batch made under one hold of the locks).
// The stage keeps two layers of writes: the sealed layer, the writes of the
// changes before (Seal moves the current change's writes there), and the
// current change's own. A read through an active stage is, in this order:
//
//   1. the file's bytes (through the read cache when one is active:
//      read_cache.h);
//   2. the sealed writes laid over them: what the current change finds
//      there (ReadUnder returns this, and records it nowhere);
//   3. kept as seen (SeenReads), up to kSeenLimit reads: the journal of a
//      change takes its before bytes from them instead of reading again;
//   4. the current change's writes laid over, later over earlier.
//
// The sealed layer keeps its bytes per file by position (byte_extents.h): a
// read costs O(log n + k) for n staged extents and k the read meets, however
// many writes are staged. The current change's writes are kept in the order
// they were staged (Writes), which the spans of a change rely on; a read
// scans them while they are at most kScanLimit (a deletion stages some 25),
// and past that they are kept by position too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "recfile/byte_extents.h"

namespace postcull {

struct FileSharing;
struct SharedFile;

struct StagedWrite {
  SharedFile* file = nullptr;       // the file it is for
  std::int32_t position = 0;        // byte position in the file
  std::vector<std::uint8_t> bytes;  // the bytes it writes there
};

// What a change read from the files under its own writes, up to kSeenLimit
// reads, kept per file by position. Where two reads meet, the bytes found
// first stay.
class SeenReads {
 public:
  static constexpr std::size_t kSeenLimit = 4096;  // reads kept; later ones are not
  void Add(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
           std::uint16_t count);
  // The `count` bytes at `position` of `file` as the reads kept hold them
  // (every byte of them read), into `out`; false, `out` untouched, when not.
  bool Find(const SharedFile& file, std::int32_t position, std::uint8_t* out,
            std::size_t count) const;
  void Clear();

 private:
  std::map<const SharedFile*, ByteExtents> files_;
  std::size_t reads_ = 0;  // Add calls kept since the last Clear
};

class WriteStage {
 public:
  static constexpr std::size_t kScanLimit = 48;

  // Becomes the active stage of `sharing` (there is at most one).
  explicit WriteStage(FileSharing& sharing);
  ~WriteStage();
  WriteStage(const WriteStage&) = delete;
  WriteStage& operator=(const WriteStage&) = delete;

  // Recorded by SharedWrite while active, as a write of the current change.
  void Record(SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
              std::uint16_t count);
  // What SharedRead makes of the `count` bytes it read from `position` of
  // `file` while the stage is active: steps 2 to 4 above.
  void ReadThrough(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                   std::uint16_t count);
  // Lays every staged write of `file` over `buffer`, which holds `count`
  // bytes read from `position`: the sealed layer, then the current change's
  // writes, later over earlier.
  void Overlay(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
               std::uint16_t count) const;
  // The file's bytes at `position` (through the read cache when active) with
  // only the sealed writes laid over: what the current change found there
  // before its own writes. Recorded nowhere; usable once deactivated too.
  void ReadUnder(SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                 std::uint16_t count) const;

  // Ends the current change: its writes join the sealed layer (still laid
  // over every read through the stage), and are returned in the order they
  // were staged; Writes() is empty after. The reads kept as seen are
  // dropped: they hold what the change found before its writes, which the
  // next change does not find (take them first: TakeSeen).
  std::vector<StagedWrite> Seal();
  // Writes that Seal returned, no longer needed: their room serves the
  // writes staged next, so that a change allocates nothing for them.
  void Recycle(std::vector<StagedWrite> writes);
  bool HasSealed() const { return !sealed_.empty(); }
  // The net bytes of the sealed layer for `file` (the sealed writes laid
  // over one another); nullptr when none of them is of `file`.
  const ByteExtents* Sealed(const SharedFile& file) const;

  // Stops recording: reads and writes go to the files again. Idempotent.
  void Deactivate();

  // The current change's writes, in the order they were staged.
  const std::vector<StagedWrite>& Writes() const { return writes_; }
  // The current change's writes, taken out of the stage, which keeps none
  // of them after: they are no longer laid over a read (the sealed layer
  // stays as it is).
  std::vector<StagedWrite> TakeWrites();

  // Kept by ReadThrough: `count` bytes the file held at `position` under the
  // sealed layer.
  void Saw(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
           std::uint16_t count) {
    seen_.Add(file, position, bytes, count);
  }
  // The reads kept, taken out of the stage; Seen, left in it (until Seal).
  SeenReads TakeSeen();
  const SeenReads& Seen() const { return seen_; }

 private:
  using Layer = std::map<const SharedFile*, ByteExtents>;
  static void LayOver(const Layer& layer, const SharedFile& file, std::int32_t position,
                      std::uint8_t* buffer, std::uint16_t count);
  // The current change's writes over `buffer`, later over earlier.
  void LayCurrent(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                  std::uint16_t count) const;

  FileSharing& sharing_;
  std::vector<StagedWrite> writes_;  // the current change's, in staging order
  Layer current_;                    // the same, laid over one another, once indexed_
  bool indexed_ = false;             // more than kScanLimit writes: current_ holds them
  Layer sealed_;                     // the writes of the changes sealed before
  SeenReads seen_;
  bool active_ = false;
  // Room of recycled writes' bytes, at most kSpareLimit of them.
  std::vector<std::vector<std::uint8_t>> spare_;
  static constexpr std::size_t kSpareLimit = 256;
};

}  // namespace postcull
