// A change worked out whole before any of it reaches a file.
//
// While a WriteStage is active on a run's FileSharing, SharedWrite records
// each write of a file shared on those terms here instead of making it, and
// SharedRead lays the recorded writes over the bytes it reads, so the code of
// a change reads its own writes as if they had been made. The stage makes no
// write itself: its owner takes the recorded writes (TakeWrites) and makes
// what they change (the message base's change_spans.h and write_ahead.h); a
// stage destroyed before that drops them.
//
// So a change that meets damaged data, a lock it cannot have or an interrupt
// while it is being worked out ends with every file exactly as it was: the
// reads all come first, the writes all come after, and the writes are those
// the change would have made in place. Files do not grow through a stage:
// every staged write lies inside what the file already holds.
//
// The stage also keeps, up to SeenReads::kSeenLimit reads, the bytes its change read
// from the files as they were (before the overlay): the journal of a deletion
// takes the bytes before its writes from them instead of reading them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace postcull {

struct FileSharing;
struct SharedFile;

struct StagedWrite {
  SharedFile* file = nullptr;       // the file it is for
  std::int32_t position = 0;        // byte position in the file
  std::vector<std::uint8_t> bytes;  // the bytes it writes there
};

// What a stage read from the files as they were (before the overlay), up
// to kSeenLimit reads, kept in one buffer.
class SeenReads {
 public:
  static constexpr std::size_t kSeenLimit = 128;
  void Add(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
           std::uint16_t count);
  // The `count` bytes at `position` of `file` as one read holds them whole,
  // into `out`; false when none does.
  bool Find(const SharedFile& file, std::int32_t position, std::uint8_t* out,
            std::size_t count) const;
  void Clear();

 private:
  struct Span {
    const SharedFile* file;
    std::int32_t position;
    std::uint32_t at;  // in bytes_
    std::uint16_t count;
  };
  std::vector<Span> spans_;
  std::vector<std::uint8_t> bytes_;
};

class WriteStage {
 public:
  // Becomes the active stage of `sharing` (there is at most one).
  explicit WriteStage(FileSharing& sharing);
  ~WriteStage();
  WriteStage(const WriteStage&) = delete;
  WriteStage& operator=(const WriteStage&) = delete;

  // Recorded by SharedWrite while active.
  void Record(SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
              std::uint16_t count);
  // Lays the recorded writes of `file` over `buffer`, which holds `count`
  // bytes read from `position`; later writes over earlier ones.
  void Overlay(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
               std::uint16_t count) const;

  // Stops recording: reads and writes go to the files again. Idempotent.
  void Deactivate();

  const std::vector<StagedWrite>& Writes() const { return writes_; }
  // The recorded writes, taken out of the stage (which keeps none after).
  std::vector<StagedWrite> TakeWrites() { return std::move(writes_); }

  // Kept by SharedRead while active: `count` bytes the file held at `position`.
  void Saw(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
           std::uint16_t count) {
    seen_.Add(file, position, bytes, count);
  }
  // The reads kept, taken out of the stage.
  SeenReads TakeSeen() { return std::move(seen_); }

 private:
  FileSharing& sharing_;
  std::vector<StagedWrite> writes_;
  SeenReads seen_;
  bool active_ = false;
};

}  // namespace postcull
