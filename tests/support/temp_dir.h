// A scratch directory for the tests that need real files: made fresh and empty
// under the system's temporary directory, removed with everything in it when
// the object goes.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace postcull::testing {

class TempDir {
 public:
  // The directory is named after `tag`, so a leftover one tells which test left it.
  explicit TempDir(std::string_view tag = "postcull") {
    std::string name =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
#ifdef _WIN32
    // No mkdtemp: a name from the clock and a counter, made only when it is new.
    static unsigned counter = 0;
    const std::string stem = name.substr(0, name.size() - 6);
    for (int attempt = 0;; ++attempt) {
      name = stem +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000) +
             "-" + std::to_string(++counter);
      std::error_code error;
      if (std::filesystem::create_directory(name, error)) break;
      if (attempt == 100) throw std::runtime_error("cannot make " + name);
    }
    for (char& c : name)
      if (c == '\\') c = '/';
#else
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make " + name);
#endif
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const {
    return path_;
  }
  // The path of `relative` ("/"-separated) inside the directory.
  std::string operator/(const std::string& relative) const {
    return path_ + "/" + relative;
  }

 private:
  std::string path_;
};

}  // namespace postcull::testing
