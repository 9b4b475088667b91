// The host platform's log of the system calls it makes: a count of each kind,
// the time each region lock is held, and, when asked for, the exact sequence
// of the opens, transfers, locks, length queries and output writes, so that a
// replay can make the same calls (bench/io_replay.cpp) without the program.
//
// The host platform owns one CallLog and counts every call it makes into it.
// Nothing is written anywhere unless the environment asks for it at start:
//   POSTCULL_CALL_COUNTS=<file>  the counts, written when the program ends
//   POSTCULL_IO_RECORD=<file>    the sequence, written as the program goes
//   POSTCULL_IO_RECORD_BYTES=1   with POSTCULL_IO_RECORD: the record holds the
//                                bytes of every write too (any value but
//                                empty or "0"), so that a reader can make every
//                                state of the files the run passed through
//
// Counts file: one line per kind, "<name> <count>", then one line per file
// whose region was locked, "hold <holds> <total ns> <longest ns> <path>",
// then, where the host keeps it, "peak-kb <kilobytes>": the process's peak
// resident memory.
//
// Record file: kRecordMagic (kRecordWithBytesMagic when it holds the bytes of
// the writes), then records of kRecordSize bytes, little-endian:
//   offset  width  field
//        0      1  op (RecordOp)
//        1      1  0
//        2      2  handle (the descriptor)
//        4      4  count: bytes transferred or asked for, the lock's length, a
//                  path's length
//        8      8  offset: the file position, the lock's offset
// A kOpen, kCreate or kDelete record is followed by its host path (count
// bytes); a kDelete has no handle. Transfers are recorded with the count asked
// for, before the call is made, whether a call or a copy through the handle's
// mapping (the latest kMap of the handle tells which). In a record with bytes
// a kWrite record is followed by the count bytes the write was given (a write
// that failed or came back short put fewer of them in the file); reads' bytes
// are never recorded.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace postcull {

inline constexpr std::string_view kCallCountsVariable = "POSTCULL_CALL_COUNTS";
inline constexpr std::string_view kIoRecordVariable = "POSTCULL_IO_RECORD";
inline constexpr std::string_view kIoRecordBytesVariable = "POSTCULL_IO_RECORD_BYTES";

// Kinds of call, with the names the counts file gives them.
enum class HostCall : std::uint8_t {
  kOpen,       // open
  kOpenCheck,  // the fstat and two fcntl calls that check and set up an opened file
  kClose,      // close
  kRead,       // pread
  kWrite,      // pwrite
  kLength,     // fstat: a file length query
  kLock,       // fcntl F_OFD_SETLK, locking
  kUnlock,     // fcntl F_OFD_SETLK, unlocking
  kFind,       // stat: find-first
  kOutput,     // write of the screen's output to standard output
  kSleep,      // clock_nanosleep in a wait
  kDelete,     // unlink: a file deleted
  kSync,       // fsync of a file committed, or of its directory
  kMap,        // fstatfs, mmap, munmap, madvise or msync of a file's mapping (file_map.h)
  // Transfers made as copies through a file's mapping: no system call.
  kMappedRead,
  kMappedWrite,
  kKinds,
};
const char* HostCallName(HostCall call);

// Record ops.
enum class RecordOp : std::uint8_t {
  kOpen = 'O',
  kClose = 'C',
  kRead = 'R',
  kWrite = 'W',
  kLength = 'S',
  kLock = 'L',
  kUnlock = 'U',
  kOutput = 'T',
  kCreate = 'N',  // open that made the file, empty (Create, or OpenWith's creation)
  kDelete = 'D',  // unlink of a path
  kSync = 'F',    // fsync of a file (and of its directory, for a created one)
  kMap = 'P',     // from here on the handle's reads inside [0, offset), and its
                  // writes there of at most `count` bytes (file_map.h: StoreBytes),
                  // are copies through a mapping (offset 0: no mapping any more)
};
inline constexpr std::string_view kRecordMagic = "PCIO1\n";
inline constexpr std::string_view kRecordWithBytesMagic = "PCIO2\n";
inline constexpr std::size_t kRecordSize = 16;
inline constexpr std::size_t kRecordOpOffset = 0;
inline constexpr std::size_t kRecordHandleOffset = 2;
inline constexpr std::size_t kRecordCountOffset = 4;
inline constexpr std::size_t kRecordPositionOffset = 8;

class CallLog {
 public:
  CallLog() = default;
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Reads the two variables; opens the record file when one is named. The
  // host platform calls it once its standard descriptors are in place.
  void Start();

  void Count(HostCall call) { ++counts_[static_cast<std::size_t>(call)]; }
  std::uint64_t CountOf(HostCall call) const { return counts_[static_cast<std::size_t>(call)]; }

  bool Recording() const { return record_ != nullptr; }
  void Record(RecordOp op, int handle, std::uint32_t count, std::int64_t position);
  // A write of `count` bytes at `position`: a kWrite record, and in a record
  // with bytes the bytes after it.
  void RecordWrite(int handle, const void* bytes, std::uint32_t count, std::int64_t position);
  // An open (or, when `created`, a create) of `path` as `handle`.
  void RecordOpen(int handle, std::string_view path, bool created = false);
  void RecordDelete(std::string_view path);

  // A region lock of `path` was taken / released through `handle`.
  void LockTaken(int handle, const std::string& path);
  void LockReleased(int handle);

  // Writes the counts file, if one was asked for, and ends the record file.
  void Finish();

 private:
  struct Hold {
    std::uint64_t holds = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t longest_ns = 0;
  };
  struct Held {
    std::string path;
    std::uint64_t since_ns = 0;
  };

  std::array<std::uint64_t, static_cast<std::size_t>(HostCall::kKinds)> counts_{};
  std::map<std::string, Hold> holds_;  // by path
  std::map<int, Held> held_;           // by handle
  std::string counts_path_;
  std::FILE* record_ = nullptr;
  bool record_bytes_ = false;  // the record holds the bytes of the writes
  bool finished_ = false;
};

}  // namespace postcull
