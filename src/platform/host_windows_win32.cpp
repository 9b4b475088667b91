/*
 * Converts text between UTF-8 and UTF-16 and words Windows error numbers as readable reasons. Both
 * conversions call the system twice, first to measure and then to fill. WindowsErrorText answers
 * common errors itself and asks the system about the rest, passing its wide message through
 * Utf8Text.
 */
#include <windows.h>

#include "platform/host_windows.h"

namespace postcull {

std::wstring WideText(std::string_view utf8) {
  // The system call rejects a zero length, so empty input is answered here.
  if (utf8.empty()) return {};
  // Given an explicit length, n counts no terminating zero: the bytes C3 A9 give n = 1.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8Text(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

std::string WindowsErrorText(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_SHARING_VIOLATION:
      return "in use by another program (sharing violation)";
    case ERROR_LOCK_VIOLATION:
      return "locked by another program";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_NOT_READY:
      return "the drive is not ready";
    default:
      break;
  }
  // The system allocates this buffer and stores its address here; it must be released with
  // LocalFree, after the text is copied.
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? Utf8Text(std::wstring_view(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break, which would split the reason from
  // the number added below.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "Windows error";
  return message + " (error " + std::to_string(error) + ")";
}

}  // namespace postcull
