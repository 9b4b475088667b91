// The file access of the live writer: one record file of a base on disk, shared with the
// BBS nodes and POSTCULL, as a node has it open.
//
// The live writer (live_writer.h) reads and changes a base only through this interface,
// so that one writer serves two callers: the builder's tests, through HostLiveFile below
// (POSIX, no code of the program), and the node simulator (tools/nodesim), which
// implements it over the program's record-file layer with its region locks and retries.
//
// Lock protocol: a node holds the write lock on bytes 0..11 (the FileHeader,
// kLockRegionSize bytes) of a record file while it changes that file's structure; Lock
// takes it, Unlock lets it go. Locks are not nested here: the writer takes each one once.
//
// Errors: a transfer that cannot be made whole throws LiveError; so does a lock that an
// implementation gives up on, when it reports that by throwing rather than by false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace postcull::builder {

inline constexpr std::size_t kLockRegionSize = 12;  // bytes 0..11, the FileHeader

class LiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LiveFileAccess {
 public:
  virtual ~LiveFileAccess() = default;
  // The path the file was opened by; its last component (after '/' or '\') is the DOS
  // file name that seeds the filler of fresh records.
  virtual const std::string& Path() const = 0;
  // The write lock on bytes 0..11: true once held, false when it was not granted.
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
  // Exactly n bytes at byte position pos, or LiveError.
  virtual void ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) = 0;
  virtual void WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) = 0;
  // The length of the file now.
  virtual std::int64_t Size() = 0;
};

// A host file opened read/write by path, with open-file-description locks (F_OFD_SETLK /
// F_OFD_SETLKW): DOS region locks under dosemu2 (OFD) and DOSBox-X (classic) both
// conflict with them, and they belong to this open file only, so closing another
// descriptor of the same file cannot drop them. The constructor throws LiveError when the
// file cannot be opened; the destructor releases a lock still held.
class HostLiveFile final : public LiveFileAccess {
 public:
  // wait: Lock waits until the lock is granted; otherwise it fails at once when another
  // process holds it.
  HostLiveFile(const std::string& path, bool wait);
  ~HostLiveFile() override;
  HostLiveFile(const HostLiveFile&) = delete;
  HostLiveFile& operator=(const HostLiveFile&) = delete;

  const std::string& Path() const override { return path_; }
  bool Lock() override;
  void Unlock() override;
  void ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) override;
  void WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) override;
  std::int64_t Size() override;

 private:
  std::string path_;
  bool wait_;
  int fd_ = -1;
  bool locked_ = false;
};

// The region lock of a record file's FileHeader on a descriptor, for tests that want to
// hold it as another node would. Returns false when it is not granted (or, with wait, on
// an error).
bool LockFileHeader(int fd, bool wait);
void UnlockFileHeader(int fd);

}  // namespace postcull::builder
