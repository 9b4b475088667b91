// Reading the host platform's record of a run's calls (src/platform/call_log.h
// gives the layout), for the replay and the floor programs. Kept apart from
// the program: the benchmarks read the record file as any reader would.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace postcull::bench {

struct RecordedCall {
  char op = 0;                // 'O' open, 'N' create, 'C' close, 'R' pread, 'W' pwrite,
                              // 'S' fstat, 'L' lock, 'U' unlock, 'T' output write,
                              // 'D' delete (a path, no handle), 'F' fsync
  int handle = 0;             // the run's descriptor
  std::uint32_t count = 0;    // bytes, a lock's length
  std::int64_t position = 0;  // file position, a lock's offset
  std::string path;           // of an open, a create or a delete
  std::string bytes;          // of a write, in a record made with its bytes
};

// The calls of a record file, with or without the bytes of its writes, in
// order; throws std::runtime_error when it is not one.
std::vector<RecordedCall> ReadCallRecord(const std::string& path);

// Which transfers of a run were copies through a file's mapping, as its
// record goes: after a kMap ('P') of the handle, a read inside the mapping,
// and a write there of at most the store width the kMap gives
// (src/platform/file_map.h); every other transfer was a call.
class MappedTransfers {
 public:
  // Follows the record's kMap and close calls; the others change nothing.
  void Note(const RecordedCall& c);
  bool Copied(const RecordedCall& c) const;

 private:
  struct Mapping {
    std::int64_t length = 0;
    std::uint32_t store_bytes = 0;
  };
  std::map<int, Mapping> by_handle_;
};

}  // namespace postcull::bench
