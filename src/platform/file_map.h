// A shared mapping of one open file, owned by the handle that opened it, so
// that a transfer inside it is a copy in memory instead of a system call.
//
// Why it is safe beside the BBS nodes: on the hosts where a mapping is made,
// the page cache is one, so a store through the mapping is what a node's next
// read of the file returns, exactly as after a pwrite. A write through it is
// one store instruction of the StoreBytes() bytes that hold it (the others
// written back as they are), so a kill (which stops a process between two
// instructions, inside a copy too) leaves it made or not, whole, as it would
// a pwrite; a longer write is the caller's to make by call. Only where one
// instruction stores that many bytes at any address and a fault leaves none
// of them written: x86-64, 16 bytes (SSE2), 32 where the processor and the
// system have AVX; elsewhere every write is a call, and only reads are
// copies. Locks are unchanged: they are taken on the handle, and the mapping
// is only the way its bytes move.
//
// Invariants:
//   - the mapping covers [0, Length()) of the file: a length the file had
//     when it was mapped or last resized. A transfer that is not wholly
//     inside it is the caller's to make by system call.
//   - a fault while copying (the file was cut shorter by a process that does
//     not lock) ends the copy and reports it; the caller drops the map and
//     makes the transfer by system call. It never ends the process.
//   - the pages a mapping has touched are given back to the page cache when
//     kResidentPages distinct ones have been touched (the process's resident
//     memory stays bounded however large the file; dirty pages stay dirty,
//     nothing is lost by it). A page touched again costs nothing more.
//
// Where a mapping is made: on Linux, for a regular file that is not empty,
// opened by the DOS open or the extended open (not made by Create), on a
// local file system whose mapped pages are the ones read() and write() use
// (ext2/3/4, XFS, Btrfs, tmpfs, F2FS). Never on a
// network file system: a store there would reach the other hosts' nodes only
// when written back, not when the locks are given up. Anywhere else, and on
// Windows, Map gives nothing and every transfer is a call.
//
// POSTCULL_MAP_FILES=0 turns the mappings off (every transfer a call).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/call_log.h"

namespace postcull {

inline constexpr std::string_view kMapFilesVariable = "POSTCULL_MAP_FILES";
inline constexpr std::uint32_t kResidentPages = 512;
inline constexpr std::uint32_t kMappedPageBytes = 4096;  // pages as the resident count counts them
inline constexpr std::uint32_t kMostStoreBytes = 32;     // the widest store used

// What one store instruction writes whole on this host: 32, 16, or 0 (no
// writes through a mapping).
std::uint32_t StoreBytes();

class FileMap {
 public:
  // True when the open file `native` (a descriptor) lies where a mapping is
  // made (see above): asked once a handle, its own call (fstatfs) counted in `log`.
  static bool Takes(std::intptr_t native, CallLog& log);
  // A mapping of the first `length` bytes of the open file `native`, which
  // Takes, writable when `writable`; nothing when `length` is 0 or the host
  // refuses it. Its own calls (mmap, madvise, msync, munmap) are counted in
  // `log`, which outlives it.
  static std::unique_ptr<FileMap> Map(std::intptr_t native, std::int64_t length, bool writable,
                                      CallLog& log);
  ~FileMap();
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  std::int64_t Length() const { return length_; }
  // True when [position, position + count) lies inside the mapping.
  bool Covers(std::uint32_t position, std::uint32_t count) const {
    return std::uint64_t{position} + count <= static_cast<std::uint64_t>(length_);
  }
  // True when a write of [position, position + count), inside the mapping,
  // is one store: at most StoreBytes().
  bool StoresWhole(std::uint32_t position, std::uint32_t count) const {
    return count > 0 && count <= store_bytes_ && length_ >= store_bytes_ && Covers(position, count);
  }
  // True when writes may go through it (the handle was opened for writing).
  bool Writable() const { return writable_; }
  // Read copies the file's bytes at `position`, which Covers; Write stores
  // the buffer's there, where StoresWhole, in one store instruction (the
  // other bytes it covers as they are), in a Writable map. False when the
  // copy faulted: the file is shorter than the mapping, which must then be
  // dropped.
  bool Read(void* buffer, std::uint32_t count, std::uint32_t position);
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t position);
  // The written pages to the disk (msync), when anything was written through
  // the mapping since the last Sync; false when the host failed it.
  bool Sync();

 private:
  FileMap(unsigned char* base, std::int64_t length, bool writable, CallLog& log)
      : base_(base),
        length_(length),
        writable_(writable),
        store_bytes_(StoreBytes()),
        log_(log),
        touched_(static_cast<std::size_t>((length + kMappedPageBytes * 64 - 1) /
                                          (kMappedPageBytes * 64)),
                 0) {}
  // The pages of a transfer counted, once each, and given back when they reach
  // kResidentPages.
  void Touched(std::uint32_t position, std::uint32_t count);

  unsigned char* base_ = nullptr;
  std::int64_t length_ = 0;
  bool writable_ = false;
  std::uint32_t store_bytes_ = 0;  // StoreBytes()
  CallLog& log_;
  std::vector<std::uint64_t> touched_;  // a bit a page: touched since they were given back
  std::uint32_t resident_pages_ = 0;    // bits set in touched_
  bool dirty_ = false;
};

}  // namespace postcull
