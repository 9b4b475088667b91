// The POSIX side of FileMap (file_map.h): mmap of a descriptor, copies that a
// SIGBUS cannot turn into the end of the process.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/file_map.h"

namespace postcull {

namespace {

#ifdef __linux__
// File systems whose mapped pages are the page cache that read() and write()
// use, on this host alone (statfs f_type).
constexpr long kSharedCacheFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // F2FS
};

bool SharesItsPageCache(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  for (long type : kSharedCacheFileSystems)
    if (static_cast<long>(fs.f_type) == type) return true;
  return false;
}
#else
bool SharesItsPageCache(int) {
  return false;  // not known: every transfer a call
}
#endif

// The process owns the fault handler, and each thread its one guarded copy:
// a SIGBUS raised inside it jumps back out of the copy.
thread_local sigjmp_buf* volatile guarded_copy = nullptr;
struct sigaction earlier_handler {};

extern "C" void OnMappedFault(int signal, siginfo_t* info, void* context) {
  if (guarded_copy != nullptr) siglongjmp(*guarded_copy, 1);
  // Not a copy of ours: whatever handled the signal before (a sanitizer's
  // report, or the default end of the process) handles it.
  if ((earlier_handler.sa_flags & SA_SIGINFO) != 0 && earlier_handler.sa_sigaction != nullptr) {
    earlier_handler.sa_sigaction(signal, info, context);
    return;
  }
  if (earlier_handler.sa_handler != SIG_DFL && earlier_handler.sa_handler != SIG_IGN) {
    earlier_handler.sa_handler(signal);
    return;
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  raise(signal);
}

void InstallFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction handler {};
    handler.sa_sigaction = OnMappedFault;
    // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked
    // (siglongjmp without a saved mask does not restore one).
    handler.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGBUS, &handler, &earlier_handler);
  });
}

// Runs `copy` (copies between memory and a mapping, nothing else) so that a
// SIGBUS inside it ends the copy and makes this false, instead of ending the
// process. The fences keep the copy between the two stores of the guard:
// memcpy touches nothing but its arguments, so without them the stores could
// be moved or dropped.
template <typename Copy>
bool Guarded(Copy&& copy) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    guarded_copy = nullptr;
    return false;
  }
  guarded_copy = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guarded_copy = nullptr;
  return true;
}

// The `count` bytes of `from` at byte `offset` of the `width` bytes at `at`
// (16 or 32, StoreBytes()), the others as they are, written by one store
// instruction: a kill or a fault leaves all of them written or none.
void StoreWhole(unsigned char* at, std::uint32_t width, const void* from, std::uint32_t offset,
                std::uint32_t count) {
  unsigned char bytes[kMostStoreBytes];
  std::memcpy(bytes, at, width);
  std::memcpy(bytes + offset, from, count);
#if defined(__x86_64__)
  // movdqu, vmovdqu: 16 or 32 bytes at any address in one instruction; an
  // instruction that faults has written nothing. vzeroupper leaves the
  // vector registers as code without AVX expects them.
  if (width == 32) {
    asm volatile(
        "vmovdqu (%1), %%ymm0\n\t"
        "vmovdqu %%ymm0, (%0)\n\t"
        "vzeroupper"
        :
        : "r"(at), "r"(bytes)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
  } else {
    asm volatile(
        "movdqu (%1), %%xmm0\n\t"
        "movdqu %%xmm0, (%0)"
        :
        : "r"(at), "r"(bytes)
        : "xmm0", "memory");
  }
#else
  std::memcpy(at, bytes, width);  // never reached: StoreBytes() is 0 here
#endif
}

}  // namespace

std::uint32_t StoreBytes() {
#if defined(__x86_64__)
  // The processor's AVX, and the system's saving of its registers (which
  // the compiler's own check includes).
  static const std::uint32_t bytes = __builtin_cpu_supports("avx") ? 32 : 16;
  return bytes;
#else
  return 0;
#endif
}

bool FileMap::Takes(std::intptr_t native, CallLog& log) {
  log.Count(HostCall::kMap);  // fstatfs
  return SharesItsPageCache(static_cast<int>(native));
}

std::unique_ptr<FileMap> FileMap::Map(std::intptr_t native, std::int64_t length, bool writable,
                                      CallLog& log) {
  const int fd = static_cast<int>(native);
  if (length <= 0) return nullptr;
  if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(SIZE_MAX)) return nullptr;
  log.Count(HostCall::kMap);
  void* base = mmap(nullptr, static_cast<std::size_t>(length),
                    writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  InstallFaultHandler();
  return std::unique_ptr<FileMap>(
      new FileMap(static_cast<unsigned char*>(base), length, writable, log));
}

FileMap::~FileMap() {
  log_.Count(HostCall::kMap);
  munmap(base_, static_cast<std::size_t>(length_));
}

void FileMap::Touched(std::uint32_t position, std::uint32_t count) {
  if (count == 0) return;
  for (std::uint32_t page = position / kMappedPageBytes;
       page <= (position + count - 1) / kMappedPageBytes; ++page) {
    std::uint64_t& word = touched_[page / 64];
    const std::uint64_t bit = std::uint64_t{1} << (page % 64);
    if ((word & bit) != 0) continue;
    word |= bit;
    ++resident_pages_;
  }
  if (resident_pages_ < kResidentPages) return;
  // The mapped pages back to the page cache: the process's resident memory
  // does not grow with the file. A shared mapping's dirty pages stay dirty.
  log_.Count(HostCall::kMap);
  madvise(base_, static_cast<std::size_t>(length_), MADV_DONTNEED);
  std::fill(touched_.begin(), touched_.end(), 0);
  resident_pages_ = 0;
}

bool FileMap::Read(void* buffer, std::uint32_t count, std::uint32_t position) {
  if (!Guarded([&] { std::memcpy(buffer, base_ + position, count); })) return false;
  Touched(position, count);
  return true;
}

bool FileMap::Write(const void* buffer, std::uint32_t count, std::uint32_t position) {
  dirty_ = true;
  // The narrowest store that holds the write (16 bytes unless it is longer),
  // starting at the write or ending at the end of the file.
  const std::uint32_t width = count <= 16 ? 16 : store_bytes_;
  const auto at =
      static_cast<std::uint32_t>(std::min<std::int64_t>(position, length_ - std::int64_t{width}));
  if (!Guarded([&] { StoreWhole(base_ + at, width, buffer, position - at, count); })) return false;
  Touched(at, width);
  return true;
}

bool FileMap::Sync() {
  if (!dirty_) return true;
  log_.Count(HostCall::kMap);
  if (msync(base_, static_cast<std::size_t>(length_), MS_SYNC) != 0) return false;
  dirty_ = false;
  return true;
}

}  // namespace postcull
