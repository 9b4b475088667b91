/*
 * Turns a BbsDescription into byte images of a BBS's files, writes those images to disk, and gives
 * bounds-checked access for reading and patching them. BuildBbs drives the work: HostPaths maps
 * DOS paths to host keys, local builders fill one RecordImage per system file, and
 * BuildMessageBase handles each message base. The images gather in BuiltBbs::files under their
 * host keys, beside layouts that tell where the records went. WriteBbs needs just that result, so
 * a test can alter images through File, Put32 or LoopTree between the two calls.
 */
#include "tools/builder/bbs_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "tools/builder/host_paths.h"
#include "tools/builder/message_base_image.h"
#include "tools/builder/record_image.h"
#include "tools/layout/fields.h"

namespace postcull::builder {

// ---------------------------------------------------------------------------------------
// Dates

namespace {

std::chrono::year_month_day LocalToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // Windows takes the result first and the time second; the POSIX call below takes them the other
  // way round.
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2 and leaves as
  // 2024 and 3.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

Date ToDate(std::chrono::year_month_day ymd) {
  // The century is dropped: 2024 becomes 24. Adding 100 before the second remainder keeps the
  // result in 0..99 even for a negative year, where -1 % 100 is -1 in C++ and ends up as 99.
  return Date{static_cast<std::uint8_t>(((int(ymd.year()) % 100) + 100) % 100),
              static_cast<std::uint8_t>(unsigned(ymd.month())),
              static_cast<std::uint8_t>(unsigned(ymd.day()))};
}

}  // namespace

Date Today() {
  return ToDate(LocalToday());
}

Date DaysFromToday(int days) {
  // Counting in whole days lets the calendar handle month ends and leap years, and clock changes
  // play no part. With today at 1 March 2024, days = -1 gives 29 February, returned as {24, 2,
  // 29}.
  std::chrono::sys_days d{LocalToday()};
  return ToDate(std::chrono::year_month_day{d + std::chrono::days{days}});
}

// ---------------------------------------------------------------------------------------
// Description helpers

std::vector<SubboardDescription> BbsDescription::DefaultSubboards() {
  // Fields not assigned below keep the defaults of SubboardDescription, so GENERAL and SYSOP share
  // its text25, value and flags.
  std::vector<SubboardDescription> s(3);
  s[0].name = "MAIL";
  s[0].path = "MAIL\\";
  s[0].text40 = "Electronic mail";
  // An engaged but empty base still makes BuildBbs build the three base files. The other two
  // subboards leave base unset and so get a directory record without message files.
  s[0].base = BaseDescription{};
  s[1].name = "GENERAL";
  s[1].path = "GENERAL\\";
  s[1].text40 = "General discussion";
  s[1].option_a = 1;
  s[2].name = "SYSOP";
  s[2].path = "SYSOP\\";
  s[2].text40 = "Messages to the sysop";
  return s;
}

// The paths differ in form on purpose of coverage: with a drive and trailing backslash, without
// either, and with path and dir_path on different drives. BuildFileDirFile stores them as text and
// does not resolve them, so D: needs no entry in the drives map.
std::vector<FileDirDescription> BbsDescription::DefaultFileDirs() {
  std::vector<FileDirDescription> d(3);
  d[0].name = "UPLOADS";
  d[0].path = "C:\\FILES\\UPLOADS\\";
  d[0].dir_path = "C:\\FILES\\UPLOADS\\";
  d[1].name = "GAMES";
  d[1].path = "\\FILES\\GAMES";
  d[1].dir_path = "\\FILES\\GAMES";
  d[1].text40 = "Games";
  d[1].option_a_source = 0;
  d[2].name = "UTILS";
  d[2].path = "C:\\FILES\\UTILS\\";
  d[2].dir_path = "D:\\UTILS\\";
  d[2].text40 = "Utilities";
  return d;
}

// The match is exact, including case, and the first of several equal names wins. The pointer
// refers into the subboards vector, so adding or removing entries can invalidate it.
SubboardDescription* BbsDescription::FindSubboard(const std::string& name) {
  for (SubboardDescription& s : subboards) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

BaseDescription& BbsDescription::Mail() {
  SubboardDescription* s = FindSubboard("MAIL");
  if (s == nullptr) {
    // A default SubboardDescription is already named MAIL, so the next FindSubboard("MAIL") finds
    // this entry. Growing the vector may move its elements, which invalidates pointers and
    // references taken earlier.
    subboards.push_back(SubboardDescription{});
    s = &subboards.back();
  }
  // A base is made just when there is none, so repeated calls return the same one with earlier
  // edits intact.
  if (!s->base) s->base = BaseDescription{};
  return *s->base;
}

// ---------------------------------------------------------------------------------------
// Result accessors

const MessageLayout& BaseLayout::Message(std::int32_t number) const {
  for (const MessageLayout& m : messages) {
    if (m.number == number) return m;
  }
  throw std::out_of_range("no message " + std::to_string(number) + " in base " + name);
}

const MemberLayout& BaseLayout::Member(const std::string& member_name) const {
  // The key gets the same upper-casing and cut as stored member names, so "john smith" finds "JOHN
  // SMITH" and an overlong name matches its stored, shortened form.
  std::string key = UpcaseName(member_name).substr(0, kMemberNameCapacity);
  for (const MemberLayout& m : members) {
    if (m.name == key) return m;
  }
  throw std::out_of_range("no member " + member_name + " in base " + name);
}

std::vector<std::uint8_t>& BuiltBbs::File(const std::string& key) {
  // find is used because operator[] would add an empty file for a mistyped key, and WriteBbs would
  // then write it out. The key must have the exact spelling used in the map, letter case included.
  auto it = files.find(key);
  if (it == files.end()) throw std::out_of_range("no file " + key);
  return it->second;
}

const std::vector<std::uint8_t>& BuiltBbs::File(const std::string& key) const {
  auto it = files.find(key);
  if (it == files.end()) throw std::out_of_range("no file " + key);
  return it->second;
}

BaseLayout& BuiltBbs::Base(const std::string& name) {
  // Unlike BaseLayout::Member, this does not upper-case the name; it must equal the subboard name
  // as described.
  auto it = bases.find(name);
  if (it == bases.end()) throw std::out_of_range("no base " + name);
  return it->second;
}

const BaseLayout& BuiltBbs::Base(const std::string& name) const {
  auto it = bases.find(name);
  if (it == bases.end()) throw std::out_of_range("no base " + name);
  return it->second;
}

// ---------------------------------------------------------------------------------------
// Small accessors

std::int32_t Get32(const std::vector<std::uint8_t>& file, std::size_t offset) {
  // The whole value must fit: in a 12-byte file, offset 8 is accepted and offset 9 throws.
  if (offset + 4 > file.size()) throw std::out_of_range("read past the end of a file image");
  return LoadLE<std::int32_t>(&file[offset]);
}

std::uint16_t Get16(const std::vector<std::uint8_t>& file, std::size_t offset) {
  if (offset + 2 > file.size()) throw std::out_of_range("read past the end of a file image");
  return LoadLE<std::uint16_t>(&file[offset]);
}

void Put32(std::vector<std::uint8_t>& file, std::size_t offset, std::int32_t value) {
  if (offset + 4 > file.size()) throw std::out_of_range("write past the end of a file image");
  StoreLE<std::int32_t>(&file[offset], value);
}

void Put16(std::vector<std::uint8_t>& file, std::size_t offset, std::uint16_t value) {
  if (offset + 2 > file.size()) throw std::out_of_range("write past the end of a file image");
  StoreLE<std::uint16_t>(&file[offset], value);
}

std::string GetString(const std::vector<std::uint8_t>& file, std::size_t offset,
                      std::size_t capacity) {
  if (offset >= file.size()) throw std::out_of_range("read past the end of a file image");
  // The length byte is capped at the field's capacity, so a damaged or filler length cannot pull
  // in the next field. A length byte of 200 in a 25-character field yields 25 characters.
  std::size_t n = std::min<std::size_t>(file[offset], capacity);
  if (offset + 1 + n > file.size()) throw std::out_of_range("read past the end of a file image");
  return std::string(reinterpret_cast<const char*>(&file[offset + 1]), n);
}

void PutString(std::vector<std::uint8_t>& file, std::size_t offset, std::size_t capacity,
               const std::string& s) {
  // The check covers the length byte plus the characters really stored, not the full field:
  // "SYSOP" needs 6 bytes even when capacity is 25.
  if (offset + 1 + std::min(s.size(), capacity) > file.size()) {
    throw std::out_of_range("write past the end of a file image");
  }
  StoreCountedString(&file[offset], capacity, s);
}

std::string UpcaseName(std::string name) {
  for (char& c : name) {
    // Working on the ASCII range directly keeps the result independent of the locale, which
    // toupper would not; 'j' (0x6A) becomes 'J' (0x4A) and bytes above 0x7F stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return name;
}

// ---------------------------------------------------------------------------------------
// System files

namespace {

std::vector<std::uint8_t> BuildConfig(const ConfigDescription& c, std::uint64_t seed) {
  RecordImage image("CONFIG.SL2", seed, c.size);
  // The signed counts are stored as their 16-bit pattern, so -1 is written as FF FF.
  image.Put16(kConfigNodeNumber, static_cast<std::uint16_t>(c.node_number));
  image.Put16(kConfigNodeCount, static_cast<std::uint16_t>(c.node_count));
  image.Put16(kConfigVersion, static_cast<std::uint16_t>(c.config_version));
  image.PutString(kConfigDataPath, kConfigDataPathCapacity, c.data_path);
  image.PutString(kConfigChatPath, kConfigChatPathCapacity, c.chat_path);
  image.Put8(kConfigDateStyle, c.date_style);
  image.Put8(kConfigDelayMethod, c.delay_method);
  image.Put8(kConfigLabelColor, c.label_color);
  image.Put8(kConfigValueColor, c.value_color);
  image.Put8(kConfigClosingColor, c.closing_color);
  // The buffer is moved out because the image is a local about to be destroyed; nothing may use
  // the image after this.
  return std::move(image.bytes());
}

std::vector<std::uint8_t> BuildNodeFile(const char* name, const NodeFileDescription& d,
                                        std::size_t record_size, std::int16_t node_count,
                                        std::uint64_t seed) {
  // An explicit byte_size wins even when it is 0, since the test is whether the optional is set.
  // Otherwise there is one record more than node_count: a count of 1 with 128-byte records gives
  // 256 bytes. The clamp turns a count of -1 or less into an empty file instead of a huge unsigned
  // size.
  std::size_t size = d.byte_size
                         ? *d.byte_size
                         : record_size * static_cast<std::size_t>(std::max<int>(0, node_count + 1));
  RecordImage image(name, seed, size);
  return std::move(image.bytes());
}

std::vector<std::uint8_t> BuildUserFile(const UserFileDescription& u, std::uint64_t seed) {
  // The file ends right after the last user: by default 12 + 3 * 200 = 612 bytes.
  std::size_t size = static_cast<std::size_t>(u.data_offset) + u.users.size() * u.record_size;
  RecordImage image("USER.SL2", seed, size);
  image.PutFileHeader(u.record_size, u.data_offset, 0);
  for (std::size_t i = 0; i < u.users.size(); ++i) {
    // Record numbers start at 1, because 0 means "no record" in links, hence i + 1.
    std::size_t at = RecordAt(u.data_offset, u.record_size, static_cast<RecordNumber>(i + 1));
    image.PutLiveStatus(at);
    image.PutString(at + 1, 25, u.users[i]);
  }
  return std::move(image.bytes());
}

// One record of a directory file being filled in. A test may give the file a
// record size too small for some fields; those fields are then left out.
struct DirectoryRecord {
  // Held by reference, so writes go straight into the caller's image, which must outlive this
  // helper.
  RecordImage& image;
  std::size_t at;   // byte position of the record
  std::size_t end;  // one past its last byte

  void Byte(std::size_t off, std::uint8_t v) {
    // The limit is the record's end, not the file's, so a short record cannot spill into the next
    // one. Byte 159 fits the default 160-byte record and is dropped at 159.
    if (at + off < end) image.Put8(at + off, v);
  }
  void Word(std::size_t off, std::uint16_t v) {
    // Both bytes must fit, so a word is stored whole or left out.
    if (at + off + 2 <= end) image.Put16(at + off, v);
  }
  void String(std::size_t off, std::size_t cap, const std::string& v) {
    // Room is required for the length byte and the full capacity, whatever the length of v. A
    // short string is therefore left out too when its field crosses the record's end.
    if (at + off + 1 + cap <= end) image.PutString(at + off, cap, v);
  }
  void Set(std::size_t off, const std::array<std::uint8_t, 4>& v) {
    // Going byte by byte means that a set crossing the record's end is stored in part, unlike Word
    // and String.
    for (std::size_t k = 0; k < 4; ++k) Byte(off + k, v[k]);
  }
};

std::vector<std::uint8_t> BuildSubboardFile(const std::vector<SubboardDescription>& subs,
                                            const TreeFileOptions& o, std::uint64_t seed,
                                            TreeLayout& layout) {
  std::vector<RecordNumber> explicit_records;
  for (const SubboardDescription& s : subs) explicit_records.push_back(s.record);
  // The result runs parallel to subs: records[i] is the place of subs[i], with explicit numbers
  // kept and zeros filled in.
  std::vector<RecordNumber> records = PlaceRecords(explicit_records, 0, "SUBBOARD.SL2");
  // There is room for exactly one record per subboard, with no free ones: by default 24 + 3 * 160
  // = 504 bytes.
  std::size_t size = static_cast<std::size_t>(o.data_offset) + subs.size() * o.record_size;
  RecordImage image("SUBBOARD.SL2", seed, size);
  image.PutFileHeader(o.record_size, o.data_offset, 0);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const SubboardDescription& s = subs[i];
    std::size_t at = RecordAt(o.data_offset, o.record_size, records[i]);
    DirectoryRecord r{image, at, at + o.record_size};
    image.PutLiveStatus(at);
    r.String(kDirName, 8, s.name);
    r.String(kDirPath, 40, s.path);
    r.String(kDirText40, 40, s.text40);
    r.Word(kDirValue, s.value);
    r.Set(kDirFlagsA, s.flags_a);
    r.String(kDirText25, 25, s.text25);
    r.Byte(kDirOptionB, s.option_b);
    r.Set(kDirFlagsB, s.flags_b);
    r.Byte(kDirOptionA, s.option_a);
    // The tree is ordered by the name as stored, so the name is cut to the same 8 characters as
    // the field.
    names.push_back(s.name.substr(0, 8));
  }
  // names and records must match index by index. This call has to come before the bytes are moved
  // out below, since it writes the links into the image.
  layout = BuildBalancedTree(image, names, records, o.record_size, o.data_offset);
  return std::move(image.bytes());
}

// Follows the same steps as BuildSubboardFile, including the order of placing, filling and
// linking. The records differ in carrying a directory path with its own options and values in
// place of text25, flags_b and the two subboard options.
std::vector<std::uint8_t> BuildFileDirFile(const std::vector<FileDirDescription>& dirs,
                                           const TreeFileOptions& o, std::uint64_t seed,
                                           TreeLayout& layout) {
  std::vector<RecordNumber> explicit_records;
  for (const FileDirDescription& d : dirs) explicit_records.push_back(d.record);
  std::vector<RecordNumber> records = PlaceRecords(explicit_records, 0, "FILEDIR.SL2");
  std::size_t size = static_cast<std::size_t>(o.data_offset) + dirs.size() * o.record_size;
  RecordImage image("FILEDIR.SL2", seed, size);
  image.PutFileHeader(o.record_size, o.data_offset, 0);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const FileDirDescription& d = dirs[i];
    std::size_t at = RecordAt(o.data_offset, o.record_size, records[i]);
    DirectoryRecord r{image, at, at + o.record_size};
    image.PutLiveStatus(at);
    r.String(kDirName, 8, d.name);
    r.String(kDirPath, 40, d.path);
    r.String(kDirText40, 40, d.text40);
    r.Word(kDirValue, d.value);
    r.Set(kDirFlagsA, d.flags_a);
    r.String(kDirDirPath, 38, d.dir_path);
    r.Byte(kDirDirOption1, d.dir_option1);
    r.Byte(kDirDirOption2, d.dir_option2);
    r.Word(kDirDirValue1, d.dir_value1);
    r.Word(kDirDirValue2, d.dir_value2);
    r.Byte(kDirOptionASource, d.option_a_source);
    names.push_back(d.name.substr(0, 8));
  }
  layout = BuildBalancedTree(image, names, records, o.record_size, o.data_offset);
  return std::move(image.bytes());
}

// The DOS directory a file name is appended to, as the program forms DataPath + name.
std::string DosFile(const std::string& dir, const std::string& name) {
  // No separator is added, so dir must bring its own backslash: "C:\DATA" and "USER.SL2" give
  // "C:\DATAUSER.SL2". An empty dir leaves the bare name, which is resolved from the current
  // directory.
  return dir + name;
}

void PlaceSystemFile(BuiltBbs& built, HostPaths& paths, const std::string& bbs_dir,
                     const std::string& dos_dir, Placement where, const std::string& name,
                     const std::vector<std::uint8_t>& bytes, std::string& key_out) {
  // An empty key tells the caller that the file was not placed anywhere.
  key_out.clear();
  if (where == Placement::kAbsent) return;
  if (where == Placement::kDataPath || where == Placement::kBoth) {
    key_out = paths.ResolveFile(DosFile(dos_dir, name));
    built.files[key_out] = bytes;
  }
  if (where == Placement::kBbsDir || where == Placement::kBoth) {
    std::string key = paths.InDirectory(bbs_dir, name);
    built.files[key] = bytes;
    // With kBoth the key keeps naming the DataPath copy, so a test that changes the image through
    // this key leaves a separate BBS-directory copy untouched.
    if (key_out.empty()) key_out = key;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// BuildBbs

BuiltBbs BuildBbs(const BbsDescription& d) {
  BuiltBbs built;
  // An unset current_dir falls back to bbs_dir, while one set to "" is used as given and means the
  // output root.
  const std::string current = d.current_dir ? *d.current_dir : d.bbs_dir;
  HostPaths paths(d.drives, current, d.name_case);
  paths.AddKnownDirectory(d.bbs_dir);
  built.config_dir = d.bbs_dir;

  // Without a CONFIG.SL2 config_file stays empty, yet the description's paths and node count still
  // shape the other files.
  if (d.config.present) {
    built.config_file = paths.InDirectory(d.bbs_dir, "CONFIG.SL2");
    built.files[built.config_file] = BuildConfig(d.config, d.seed);
  }
  // Both paths are cut to what the CONFIG.SL2 fields can hold, so the files land where a reader of
  // the stored path would look.
  const std::string data_path = d.config.data_path.substr(0, kConfigDataPathCapacity);
  const std::string chat_path = d.config.chat_path.substr(0, kConfigChatPathCapacity);

  PlaceSystemFile(built, paths, d.bbs_dir, data_path, d.nodes.placement, "NODES.SL2",
                  BuildNodeFile("NODES.SL2", d.nodes, kNodeRecordSize, d.config.node_count, d.seed),
                  built.nodes_file);
  // An empty chat path falls back to the DataPath, tested after the cut.
  PlaceSystemFile(built, paths, d.bbs_dir, chat_path.empty() ? data_path : chat_path,
                  d.chat.placement, "CHAT.SL2",
                  BuildNodeFile("CHAT.SL2", d.chat, kChatRecordSize, d.config.node_count, d.seed),
                  built.chat_file);
  if (d.users.present) {
    built.user_file = paths.ResolveFile(DosFile(data_path, "USER.SL2"));
    built.files[built.user_file] = BuildUserFile(d.users, d.seed);
  }
  if (d.subboard_file.present) {
    built.subboard_file = paths.ResolveFile(DosFile(data_path, "SUBBOARD.SL2"));
    built.files[built.subboard_file] =
        BuildSubboardFile(d.subboards, d.subboard_file, d.seed, built.subboards);
  }
  if (d.filedir_file.present) {
    built.filedir_file = paths.ResolveFile(DosFile(data_path, "FILEDIR.SL2"));
    built.files[built.filedir_file] =
        BuildFileDirFile(d.file_dirs, d.filedir_file, d.seed, built.file_dirs);
  }
  // Bases are built even when SUBBOARD.SL2 itself is left out, which lets a test have message
  // files without the directory that lists them.
  for (const SubboardDescription& s : d.subboards) {
    if (!s.base) continue;
    // The bases map is keyed by name, so a second base would replace the first one's layout.
    // Subboards without a base are skipped above and may repeat a name.
    if (built.bases.count(s.name) != 0) {
      throw std::invalid_argument("two bases named " + s.name);
    }
    // The program forms the base's file names as Path + name + extension, joined as
    // they stand.
    const std::string path = s.path.substr(0, 40);
    // With the default description, "MAIL\" + "MAIL" + ".HDR" ends up under the key
    // "MAIL/MAIL.HDR".
    std::string hdr = paths.ResolveFile(path + s.name + ".HDR");
    std::string msg = paths.ResolveFile(path + s.name + ".MSG");
    std::string mbr = paths.ResolveFile(path + s.name + ".MBR");
    built.bases[s.name] = BuildMessageBase(*s.base, s.name, hdr, msg, mbr, d.seed, built.files);
  }
  return built;
}

// ---------------------------------------------------------------------------------------
// WriteBbs

namespace {

void MakeDirectories(const std::string& dir) {
  std::string cur;
  std::size_t i = 0;
  // Each round creates one longer prefix: "a/b/c" makes "a", then "a/b", then "a/b/c". The <= lets
  // an empty dir pass through one round, where the check for an empty prefix skips it.
  while (i <= dir.size()) {
    std::size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    i = slash + 1;
    if (cur.empty() || cur.back() == ':') continue;  // the root, or a Windows drive
#ifdef _WIN32
    const int made = ::mkdir(cur.c_str());
#else
    const int made = ::mkdir(cur.c_str(), 0777);
#endif
    // An existing directory counts as success, because files share parents and a test may write
    // into the same place again.
    if (made != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create directory " + cur + ": " + std::strerror(errno));
    }
  }
}

}  // namespace

void WriteBbs(const BuiltBbs& built, const std::string& host_dir) {
  MakeDirectories(host_dir);
  // Made separately so that the BBS directory exists even when no file lies in it, for example
  // with the config absent.
  MakeDirectories(JoinPath(host_dir, built.config_dir));
  for (const auto& [key, bytes] : built.files) {
    std::string path = JoinPath(host_dir, key);
    auto slash = path.rfind('/');
    if (slash != std::string::npos) MakeDirectories(path.substr(0, slash));
    // Binary mode stops Windows from expanding 0x0A bytes to CR LF, which would shift the records
    // after them. Files already in host_dir that are not in the map are left alone.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state that write does not clear, so this one
    // test catches both errors.
    if (!out) throw std::runtime_error("cannot write " + path);
  }
}

// ---------------------------------------------------------------------------------------
// Damage

void LoopTree(std::vector<std::uint8_t>& tree_file) {
  // Record size and data offset come from the image's own header, so the walk suits either tree
  // file and odd record sizes.
  const std::uint16_t record_size = Get16(tree_file, kHeaderRecordSize);
  const std::int32_t data_offset = Get32(tree_file, kHeaderDataOffset);
  const RecordNumber root = Get32(tree_file, kTreeRoot);
  if (root == 0) throw std::invalid_argument("an empty tree cannot loop");
  // Walk to the deepest record (left first, then right), then link it back to the root.
  RecordNumber cur = root;
  // The tree must be free of loops on entry: a second call on the same image would follow the new
  // link round without end.
  for (;;) {
    std::size_t at = RecordAt(data_offset, record_size, cur);
    RecordNumber left = Get32(tree_file, at + kLeftLink);
    RecordNumber right = Get32(tree_file, at + kRightLink);
    // Right is followed just where there is no left, so the walk stops at the first leaf on that
    // path. For GENERAL, MAIL and SYSOP with MAIL as root, it goes to GENERAL and sets that
    // record's left link to MAIL's record.
    if (left != 0) {
      cur = left;
    } else if (right != 0) {
      cur = right;
    } else {
      Put32(tree_file, at + kLeftLink, root);
      return;
    }
  }
}

}  // namespace postcull::builder
