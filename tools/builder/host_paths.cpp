/*
 * Turns DOS paths into "/"-separated keys below an output root. The constructor normalizes the
 * drive directories and the current directory and records them as known; ResolveFile then starts
 * from one of them and walks the path a component at a time, with Spell choosing each spelling.
 * Directories it passes through join the known set, so an earlier call can decide the spelling a
 * later one gets.
 */
#include "tools/builder/host_paths.h"

#include <cctype>
#include <stdexcept>
#include <vector>

namespace postcull::builder {

namespace {

// Empty components vanish, so "A\\B/" gives A and B. A leading separator leaves no trace either,
// which is why ResolveFile tests for rooted paths beforehand.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Resolves dots by text alone: "a/./b/../c" becomes "a/c", and a ".." with nothing left to remove
// throws.
std::string Normalize(const std::string& path) {
  std::vector<std::string> kept;
  for (const std::string& c : Components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (kept.empty()) throw std::invalid_argument("path leaves the output root: " + path);
      kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const std::string& c : kept) out = JoinPath(out, c);
  return out;
}

}  // namespace

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

HostPaths::HostPaths(const std::map<char, std::string>& drives, const std::string& current_dir,
                     NameCase name_case)
    : current_dir_(Normalize(current_dir)), case_(name_case) {
  for (const auto& [letter, dir] : drives) {
    // Upper-casing the letter here matches the lookup in ResolveFile.
    drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = Normalize(dir);
    AddKnownDirectory(dir);
  }
  AddKnownDirectory(current_dir);
}

void HostPaths::AddKnownDirectory(const std::string& dir) {
  std::string d = Normalize(dir);
  // "a/b/c" registers itself, "a/b" and "a"; the root, an empty string, ends the loop and is not
  // stored.
  while (!d.empty()) {
    known_dirs_.insert(d);
    d = Parent(d);
  }
}

std::string HostPaths::Spell(const std::string& parent, const std::string& component) const {
  std::string want = Lower(component);
  for (const std::string& d : known_dirs_) {
    if (Parent(d) != parent) continue;
    // Skips the parent and its slash; below the root there is no slash to skip.
    std::string last = d.substr(parent.empty() ? 0 : parent.size() + 1);
    if (Lower(last) == want) return last;
  }
  return case_ == NameCase::kLower ? Lower(component) : Upper(component);
}

std::string HostPaths::ResolveFile(const std::string& dos_path) {
  std::string rest = dos_path;
  std::string base = current_dir_;
  if (rest.size() >= 2 && rest[1] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    auto it = drives_.find(letter);
    if (it == drives_.end()) {
      throw std::invalid_argument(std::string("no host directory for drive ") + letter + ": in " +
                                  dos_path);
    }
    base = it->second;
    rest = rest.substr(2);
  } else if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
    throw std::invalid_argument("a path rooted without a drive cannot be placed: " + dos_path);
  }
  std::vector<std::string> parts = Components(rest);
  // A bare "C:\" ends here, since nothing is left to name a file.
  if (parts.empty()) throw std::invalid_argument("no file name in " + dos_path);
  std::string cur = base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == ".") continue;
    if (p == "..") {
      if (cur.empty()) throw std::invalid_argument("path leaves the output root: " + dos_path);
      cur = Parent(cur);
      continue;
    }
    cur = JoinPath(cur, Spell(cur, p));
    // The last component names the file, so it is not recorded as a directory.
    if (i + 1 < parts.size()) known_dirs_.insert(cur);
  }
  return cur;
}

std::string HostPaths::InDirectory(const std::string& dir, const std::string& name) const {
  std::string d = Normalize(dir);
  return JoinPath(d, case_ == NameCase::kLower ? Lower(name) : Upper(name));
}

}  // namespace postcull::builder
