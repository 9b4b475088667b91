// The replay floor: makes exactly the calls a run of postcull made (its call
// record, POSTCULL_IO_RECORD) with plain open/pread/pwrite/fstat/fcntl/write
// (and the creates, unlinks and fsyncs of the deletion journal),
// on a fresh copy of the same files at the same paths, and nothing else: no
// index, no staging, no screen. A run's time over the replay's is what the
// program adds to its own I/O. A transfer the run made as a copy through the
// file's mapping (after the record's kMap of its handle: a read inside it, a
// write of at most its store width) is a copy here too.
//
// Usage: bench_io_replay <call record> <output file>
// The output writes go to <output file>. Exit code 0, or 1 on a failed call.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "bench/support/io_record.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_io_replay <call record> <output file>\n");
    return 64;
  }
  const std::vector<postcull::bench::RecordedCall> calls = postcull::bench::ReadCallRecord(argv[1]);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::map<int, int> fds;  // the run's descriptor -> ours
  struct Mapping {
    unsigned char* base = nullptr;
    std::size_t length = 0;
  };
  std::map<int, Mapping> maps;  // the run's descriptor -> our mapping of its file
  postcull::bench::MappedTransfers mapped_transfers;
  auto unmap = [&](int handle) {
    auto it = maps.find(handle);
    if (it == maps.end()) return;
    munmap(it->second.base, it->second.length);
    maps.erase(it);
  };
  // Where the run made the transfer as a copy, ours is one too.
  auto mapped = [&](const postcull::bench::RecordedCall& c) -> unsigned char* {
    auto it = maps.find(c.handle);
    if (it == maps.end() || !mapped_transfers.Copied(c)) return nullptr;
    return it->second.base + c.position;
  };
  std::vector<unsigned char> buffer(1 << 16, 'x');
  for (const auto& c : calls) {
    mapped_transfers.Note(c);
    const int fd = c.op == 'T' ? out : (fds.count(c.handle) ? fds[c.handle] : -1);
    long r = 0;
    switch (c.op) {
      case 'O':
        r = fds[c.handle] = open(c.path.c_str(), O_RDWR | O_CLOEXEC);
        break;
      case 'N':
        r = fds[c.handle] = open(c.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        break;
      case 'D':
        r = unlink(c.path.c_str());
        break;
      case 'F':
        r = fsync(fd);
        break;
      case 'C':
        unmap(c.handle);
        r = close(fd);
        fds.erase(c.handle);
        break;
      case 'P': {
        unmap(c.handle);
        if (c.position == 0) break;
        void* m = mmap(nullptr, static_cast<std::size_t>(c.position), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
          r = -1;
          break;
        }
        maps[c.handle] = {static_cast<unsigned char*>(m), static_cast<std::size_t>(c.position)};
        break;
      }
      case 'R':
        if (unsigned char* at = mapped(c)) {
          std::memcpy(buffer.data(), at, c.count);
          break;
        }
        r = pread(fd, buffer.data(), c.count, c.position);
        break;
      case 'W':
        if (unsigned char* at = mapped(c)) {
          std::memcpy(at, buffer.data(), c.count);
          break;
        }
        r = pwrite(fd, buffer.data(), c.count, c.position);
        break;
      case 'T':
        r = write(fd, buffer.data(), c.count);
        break;
      case 'S': {
        struct stat st {};
        r = fstat(fd, &st);
        break;
      }
      case 'L':
      case 'U': {
        struct flock lock {};
        lock.l_type = c.op == 'L' ? F_WRLCK : F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = c.position;
        lock.l_len = c.count;
        r = fcntl(fd, F_OFD_SETLK, &lock);
        break;
      }
      default:
        break;
    }
    if (r < 0) {
      std::perror("bench_io_replay");
      return 1;
    }
  }
  return 0;
}
