// A strict reader of one JSON value (RFC 8259), for the tests that read what
// the program writes for scripts: objects, arrays, strings (every escape,
// surrogate pairs joined, raw control characters refused), numbers (kept as
// their text and as a double), true, false and null. Anything else, and
// anything after the value but blanks, is refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postcull::testing {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's UTF-8, a number's text
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;
  std::vector<std::string> order;  // the members' names as written

  bool Has(const std::string& name) const { return members.count(name) == 1; }
  const JsonValue& operator[](const std::string& name) const { return members.at(name); }
  long long Integer() const { return static_cast<long long>(number); }
};

// The value `text` holds, or nullopt with `error` saying where it went wrong.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error = nullptr);

}  // namespace postcull::testing
