/*
 * Keeps the log in a file alone, through a C descriptor wrapped around a Windows handle. OpenFile
 * replaces the earlier descriptor only after both the handle and the new descriptor exist. Write
 * returns an empty string, as for success, when no file is open.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/host_run_log.h"
#include "platform/host_windows.h"

namespace postcull {

HostRunLog::~HostRunLog() {
  if (file_ >= 0) _close(file_);
}

std::string HostRunLog::OpenFile(const std::string& host_path) {
  const std::wstring wide = WidePath(host_path);
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WindowsErrorText(GetLastError());
  // On success the descriptor owns the handle and _close releases both, so CloseHandle is right
  // only on failure. _O_BINARY keeps "\n" a single byte.
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return "no descriptor for the log file";
  }
  if (file_ >= 0) _close(file_);
  file_ = fd;
  return "";
}

std::string HostRunLog::OpenSystemLog(int) {
  return "Windows has no system log of this kind; use --log FILE";
}

std::string HostRunLog::Write(std::string_view line) {
  if (file_ < 0) return "";
  const std::string text = std::string(line) + "\n";
  const int n = _write(file_, text.data(), static_cast<unsigned>(text.size()));
  if (n == static_cast<int>(text.size())) return "";
  return n < 0 ? WindowsErrorText(GetLastError())
               : std::string("written in part (the disk is full?)");
}

}  // namespace postcull
