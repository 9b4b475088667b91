// The absolute floor of a run: the least I/O any program could make for the
// same result. It reads each message header once (every record of the header
// file, 256 bytes each), reads once each text block and member record that
// the run read (its call record, POSTCULL_IO_RECORD), and makes the run's
// writes (the same counts at the same positions, and its output writes, and
// the deletion journal it made and removed), on a fresh copy of the same files
// at the same paths. No locks, no lookups.
//
// Where the run's transfers on a file were copies through its mapping (the
// record's kMap: reads inside it, and writes of at most its store width), the
// floor's are too: it maps each such file once and reads and writes through
// that.
//
// Usage: bench_io_floor <call record> <output file> [--load-only | --calls]
// --load-only: the record is read and worked through, and nothing more is
// done: the program's own loading time, to be taken off what it measures.
// --calls: every transfer a call, however the run made it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/support/io_record.h"

namespace {

std::string Extension(const std::string& path) {
  std::string e = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

std::uint32_t Load(const unsigned char* at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t{at[i]} << (8 * i);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const bool load_only = argc == 4 && std::string(argv[3]) == "--load-only";
  const bool by_calls = argc == 4 && std::string(argv[3]) == "--calls";
  if (argc != 3 && !load_only && !by_calls) {
    std::fprintf(stderr,
                 "usage: bench_io_floor <call record> <output file> [--load-only | --calls]\n");
    return 64;
  }
  const std::vector<postcull::bench::RecordedCall> calls = postcull::bench::ReadCallRecord(argv[1]);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::map<int, std::string> path_of;  // the run's descriptor -> path, as the run goes
  std::map<std::string, int> fd_of;    // path -> ours
  std::map<std::string, std::set<std::int64_t>> read_at;  // .MSG / .MBR positions read
  struct Write {
    std::string path;  // "" for output
    std::uint32_t count;
    std::int64_t position;
    bool mapped;  // the run made it through the file's mapping
  };
  postcull::bench::MappedTransfers mapped_transfers;
  std::set<std::string> mapped_files;  // paths the run read or wrote through a mapping
  auto through_map = [&](const postcull::bench::RecordedCall& c) {
    return !by_calls && mapped_transfers.Copied(c);
  };
  std::vector<Write> writes;
  std::set<std::string> deleted;  // files the run removed
  std::string hdr;
  for (const auto& c : calls) {
    mapped_transfers.Note(c);
    if (c.op == 'N') {
      // The deletion journal: made as the run made it, removed at the end.
      path_of[c.handle] = c.path;
      if (!fd_of.count(c.path))
        fd_of[c.path] = open(c.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else if (c.op == 'D') {
      deleted.insert(c.path);
    } else if (c.op == 'O') {
      path_of[c.handle] = c.path;
      if (!fd_of.count(c.path)) fd_of[c.path] = open(c.path.c_str(), O_RDWR | O_CLOEXEC);
      if (Extension(c.path) == ".HDR") hdr = c.path;
    } else if (c.op == 'R') {
      const std::string& p = path_of[c.handle];
      if (through_map(c)) mapped_files.insert(p);
      if (Extension(p) == ".MSG" || Extension(p) == ".MBR") read_at[p].insert(c.position);
    } else if (c.op == 'W') {
      const bool mapped = through_map(c);
      if (mapped) mapped_files.insert(path_of[c.handle]);
      writes.push_back({path_of[c.handle], c.count, c.position, mapped});
    } else if (c.op == 'T') {
      writes.push_back({"", c.count, 0, false});
    }
  }
  if (load_only) return 0;
  // The files the run mapped, mapped once each at their length.
  std::map<std::string, std::pair<unsigned char*, std::size_t>> maps;
  for (const std::string& path : mapped_files) {
    struct stat st {};
    if (fstat(fd_of[path], &st) != 0 || st.st_size == 0) continue;
    void* m = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd_of[path], 0);
    if (m != MAP_FAILED)
      maps[path] = {static_cast<unsigned char*>(m), static_cast<std::size_t>(st.st_size)};
  }
  // A read of the floor's own: through the file's mapping where the run had one.
  auto read_at_position = [&](const std::string& path, void* to, std::size_t count,
                              std::int64_t at) -> long {
    auto it = maps.find(path);
    if (it == maps.end() || static_cast<std::size_t>(at) + count > it->second.second)
      return static_cast<long>(pread(fd_of[path], to, count, at));
    std::memcpy(to, it->second.first + at, count);
    return static_cast<long>(count);
  };
  std::vector<unsigned char> buffer(1 << 16, 'x');
  unsigned char file_header[12];
  long failed = 0;
  // Every header once.
  if (!hdr.empty()) {
    const int fd = fd_of[hdr];
    struct stat st {};
    failed += fstat(fd, &st) < 0;
    failed += read_at_position(hdr, file_header, sizeof file_header, 0) < 0;
    const std::uint32_t size = Load(file_header + 2, 2), data = Load(file_header + 4, 4);
    for (std::int64_t at = data; size != 0 && at + size <= st.st_size; at += size)
      failed += read_at_position(hdr, buffer.data(), size, at) < 0;
  }
  // Each text block and member record read, once (a record's reads at
  // several of its offsets, as a free-list link and the whole record, count once).
  for (const auto& [path, positions] : read_at) {
    failed += read_at_position(path, file_header, sizeof file_header, 0) < 0;
    const std::uint32_t size = Load(file_header + 2, 2), data = Load(file_header + 4, 4);
    std::set<std::int64_t> records;
    for (std::int64_t p : positions) {
      if (p >= data && size != 0) records.insert((p - data) / size);
    }
    for (std::int64_t r : records)
      failed += read_at_position(path, buffer.data(), size, data + r * size) < 0;
  }
  for (const Write& w : writes) {
    if (w.mapped && maps.count(w.path) != 0 &&
        static_cast<std::size_t>(w.position) + w.count <= maps[w.path].second) {
      std::memcpy(maps[w.path].first + w.position, buffer.data(), w.count);
      continue;
    }
    const int fd = w.path.empty() ? out : fd_of[w.path];
    failed += (w.path.empty() ? write(fd, buffer.data(), w.count)
                              : pwrite(fd, buffer.data(), w.count, w.position)) < 0;
  }
  for (const std::string& path : deleted) failed += unlink(path.c_str()) < 0;
  if (failed != 0) std::fprintf(stderr, "bench_io_floor: %ld calls failed\n", failed);
  return failed == 0 ? 0 : 1;
}
