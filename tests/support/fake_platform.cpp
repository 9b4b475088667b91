/*
 * Acts out a DOS machine in memory, so tests can run file, lock and clock code without touching
 * the host. File contents live in shared File objects found by upper-cased path, and an open
 * handle holds its File directly, so replacing or deleting the name leaves that handle on the old
 * bytes. A file operation finds its handle or key, asks the scripts whether this call must fail or
 * fall short, applies its effect, and ends in Log, which records it and runs the test's hook. The
 * clock moves only when it is read, by queued steps or a fixed one. Constructing the fake installs
 * it as the current platform and destroying it restores the one before, so fakes must end in
 * reverse order.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace postcull::testing {

FakePlatform::FakePlatform() {
  const char* mandatory = std::getenv("POSTCULL_FAKE_MANDATORY_LOCKS");
  // Any non-empty value turns mandatory locks on, "0" included; only then do Read and Write
  // respect regions held by others.
  mandatory_locks_ = mandatory != nullptr && *mandatory != '\0';
  screen_.SetRenderer(&recorder_);
  previous_platform_ = SetPlatform(this);
}

FakePlatform::~FakePlatform() {
  // Put back whatever was installed before, so that nested fakes unwind cleanly.
  SetPlatform(previous_platform_);
}

// Makes names case-insensitive, as on DOS. Nothing else is normalised, so a relative and a full
// path to one name are two files. The cast to unsigned char is needed because toupper is undefined
// for negative char values.
std::string FakePlatform::Key(std::string_view path) {
  std::string k(path);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// Replaces the map entry with a new File instead of changing the old one: handles already open go
// on reading the earlier bytes, and only later opens see these.
void FakePlatform::AddFile(const std::string& path, std::vector<std::uint8_t> bytes,
                           std::uint16_t attributes) {
  auto f = std::make_shared<File>();
  f->data = std::move(bytes);
  f->attributes = attributes;
  files_[Key(path)] = f;
}

bool FakePlatform::HasFile(const std::string& path) const {
  return files_.count(Key(path)) > 0;
}

// Returns a copy. A missing file and an empty one both give an empty vector; HasFile tells them
// apart.
std::vector<std::uint8_t> FakePlatform::FileBytes(const std::string& path) const {
  auto it = files_.find(Key(path));
  return it == files_.end() ? std::vector<std::uint8_t>{} : it->second->data;
}

// Takes the name away without logging a call or using up a script, unlike DeleteFile.
void FakePlatform::RemoveFile(const std::string& path) {
  files_.erase(Key(path));
}

// Takes the regular files of one directory level; subdirectories are skipped. The prefix is joined
// to the name as it stands, so it must bring its own trailing backslash.
void FakePlatform::LoadHostDirectory(const std::string& host_dir, const std::string& dos_prefix) {
  for (const auto& entry : std::filesystem::directory_iterator(host_dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    AddFile(dos_prefix + entry.path().filename().string(), std::move(bytes));
  }
}

// Ends all handles as if their process had vanished: no Close is logged and no script applies.
// Regions with owner 0, placed by HoldRegion, stay, since they stand for another holder.
void FakePlatform::DropAllHandles() {
  for (auto& [path, regions] : regions_)
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [](const Region& r) { return r.owner != 0; }),
                  regions.end());
  handles_.clear();
}

// The same for a single handle: its regions go with it, and a scripted Close failure cannot stop
// it.
void FakePlatform::DropHandle(DosHandle handle) {
  for (auto& [path, regions] : regions_)
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [&](const Region& r) { return r.owner == handle; }),
                  regions.end());
  handles_.erase(handle);
}

int FakePlatform::OpenCount(const std::string& path) const {
  std::string k = Key(path);
  return static_cast<int>(
      std::count_if(handles_.begin(), handles_.end(), [&](auto& h) { return h.second.path == k; }));
}

void FakePlatform::FailNext(FakeOp op, const std::string& path, int times, DosError error) {
  FailLater(op, path, 0, times, error);
}

void FakePlatform::ShortNext(FakeOp op, const std::string& path, int times, std::uint16_t bytes) {
  ShortLater(op, path, 0, times, bytes);
}

// Schedules failures counted from now, not from the start of the test. Calls are numbered from 0,
// so with 3 already seen and skip 2, first_call is 5: calls 3 and 4 go through, and the failures
// start with call 5 and last for `times` calls.
void FakePlatform::FailLater(FakeOp op, const std::string& path, int skip, int times,
                             DosError error) {
  std::pair<FakeOp, std::string> key{op, Key(path)};
  scripts_[key].push_back(Script{times, error, 0, false, calls_seen_[key] + skip});
}

// Counts like FailLater, but the call succeeds with at most `bytes` moved. Only Read and Write ask
// for shorts, and a call that fails first does not use one up.
void FakePlatform::ShortLater(FakeOp op, const std::string& path, int skip, int times,
                              std::uint16_t bytes) {
  std::pair<FakeOp, std::string> key{op, Key(path)};
  scripts_[key].push_back(Script{times, 0, bytes, true, calls_seen_[key] + skip});
}

// Affects only handles open at this moment; a later Open starts with no remembered length and sees
// the true one. Seek from the end and Read then go by the stale length.
void FakePlatform::MakeLengthStale(const std::string& path, std::uint32_t length) {
  std::string k = Key(path);
  for (auto& [h, handle] : handles_)
    if (handle.path == k) handle.seen_length = length;
}

// Owner 0 marks a region as held by someone other than the program's handles. It is added without
// an overlap check.
void FakePlatform::HoldRegion(const std::string& path, std::uint32_t offset, std::uint32_t length) {
  regions_[Key(path)].push_back(Region{0, offset, length});
}

void FakePlatform::ReleaseRegions(const std::string& path) {
  auto& v = regions_[Key(path)];
  v.erase(std::remove_if(v.begin(), v.end(), [](const Region& r) { return r.owner == 0; }),
          v.end());
}

// Sets how many lock or unlock calls still meet the regions of HoldRegion. With 2, two calls find
// them held and the third finds them gone. Calls refused earlier, by a script or for want of
// SHARE, do not count.
void FakePlatform::ReleaseRegionsAfter(const std::string& path, int attempts) {
  release_after_[Key(path)] = attempts;
}

int FakePlatform::HeldRegionCount(const std::string& path) const {
  auto it = regions_.find(Key(path));
  if (it == regions_.end()) return 0;
  return static_cast<int>(
      std::count_if(it->second.begin(), it->second.end(), [](auto& r) { return r.owner != 0; }));
}

// An empty path counts the operation on every file. Logged names keep the caller's spelling, so
// they are folded again before comparing.
int FakePlatform::CountCalls(FakeOp op, const std::string& path) const {
  std::string k = Key(path);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const FakeCall& c) {
    return c.op == op && (k.empty() || Key(c.path) == k);
  }));
}

void FakePlatform::SetDate(std::uint16_t year, std::uint8_t month, std::uint8_t day) {
  date_ = DosDate{year, month, day, 0};
}

// No value removes the variable. Names are kept as given, so GetEnvironment must ask in the same
// case.
void FakePlatform::SetEnv(const std::string& name, std::optional<std::string> value) {
  if (value)
    env_[name] = *value;
  else
    env_.erase(name);
}

// Each step serves one clock read, in order; once the queue is empty, auto_step_ applies again.
void FakePlatform::QueueSteps(std::vector<std::uint32_t> steps) {
  steps_.insert(steps_.end(), steps.begin(), steps.end());
}
// Queued readings are handed out verbatim and leave the tick count where it is.
void FakePlatform::QueueTickReadings(std::vector<TickReading> readings) {
  tick_readings_.insert(tick_readings_.end(), readings.begin(), readings.end());
}
void FakePlatform::QueueLowByteReadings(std::vector<std::uint8_t> readings) {
  low_byte_readings_.insert(low_byte_readings_.end(), readings.begin(), readings.end());
}
void FakePlatform::QueueHundredths(std::vector<std::uint8_t> readings) {
  hundredths_readings_.insert(hundredths_readings_.end(), readings.begin(), readings.end());
}

FakePlatform::Handle* FakePlatform::Find(DosHandle h) {
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : &it->second;
}

// Every call of an operation on a file asks TakeFailure first (which counts
// the call) and, for reads and writes that did not fail, TakeShort.
bool FakePlatform::TakeFailure(FakeOp op, const std::string& key, DosError& error) {
  // Looking up with a string_view avoids building a string per call; the key is copied only when
  // an operation first meets a path.
  const std::pair<FakeOp, std::string_view> k{op, key};
  auto seen = calls_seen_.find(k);
  if (seen == calls_seen_.end()) seen = calls_seen_.emplace(std::pair{op, key}, 0).first;
  // `call` is this call's number from 0. It is counted even when nothing is scripted, because
  // FailLater and ShortLater start from this count.
  long call = seen->second++;
  auto it = scripts_.find(k);
  if (it == scripts_.end()) return false;
  // The earliest script that is due wins, and only that one is used up. Spent scripts stay in the
  // list with times at 0 and are passed over.
  for (auto& s : it->second) {
    if (s.times > 0 && !s.is_short && call >= s.first_call) {
      --s.times;
      error = s.error;
      return true;
    }
  }
  return false;
}

// Must follow TakeFailure within the same call: it does not count the call itself, but takes the
// last number handed out as its own.
std::optional<std::uint16_t> FakePlatform::TakeShort(FakeOp op, const std::string& key) {
  const std::pair<FakeOp, std::string_view> k{op, key};
  auto it = scripts_.find(k);
  if (it == scripts_.end()) return std::nullopt;
  // The lookup cannot miss, since adding a script creates the counter entry for the same key.
  long call = calls_seen_.find(k)->second - 1;  // scripted, so counted
  for (auto& s : it->second) {
    if (s.times > 0 && s.is_short && call >= s.first_call) {
      --s.times;
      return s.short_bytes;
    }
  }
  return std::nullopt;
}

DosError FakePlatform::Log(FakeOp op, const std::string& name, std::uint32_t position,
                           std::uint32_t count, DosError result) {
  calls_.push_back(FakeCall{op, name, position, count, result});
  in_clock_run_ = false;  // whatever clock reads come next belong to a new wait
  // The hook runs after the operation took effect but before the caller gets the result, so a test
  // can change files between two steps of the program.
  if (on_call_) on_call_(calls_.back());
  return result;
}

// The mode is ignored. `handle` is written only on success, and numbers are not reused, so a
// closed handle stays invalid.
DosError FakePlatform::Open(std::string_view path, std::uint8_t /*mode*/, DosHandle& handle) {
  std::string k = Key(path);
  DosError e = 0;
  if (TakeFailure(FakeOp::kOpen, k, e)) return Log(FakeOp::kOpen, std::string(path), 0, 0, e);
  auto it = files_.find(k);
  if (it == files_.end()) return Log(FakeOp::kOpen, std::string(path), 0, 0, kDosFileNotFound);
  handle = next_handle_++;
  handles_[handle] = Handle{k, std::string(path), it->second, 0, std::nullopt};
  return Log(FakeOp::kOpen, std::string(path), 0, 0, kDosOk);
}

DosError FakePlatform::Create(std::string_view path, std::uint16_t attributes, DosHandle& handle) {
  std::string k = Key(path);
  DosError e = 0;
  if (TakeFailure(FakeOp::kCreate, k, e)) return Log(FakeOp::kCreate, std::string(path), 0, 0, e);
  // Creating over an existing name gives it a new, empty File; handles on the old one keep its
  // bytes. The archive bit is added to whatever attributes were asked for.
  auto f = std::make_shared<File>();
  f->attributes = static_cast<std::uint16_t>(attributes | kAttrArchive);
  files_[k] = f;
  handle = next_handle_++;
  handles_[handle] = Handle{k, std::string(path), f, 0, std::nullopt};
  return Log(FakeOp::kCreate, std::string(path), 0, 0, kDosOk);
}

DosError FakePlatform::OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                                DosHandle& handle) {
  // As on the host: open, create only where nothing has the name, and open
  // what a creation found there (a file that an OnCall hook made after the
  // failed open stands for another process's).
  DosError e = kDosFileNotFound;
  // The second round serves a file that appears in between. With both flags set, the first Open
  // finds nothing, the hook adds the file, the creation is logged as kDosFileExists, and round two
  // opens it. The bound keeps a file that comes and goes from looping forever.
  for (int round = 0; round < 2; ++round) {
    if ((how & kOpenExisting) != 0) {
      e = Open(path, mode, handle);
      // Only "not found" leads on to creation; any other failure, scripted ones included, is
      // final.
      if (e != kDosFileNotFound) return e;
    }
    if ((how & kCreateAbsent) == 0) return e;
    if (files_.count(Key(path)) == 0) return Create(path, 0, handle);
    e = Log(FakeOp::kCreate, std::string(path), 0, 0, kDosFileExists);
    if ((how & kOpenExisting) == 0) return e;
  }
  return e;
}

// Logged and scripted as kFindFirst. Unlike FindFirst, it finds hidden and system files without
// being asked, and reports a miss as kDosFileNotFound.
DosError FakePlatform::FindNoFollow(std::string_view path) {
  std::string k = Key(path);
  DosError e = 0;
  if (TakeFailure(FakeOp::kFindFirst, k, e))
    return Log(FakeOp::kFindFirst, std::string(path), 0, 0, e);
  const bool found = files_.count(k) != 0;
  return Log(FakeOp::kFindFirst, std::string(path), 0, 0, found ? kDosOk : kDosFileNotFound);
}

DosError FakePlatform::Close(DosHandle handle) {
  Handle* h = Find(handle);
  if (h == nullptr) return Log(FakeOp::kClose, "", 0, 0, kDosInvalidHandle);
  // Copied because erasing the handle below destroys the entry that `h` points into, and Log still
  // needs the name.
  std::string name = h->name;
  DosError e = 0;
  // A scripted failure leaves the handle open and its regions held.
  if (TakeFailure(FakeOp::kClose, h->path, e)) return Log(FakeOp::kClose, name, 0, 0, e);
  // Closing a handle drops the regions it holds, as DOS does.
  auto& v = regions_[h->path];
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Region& r) { return r.owner == handle; }),
          v.end());
  handles_.erase(handle);
  return Log(FakeOp::kClose, name, 0, 0, kDosOk);
}

DosError FakePlatform::Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                            std::uint32_t& position) {
  Handle* h = Find(handle);
  if (h == nullptr) return Log(FakeOp::kSeek, "", 0, 0, kDosInvalidHandle);
  DosError e = 0;
  if (TakeFailure(FakeOp::kSeek, h->path, e)) return Log(FakeOp::kSeek, h->name, 0, 0, e);
  // 64-bit arithmetic lets a target before the start show as negative. In a 10-byte file, -4 from
  // the end gives 6, while -11 gives -1 and is refused with the position unchanged. Seeking past
  // the end is allowed.
  std::int64_t base = 0;
  if (origin == kSeekFromCurrent) base = h->position;
  if (origin == kSeekFromEnd) base = h->seen_length ? *h->seen_length : h->file->data.size();
  std::int64_t p = base + offset;
  if (p < 0) return Log(FakeOp::kSeek, h->name, 0, 0, kDosInvalidFunction);
  h->position = static_cast<std::uint32_t>(p);
  position = h->position;
  return Log(FakeOp::kSeek, h->name, h->position, 0, kDosOk);
}

DosError FakePlatform::Read(DosHandle handle, void* buffer, std::uint16_t count,
                            std::uint16_t& done) {
  done = 0;
  Handle* h = Find(handle);
  if (h == nullptr) return Log(FakeOp::kRead, "", 0, count, kDosInvalidHandle);
  DosError e = 0;
  if (TakeFailure(FakeOp::kRead, h->path, e))
    return Log(FakeOp::kRead, h->name, h->position, count, e);
  if (LockedAgainst(h->path, handle, h->position, count))
    return Log(FakeOp::kRead, h->name, h->position, count, kDosLockViolation);
  // The smaller of the two lengths is used, so a stale length above the real size cannot read past
  // the data. With 100 bytes, a stale length of 60 and position 50, a read of 20 gets 10.
  std::uint32_t length = h->seen_length
                             ? std::min<std::uint32_t>(*h->seen_length, h->file->data.size())
                             : static_cast<std::uint32_t>(h->file->data.size());
  std::uint32_t avail = h->position < length ? length - h->position : 0;
  std::uint32_t n = std::min<std::uint32_t>(count, avail);
  // A short can only lower the count. Reading at or past the end is a success with `done` 0.
  if (auto s = TakeShort(FakeOp::kRead, h->path)) n = std::min<std::uint32_t>(n, *s);
  if (n > 0) std::memcpy(buffer, h->file->data.data() + h->position, n);
  // The log shows where the read began and how much was asked for, not how much was moved.
  std::uint32_t at = h->position;
  h->position += n;
  done = static_cast<std::uint16_t>(n);
  return Log(FakeOp::kRead, h->name, at, count, kDosOk);
}

DosError FakePlatform::Write(DosHandle handle, const void* buffer, std::uint16_t count,
                             std::uint16_t& done) {
  done = 0;
  Handle* h = Find(handle);
  if (h == nullptr) return Log(FakeOp::kWrite, "", 0, count, kDosInvalidHandle);
  DosError e = 0;
  if (TakeFailure(FakeOp::kWrite, h->path, e))
    return Log(FakeOp::kWrite, h->name, h->position, count, e);
  if (LockedAgainst(h->path, handle, h->position, count))
    return Log(FakeOp::kWrite, h->name, h->position, count, kDosLockViolation);
  std::uint32_t n = count;
  if (auto s = TakeShort(FakeOp::kWrite, h->path)) n = std::min<std::uint32_t>(n, *s);
  auto& data = h->file->data;
  // Writing beyond the end fills the gap with zeros: 4 bytes at 12 in a 10-byte file make it 16
  // long, with bytes 10 and 11 zero.
  if (data.size() < h->position + n) data.resize(h->position + n, 0);
  if (n > 0) std::memcpy(data.data() + h->position, buffer, n);
  std::uint32_t at = h->position;
  h->position += n;
  // A handle with a stale length learns of growth by its own writes; other handles keep their old
  // view.
  if (h->seen_length && *h->seen_length < h->position) h->seen_length = h->position;
  done = static_cast<std::uint16_t>(n);
  return Log(FakeOp::kWrite, h->name, at, count, kDosOk);
}

DosError FakePlatform::FindFirst(std::string_view path, std::uint16_t attributes,
                                 FoundFile& found) {
  std::string k = Key(path);
  DosError e = 0;
  if (TakeFailure(FakeOp::kFindFirst, k, e))
    return Log(FakeOp::kFindFirst, std::string(path), 0, 0, e);
  // The path must match exactly; wildcards are not expanded.
  auto it = files_.find(k);
  // Hidden and system files are found only when asked for.
  std::uint16_t special = kAttrHidden | kAttrSystem;
  if (it == files_.end() || (it->second->attributes & special & ~attributes) != 0)
    return Log(FakeOp::kFindFirst, std::string(path), 0, 0, kDosNoMoreFiles);
  found.size = static_cast<std::uint32_t>(it->second->data.size());
  found.attributes = it->second->attributes;
  // Keeps what follows the last backslash or colon, in upper case: C:\BBS\MAIL.MSG gives MAIL.MSG.
  auto slash = k.find_last_of("\\:");
  found.name = slash == std::string::npos ? k : k.substr(slash + 1);
  return Log(FakeOp::kFindFirst, std::string(path), 0, found.size, kDosOk);
}

// A handle's own regions never block it. Ends are exclusive and computed in 64 bits, so bytes 10
// to 14 do not clash with a region starting at 15, and a region reaching the top of the range does
// not wrap.
bool FakePlatform::LockedAgainst(const std::string& path, DosHandle handle, std::uint32_t position,
                                 std::uint32_t count) const {
  if (!mandatory_locks_ || count == 0) return false;
  auto it = regions_.find(path);
  if (it == regions_.end()) return false;
  const std::uint64_t end = std::uint64_t{position} + count;
  for (const Region& r : it->second)
    if (r.owner != handle && position < std::uint64_t{r.offset} + r.length && r.offset < end)
      return true;
  return false;
}

DosError FakePlatform::LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                                  std::uint32_t length) {
  FakeOp op = mode == kLockRegion ? FakeOp::kLock : FakeOp::kUnlock;
  Handle* h = Find(handle);
  // Without SHARE, DOS answers function 5Ch with 1 whatever the handle.
  if (!share_loaded_) return Log(op, h ? h->name : "", offset, length, kDosInvalidFunction);
  if (h == nullptr) return Log(op, "", offset, length, kDosInvalidHandle);
  DosError e = 0;
  if (TakeFailure(op, h->path, e)) return Log(op, h->name, offset, length, e);
  auto rel = release_after_.find(h->path);
  if (rel != release_after_.end()) {
    // Tests the count before lowering it, so a count of 0 releases on this very call. The release
    // comes before the overlap check below, which lets the same call succeed.
    if (rel->second-- <= 0) {
      ReleaseRegions(h->name);
      release_after_.erase(rel);
    }
  }
  auto& v = regions_[h->path];
  if (mode == kLockRegion) {
    for (const auto& r : v) {
      // The owner is not compared: a handle that locks over its own region is refused too.
      bool overlap = offset < r.offset + r.length && r.offset < offset + length;
      if (overlap) return Log(op, h->name, offset, length, kDosLockViolation);
    }
    v.push_back(Region{handle, offset, length});
    return Log(op, h->name, offset, length, kDosOk);
  }
  // Unlocking needs the exact handle, offset and length of a lock. Part of a region, or one held
  // by another, gives a lock violation.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->owner == handle && it->offset == offset && it->length == length) {
      v.erase(it);
      return Log(op, h->name, offset, length, kDosOk);
    }
  }
  return Log(op, h->name, offset, length, kDosLockViolation);
}

// Only the name goes; open handles can still read and write the File they hold.
DosError FakePlatform::DeleteFile(std::string_view path) {
  std::string k = Key(path);
  DosError e = 0;
  if (TakeFailure(FakeOp::kDelete, k, e)) return Log(FakeOp::kDelete, std::string(path), 0, 0, e);
  if (files_.erase(k) == 0) return Log(FakeOp::kDelete, std::string(path), 0, 0, kDosFileNotFound);
  return Log(FakeOp::kDelete, std::string(path), 0, 0, kDosOk);
}

// Writes reach the File at once, so there is nothing to flush; the call exists to be logged and
// made to fail.
DosError FakePlatform::CommitFile(DosHandle handle) {
  Handle* h = Find(handle);
  if (h == nullptr) return Log(FakeOp::kCommit, "", 0, 0, kDosInvalidHandle);
  DosError e = 0;
  if (TakeFailure(FakeOp::kCommit, h->path, e)) return Log(FakeOp::kCommit, h->name, 0, 0, e);
  return Log(FakeOp::kCommit, h->name, 0, 0, kDosOk);
}

// The program's way to set the date, counted in set_date_calls_; the three-argument overload for
// tests is not counted.
std::uint8_t FakePlatform::SetDate(const DosDate& date) {
  ++set_date_calls_;
  date_ = date;
  return 0;
}

namespace {
constexpr std::uint32_t kTicksPerDay = 0x1800B0;
}

// Clock reads with no logged call between them form one wait. Three reads, a file call and two
// more reads make 5 clock reads and 2 waits.
void FakePlatform::CountClockRead() {
  ++clock_reads_;
  if (!in_clock_run_) ++waits_;
  in_clock_run_ = true;
}

// Callers take their reading first, so a step shows only in the next one.
void FakePlatform::StepClock() {
  CountClockRead();
  std::uint32_t step = auto_step_;
  if (!steps_.empty()) {
    step = steps_.front();
    steps_.erase(steps_.begin());
  }
  ticks_ += step;
  if (ticks_ >= kTicksPerDay) {
    // Past midnight the count wraps and the flag is raised: 1573030 plus a step of 20 leaves 10.
    // The date is not advanced here.
    ticks_ %= kTicksPerDay;
    midnight_pending_ = true;
  }
}

DosTime FakePlatform::GetTime() {
  std::uint32_t t = ticks_;
  // DOS derives the time of day from the tick count: 18.2065 ticks a second.
  std::uint64_t centis = static_cast<std::uint64_t>(t) * 1000000 / 182065;
  std::uint8_t hundredths = static_cast<std::uint8_t>(centis % 100);
  // A queued value replaces only the hundredths; hours, minutes and seconds still come from the
  // tick count, which then stays put.
  if (!hundredths_readings_.empty()) {
    hundredths = hundredths_readings_.front();
    hundredths_readings_.erase(hundredths_readings_.begin());
    CountClockRead();
  } else {
    StepClock();
  }
  std::uint64_t secs = centis / 100;
  return DosTime{static_cast<std::uint8_t>(secs / 3600 % 24),
                 static_cast<std::uint8_t>(secs / 60 % 60), static_cast<std::uint8_t>(secs % 60),
                 hundredths};
}

TickReading FakePlatform::ReadTickCount() {
  if (!tick_readings_.empty()) {
    TickReading r = tick_readings_.front();
    tick_readings_.erase(tick_readings_.begin());
    CountClockRead();
    return r;
  }
  TickReading r{ticks_, static_cast<std::uint8_t>(midnight_pending_ ? 1 : 0)};
  // Cleared before the step, so a midnight crossed by that step is kept for the next reading.
  midnight_pending_ = false;  // INT 1Ah consumes the flag
  StepClock();
  return r;
}

// Leaves the midnight flag alone; only ReadTickCount consumes it.
std::uint8_t FakePlatform::TickLowByte() {
  if (!low_byte_readings_.empty()) {
    std::uint8_t b = low_byte_readings_.front();
    low_byte_readings_.erase(low_byte_readings_.begin());
    CountClockRead();
    return b;
  }
  auto b = static_cast<std::uint8_t>(ticks_ & 0xFF);
  StepClock();
  return b;
}

std::optional<std::string> FakePlatform::GetEnvironment(std::string_view name) {
  auto it = env_.find(std::string(name));
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

// Each call is recorded before it is answered. Requests that match neither multitasker get their
// own AL back unchanged.
std::uint8_t FakePlatform::MultitaskerInt21(std::uint16_t ax, std::uint16_t cx, std::uint16_t dx) {
  int21_calls_.push_back(Int21Call{ax, cx, dx});
  std::uint8_t ah = static_cast<std::uint8_t>(ax >> 8);
  if (ah == 0xE4) return doubledos_al_;
  if (ax == 0x2B01 && cx == 0x4445 && dx == 0x5351) return desqview_ ? 0x00 : 0xFF;
  return static_cast<std::uint8_t>(ax & 0xFF);
}

// Looks at the clock without moving it: no step is taken, no queue is used, and neither
// clock_reads_ nor waits_ changes.
HostTime FakePlatform::ReadHostTime() {
  HostTime t;
  t.date = date_;
  std::uint64_t centis = static_cast<std::uint64_t>(ticks_) * 1000000 / 182065;
  std::uint64_t secs = centis / 100;
  t.time = DosTime{static_cast<std::uint8_t>(secs / 3600 % 24),
                   static_cast<std::uint8_t>(secs / 60 % 60), static_cast<std::uint8_t>(secs % 60),
                   static_cast<std::uint8_t>(centis % 100)};
  t.monotonic_ms = static_cast<std::int64_t>(centis * 10);
  t.monotonic_us = t.monotonic_ms * 1000;
  return t;
}

// Flushes first so that the recorder has the last screen output, then throws: control never
// returns to the caller, and ExitCodeOf picks up the code.
void FakePlatform::Exit(int code) {
  screen_.Flush();
  throw FakeExit{code};
}

}  // namespace postcull::testing
