/*
 * Turns a node's operations into tab-separated log lines and parses such lines back into a
 * NodeLog. The Write functions pass their fields, operation word first, to Line, which blanks
 * separators, joins and flushes; ReadNodeLog goes the other way, through Fields and ParseLine. The
 * formats are stated once on each side, so a field's place in a Write function and its index and
 * count in ParseLine must change together. A line that does not parse is kept in malformed and
 * reading goes on.
 */
#include "tools/nodesim/node_log.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace postcull::nodesim {

namespace {

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// Always 16 digits, zeros in front, because ToHex refuses any other length: 255 becomes
// 00000000000000ff. The 17th byte of the buffer is for the terminating zero.
std::string Hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Empty fields are kept, so later ones hold their index: two tabs in a row yield an empty field
// between them. The result has at least one field, which lets ParseLine read f[0] untested.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Whole-field integer conversions; false for anything else.
bool ToInt(const std::string& s, long long& v) {
  if (s.empty()) return false;
  std::size_t used = 0;
  try {
    v = std::stoll(s, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  // stoll stops at the first character it cannot use, so "12x" converts to 12 with used = 2;
  // comparing with the size of 3 refuses it.
  return used == s.size();
}

bool ToHex(const std::string& s, std::uint64_t& v) {
  if (s.size() != 16) return false;
  std::size_t used = 0;
  try {
    v = std::stoull(s, &used, 16);
  } catch (const std::exception&) {
    return false;
  }
  return used == s.size();
}

template <typename T>
bool Int(const std::string& s, T& out) {
  long long v = 0;
  if (!ToInt(s, v)) return false;
  out = static_cast<T>(v);
  return true;
}

// The sizes count the operation word, so a post has 12 fields for 11 values. Entries are built
// aside and appended only when each number converts, so a refused line adds no half-filled entry.
bool ParseLine(const std::vector<std::string>& f, NodeLog& log) {
  const std::string& op = f[0];
  if (op == "post" && f.size() == 12) {
    PostEntry e;
    e.from = f[10];
    e.to = f[11];
    if (!Int(f[1], e.number) || !Int(f[2], e.id) || !Int(f[3], e.age_days) ||
        !Int(f[4], e.times_read) || !Int(f[5], e.reply_to) || !Int(f[6], e.share_text_of) ||
        !Int(f[7], e.share_from_block) || !Int(f[8], e.blocks) || !ToHex(f[9], e.digest)) {
      return false;
    }
    log.posts.push_back(e);
    return true;
  }
  if (op == "read" && f.size() == 5) {
    ReadEntry e;
    if (!Int(f[1], e.number) || !Int(f[2], e.times_read) || !Int(f[3], e.blocks) ||
        !ToHex(f[4], e.digest)) {
      return false;
    }
    log.reads.push_back(e);
    return true;
  }
  if (op == "delete" && f.size() == 3) {
    DeleteEntry e;
    if (!Int(f[1], e.number) || !Int(f[2], e.id)) return false;
    log.deletes.push_back(e);
    return true;
  }
  // These lines are accepted but not stored; only their totals come back, through the end line.
  if ((op == "hold" || op == "miss" || op == "refused") && f.size() == 3) return true;
  if (op == "error" && f.size() == 3) {
    log.errors.push_back(f[1] + ": " + f[2]);
    return true;
  }
  if (op == "end" && f.size() == 11) {
    // The totals are filled in place, so they count as complete only once ended is set below.
    NodeTotals& t = log.totals;
    if (!Int(f[1], t.operations) || !Int(f[2], t.posts) || !Int(f[3], t.reads) ||
        !Int(f[4], t.deletes) || !Int(f[5], t.holds) || !Int(f[6], t.misses) ||
        !Int(f[7], t.refusals) || !Int(f[8], t.errors) || !Int(f[9], t.lock_refusals) ||
        !Int(f[10], t.longest_lock_wait_ms)) {
      return false;
    }
    log.ended = true;
    return true;
  }
  return false;
}

// One line of fields: tabs inside a field (a name) become blanks, so they cannot shift
// the fields after them.
void Line(std::ostream& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string f = fields[i];
    for (char& c : f) {
      // Line breaks are blanked as well, since one inside a name or reason would split the entry
      // in two for getline.
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    out << (i == 0 ? "" : "\t") << f;
  }
  out << '\n';
  out.flush();
}

}  // namespace

// The XOR comes before the multiplication, as FNV-1a requires; the product wraps modulo 2^64.
// Empty data gives kFnvOffset, not 0.
std::uint64_t TextDigest(const std::vector<std::uint8_t>& text_data) {
  std::uint64_t h = kFnvOffset;
  for (std::uint8_t b : text_data) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

void WritePost(std::ostream& out, const PostEntry& e) {
  using std::to_string;
  Line(out, {"post", to_string(e.number), to_string(e.id), to_string(e.age_days),
             to_string(e.times_read), to_string(e.reply_to), to_string(e.share_text_of),
             to_string(e.share_from_block), to_string(e.blocks), Hex(e.digest), e.from, e.to});
}

void WriteRead(std::ostream& out, const ReadEntry& e) {
  using std::to_string;
  Line(out,
       {"read", to_string(e.number), to_string(e.times_read), to_string(e.blocks), Hex(e.digest)});
}

void WriteDelete(std::ostream& out, const DeleteEntry& e) {
  Line(out, {"delete", std::to_string(e.number), std::to_string(e.id)});
}

void WriteHold(std::ostream& out, const std::string& file, int ms) {
  Line(out, {"hold", file, std::to_string(ms)});
}

void WriteMiss(std::ostream& out, const std::string& operation, std::int32_t number) {
  Line(out, {"miss", operation, std::to_string(number)});
}

void WriteRefused(std::ostream& out, const std::string& operation, const std::string& reason) {
  Line(out, {"refused", operation, reason});
}

void WriteError(std::ostream& out, const std::string& operation, const std::string& reason) {
  Line(out, {"error", operation, reason});
}

void WriteEnd(std::ostream& out, const NodeTotals& t) {
  using std::to_string;
  Line(out, {"end", to_string(t.operations), to_string(t.posts), to_string(t.reads),
             to_string(t.deletes), to_string(t.holds), to_string(t.misses), to_string(t.refusals),
             to_string(t.errors), to_string(t.lock_refusals), to_string(t.longest_lock_wait_ms)});
}

// getline also returns a last line without its newline, so an entry cut short goes to malformed if
// its fields no longer fit.
NodeLog ReadNodeLog(std::istream& in) {
  NodeLog log;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = Fields(line);
    if (!ParseLine(f, log)) log.malformed.push_back(line);
  }
  return log;
}

NodeLog ReadNodeLogFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return NodeLog{};
  return ReadNodeLog(in);
}

}  // namespace postcull::nodesim
