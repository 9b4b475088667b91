// The Windows side of the host platform (host_platform.h, host_native.h).
//
// Mapping, where it differs from the POSIX host:
//   DOS handle        = a number of the platform's own (the lowest free one
//                       from 5 up, as DOS hands them out), standing for a
//                       HANDLE of CreateFileW.
//   open 3Dh          = CreateFileW with FILE_SHARE_READ | FILE_SHARE_WRITE
//                       (and FILE_SHARE_DELETE, so that a name can go while a
//                       node has it open, as on POSIX): the deny-none mode of
//                       the program and the nodes. Every file is binary: the
//                       file calls have no text mode.
//   transfers         = ReadFile and WriteFile at an explicit offset
//                       (OVERLAPPED), one call each.
//   region lock 5Ch   = LockFileEx, exclusive, failing at once
//                       (LOCKFILE_FAIL_IMMEDIATELY); UnlockFileEx. Windows'
//                       locks are mandatory: bytes locked through one handle
//                       cannot be read or written through another, even in
//                       this process (ERROR_LOCK_VIOLATION, DOS error 33,
//                       which the shared-file layer waits out).
//   commit file 68h   = FlushFileBuffers; NTFS journals the new name itself.
//   boot identity     = the boot time the kernel keeps (SystemTimeOfDay).
//   errors            = Windows' error codes (DosErrorFromWindows).
//   Ctrl-Break        = a console control handler: Ctrl-C, Ctrl-Break, the
//                       console window closed, logoff and shutdown set the
//                       break flag; for the last three the handler waits a
//                       little, since Windows ends the process when it returns.
//   a closed pipe     = a write of standard output or error that fails with
//                       ERROR_NO_DATA, ERROR_BROKEN_PIPE or (Wine)
//                       ERROR_PIPE_NOT_CONNECTED sets the break flag, as
//                       SIGPIPE does on POSIX.
//   standard streams  = binary (the screen's lines end in CR LF already); a
//                       console is switched to UTF-8, and to ANSI sequences
//                       where it takes them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h names a macro DeleteFile, which would rename the platform's own.
#undef DeleteFile

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/dos_path.h"
#include "platform/host_native.h"
#include "platform/host_platform.h"
#include "platform/host_windows.h"

namespace postcull {

namespace {

constexpr DosError kDosInvalidAccessCode = 12;  // open mode with access bits 3
constexpr DosError kDosWriteFault = 29;
constexpr DosError kDosGeneralFailure = 31;
constexpr DosError kLastDosError = 88;  // Windows' file errors up to here are DOS's own
constexpr std::uint8_t kAccessMask = 0x03;
constexpr DosHandle kFirstHandle = 5;  // 0..4 are DOS's standard handles
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kAccessOf[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
// Windows ends the process this long after a close, logoff or shutdown event
// at the latest; the handler gives the program nearly all of it to end.
constexpr DWORD kCloseGraceMs = 4500;
// 100-nanosecond intervals from 1601 (FILETIME) to 1970.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

volatile LONG break_flag = 0;
HANDLE break_event = nullptr;  // set with the flag: a sleep ends at a break

void RaiseBreak() {
  InterlockedExchange(&break_flag, 1);
  if (break_event != nullptr) SetEvent(break_event);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  RaiseBreak();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(kCloseGraceMs);  // the program ends through its exit chain meanwhile
  return TRUE;
}

HANDLE HandleOf(host_native::NativeFile file) {
  return reinterpret_cast<HANDLE>(file);
}

OVERLAPPED At(std::uint32_t offset) {
  OVERLAPPED at{};
  at.Offset = offset;
  return at;
}

}  // namespace

// --- errors ----------------------------------------------------------------------

DosError DosErrorFromWindows(unsigned long error) {
  switch (error) {
    case ERROR_SUCCESS:
      return kDosOk;
    case ERROR_NOT_LOCKED:
      return kDosLockViolation;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_CANT_RESOLVE_FILENAME:
      return kDosPathNotFound;
    case ERROR_ALREADY_EXISTS:
      return kDosFileExists;
    default:
      return error <= kLastDosError ? static_cast<DosError>(error) : kDosGeneralFailure;
  }
}

// --- Ctrl-Break --------------------------------------------------------------------

void InstallBreakHandlers() {
  break_flag = 0;
  if (break_event == nullptr) break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (break_event != nullptr) ResetEvent(break_event);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool HostBreakPending() {
  return InterlockedCompareExchange(&break_flag, 0, 0) != 0;
}

void ClearHostBreak() {
  InterlockedExchange(&break_flag, 0);
  if (break_event != nullptr) ResetEvent(break_event);
}

// --- standard streams ----------------------------------------------------------------

void ReserveStandardDescriptors() {
  // No BBS file can take a standard stream's place here (files are HANDLEs,
  // not C descriptors). The streams are made binary: the screen writes its
  // own CR LF, and a text stream would double the CR.
  for (FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0) _setmode(fd, _O_BINARY);
  }
  if (_isatty(_fileno(stdout))) SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> HostArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(Utf8Text(wide[i]));
  LocalFree(wide);
  return arguments;
}

namespace host_native {

bool StdioHoldsBytes() {
  // The C runtime does not tell; what a write straight to the stream could
  // pass is therefore assumed to be there.
  return true;
}

void NoteOutputFailure() {
  // The reader of a pipe gone: Windows says ERROR_NO_DATA (the pipe is being
  // closed) or ERROR_BROKEN_PIPE, Wine ERROR_PIPE_NOT_CONNECTED.
  switch (_doserrno) {
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      RaiseBreak();
      return;
    default:
      if (errno == EPIPE) RaiseBreak();
  }
}

namespace {

// A console that shows ANSI sequences (virtual terminal processing on).
bool AnsiConsole(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace

bool StandardOutputIsTerminal() {
  return AnsiConsole(STD_OUTPUT_HANDLE);
}

bool StandardErrorIsTerminal() {
  return AnsiConsole(STD_ERROR_HANDLE);
}

timespec RealTime() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t t =
      (std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) - kUnixEpochIn100ns;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / 10000000);
  ts.tv_nsec = static_cast<long>(t % 10000000 * 100);
  return ts;
}

std::int64_t MonotonicUs() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // Seconds and the rest apart, so that the product never overflows.
  const std::int64_t f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  return count.QuadPart / f * 1000000 + count.QuadPart % f * 1000000 / f;
}

void SleepFor(std::int64_t nanos, CallLog& log) {
  const std::int64_t ms = std::max<std::int64_t>((nanos + 999999) / 1000000, 1);
  std::fflush(stdout);  // what the screen shows should be visible while we wait
  log.Count(HostCall::kSleep);
  if (break_event != nullptr) {
    WaitForSingleObject(break_event, static_cast<DWORD>(ms));
  } else {
    Sleep(static_cast<DWORD>(ms));
  }
}

LocalFields LocalTimeOf(time_t seconds) {
  tm local{};
  localtime_s(&local, &seconds);
  LocalFields f;
  f.year = local.tm_year + 1900;
  f.month = local.tm_mon + 1;
  f.mday = local.tm_mday;
  f.wday = local.tm_wday;
  f.hour = local.tm_hour;
  f.minute = local.tm_min;
  f.second = local.tm_sec;
  tm as_utc = local;
  f.utc_offset_minutes = static_cast<std::int32_t>((_mkgmtime(&as_utc) - seconds) / 60);
  return f;
}

DosError ReadAt(NativeFile file, void* buffer, std::uint16_t count, std::uint32_t position,
                std::uint16_t& done, CallLog& log) {
  OVERLAPPED at = At(position);
  DWORD n = 0;
  log.Count(HostCall::kRead);
  if (!ReadFile(HandleOf(file), buffer, count, &n, &at)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return DosErrorFromWindows(error);
    n = 0;  // at or past the end: no bytes, as DOS reads there
  }
  done = static_cast<std::uint16_t>(n);
  return kDosOk;
}

DosError WriteAt(NativeFile file, const void* buffer, std::uint16_t count, std::uint32_t position,
                 std::uint16_t& done, CallLog& log) {
  OVERLAPPED at = At(position);
  DWORD n = 0;
  log.Count(HostCall::kWrite);
  if (!WriteFile(HandleOf(file), buffer, count, &n, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return kDosOk;
    return DosErrorFromWindows(error);
  }
  done = static_cast<std::uint16_t>(n);
  return kDosOk;
}

DosError LengthOf(NativeFile file, std::int64_t& length) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(HandleOf(file), &size)) return DosErrorFromWindows(GetLastError());
  length = size.QuadPart;
  return kDosOk;
}

DosError LockBytes(NativeFile file, bool lock, std::uint32_t offset, std::uint32_t length,
                   CallLog& log) {
  OVERLAPPED at = At(offset);
  log.Count(lock ? HostCall::kLock : HostCall::kUnlock);
  const BOOL done =
      lock ? LockFileEx(HandleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                        length, 0, &at)
           : UnlockFileEx(HandleOf(file), 0, length, 0, &at);
  if (done) return kDosOk;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING || error == ERROR_NOT_LOCKED)
    return kDosLockViolation;
  return DosErrorFromWindows(error);
}

void CloseFile(NativeFile file) {
  CloseHandle(HandleOf(file));
}

}  // namespace host_native

// --- HostPlatform: the calls that name files -----------------------------------------

DosError HostPlatform::Adopt(std::intptr_t native, const std::string& path, DosHandle& handle,
                             bool created, bool) {
  HANDLE h = reinterpret_cast<HANDLE>(native);
  log_.Count(HostCall::kOpenCheck);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // DOS opens files only: a directory or a device (NUL, CON, a pipe) under
    // the name is "access denied".
    CloseHandle(h);
    return kDosAccessDenied;
  }
  DosHandle number = kFirstHandle;
  while (files_.count(number) != 0) {
    if (number == std::numeric_limits<DosHandle>::max()) {
      CloseHandle(h);
      return kDosTooManyOpenFiles;
    }
    ++number;
  }
  OpenFile& file = files_[number];
  file = OpenFile{};
  file.path = path;
  file.created = created;
  file.native = native;
  log_.RecordOpen(number, path, created);
  handle = number;
  return kDosOk;
}

namespace {

// CreateFileW of a host path, with Windows' last error in `error` taken at
// once (on success ERROR_ALREADY_EXISTS tells that OPEN_ALWAYS found the
// file); INVALID_HANDLE_VALUE when it failed.
HANDLE OpenHost(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                DWORD& error) {
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                         flags == 0 ? FILE_ATTRIBUTE_NORMAL : flags, nullptr);
  error = GetLastError();
  return h;
}

bool IsLink(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::intptr_t Native(HANDLE h) {
  return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

DosError HostPlatform::Open(std::string_view path, std::uint8_t mode, DosHandle& handle) {
  EndClockPolling();
  const std::uint8_t access = mode & kAccessMask;
  if (access > 2) return kDosInvalidAccessCode;
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  DWORD error = 0;
  log_.Count(HostCall::kOpen);
  HANDLE h = OpenHost(host.path, kAccessOf[access], OPEN_EXISTING, 0, error);
  if (h == INVALID_HANDLE_VALUE) return DosErrorFromWindows(error);
  return Adopt(Native(h), host.path, handle);
}

DosError HostPlatform::Create(std::string_view path, std::uint16_t attributes, DosHandle& handle) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kCreate);
  if (host.error != kDosOk) return host.error;
  // A read-only attribute makes the new file read-only; the handle is still
  // read/write, as under DOS.
  const DWORD flags = (attributes & kAttrReadOnly) ? FILE_ATTRIBUTE_READONLY : 0;
  DWORD error = 0;
  log_.Count(HostCall::kOpen);
  HANDLE h = OpenHost(host.path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, flags, error);
  if (h == INVALID_HANDLE_VALUE) return DosErrorFromWindows(error);
  return Adopt(Native(h), host.path, handle, true);
}

DosError HostPlatform::OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                                DosHandle& handle) {
  EndClockPolling();
  const std::uint8_t access = mode & kAccessMask;
  if (access > 2) return kDosInvalidAccessCode;
  const bool no_follow = (how & kOpenNoFollow) != 0;
  const DWORD follow = no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  // As on POSIX: the creation is exclusive, except for an open-or-create
  // that follows links. None truncates.
  const bool exclusive = no_follow || (how & kOpenExisting) == 0;
  const PathUse use = (how & kNameAsGiven) != 0 ? PathUse::kCreateAsGiven : PathUse::kCreate;
  DosError error = kDosFileNotFound;
  for (int round = 0; round < 2; ++round) {
    if ((how & kOpenExisting) != 0) {
      HostPath host = TranslateDosPath(path, PathUse::kExisting);
      error = host.error;
      if (error == kDosOk) {
        DWORD why = 0;
        log_.Count(HostCall::kOpen);
        HANDLE h = OpenHost(host.path, kAccessOf[access], OPEN_EXISTING, follow, why);
        if (h != INVALID_HANDLE_VALUE) {
          if (no_follow && IsLink(h)) {
            CloseHandle(h);
            return kDosSymbolicLink;
          }
          return Adopt(Native(h), host.path, handle);
        }
        error = DosErrorFromWindows(why);
      }
      if (error != kDosFileNotFound) return error;
    }
    if ((how & kCreateAbsent) == 0) return error;
    HostPath host = TranslateDosPath(path, use);
    if (host.error != kDosOk) return host.error;
    DWORD why = 0;
    log_.Count(HostCall::kOpen);
    HANDLE h =
        OpenHost(host.path, kAccessOf[access], exclusive ? CREATE_NEW : OPEN_ALWAYS, follow, why);
    if (h != INVALID_HANDLE_VALUE) {
      const bool made = exclusive || why != ERROR_ALREADY_EXISTS;
      return Adopt(Native(h), host.path, handle, made);
    }
    if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) return DosErrorFromWindows(why);
    error = kDosFileExists;
    if ((how & kOpenExisting) == 0) return error;
  }
  return error;
}

DosError HostPlatform::FindNoFollow(std::string_view path) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  log_.Count(HostCall::kFind);
  const std::wstring wide = WidePath(host.path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return DosErrorFromWindows(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return kDosSymbolicLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kDosAccessDenied : kDosOk;
}

DosError HostPlatform::FindFirst(std::string_view path, std::uint16_t, FoundFile& found) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  log_.Count(HostCall::kFind);
  const std::wstring wide = WidePath(host.path);
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return DosErrorFromWindows(GetLastError());
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kDosNoMoreFiles;
  const std::uint64_t size = std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  found.size = size > std::numeric_limits<std::uint32_t>::max()
                   ? std::numeric_limits<std::uint32_t>::max()
                   : static_cast<std::uint32_t>(size);
  found.attributes =
      kAttrArchive | ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? kAttrReadOnly : 0);
  const std::size_t slash = host.path.find_last_of("/\\");
  found.name = slash == std::string::npos ? host.path : host.path.substr(slash + 1);
  return kDosOk;
}

DosError HostPlatform::DeleteFile(std::string_view path) {
  EndClockPolling();
  HostPath host = TranslateDosPath(path, PathUse::kExisting);
  if (host.error != kDosOk) return host.error;
  const std::wstring wide = WidePath(host.path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kDosAccessDenied;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return kDosSymbolicLink;
  }
  log_.Count(HostCall::kDelete);
  log_.RecordDelete(host.path);
  if (!DeleteFileW(wide.c_str())) return DosErrorFromWindows(GetLastError());
  return kDosOk;
}

DosError HostPlatform::CommitFile(DosHandle handle) {
  EndClockPolling();
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  log_.Count(HostCall::kSync);
  log_.Record(RecordOp::kSync, handle, 0, 0);
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file->native))) {
    const DWORD error = GetLastError();
    return error == ERROR_WRITE_FAULT ? kDosWriteFault : DosErrorFromWindows(error);
  }
  // A new file's name is in NTFS's journal, which the flush commits with it.
  file->created = false;
  return kDosOk;
}

std::string HostPlatform::ReadBootIdentity() {
  // SystemTimeOfDayInformation (3): its first field is the boot time, the
  // same for every process until the machine restarts.
  struct TimeOfDay {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
  };
  using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "";
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return "";
  TimeOfDay info{};
  ULONG length = 0;
  if (query(3, &info, sizeof info, &length) != 0 || info.boot_time.QuadPart == 0) return "";
  return "windows-boot-" + std::to_string(info.boot_time.QuadPart);
}

}  // namespace postcull
