/*
 * Keeps a run's log of host calls in two optional outputs, each switched on by an environment
 * variable. One is a binary record, written as the calls happen: a fixed-size entry, followed
 * where needed by a path or the written bytes. The other is a text file of call counts, lock hold
 * times and peak memory, gathered in memory and written at the end. Start opens the record and
 * must run before anything is logged; Finish closes it and writes the counts, once.
 */
#include "platform/call_log.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace postcull {

namespace {

// The monotonic clock does not follow changes to the system time, so the difference of two
// readings is a true duration.
std::uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Low byte first whatever the host's byte order: 0x1234 in 2 bytes is stored as 34 12. Higher
// bytes that do not fit are dropped.
void Store(std::uint8_t* at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

const char* HostCallName(HostCall call) {
  switch (call) {
    case HostCall::kOpen:
      return "open";
    case HostCall::kOpenCheck:
      return "open-check";
    case HostCall::kClose:
      return "close";
    case HostCall::kRead:
      return "pread";
    case HostCall::kWrite:
      return "pwrite";
    case HostCall::kLength:
      return "fstat";
    case HostCall::kLock:
      return "lock";
    case HostCall::kUnlock:
      return "unlock";
    case HostCall::kFind:
      return "stat";
    case HostCall::kOutput:
      return "write";
    case HostCall::kSleep:
      return "sleep";
    case HostCall::kDelete:
      return "unlink";
    case HostCall::kSync:
      return "fsync";
    case HostCall::kMap:
      return "mmap";
    case HostCall::kMappedRead:
      return "mapped-read";
    case HostCall::kMappedWrite:
      return "mapped-write";
    // Not a call; it shares the "?" of values outside the enumeration.
    case HostCall::kKinds:
      break;
  }
  return "?";
}

void CallLog::Start() {
  // A variable set to an empty string counts as not set.
  if (const char* p = std::getenv(std::string(kCallCountsVariable).c_str()); p && *p)
    counts_path_ = p;
  if (const char* p = std::getenv(std::string(kIoRecordVariable).c_str()); p && *p) {
    const char* bytes = std::getenv(std::string(kIoRecordBytesVariable).c_str());
    // Anything but empty or "0" turns the bytes on, so "no" does too.
    record_bytes_ = bytes != nullptr && *bytes != '\0' && std::string_view(bytes) != "0";
    record_ = std::fopen(p, "wb");
    // The magic tells a reader whether written bytes follow each write entry.
    const std::string_view magic = record_bytes_ ? kRecordWithBytesMagic : kRecordMagic;
    if (record_ != nullptr) std::fwrite(magic.data(), 1, magic.size(), record_);
  }
}

CallLog::~CallLog() {
  Finish();
}

void CallLog::Record(RecordOp op, int handle, std::uint32_t count, std::int64_t position) {
  if (record_ == nullptr) return;
  std::uint8_t r[kRecordSize] = {};
  r[kRecordOpOffset] = static_cast<std::uint8_t>(op);
  Store(r + kRecordHandleOffset, static_cast<std::uint64_t>(handle), 2);
  Store(r + kRecordCountOffset, count, 4);
  Store(r + kRecordPositionOffset, static_cast<std::uint64_t>(position), 8);
  std::fwrite(r, 1, sizeof r, record_);
}

void CallLog::RecordWrite(int handle, const void* bytes, std::uint32_t count,
                          std::int64_t position) {
  if (record_ == nullptr) return;
  Record(RecordOp::kWrite, handle, count, position);
  if (record_bytes_) std::fwrite(bytes, 1, count, record_);
}

// The entry's count field holds the path's length, since the path follows without a terminator.
void CallLog::RecordOpen(int handle, std::string_view path, bool created) {
  if (record_ == nullptr) return;
  Record(created ? RecordOp::kCreate : RecordOp::kOpen, handle,
         static_cast<std::uint32_t>(path.size()), 0);
  std::fwrite(path.data(), 1, path.size(), record_);
}

void CallLog::RecordDelete(std::string_view path) {
  if (record_ == nullptr) return;
  Record(RecordOp::kDelete, 0, static_cast<std::uint32_t>(path.size()), 0);
  std::fwrite(path.data(), 1, path.size(), record_);
}

void CallLog::LockTaken(int handle, const std::string& path) {
  // The holds go only into the counts file: without one, nothing is kept.
  if (counts_path_.empty()) return;
  held_[handle] = Held{path, MonotonicNs()};
}

// Holds are summed by path, so different handles on one file share a total: holds of 300 and 500
// ns give 2 holds, 800 in total, 500 the longest. A handle with no noted start is ignored.
void CallLog::LockReleased(int handle) {
  auto it = held_.find(handle);
  if (it == held_.end()) return;
  const std::uint64_t ns = MonotonicNs() - it->second.since_ns;
  Hold& h = holds_[it->second.path];
  ++h.holds;
  h.total_ns += ns;
  h.longest_ns = std::max(h.longest_ns, ns);
  held_.erase(it);
}

void CallLog::Finish() {
  if (finished_) return;
  // Set before any work, so the destructor's call after an explicit one does not truncate and
  // rewrite the counts file.
  finished_ = true;
  if (record_ != nullptr) {
    std::fclose(record_);
    record_ = nullptr;
  }
  if (counts_path_.empty()) return;
  std::FILE* out = std::fopen(counts_path_.c_str(), "w");
  if (out == nullptr) return;
  for (std::size_t k = 0; k < counts_.size(); ++k) {
    std::fprintf(out, "%s %llu\n", HostCallName(static_cast<HostCall>(k)),
                 static_cast<unsigned long long>(counts_[k]));
  }
  // Locks still held at this point are left out. The path comes last, so spaces in it cannot shift
  // the numbers.
  for (const auto& [path, h] : holds_) {
    std::fprintf(out, "hold %llu %llu %llu %s\n", static_cast<unsigned long long>(h.holds),
                 static_cast<unsigned long long>(h.total_ns),
                 static_cast<unsigned long long>(h.longest_ns), path.c_str());
  }
  // The process's own peak of resident memory since its start as this
  // program (the host's high-water mark, where it keeps one): what a
  // parent's wait would report also counts the pages shared before the exec.
  if (std::FILE* status = std::fopen("/proc/self/status", "r"); status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned long long kb = 0;
      if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) std::fprintf(out, "peak-kb %llu\n", kb);
    }
    std::fclose(status);
  }
  std::fclose(out);
}

}  // namespace postcull
