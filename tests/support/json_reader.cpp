/*
 * Parses one JSON text by recursive descent and builds a tree of JsonValue from it. ParseJson
 * makes a Reader for the text; its Document reads one value, then insists that only blanks follow.
 * Value picks the reading method from the next character, and Object and Array call Value again
 * for what they contain. The methods share one offset into the text, which only moves forward, and
 * one error string. A false return unwinds the whole parse, so a half-filled value never reaches
 * the caller.
 */
#include "support/json_reader.h"

#include <cstdint>
#include <cstdlib>

namespace postcull::testing {

namespace {

// Bounds the recursion of Value, Object and Array, and so the stack a hostile or broken text can
// use. The outermost value has depth 0, so a value at depth 64 is still read and one at depth 65
// is refused.
constexpr int kDepthLimit = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    if (!Value(value, 0)) return std::nullopt;
    Blanks();
    if (at_ != text_.size()) return Fail("text after the value");
    return value;
  }

  std::string error;

 private:
  std::nullopt_t Fail(const std::string& why) {
    // The first reason wins: when String fails inside Object, the later "a member name missing"
    // doesn't replace it. The offset is where reading stopped, often one past the offending
    // character, since String and Hex4 step before they test.
    if (error.empty()) error = why + " at offset " + std::to_string(at_);
    return std::nullopt;
  }
  bool Refuse(const std::string& why) {
    Fail(why);
    return false;
  }

  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool Literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off "tru" simply compares unequal. What
    // follows the word is left to the caller: "truex" fails there on the leftover "x".
    if (text_.substr(at_, word.size()) != word) return Refuse("a bad literal");
    at_ += word.size();
    return true;
  }

  // Expects a freshly made `v`: null sets nothing in it, and String appends to its text.
  bool Value(JsonValue& v, int depth) {
    if (depth > kDepthLimit) return Refuse("nesting too deep");
    Blanks();
    if (at_ >= text_.size()) return Refuse("a value missing");
    const char c = text_[at_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::Kind::kString;
      return String(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = JsonValue::Kind::kBool;
      v.boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return Literal("null");
    return Number(v);
  }

  bool Object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::kObject;
    ++at_;
    Blanks();
    // The empty object is accepted only here, before the loop. After a comma a name is required,
    // so {"a":1,} is refused.
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    for (;;) {
      Blanks();
      std::string name;
      // The quote is tested first because String skips its opening character without looking at
      // it.
      if (at_ >= text_.size() || text_[at_] != '"' || !String(name))
        return Refuse("a member name missing");
      Blanks();
      if (at_ >= text_.size() || text_[at_] != ':') return Refuse("a colon missing");
      ++at_;
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      if (!v.members.emplace(name, std::move(member)).second) return Refuse("a member twice");
      v.order.push_back(name);
      Blanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      return Refuse("a comma or brace missing");
    }
  }

  bool Array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::kArray;
    ++at_;
    Blanks();
    // As in Object, a closing bracket is taken only before the first item or after one; in [1,] it
    // reaches Number, which refuses it.
    if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
    for (;;) {
      JsonValue item;
      if (!Value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      Blanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      return Refuse("a comma or bracket missing");
    }
  }

  bool Hex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return Refuse("a short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        code |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        code |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return Refuse("a bad \\u escape");
    }
    return true;
  }

  // For example, 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  static void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // The rest of the UTF-8 sequence that starts with `lead` (already read),
  // appended to `out` with its lead; false for a sequence that is not UTF-8.
  bool Utf8Tail(unsigned char lead, std::string& out) {
    // Counts the continuation bytes still to come. Stray continuation bytes and the leads C0 and
    // C1 give -1; leads above F4 fall through to 2 here, which is why the next line tests for them
    // again.
    int more = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
    if (more < 0 || lead > 0xF4 || at_ + static_cast<std::size_t>(more) > text_.size())
      return false;
    out.push_back(static_cast<char>(lead));
    for (; more > 0; --more) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if ((c & 0xC0) != 0x80) return false;
      out.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool String(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size()) return Refuse("a string not closed");
      // Unsigned, so that bytes from 0x80 up don't turn negative and pass for control characters
      // below.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return Refuse("a raw control character in a string");
      if (c >= 0x80) {
        if (!Utf8Tail(c, out)) return Refuse("a string that is not UTF-8");
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= text_.size()) return Refuse("an escape cut short");
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            std::uint32_t low = 0;
            if (text_.substr(at_, 2) != "\\u") return Refuse("a lone surrogate");
            at_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return Refuse("a lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return Refuse("a lone surrogate");
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return Refuse("a bad escape");
      }
    }
  }

  // Value sends every character it doesn't recognise here, so "not a value" also covers plain
  // garbage.
  bool Number(JsonValue& v) {
    const std::size_t start = at_;
    auto digits = [this] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero stands alone: "01" ends after the 0, and the caller refuses the 1 left over.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return Refuse("not a value");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return Refuse("a fraction without digits");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return Refuse("an exponent without digits");
    }
    v.kind = JsonValue::Kind::kNumber;
    v.text = std::string(text_.substr(start, at_ - start));
    // Converts from the copy because strtod needs a terminating null, which a string_view doesn't
    // promise.
    v.number = std::strtod(v.text.c_str(), nullptr);
    return true;
  }

  // Not owned: the caller's text must outlive the Reader. The values hold copies, so they don't
  // depend on it.
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// `error` is written only on failure; after a success it keeps whatever it held.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error) {
  Reader reader(text);
  std::optional<JsonValue> value = reader.Document();
  if (!value && error != nullptr) *error = reader.error;
  return value;
}

}  // namespace postcull::testing
