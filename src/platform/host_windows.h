// Windows' own terms for the Windows host (the *_win32.cpp files of this
// directory): the program's paths and texts are UTF-8, Windows' are wide
// (UTF-16); its errors are numbers with texts of their own.
#pragma once

#include <string>
#include <string_view>

namespace postcull {

// UTF-8 <-> UTF-16. A byte sequence that is no UTF-8 becomes U+FFFD.
std::wstring WideText(std::string_view utf8);
std::string Utf8Text(std::wstring_view wide);
// A host path for the wide file calls: UTF-8 turned wide, '/' kept (Windows
// takes both separators).
inline std::wstring WidePath(const std::string& host_path) {
  return WideText(host_path);
}

// The reason of a Windows error as the POSIX host words the same failure
// ("No such file or directory", "Permission denied", ...), else Windows' own
// message with its number.
std::string WindowsErrorText(unsigned long error);

}  // namespace postcull
