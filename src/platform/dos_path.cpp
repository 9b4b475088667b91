#include "platform/dos_path.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/host_files.h"

namespace postcull {

namespace {

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IsLetter(char c) {
  return UpperAscii(c) >= 'A' && UpperAscii(c) <= 'Z';
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

std::string Join(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

enum class LetterCase { kNone, kLower, kUpper, kMixed };

LetterCase CaseOf(std::string_view name) {
  bool lower = false;
  bool upper = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return LetterCase::kMixed;
  if (lower) return LetterCase::kLower;
  if (upper) return LetterCase::kUpper;
  return LetterCase::kNone;
}

// The name a new file gets in a directory whose entries are `names`: the case
// they all share, or the given case when they share none.
std::string NameForNewFile(const std::vector<std::string>& names, std::string_view given) {
  LetterCase common = LetterCase::kNone;
  for (const auto& n : names) {
    LetterCase c = CaseOf(n);
    if (c == LetterCase::kNone) continue;
    if (common == LetterCase::kNone) {
      common = c;
    } else if (common != c) {
      common = LetterCase::kMixed;
    }
  }
  std::string out(given);
  if (common == LetterCase::kLower) {
    for (char& c : out) c = LowerAscii(c);
  } else if (common == LetterCase::kUpper) {
    for (char& c : out) c = UpperAscii(c);
  }
  return out;
}

// The name as DOS keeps it: at most 8 characters before the first dot and 3
// after it; DOS cuts a longer name given to an open to that form.
std::string CutTo83(std::string_view name) {
  std::size_t dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  std::string cut(stem.substr(0, std::min<std::size_t>(stem.size(), 8)));
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    ext = ext.substr(0, std::min<std::size_t>(ext.find('.'), ext.size()));
    cut += '.';
    cut.append(ext.substr(0, std::min<std::size_t>(ext.size(), 3)));
  }
  return cut;
}

}  // namespace

std::string DriveVariable(char letter) {
  return std::string(kDriveVariablePrefix) + UpperAscii(letter);
}

HostPath TranslateDosPath(std::string_view dos_path, PathUse use) {
  std::string path(dos_path);
  for (char& c : path)
    if (c == '\\') c = '/';

  std::string base;  // the host directory resolved so far ("" = current directory)
  std::string_view rest = path;
  bool on_drive = false;
  if (rest.size() >= 2 && rest[1] == ':' && IsLetter(rest[0])) {
    char letter = UpperAscii(rest[0]);
    std::string root = HostVariable(DriveVariable(letter)).value_or("");
    if (root.empty()) root = UnmappedDriveRoot(letter);
    if (root.empty()) {
      // Said by whoever reports the failure (ExplainOpenFailure names the
      // variable to set), once, beside the BBS's own failure line.
      return {kDosInvalidDrive, {}};
    }
    base = root;
    on_drive = true;
    rest.remove_prefix(2);
  } else if (!rest.empty() && rest.front() == '/') {
    base = "/";
  } else if (rest.empty()) {
    return {kDosFileNotFound, {}};
  }

  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  bool names_directory = !path.empty() && path.back() == '/';

  // On a drive, ".." climbs within the drive as DOS climbs: at the root it
  // stays there, so no path from a BBS file reaches outside the directory
  // that stands in for the drive.
  std::vector<std::string> below_root;  // directories entered below the drive's root
  const std::string drive_root = base;

  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size() && !names_directory;
    if (on_drive && (parts[i] == "." || parts[i] == "..")) {
      if (parts[i] == ".." && !below_root.empty()) below_root.pop_back();
      base = drive_root;
      for (const std::string& d : below_root) base = Join(base, d);
      continue;
    }
    std::string exact = Join(base, parts[i]);
    const HostLook look = LookAtHostPath(exact);
    if (look == HostLook::kExists || parts[i] == "." || parts[i] == "..") {
      base = exact;
      if (on_drive) below_root.emplace_back(parts[i]);
      continue;
    }
    if (look == HostLook::kNotADirectory) return {kDosPathNotFound, {}};
    bool denied = false;
    auto names = ListHostDirectory(base, denied);
    if (!names) return {denied ? kDosAccessDenied : kDosPathNotFound, {}};
    auto find = [&names](std::string_view wanted) {
      const std::string* match = nullptr;
      for (const auto& n : *names)
        if (SameIgnoringCase(n, wanted) && (match == nullptr || n < *match)) match = &n;
      return match;
    };
    const std::string* match = find(parts[i]);
    // A name too long for DOS is opened as DOS would open it: cut to 8.3.
    if (match == nullptr) {
      const std::string cut = CutTo83(parts[i]);
      if (cut != parts[i]) match = find(cut);
    }
    if (match != nullptr) {
      base = Join(base, *match);
      if (on_drive) below_root.push_back(*match);
    } else if (last && use == PathUse::kCreateAsGiven && !on_drive) {
      base = Join(base, parts[i]);
    } else if (last && use != PathUse::kExisting) {
      base = Join(base, NameForNewFile(*names, parts[i]));
    } else {
      return {last ? kDosFileNotFound : kDosPathNotFound, {}};
    }
  }
  if (base.empty()) return {kDosOk, std::string(1, '.')};
  return {kDosOk, base};
}

}  // namespace postcull
