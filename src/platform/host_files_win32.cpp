/*
 * Answers the path and environment questions through the wide Windows calls, turning UTF-8 into
 * wide text on the way in and names and values back on the way out. The checks on a single path
 * start from Attributes, which hands back the file attributes together with the error of that same
 * call. No state is kept between calls.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/host_files.h"
#include "platform/host_windows.h"

namespace postcull {

namespace {

// The attributes of a path; on false `error` is Windows' last error, taken
// at once.
bool Attributes(const std::string& host_path, DWORD& attributes, DWORD& error) {
  // A named string lives until the return, so it is freed only after GetLastError has been read; a
  // temporary would be freed before, and that could change the error.
  const std::wstring wide = WidePath(host_path);
  attributes = GetFileAttributesW(wide.c_str());
  error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
  return attributes != INVALID_FILE_ATTRIBUTES;
}

bool Attributes(const std::string& host_path, DWORD& attributes) {
  DWORD ignored = 0;
  return Attributes(host_path, attributes, ignored);
}

// The directory of a path (what comes before its last separator).
std::string Parent(const std::string& host_path) {
  // "C:/a/b.txt" gives "C:/a", and a bare "b.txt" gives ".".
  const std::size_t at = host_path.find_last_of("/\\");
  return at == std::string::npos ? std::string(".") : host_path.substr(0, at);
}

}  // namespace

HostLook LookAtHostPath(const std::string& host_path) {
  DWORD attributes = 0;
  DWORD error = 0;
  if (Attributes(host_path, attributes, error)) return HostLook::kExists;
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    // Windows says "path not found" both for a missing directory and for a
    // file where a directory should be; the parent tells them apart.
    DWORD parent = 0;
    // For "C:/a/b" where "C:/a" is a file, the parent has attributes without the directory bit,
    // which gives kNotADirectory; where "C:/a" is missing, this lookup fails too and the answer is
    // kAbsent.
    if (Attributes(Parent(host_path), parent) && (parent & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return HostLook::kNotADirectory;
  }
  return HostLook::kAbsent;
}

bool IsHostDirectory(const std::string& host_path) {
  DWORD attributes = 0;
  return Attributes(host_path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::vector<std::string>> ListHostDirectory(const std::string& dir, bool& denied) {
  denied = false;
  // The "." also keeps back() valid below, as it may not be called on an empty string.
  std::string pattern = dir.empty() ? std::string(".") : dir;
  if (pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
  pattern += '*';
  WIN32_FIND_DATAW found{};
  const std::wstring wide = WidePath(pattern);
  HANDLE find = FindFirstFileW(wide.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Other directories hold at least "." and "..", which the pattern matches; a drive root has
    // neither, so an empty one finds nothing at all.
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // empty (a root)
    denied = error == ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  std::vector<std::string> names;
  // FindFirstFileW has already filled in the first entry, so it is taken before the next is asked
  // for.
  do {
    const std::string name = Utf8Text(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

std::optional<std::string> HostVariable(std::string_view name) {
  const wchar_t* value = _wgetenv(WideText(name).c_str());
  if (value == nullptr) return std::nullopt;
  return Utf8Text(value);
}

std::string UnmappedDriveRoot(char letter) {
  // The slash matters: "D:" alone means the current directory of that drive, "D:/" its root.
  return std::string(1, letter) + ":/";
}

std::string HostPathShown(std::string host_path) {
  for (char& c : host_path)
    if (c == '/') c = '\\';
  return host_path;
}

std::string WhyHostFileDoesNotOpen(const std::string& host) {
  DWORD attributes = 0;
  DWORD error = 0;
  if (!Attributes(host, attributes, error)) return WindowsErrorText(error);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "is a directory";
  const std::wstring wide = WidePath(host);
  // Reading comes first, so a failure in the second round means that only writing is refused.
  for (const DWORD access : {GENERIC_READ, GENERIC_READ | GENERIC_WRITE}) {
    HANDLE h =
        CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Device names such as NUL can be opened like files; only the type of the open handle shows
      // that they are not on a disk.
      const DWORD type = GetFileType(h);
      CloseHandle(h);
      if (type != FILE_TYPE_DISK) return "is not a regular file";
      continue;
    }
    error = GetLastError();
    const bool writing = (access & GENERIC_WRITE) != 0;
    if (error == ERROR_ACCESS_DENIED) {
      // Windows reports access denied both for the read-only attribute and for missing rights, so
      // the attributes read at the start decide which text is given.
      if (writing && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return "read-only file (it is opened for reading and writing)";
      return writing ? "permission denied (it is opened for reading and writing)"
                     : "permission denied";
    }
    if (error == ERROR_WRITE_PROTECT)
      return "read-only file system (it is opened for reading and writing)";
    return WindowsErrorText(error);
  }
  return "";
}

}  // namespace postcull
