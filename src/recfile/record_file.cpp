#include "recfile/record_file.h"

#include <cstring>

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace postcull {

std::uint16_t FileHeader::RecordSize() const {
  return LoadLE<std::uint16_t>(bytes.data() + kHeaderRecordSizeOffset);
}
std::int32_t FileHeader::DataOffset() const {
  return LoadLE<std::int32_t>(bytes.data() + kHeaderDataOffsetOffset);
}
RecordNumber FileHeader::FreeListHead() const {
  return LoadLE<std::int32_t>(bytes.data() + kHeaderFreeListOffset);
}
void FileHeader::SetRecordSize(std::uint16_t size) {
  StoreLE<std::uint16_t>(bytes.data() + kHeaderRecordSizeOffset, size);
}
void FileHeader::SetDataOffset(std::int32_t offset) {
  StoreLE<std::int32_t>(bytes.data() + kHeaderDataOffsetOffset, offset);
}
void FileHeader::SetFreeListHead(RecordNumber n) {
  StoreLE<std::int32_t>(bytes.data() + kHeaderFreeListOffset, n);
}

void InitRecordFiles(FileSharing& sharing) {
  sharing.DosVersion = Os().GetDosVersion();
  sharing.MultinodeMode = false;
}

void AssignRecordFile(RecordFile& rf, FileSharing& sharing, std::string_view name) {
  AssignFile(rf.file, sharing, name);
}

bool OpenRecordFile(RecordFile& rf) {
  rf.open = false;
  rf.lock_depth = 0;
  rf.count_while_locked = -1;
  rf.record_size = 0;
  rf.data_offset = 0;
  if (OpenSharedFile(rf.file) != kDosOk) return false;
  rf.open = true;
  // Record size and data offset must come from the file itself: a file too
  // short to hold a header, a header that cannot be locked to be read, or a
  // record size of 0 leave nothing to address records by, so the open fails
  // and the caller reports the file as one it could not open.
  const char* problem = nullptr;
  bool locked = true;
  if (SharedFileSize(rf.file, "OpenRecordFile") < kFileHeaderSize) {
    problem = "it is shorter than its 12-byte header";
  } else if (!ReadFileHeader(rf, rf.header)) {
    problem = "its header is locked by another node";
    locked = false;
  } else if (rf.header.RecordSize() == 0) {
    problem = "its header gives a record size of 0";
  }
  if (problem != nullptr) {
    NoteOpenFailure(SharingOf(rf.file), rf.file.name, kDosOk, problem);
    SharingOf(rf.file).OpenFailures.back().busy = !locked;
    CloseRecordFile(rf);
    return false;
  }
  rf.record_size = rf.header.RecordSize();
  rf.data_offset = rf.header.DataOffset();
  return true;
}

void CloseRecordFile(RecordFile& rf) {
  if (!rf.open) return;
  // However deep the nesting, the region is released once, so no end of the
  // program leaves another node waiting for it.
  if (rf.lock_depth > 0) {
    rf.lock_depth = 1;
    UnlockFile(rf);
  }
  CloseSharedFile(rf.file);  // errors ignored: there is nothing left to do about them
  rf.open = false;
}

bool TryLockFile(RecordFile& rf, DosError& error) {
  error = kDosOk;
  if (rf.lock_depth > 0) {
    ++rf.lock_depth;
    return true;
  }
  error =
      LockRegion(SharingOf(rf.file), kLockRegion, rf.file.handle, 0, kFileHeaderSize, rf.file.name);
  if (error != kDosOk) return false;
  rf.lock_depth = 1;
  rf.count_while_locked = -1;
  Os().Output().Hold();
  return true;
}

bool LockFile(RecordFile& rf) {
  DosError error = kDosOk;
  if (TryLockFile(rf, error)) return true;
  ReportFileError(rf.file, FileOperation::kLock, error);
  return false;
}

void UnlockFile(RecordFile& rf) {
  if (rf.lock_depth <= 0) return;
  --rf.lock_depth;
  if (rf.lock_depth > 0) return;
  rf.count_while_locked = -1;
  DosError error =
      LockRegion(SharingOf(rf.file), kUnlockRegion, rf.file.handle, 0, kFileHeaderSize);
  if (error != kDosOk) ReportFileError(rf.file, FileOperation::kUnlock, error);
  // With the region let go, what was written while it was held may wait for
  // its reader (the last region held lets it out).
  Os().Output().Release();
}

bool ReadFileHeader(RecordFile& rf, FileHeader& header) {
  if (!LockFile(rf)) return false;
  SharedRead(rf.file, header.bytes.data(), 0, kFileHeaderSize);
  rf.header = header;
  UnlockFile(rf);
  return true;
}

bool WriteFileHeader(RecordFile& rf, const FileHeader& header) {
  FileHeader copy = header;
  if (!LockFile(rf)) return false;
  SharedWrite(rf.file, copy.bytes.data(), 0, kFileHeaderSize);
  rf.header = copy;
  UnlockFile(rf);
  return true;
}

std::int32_t RecordOffset(const RecordFile& rf, RecordNumber n) {
  // 32-bit arithmetic that wraps as the BBS's own does, without signed overflow.
  std::uint32_t offset = (static_cast<std::uint32_t>(n) - 1u) * rf.record_size +
                         static_cast<std::uint32_t>(rf.data_offset);
  return static_cast<std::int32_t>(offset);
}

std::int32_t RecordCount(RecordFile& rf) {
  if (rf.lock_depth > 0 && rf.count_while_locked >= 0) return rf.count_while_locked;
  std::int64_t length = SharedFileSize(rf.file, "RecordCount");
  if (rf.record_size == 0) return 0;  // only a file that is not open has none
  const auto count = static_cast<std::int32_t>((length - rf.data_offset) / rf.record_size);
  if (rf.lock_depth > 0) rf.count_while_locked = count;
  return count;
}

void ReadRecord(RecordFile& rf, RecordNumber n, void* buffer) {
  SharedRead(rf.file, buffer, RecordOffset(rf, n), rf.record_size);
}

void WriteRecord(RecordFile& rf, RecordNumber n, const void* buffer) {
  SharedWrite(rf.file, buffer, RecordOffset(rf, n), rf.record_size);
}

void ReadRecordLink(RecordFile& rf, RecordNumber n, std::uint8_t (&link)[kRecordLinkSize]) {
  SharedRead(rf.file, link, RecordOffset(rf, n), kRecordLinkSize);
}

void WriteRecordLink(RecordFile& rf, RecordNumber n, const std::uint8_t (&link)[kRecordLinkSize]) {
  SharedWrite(rf.file, link, RecordOffset(rf, n), kRecordLinkSize);
}

bool FreeRecord(RecordFile& rf, RecordNumber n) {
  // The whole read-modify-write of the header happens under the lock, nested
  // inside the caller's, and the record is marked free only once the header
  // that lists it has been written: a header read or written without the
  // lock could undo another node's change to the free list.
  if (!LockFile(rf)) return false;
  bool freed = false;
  if (ReadFileHeader(rf, rf.header)) {
    RecordNumber next_free = rf.header.FreeListHead();
    rf.header.SetFreeListHead(n);
    if (WriteFileHeader(rf, rf.header)) {
      std::uint8_t link[kRecordLinkSize];
      ReadRecordLink(rf, n, link);
      link[kFreeMarkOffset] = kFreeRecordMark;
      StoreLE<std::int32_t>(link + kFreeNextOffset, next_free);
      WriteRecordLink(rf, n, link);
      freed = true;
    }
  }
  UnlockFile(rf);
  return freed;
}

}  // namespace postcull
