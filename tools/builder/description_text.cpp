/*
 * Turns the text of a description into a BbsDescription in two stages. ReadSections splits the
 * lines into sections of key and value strings; ParseDescription then lays them over the default
 * description in two passes, subboards and file areas first, since bases, members and messages
 * attach to a subboard by name. Values are converted by small typed helpers as each key is
 * matched. A line, key or value that is refused ends in Fail, which throws with the line number,
 * so the caller gets a whole description or none.
 */
#include "tools/builder/description_text.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace postcull::builder {

namespace {

// The line number travels with the value so that a conversion done much later can still name it.
// Flags builds an Entry from three values in a row, so the order of the fields matters.
struct Entry {
  int line;
  std::string key;  // lower case
  std::string value;
};

struct Section {
  int line;
  std::string kind;  // lower case
  std::string name;  // as written
  std::vector<Entry> entries;
};

// Blank input gives an empty string, as the first loop moves a up to b. The casts are needed
// because isspace is undefined for a negative char, which bytes above 127 can be.
std::string Trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void Fail(int line, const std::string& what) {
  throw std::invalid_argument("line " + std::to_string(line) + ": " + what);
}

// Base 0 lets strtoll take a 0x prefix, so 0x10 is 16. errno is cleared first because strtoll sets
// it on overflow but does not reset it. An empty value needs its own test, as strtoll returns 0
// for it with end on the final zero; in 12abc end stops at the a, which is refused.
long long Number(const Entry& e, long long lo, long long hi) {
  const std::string& v = e.value;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (v.empty() || end == nullptr || *end != '\0' || errno != 0 || n < lo || n > hi) {
    Fail(e.line,
         e.key + ": not a number in " + std::to_string(lo) + ".." + std::to_string(hi) + ": " + v);
  }
  return n;
}

// Takes the limits from the type of the field, so the cast cannot lose anything: 300 is refused
// for a std::uint8_t. The maximum of T has to fit in long long, which that of a 64-bit unsigned
// type does not; seed therefore calls Number itself.
template <typename T>
T Int(const Entry& e) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(Number(e, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else {
    return static_cast<T>(Number(e, 0, static_cast<long long>(std::numeric_limits<T>::max())));
  }
}

bool Bool(const Entry& e) {
  std::string v = Lower(e.value);
  if (v == "yes" || v == "1" || v == "true") return true;
  if (v == "no" || v == "0" || v == "false") return false;
  Fail(e.line, e.key + ": expected yes or no: " + e.value);
}

// Splits at blanks and commas, and a run of them counts as one, so "1, 2 0x10,4" gives 1, 2, 16,
// 4. Each piece goes through Number as an Entry of its own, which keeps the line and key for the
// error text.
std::array<std::uint8_t, 4> Flags(const Entry& e) {
  std::array<std::uint8_t, 4> out{};
  std::size_t k = 0;
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    if (k >= 4) Fail(e.line, e.key + ": more than four bytes");
    out[k++] = static_cast<std::uint8_t>(Number(Entry{e.line, e.key, cur}, 0, 255));
    cur.clear();
  };
  for (char c : e.value) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last number has no separator after it; without this call "1 2 3 4" would count as three.
  flush();
  if (k != 4) Fail(e.line, e.key + ": expected four bytes");
  return out;
}

// The trailing %c catches leftovers: 97-3-5 converts three items, 97-3-5x converts four and is
// refused. The bounds are what a byte can hold, not those of the calendar, so 97-13-40 passes.
Date ParseDate(const Entry& e) {
  int y = 0, m = 0, d = 0;
  char extra = 0;
  if (std::sscanf(e.value.c_str(), "%d-%d-%d%c", &y, &m, &d, &extra) != 3 || y < 0 || y > 255 ||
      m < 0 || m > 255 || d < 0 || d > 255) {
    Fail(e.line, "Date: expected yy-mm-dd: " + e.value);
  }
  return Date{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(m),
              static_cast<std::uint8_t>(d)};
}

// Used for the Text key alone. Paths stay as written, since C:\new holds the same two characters
// that become a line end here. A backslash before another character, or at the very end, is kept.
std::string Text(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

Placement ParsePlacement(const Entry& e) {
  std::string v = Lower(e.value);
  if (v == "data") return Placement::kDataPath;
  if (v == "bbs") return Placement::kBbsDir;
  if (v == "both") return Placement::kBoth;
  if (v == "absent") return Placement::kAbsent;
  Fail(e.line, "Placement: expected data, bbs, both or absent: " + e.value);
}

[[noreturn]] void Unknown(const Section& s, const Entry& e) {
  Fail(e.line, "unknown key " + e.key + " in [" + s.kind + "]");
}

std::vector<Section> ReadSections(std::istream& in) {
  std::vector<Section> sections;
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string t = Trim(raw);
    // A # counts at the start of a line only; in "Text = a # b" it belongs to the value.
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Also refuses a lone "[", so t has at least two characters for the substr below.
      if (t.back() != ']') Fail(line, "a section header ends in ]");
      std::string inner = Trim(t.substr(1, t.size() - 2));
      Section s;
      s.line = line;
      // Splits at the first blank, so a name may hold blanks: "[filedir NEW GAMES]" gives filedir
      // and NEW GAMES. Without a blank, substr takes it all as the kind.
      auto space = inner.find_first_of(" \t");
      s.kind = Lower(inner.substr(0, space));
      if (space != std::string::npos) s.name = Trim(inner.substr(space));
      sections.push_back(std::move(s));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) Fail(line, "expected Key = value");
    if (sections.empty()) Fail(line, "a value before the first section");
    // Values keep their inner blanks; only the blanks around "=" and at the ends go.
    sections.back().entries.push_back(
        Entry{line, Lower(Trim(t.substr(0, eq))), Trim(raw.substr(raw.find('=') + 1))});
  }
  return sections;
}

// Writes into the caller's one ConfigDescription, so a second [config] section adds to the first,
// and a repeated key overwrites. Size is capped at 1 << 20, that is 1048576.
void ApplyConfig(const Section& s, ConfigDescription& c) {
  for (const Entry& e : s.entries) {
    if (e.key == "nodenumber")
      c.node_number = Int<std::int16_t>(e);
    else if (e.key == "nodecount")
      c.node_count = Int<std::int16_t>(e);
    else if (e.key == "configversion")
      c.config_version = Int<std::int16_t>(e);
    else if (e.key == "datapath")
      c.data_path = e.value;
    else if (e.key == "chatpath")
      c.chat_path = e.value;
    else if (e.key == "datestyle")
      c.date_style = Int<std::uint8_t>(e);
    else if (e.key == "delaymethod")
      c.delay_method = Int<std::uint8_t>(e);
    else if (e.key == "labelcolor")
      c.label_color = Int<std::uint8_t>(e);
    else if (e.key == "valuecolor")
      c.value_color = Int<std::uint8_t>(e);
    else if (e.key == "closingcolor")
      c.closing_color = Int<std::uint8_t>(e);
    else if (e.key == "size")
      c.size = static_cast<std::size_t>(Number(e, 0, 1 << 20));
    else if (e.key == "present")
      c.present = Bool(e);
    else
      Unknown(s, e);
  }
}

// FreeHeaders sets the length of the list and FreeHeader appends to it, so their order counts:
// FreeHeaders = 2 followed by FreeHeader = 27 gives three entries, the other way round two, with
// 27 first. NoMemberFor adds one name per line. Record sizes and offsets are stored without
// checking one against another.
void ApplyBase(const Section& s, BaseDescription& b) {
  for (const Entry& e : s.entries) {
    if (e.key == "idoffset")
      b.id_offset = Int<std::int32_t>(e);
    else if (e.key == "freeheaders")
      b.free_headers.resize(static_cast<std::size_t>(Number(e, 0, 100000)));
    else if (e.key == "freeheader")
      b.free_headers.push_back({.old_number = Int<std::int32_t>(e)});
    else if (e.key == "freetextblocks")
      b.free_text_blocks = static_cast<int>(Number(e, 0, 100000));
    else if (e.key == "freemembers")
      b.free_members = static_cast<int>(Number(e, 0, 100000));
    else if (e.key == "headershuffle")
      b.header_shuffle_seed = Int<std::uint32_t>(e);
    else if (e.key == "textshuffle")
      b.text_shuffle_seed = Int<std::uint32_t>(e);
    else if (e.key == "membershuffle")
      b.member_shuffle_seed = Int<std::uint32_t>(e);
    else if (e.key == "headerrecordsize")
      b.header_record_size = Int<std::uint16_t>(e);
    else if (e.key == "headerdataoffset")
      b.header_data_offset = Int<std::int32_t>(e);
    else if (e.key == "textrecordsize")
      b.text_record_size = Int<std::uint16_t>(e);
    else if (e.key == "textdataoffset")
      b.text_data_offset = Int<std::int32_t>(e);
    else if (e.key == "memberrecordsize")
      b.member_record_size = Int<std::uint16_t>(e);
    else if (e.key == "memberdataoffset")
      b.member_data_offset = Int<std::int32_t>(e);
    else if (e.key == "messagecount")
      b.message_count = Int<std::int32_t>(e);
    else if (e.key == "nomemberfor")
      b.recipients_without_member.push_back(e.value);
    else if (e.key == "membersforrecipients")
      b.members_for_recipients = Bool(e);
    else if (e.key == "value")
      b.value = Int<std::uint16_t>(e);
    else if (e.key == "flagsa")
      b.flags_a = Flags(e);
    else if (e.key == "text40")
      b.text40 = e.value;
    else if (e.key == "text25")
      b.text25 = e.value;
    else if (e.key == "optionb")
      b.option_b = Int<std::uint8_t>(e);
    else if (e.key == "flagsb")
      b.flags_b = Flags(e);
    else if (e.key == "optiona")
      b.option_a = Int<std::uint8_t>(e);
    else
      Unknown(s, e);
  }
}

// Date and Age fill separate fields, and nothing here decides between them. ReplyTo and
// ShareTextOf are stored as plain numbers without looking for the messages they name, so the order
// of messages does not matter to the parser.
MessageDescription ParseMessage(const Section& s) {
  MessageDescription m;
  for (const Entry& e : s.entries) {
    if (e.key == "number")
      m.number = Int<std::int32_t>(e);
    else if (e.key == "id")
      m.id = Int<std::int32_t>(e);
    else if (e.key == "from")
      m.from = e.value;
    else if (e.key == "to")
      m.to = e.value;
    else if (e.key == "date")
      m.date = ParseDate(e);
    else if (e.key == "age")
      m.age_days = static_cast<int>(Number(e, -100000, 100000));
    else if (e.key == "timesread")
      m.times_read = Int<std::int32_t>(e);
    else if (e.key == "replyto")
      m.reply_to = Int<std::int32_t>(e);
    else if (e.key == "text")
      m.text = Text(e.value);
    else if (e.key == "notext")
      m.no_text = Bool(e);
    else if (e.key == "sharetextof")
      m.share_text_of = Int<std::int32_t>(e);
    else if (e.key == "sharefromblock")
      m.share_from_block = static_cast<int>(Number(e, 0, 100000));
    else if (e.key == "record")
      m.record = Int<std::int32_t>(e);
    else if (e.key == "moved")
      m.moved = Bool(e);
    else if (e.key == "basenextrecord")
      m.base_next_record = Int<std::int32_t>(e);
    else if (e.key == "recipientnextrecord")
      m.recipient_next_record = Int<std::int32_t>(e);
    else
      Unknown(s, e);
  }
  return m;
}

}  // namespace

BbsDescription ParseDescription(std::istream& in) {
  BbsDescription d;
  std::vector<Section> sections = ReadSections(in);
  // The first [subboard], [filedir] or User drops the defaults of its list, the later ones add to
  // it. The flags live outside the loops, so this holds across sections: two [users] sections make
  // one list.
  bool subboards_given = false, filedirs_given = false, users_given = false;
  // Finds the subboard or appends a new one, with a path made from its name: NEWS gives NEWS\. The
  // reference points into d.subboards and is good until the next append, so callers use it within
  // one section.
  auto subboard = [&](const Section& s) -> SubboardDescription& {
    if (s.name.empty()) Fail(s.line, "[" + s.kind + "] needs a subboard name");
    if (SubboardDescription* found = d.FindSubboard(s.name)) return *found;
    SubboardDescription sd;
    sd.name = s.name;
    sd.path = s.name + "\\";
    d.subboards.push_back(sd);
    return d.subboards.back();
  };
  // Directory entries first, so that bases, members and messages find their subboard.
  for (const Section& s : sections) {
    if (s.kind == "subboard") {
      // Has to come before the lookup: otherwise [subboard MAIL] would find the default MAIL and
      // the clear would then destroy it.
      if (!subboards_given) d.subboards.clear();
      subboards_given = true;
      SubboardDescription& sb = subboard(s);
      for (const Entry& e : s.entries) {
        if (e.key == "path")
          sb.path = e.value;
        else if (e.key == "text40")
          sb.text40 = e.value;
        else if (e.key == "value")
          sb.value = Int<std::uint16_t>(e);
        else if (e.key == "flagsa")
          sb.flags_a = Flags(e);
        else if (e.key == "text25")
          sb.text25 = e.value;
        else if (e.key == "optionb")
          sb.option_b = Int<std::uint8_t>(e);
        else if (e.key == "flagsb")
          sb.flags_b = Flags(e);
        else if (e.key == "optiona")
          sb.option_a = Int<std::uint8_t>(e);
        else if (e.key == "record")
          sb.record = Int<std::int32_t>(e);
        else if (e.key == "base") {
          // A yes leaves a base that is already there alone. After a no, a [base], [member] or
          // [message] section for the same subboard still makes one in the second pass.
          if (Bool(e) && !sb.base) sb.base = BaseDescription{};
          if (!Bool(e)) sb.base.reset();
        } else
          Unknown(s, e);
      }
    } else if (s.kind == "filedir") {
      if (!filedirs_given) d.file_dirs.clear();
      filedirs_given = true;
      if (s.name.empty()) Fail(s.line, "[filedir] needs a name");
      // Unlike subboards, file areas are not looked up by name, so two sections with one name make
      // two entries.
      FileDirDescription fd;
      fd.name = s.name;
      for (const Entry& e : s.entries) {
        if (e.key == "path")
          fd.path = e.value;
        else if (e.key == "text40")
          fd.text40 = e.value;
        else if (e.key == "value")
          fd.value = Int<std::uint16_t>(e);
        else if (e.key == "flagsa")
          fd.flags_a = Flags(e);
        else if (e.key == "dirpath")
          fd.dir_path = e.value;
        else if (e.key == "diroption1")
          fd.dir_option1 = Int<std::uint8_t>(e);
        else if (e.key == "diroption2")
          fd.dir_option2 = Int<std::uint8_t>(e);
        else if (e.key == "dirvalue1")
          fd.dir_value1 = Int<std::uint16_t>(e);
        else if (e.key == "dirvalue2")
          fd.dir_value2 = Int<std::uint16_t>(e);
        else if (e.key == "optionasource")
          fd.option_a_source = Int<std::uint8_t>(e);
        else if (e.key == "record")
          fd.record = Int<std::int32_t>(e);
        else
          Unknown(s, e);
      }
      d.file_dirs.push_back(fd);
    }
  }
  for (const Section& s : sections) {
    if (s.kind == "subboard" || s.kind == "filedir") continue;
    if (s.kind == "bbs") {
      // Starts anew in each [bbs] section: its first Drive line replaces the drives, the next ones
      // add.
      bool drives_given = false;
      for (const Entry& e : s.entries) {
        if (e.key == "dir") {
          // A dot is stored as an empty string, the form that stands for the output directory
          // itself.
          d.bbs_dir = e.value == "." ? "" : e.value;
        } else if (e.key == "drive") {
          std::string v = Trim(e.value);
          if (v.size() < 1 || !std::isalpha(static_cast<unsigned char>(v[0])) ||
              (v.size() > 1 && !std::isspace(static_cast<unsigned char>(v[1])) && v[1] != ':')) {
            Fail(e.line, "Drive: expected a letter and a directory: " + e.value);
          }
          // Skips the letter and, if present, its colon: "C: games", "C:games" and "c games" all
          // give drive C and games, while "Cgames" was refused above.
          std::size_t from = v.size() > 1 && v[1] == ':' ? 2 : 1;
          std::string dir = Trim(v.substr(from));
          if (!drives_given) d.drives.clear();
          drives_given = true;
          d.drives[static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])))] =
              dir == "." ? "" : dir;
        } else if (e.key == "current") {
          d.current_dir = e.value == "." ? "" : e.value;
        } else if (e.key == "case") {
          std::string v = Lower(e.value);
          if (v == "lower")
            d.name_case = NameCase::kLower;
          else if (v == "upper")
            d.name_case = NameCase::kUpper;
          else
            Fail(e.line, "Case: expected lower or upper: " + e.value);
        } else if (e.key == "seed") {
          d.seed = static_cast<std::uint64_t>(Number(e, 0, std::numeric_limits<long long>::max()));
        } else {
          Unknown(s, e);
        }
      }
    } else if (s.kind == "config") {
      ApplyConfig(s, d.config);
    } else if (s.kind == "nodes" || s.kind == "chat") {
      NodeFileDescription& n = s.kind == "nodes" ? d.nodes : d.chat;
      for (const Entry& e : s.entries) {
        if (e.key == "placement")
          n.placement = ParsePlacement(e);
        else if (e.key == "size")
          n.byte_size = static_cast<std::size_t>(Number(e, 0, 1 << 24));
        else
          Unknown(s, e);
      }
    } else if (s.kind == "users") {
      for (const Entry& e : s.entries) {
        if (e.key == "user") {
          if (!users_given) d.users.users.clear();
          users_given = true;
          d.users.users.push_back(e.value);
        } else if (e.key == "recordsize") {
          d.users.record_size = Int<std::uint16_t>(e);
        } else if (e.key == "dataoffset") {
          d.users.data_offset = Int<std::int32_t>(e);
        } else if (e.key == "present") {
          d.users.present = Bool(e);
        } else {
          Unknown(s, e);
        }
      }
    } else if (s.kind == "subboards" || s.kind == "filedirs") {
      TreeFileOptions& o = s.kind == "subboards" ? d.subboard_file : d.filedir_file;
      for (const Entry& e : s.entries) {
        if (e.key == "recordsize")
          o.record_size = Int<std::uint16_t>(e);
        else if (e.key == "dataoffset")
          o.data_offset = Int<std::int32_t>(e);
        else if (e.key == "present")
          o.present = Bool(e);
        else
          Unknown(s, e);
      }
    } else if (s.kind == "base" || s.kind == "member" || s.kind == "message") {
      // Does not clear the defaults: [message NEWS] in a text without [subboard] sections adds
      // NEWS beside the default subboards.
      SubboardDescription& sb = subboard(s);
      if (!sb.base) sb.base = BaseDescription{};
      if (s.kind == "base") {
        ApplyBase(s, *sb.base);
      } else if (s.kind == "member") {
        MemberDescription m;
        for (const Entry& e : s.entries) {
          if (e.key == "name")
            m.name = e.value;
          else if (e.key == "record")
            m.record = Int<std::int32_t>(e);
          else
            Unknown(s, e);
        }
        // The name in the header is the subboard's, so the member's own has to come from the Name
        // key. There may be no entry to point at, so the error names the header line.
        if (m.name.empty()) Fail(s.line, "[member] needs Name");
        sb.base->members.push_back(m);
      } else {
        sb.base->messages.push_back(ParseMessage(s));
      }
    } else {
      Fail(s.line, "unknown section [" + s.kind + "]");
    }
  }
  return d;
}

}  // namespace postcull::builder
