/*
 * Turns a DOS path that would not open into a host path and a reason. The path gets forward
 * slashes, its drive letter is checked against a host directory, and then ever shorter leading
 * parts are translated until one exists. The reason follows from where that walk stops and, when
 * the whole path exists, from the error passed in or a look at the file. No state is kept between
 * calls.
 */
#include "platform/host_open_failure.h"

#include <cctype>
#include <vector>

#include "platform/dos_path.h"
#include "platform/host_files.h"

namespace postcull {

namespace {

std::string WithSlashes(std::string_view dos_path) {
  std::string path(dos_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Leading slashes of `rest` go first, so "/srv/c" and "/BBS/X" give "/srv/c/BBS/X", and a `rest`
// of slashes alone gives `base` back. A base of "." is dropped, so a relative path is shown
// without "./".
std::string JoinHost(const std::string& base, std::string rest) {
  rest.erase(0, rest.find_first_not_of('/'));
  if (rest.empty()) return base;
  if (base.empty() || base == ".") return rest;
  return base.back() == '/' ? base + rest : base + "/" + rest;
}

}  // namespace

namespace {

std::optional<OpenFailureExplanation> Explain(std::string_view dos_path, DosError error) {
  std::string path = WithSlashes(dos_path);
  std::string prefix;  // the part no component search applies to: "C:", "/" or ""
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0])) != 0) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    std::string variable = DriveVariable(letter);
    // An unset variable and an empty one both become "", so both count as unmapped and try
    // UnmappedDriveRoot next.
    std::string root = HostVariable(variable).value_or("");
    std::string drive = std::string(1, letter) + ":";
    const bool mapped = !root.empty();
    if (!mapped) root = UnmappedDriveRoot(letter);
    if (root.empty()) {
      return OpenFailureExplanation{"", "drive " + drive + " is not mapped (set " + variable +
                                            " to the host directory of " + drive + ")"};
    }
    if (!IsHostDirectory(root)) {
      if (!mapped) {
        std::string reason = "drive ";
        reason += drive;
        reason += " does not exist (or set ";
        reason += variable;
        reason += " to the folder that stands for it)";
        return OpenFailureExplanation{JoinHost(root, path.substr(2)), reason};
      }
      return OpenFailureExplanation{
          JoinHost(root, path.substr(2)),
          "the host directory of drive " + drive + " (" + root + ") does not exist"};
    }
    prefix = path.substr(0, 2);
  } else if (!path.empty() && path[0] == '/') {
    prefix = "/";
  }
  std::vector<std::string> parts;
  // Empty components are skipped: "/a//b/" gives "a" and "b".
  for (std::size_t at = prefix.size(); at < path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // The longest leading run of components that exists on the host; the rest
  // is named as it was given.
  std::size_t found = parts.size();
  std::string base;
  DosError below = kDosOk;  // how the first missing component failed
  // Longest candidate first. For "/srv/bbs/x.dat" where only "/srv" exists, it stops at `found` 1
  // with `base` for "/srv", and `below` holds the error of "/srv/bbs", the last one tried. The
  // order matters: `below` must end as the error of the shortest failing candidate.
  for (;; --found) {
    std::string candidate = prefix;
    for (std::size_t i = 0; i < found; ++i) candidate += (i == 0 ? "" : "/") + parts[i];
    if (candidate.empty()) {
      // Not `base = "."`: g++ 12 at -O3 sees a false overlap (-Wrestrict) there.
      base.assign(1, '.');
      break;
    }
    HostPath host = TranslateDosPath(candidate, PathUse::kExisting);
    if (host.error == kDosOk) {
      base = host.path;
      break;
    }
    below = host.error;
    if (found == 0) break;
  }
  std::string rest;
  for (std::size_t i = found; i < parts.size(); ++i) rest += (i == found ? "" : "/") + parts[i];
  std::string host_path = JoinHost(base, rest);
  if (found == parts.size()) {
    // A link that was not followed is named as such; what it points at is
    // not looked at.
    if (error == kDosSymbolicLink) return OpenFailureExplanation{host_path, "is a symbolic link"};
    std::string reason = WhyHostFileDoesNotOpen(host_path);
    // nullopt makes HostPlatform::ExplainOpenFailure fall back to the base class's explanation.
    if (reason.empty()) return std::nullopt;
    return OpenFailureExplanation{host_path, reason};
  }
  if (below == kDosAccessDenied)
    return OpenFailureExplanation{host_path, "permission denied (" + base + " cannot be read)"};
  return OpenFailureExplanation{host_path, "not found"};
}

}  // namespace

std::optional<OpenFailureExplanation> ExplainHostOpenFailure(std::string_view dos_path,
                                                             DosError error) {
  std::optional<OpenFailureExplanation> explained = Explain(dos_path, error);
  // Converted once here, so that every return of Explain passes through HostPathShown.
  if (explained) explained->host_path = HostPathShown(explained->host_path);
  return explained;
}

}  // namespace postcull
