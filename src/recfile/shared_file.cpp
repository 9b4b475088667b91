#include "recfile/shared_file.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/exit_chain.h"

namespace postcull {

namespace {

constexpr std::uint8_t kLockingDosMajor = 3;
constexpr std::uint8_t kLockingDosMinor = 30;
constexpr std::int32_t kLargestBlock = 0xFFFF;  // one 16-bit transfer

bool IsSharingConflict(DosError error) {
  return error == kDosAccessDenied || error == kDosLockViolation;
}

// Tells once, on standard error, that a wait has lasted more than
// kLongWaitMs: a sysop watching a run that seems to hang learns which file
// a node holds. Measured by the host's clock, so waits that take no time
// (a delay method without a clock) are never reported.
class LongWait {
 public:
  // Call after each failed attempt, before its wait; `line` gives the line.
  template <typename Line>
  void Failed(Line line) {
    const std::int64_t now = Os().ReadHostTime().monotonic_ms;
    if (!started_) {
      started_ = true;
      since_ms_ = now;
    } else if (!told_ && now - since_ms_ > kLongWaitMs) {
      told_ = true;
      Notice(line());
    }
  }

 private:
  bool started_ = false;
  bool told_ = false;
  std::int64_t since_ms_ = 0;
};

const char* OperationWord(FileOperation operation) {
  switch (operation) {
    case FileOperation::kLock:
      return "LOCK";
    case FileOperation::kUnlock:
      return "UNLOCK";
    case FileOperation::kRead:
      return "READ";
    case FileOperation::kWrite:
      return "WRITE";
  }
  return "";
}

// The loop shared by SharedRead and SharedWrite. A sharing conflict (another
// node holds a region we touch) is waited out, at most 121 failed attempts,
// each followed by a wait. A first attempt that comes back short may mean
// that this handle's idea of the file length is stale: it is repaired once
// and earns exactly one more attempt, whatever that attempt returns.
void Transfer(SharedFile& file, std::uint8_t* buffer, std::int32_t position, std::uint16_t count,
              bool write) {
  bool first_attempt = true;
  int failures = 0;
  bool again = false;
  DosError error = kDosOk;
  LongWait wait;
  do {
    again = false;
    std::uint32_t at = 0;
    error = Os().Seek(file.handle, kSeekFromStart, position, at);
    if (error == kDosOk) {
      std::uint16_t done = 0;
      error = write ? Os().Write(file.handle, buffer, count, done)
                    : Os().Read(file.handle, buffer, count, done);
      if (error == kDosOk && done < count) error = write ? kDosShortWrite : kDosShortRead;
    }
    if (error == kDosShortRead && first_attempt) {
      RefreshFileSize(file);
      again = true;
    }
    if (IsSharingConflict(error)) {
      HonourBreak();
      wait.Failed([&] {
        return FileNameOf(file) + ": another node holds the part of it to be " +
               (write ? "written" : "read") + "; waiting (at most about a minute)";
      });
      WaitTicks(SharingOf(file).Tasker, RetryDelayTicks);
      ++failures;
    }
    first_attempt = false;
  } while (again || (IsSharingConflict(error) && failures <= kTransferFailuresAllowed));
  if (error != kDosOk)
    ReportFileError(file, write ? FileOperation::kWrite : FileOperation::kRead, error);
}

// The length through the handle, asked of DOS.
std::int32_t QueryFileSize(SharedFile& file, std::string_view location) {
  std::uint32_t old_position = 0;
  std::uint32_t length = 0;
  std::uint32_t back = 0;
  DosError error = Os().Seek(file.handle, kSeekFromCurrent, 0, old_position);
  if (error == kDosOk) error = Os().Seek(file.handle, kSeekFromEnd, 0, length);
  if (error == kDosOk)
    error = Os().Seek(file.handle, kSeekFromStart, static_cast<std::int32_t>(old_position), back);
  if (error != kDosOk) FatalIoStop(error, location);
  return static_cast<std::int32_t>(length);
}

}  // namespace

FileSharing& SharingOf(const SharedFile& file) {
  // A file used before it was assigned is a fault of the program, not of the
  // BBS's data: there is no sharing mode to open or lock it with.
  if (file.sharing == nullptr) std::abort();
  return *file.sharing;
}

void AssignFile(SharedFile& file, FileSharing& sharing, std::string_view name) {
  file.name.assign(name.substr(0, std::min(name.size(), kMaxPathName)));
  file.sharing = &sharing;
}

void NoteOpenFailure(FileSharing& sharing, std::string_view name, DosError error,
                     std::string_view problem) {
  sharing.OpenFailures.push_back(OpenFailure{std::string(name), error, std::string(problem)});
}

DosError OpenSharedFile(SharedFile& file) {
  DosHandle handle = 0;
  DosError error = Os().Open(file.name, SharingOf(file).FileOpenMode, handle);
  if (ReadCache* cache = SharingOf(file).cache; cache != nullptr) cache->Forget(file);
  if (error == kDosOk) {
    file.handle = handle;
    file.open = true;
  } else {
    NoteOpenFailure(SharingOf(file), file.name, error);
  }
  return error;
}

DosError CreateSharedFile(SharedFile& file) {
  DosHandle handle = 0;
  DosError error = Os().Create(file.name, 0, handle);
  // Created empty: nothing kept of the path holds any more.
  if (ReadCache* cache = SharingOf(file).cache; cache != nullptr) cache->ForgetPath(file.name);
  if (error == kDosOk) {
    file.handle = handle;
    file.open = true;
  }
  return error;
}

DosError CloseSharedFile(SharedFile& file) {
  if (!file.open) return kDosOk;
  if (file.sharing != nullptr && file.sharing->cache != nullptr) file.sharing->cache->Forget(file);
  file.open = false;  // whatever DOS answers, the handle is no longer ours
  // Its locks go with it; the handle's number may be given to another file.
  if (file.sharing != nullptr)
    std::erase_if(file.sharing->Held,
                  [&](const FileSharing::HeldRegion& r) { return r.handle == file.handle; });
  return Os().Close(file.handle);
}

std::int32_t SharedFileSize(SharedFile& file, std::string_view location) {
  ReadCache* cache = SharingOf(file).cache;
  std::int32_t length = 0;
  if (cache != nullptr && cache->Length(file, length)) return length;
  length = QueryFileSize(file, location);
  if (cache != nullptr) cache->KeptLength(file, length);
  return length;
}

void CheckDosVersion(const FileSharing& sharing) {
  const DosVersionNumber& v = sharing.DosVersion;
  bool sufficient =
      v.major > kLockingDosMajor || (v.major == kLockingDosMajor && v.minor >= kLockingDosMinor);
  if (sufficient) return;
  WriteErrorLn("DOS 3.3 or higher is required for running multinode systems.");
  Terminate(kFatalExitCode);
}

DosError LockRegion(FileSharing& sharing, std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                    std::uint32_t length, std::string_view file_name) {
  // A single-node system never locks: no DOS call, and no version gate, so it
  // runs on any DOS and without file-sharing support. A run that only reads
  // changes nothing that a lock would protect, and takes none either.
  if (!sharing.MultinodeMode || OpensReadOnly(sharing)) return kDosOk;
  CheckDosVersion(sharing);
  int attempts = 0;
  DosError error = kDosOk;
  LongWait wait;
  do {
    error = Os().LockRegion(mode, handle, offset, length);
    if (error != kDosOk) {
      ReportShareError(error);  // ends the program for 1, 6 and 36
      HonourBreak();
      if (mode == kLockRegion) {
        wait.Failed([&] {
          return (file_name.empty() ? std::string("a file") : std::string(file_name)) +
                 " is locked by another node; waiting for it (at most about 23 seconds)";
        });
      }
      WaitTicks(sharing.Tasker, RetryDelayTicks);
      ++attempts;
    }
  } while (error != kDosOk && attempts < kLockAttempts);
  if (error == kDosOk) {
    auto& held = sharing.Held;
    if (mode == kLockRegion) {
      held.push_back(FileSharing::HeldRegion{handle, offset, length});
    } else {
      std::erase_if(held, [&](const FileSharing::HeldRegion& r) {
        return r.handle == handle && r.offset == offset && r.length == length;
      });
    }
  }
  return error;
}

void ReportShareError(DosError error) {
  const char* line = nullptr;
  switch (error) {
    case kDosInvalidFunction:
      line = "Share not detected.  Load SHARE.EXE or equivalent.";
      break;
    case kDosInvalidHandle:
      line = "Invalid file handle";
      break;
    case kDosSharingBufferOverflow:
      line = "SHARE buffer overflow";
      break;
    default:
      return;
  }
  WriteErrorLn();
  WriteErrorLn(line);
  Terminate(kFatalExitCode);
}

void ReportFileError(const SharedFile& file, FileOperation operation, DosError error) {
  WriteErrorLn(std::string(OperationWord(operation)) + " Error " + std::to_string(error) +
               " on file " + FileNameOf(file));
  if (operation == FileOperation::kRead || operation == FileOperation::kWrite)
    Terminate(kFatalExitCode);
}

std::string FileNameOf(const SharedFile& file) {
  return file.name;
}

void SharedReadUnstaged(SharedFile& file, void* buffer, std::int32_t position,
                        std::uint16_t count) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  ReadCache* cache = SharingOf(file).cache;
  if (cache != nullptr && cache->Serve(file, position, bytes, count)) return;
  if (cache != nullptr && count > 0) {
    // The aligned block around the read, when the file holds it whole.
    const std::int64_t from = position - position % kReadAheadBytes;
    const std::int64_t end = std::int64_t{position} + count;
    const std::int64_t length = SharedFileSize(file, "SharedRead");
    const std::int64_t to = std::min<std::int64_t>(
        length, (end + kReadAheadBytes - 1) / kReadAheadBytes * kReadAheadBytes);
    if (position >= 0 && end <= to && to - from > count && to - from <= kLargestBlock) {
      const auto size = static_cast<std::uint16_t>(to - from);
      std::uint8_t* block = cache->Block(size);
      Transfer(file, block, static_cast<std::int32_t>(from), size, false);
      cache->KeptRead(file, static_cast<std::int32_t>(from), block, size);
      std::copy_n(block + (position - from), count, bytes);
      return;
    }
  }
  Transfer(file, bytes, position, count, false);
  if (cache != nullptr) cache->KeptRead(file, position, bytes, count);
}

bool SharedReadKept(SharedFile& file, void* buffer, std::int32_t position, std::uint16_t count) {
  ReadCache* cache = SharingOf(file).cache;
  return cache != nullptr &&
         cache->Serve(file, position, static_cast<std::uint8_t*>(buffer), count);
}

void SharedRead(SharedFile& file, void* buffer, std::int32_t position, std::uint16_t count) {
  SharedReadUnstaged(file, buffer, position, count);
  if (WriteStage* stage = SharingOf(file).stage; stage != nullptr)
    stage->ReadThrough(file, position, static_cast<std::uint8_t*>(buffer), count);
}

void SharedWrite(SharedFile& file, const void* buffer, std::int32_t position, std::uint16_t count) {
  auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
  if (WriteStage* stage = SharingOf(file).stage; stage != nullptr) {
    stage->Record(file, position, bytes, count);
    return;
  }
  // The transfer only reads from the buffer when writing.
  Transfer(file, bytes, position, count, true);
  if (ReadCache* cache = SharingOf(file).cache; cache != nullptr)
    cache->MadeWrite(file, position, bytes, count);
}

bool JoinedWritesPay(const SharedFile& file) {
  return Os().JoinedWritesPay(file.handle);
}

void CommitSharedFile(SharedFile& file) {
  const DosError error = Os().CommitFile(file.handle);
  if (error != kDosOk) ReportFileError(file, FileOperation::kWrite, error);
}

void RefreshFileSize(SharedFile& file) {
  // The repair writes; a handle opened for reading is left as it is, and the
  // one more attempt decides.
  if (OpensReadOnly(SharingOf(file))) return;
  // Past any read cache: the point is what the handles see now.
  if (ReadCache* cache = SharingOf(file).cache; cache != nullptr) cache->ForgetLength(file);
  std::int32_t seen_length = QueryFileSize(file, "RefreshFileSize");
  SharedFile current;
  AssignFile(current, SharingOf(file), FileNameOf(file));
  if (OpenSharedFile(current) != kDosOk) return;  // the caller's one more attempt decides
  std::int32_t true_length = QueryFileSize(current, "RefreshFileSize");
  // Writing back the bytes that are already there makes this handle's
  // length catch up without changing the file. A tail longer than one
  // 16-bit transfer is copied in several blocks; the bytes this handle holds
  // locked are stepped over, since the second handle may not read them.
  std::vector<std::uint8_t> block;
  for (std::int32_t at = seen_length; at < true_length;) {
    std::int32_t end = true_length;
    bool locked = false;
    for (const FileSharing::HeldRegion& r : SharingOf(file).Held) {
      if (r.handle != file.handle) continue;
      const std::int64_t from = r.offset;
      const std::int64_t to = from + r.length;
      if (from <= at && at < to) {
        at = static_cast<std::int32_t>(std::min<std::int64_t>(to, true_length));
        locked = true;
        break;
      }
      if (at < from && from < end) end = static_cast<std::int32_t>(from);
    }
    if (locked) continue;
    auto n = static_cast<std::uint16_t>(std::min(end - at, kLargestBlock));
    block.resize(n);
    // Straight to the files, past any stage: the bytes are already there,
    // and the point is this handle's length.
    Transfer(current, block.data(), at, n, false);
    Transfer(file, block.data(), at, n, true);
    at += n;
  }
  DosError error = CloseSharedFile(current);
  if (error != kDosOk) FatalIoStop(error, "RefreshFileSize");
}

void AbortDamagedData(const SharedFile& file, std::string_view problem) {
  WriteErrorLn("Damaged data in " + FileNameOf(file) + ": " + std::string(problem));
  Terminate(kDamagedDataExitCode);
}

}  // namespace postcull
