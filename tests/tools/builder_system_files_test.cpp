// The sample builder's system files: CONFIG.SL2 with its fields at their offsets, the
// node, chat and user files, the directory trees, placement on the host, and filler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.h"
#include "tests/tools/builder_test_util.h"
#include "tools/builder/bbs_builder.h"

namespace postcull::builder {
namespace {

using testing::BalancedHeight;
using testing::WalkTree;

// Neighbouring fields get different values, so a field written two bytes off, or swapped with the
// next, fails. The words at 57, 59 and 61 lie back to back.
TEST(BuilderConfig, FieldsLieAtTheirOffsets) {
  BbsDescription d;
  d.config.node_number = 2;
  d.config.node_count = 3;
  d.config.config_version = 200;
  d.config.data_path = "C:\\SLBBS\\DATA\\";
  d.config.chat_path = "C:\\SLBBS\\CHAT\\";
  d.config.date_style = 1;
  d.config.delay_method = 2;
  d.config.label_color = 0x1E;
  d.config.value_color = 0x2F;
  d.config.closing_color = 0x3A;
  BuiltBbs b = BuildBbs(d);
  const auto& c = b.File("CONFIG.SL2");
  // A fatal check, because the reads below index as far as byte 2156 and would run past the end of
  // a shorter image.
  ASSERT_EQ(c.size(), 6858u);
  EXPECT_EQ(Get16(c, 57), 2);
  EXPECT_EQ(Get16(c, 59), 3);
  EXPECT_EQ(Get16(c, 61), 200);
  EXPECT_EQ(c[155], 14);
  EXPECT_EQ(GetString(c, 155, 45), "C:\\SLBBS\\DATA\\");
  EXPECT_EQ(GetString(c, 201, 60), "C:\\SLBBS\\CHAT\\");
  EXPECT_EQ(c[811], 1);
  EXPECT_EQ(c[816], 2);
  EXPECT_EQ(c[2147], 0x1E);
  EXPECT_EQ(c[2154], 0x2F);
  EXPECT_EQ(c[2156], 0x3A);
}

// The builder must write a requested wrong size as it stands, here one byte under and one over the
// regular 6858. An absent file has no entry in the map at all, not an empty one.
TEST(BuilderConfig, WrongSizesAndAbsence) {
  for (std::size_t size : {std::size_t{6857}, std::size_t{6859}}) {
    BbsDescription d;
    d.config.size = size;
    EXPECT_EQ(BuildBbs(d).File("CONFIG.SL2").size(), size);
  }
  BbsDescription d;
  d.config.present = false;
  EXPECT_EQ(BuildBbs(d).files.count("CONFIG.SL2"), 0u);
}

// Every byte that no field names carries non-zero, varied filler, so a stray write shows.
TEST(BuilderConfig, UninterpretedBytesAreVariedAndNonZero) {
  BbsDescription d;
  const BuiltBbs b = BuildBbs(d);
  const auto& c = b.File("CONFIG.SL2");
  // Both bytes of each 16-bit word are listed, but just the length byte of each string. The string
  // bodies are therefore checked too, and the room behind a short string must hold filler, not
  // zeros.
  const std::set<std::size_t> fields = {57,  58,  59,  60,   61,   62,  155,
                                        201, 811, 816, 2147, 2154, 2156};
  std::set<std::uint8_t> values;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (fields.count(i) != 0) continue;
    ASSERT_NE(c[i], 0) << "byte " << i;
    values.insert(c[i]);
  }
  // A non-zero byte has 255 possible values, so more than 200 distinct ones rules out a constant
  // or a short repeating filler.
  EXPECT_GT(values.size(), 200u);
  // A different file gets a different pattern.
  const auto& nodes = b.File("NODES.SL2");
  EXPECT_FALSE(std::equal(nodes.begin(), nodes.begin() + 128, c.begin()));
  // The same description gives the same bytes.
  EXPECT_EQ(BuildBbs(d).files, BuildBbs(d).files);
}

TEST(BuilderSystemFiles, NodeChatAndUserFiles) {
  BbsDescription d;
  d.config.node_count = 3;
  BuiltBbs b = BuildBbs(d);
  // Both files hold one record more than node_count: 3 nodes give 4 records, so 512 bytes here and
  // 2048 in the chat file.
  EXPECT_EQ(b.File("NODES.SL2").size(), 4u * 128);
  EXPECT_EQ(b.File("CHAT.SL2").size(), 4u * 512);
  const auto& u = b.File("USER.SL2");
  EXPECT_EQ(Get16(u, 2), 200);
  EXPECT_EQ(Get32(u, 4), 12);
  EXPECT_EQ(Get32(u, 8), 0);
  // The first two header bytes belong to no checked field, so they must carry non-zero filler.
  EXPECT_NE(u[0], 0);
  EXPECT_NE(u[1], 0);
  EXPECT_EQ(u.size(), 12u + 3 * 200);
  // Three 200-byte records follow the 12-byte header. Offset 12 + 200 + 1 = 213 is the name in the
  // second record, one byte into it.
  EXPECT_EQ(GetString(u, 12 + 200 + 1, 25), "JOHN SMITH");

  // An explicit byte_size wins over the computed 4 * 128 = 512. 300 is no multiple of 128, so the
  // file ends 44 bytes into its third record.
  d.nodes.byte_size = 300;
  d.chat.placement = Placement::kAbsent;
  d.users.present = false;
  b = BuildBbs(d);
  EXPECT_EQ(b.File("NODES.SL2").size(), 300u);
  EXPECT_EQ(b.files.count("CHAT.SL2"), 0u);
  EXPECT_EQ(b.files.count("USER.SL2"), 0u);
  EXPECT_TRUE(b.chat_file.empty());
}

// Where the files land: a DOS DataPath through a drive mapping, in the case an emulator
// writes, and the node file's fallback place in the BBS directory.
TEST(BuilderSystemFiles, Placement) {
  BbsDescription d;
  d.bbs_dir = "slbbs";
  d.name_case = NameCase::kLower;
  d.config.data_path = "C:\\SLBBS\\DATA\\";
  d.subboards[0].path = "C:\\SLBBS\\MAIL\\";
  BuiltBbs b = BuildBbs(d);
  EXPECT_EQ(b.config_file, "slbbs/config.sl2");
  EXPECT_EQ(b.nodes_file, "slbbs/data/nodes.sl2");
  EXPECT_EQ(b.user_file, "slbbs/data/user.sl2");
  EXPECT_EQ(b.subboard_file, "slbbs/data/subboard.sl2");
  EXPECT_EQ(b.filedir_file, "slbbs/data/filedir.sl2");
  EXPECT_EQ(b.chat_file, "slbbs/data/chat.sl2");
  EXPECT_EQ(b.Base().hdr_file, "slbbs/mail/mail.hdr");
  EXPECT_EQ(b.Base().mbr_file, "slbbs/mail/mail.mbr");

  // An existing directory keeps its spelling; a relative DataPath is relative to the
  // current directory (the BBS directory by default); DOSBox-style upper case.
  BbsDescription u;
  u.bbs_dir = "Board";
  u.drives = {{'D', "drive_d"}};
  u.config.data_path = "DATA\\";
  u.nodes.placement = Placement::kBbsDir;
  u.subboards[0].path = "D:\\BBS\\MAIL";  // no trailing backslash: MAILMAIL.HDR
  b = BuildBbs(u);
  EXPECT_EQ(b.config_file, "Board/CONFIG.SL2");
  EXPECT_EQ(b.nodes_file, "Board/NODES.SL2");
  // The fallback place replaces the one under the data path; a second copy there would be an
  // error.
  EXPECT_EQ(b.files.count("Board/DATA/NODES.SL2"), 0u);
  EXPECT_EQ(b.user_file, "Board/DATA/USER.SL2");
  EXPECT_EQ(b.Base().hdr_file, "drive_d/BBS/MAILMAIL.HDR");

  BbsDescription bad;
  // E: has no mapping, so the path has no place on the host and the build must throw instead of
  // picking one.
  bad.config.data_path = "E:\\DATA\\";
  EXPECT_THROW(BuildBbs(bad), std::invalid_argument);
}

TEST(BuilderDirectoryTrees, SubboardTreeIsBalancedInNameOrderWithEveryField) {
  BbsDescription d;
  d.subboards.clear();
  // Description order differs from name order, so record numbers differ from tree order.
  for (const char* name :
       {"MAIL", "GENERAL", "ZEBRA", "ADAMS", "ADAM", "MAILBOX", "B", "a", "SYSOP", "\xC4XTRA"}) {
    SubboardDescription s;
    s.name = name;
    s.path = std::string("C:\\BBS\\") + name + "\\";
    d.subboards.push_back(s);
  }
  d.subboards[2].text40 = "Forty";
  d.subboards[2].value = 0xBEEF;
  d.subboards[2].flags_a = {1, 2, 3, 4};
  d.subboards[2].text25 = "Twenty-five";
  d.subboards[2].option_b = 9;
  d.subboards[2].flags_b = {5, 6, 7, 8};
  d.subboards[2].option_a = 0;
  BuiltBbs b = BuildBbs(d);
  const auto& f = b.File("SUBBOARD.SL2");
  EXPECT_EQ(Get16(f, 2), 160);
  EXPECT_EQ(Get32(f, 4), 24);
  EXPECT_EQ(f.size(), 24u + 10 * 160);
  // The name's length byte is at 17 and its 8 characters end at 25, so the path's length byte
  // follows at 26.
  auto w = WalkTree(f, 17, 8);
  // The walk cuts off at a repeated record, so order and height mean nothing once a loop is seen.
  ASSERT_FALSE(w.loop);
  std::vector<std::string> names;
  for (auto& [n, r] : w.in_order) names.push_back(n);
  // Names sort by unsigned byte value: a prefix comes before the longer name, lower-case "a"
  // (0x61) after "ZEBRA", and 0xC4 last. A signed comparison would put 0xC4 first.
  EXPECT_EQ(names, (std::vector<std::string>{"ADAM", "ADAMS", "B", "GENERAL", "MAIL", "MAILBOX",
                                             "SYSOP", "ZEBRA", "a", "\xC4XTRA"}));
  // Ten nodes need height 4, since three levels hold at most 7 and four hold 15.
  EXPECT_EQ(w.height, BalancedHeight(10));
  EXPECT_EQ(w.in_order, b.subboards.in_order);
  // ZEBRA is the third record (description order).
  const std::size_t at = 24 + 2 * 160;
  EXPECT_EQ(GetString(f, at + 17, 8), "ZEBRA");
  EXPECT_EQ(GetString(f, at + 26, 40), "C:\\BBS\\ZEBRA\\");
  EXPECT_EQ(GetString(f, at + 67, 40), "Forty");
  EXPECT_EQ(Get16(f, at + 108), 0xBEEF);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + at + 110, f.begin() + at + 114),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(GetString(f, at + 114, 25), "Twenty-five");
  EXPECT_EQ(f[at + 140], 9);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + at + 141, f.begin() + at + 145),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(f[at + 145], 0);
  EXPECT_NE(f[at], 0xFF);  // a live record
}

TEST(BuilderDirectoryTrees, FileDirFieldsRecordSizeAndLoop) {
  BbsDescription d;
  // The bytes 0x71 to 0x76 all differ, so overlapping or swapped fields show. They fill 153 to
  // 158, leaving 159 as the last byte of the 160-byte record.
  d.file_dirs[1].dir_option1 = 0x71;
  d.file_dirs[1].dir_option2 = 0x72;
  d.file_dirs[1].dir_value1 = 0x7374;
  d.file_dirs[1].dir_value2 = 0x7576;
  d.file_dirs[1].option_a_source = 0;
  BuiltBbs b = BuildBbs(d);
  const auto& f = b.File("FILEDIR.SL2");
  const std::size_t at = 24 + 160;
  EXPECT_EQ(GetString(f, at + 17, 8), "GAMES");
  // The path is stored twice, with room for 40 characters at 26 but 38 at 114, where the field
  // ends right before byte 153.
  EXPECT_EQ(GetString(f, at + 26, 40), "\\FILES\\GAMES");
  EXPECT_EQ(GetString(f, at + 114, 38), "\\FILES\\GAMES");
  EXPECT_EQ(f[at + 153], 0x71);
  EXPECT_EQ(f[at + 154], 0x72);
  EXPECT_EQ(Get16(f, at + 155), 0x7374);
  EXPECT_EQ(Get16(f, at + 157), 0x7576);
  EXPECT_EQ(f[at + 159], 0);
  auto w = WalkTree(f, 17, 8);
  EXPECT_EQ(w.in_order.size(), 3u);
  EXPECT_EQ(w.in_order.front().first, "GAMES");

  // Other record sizes must reach both the header and the spacing of the records, because WalkTree
  // takes its stride from the header.
  d.filedir_file.record_size = 313;
  d.subboard_file.record_size = 400;
  b = BuildBbs(d);
  EXPECT_EQ(Get16(b.File("FILEDIR.SL2"), 2), 313);
  EXPECT_EQ(b.File("SUBBOARD.SL2").size(), 24u + 3 * 400);
  EXPECT_EQ(WalkTree(b.File("SUBBOARD.SL2"), 17, 8).in_order.size(), 3u);

  // LoopTree damages the image in place, so it comes after the checks that need a sound tree.
  LoopTree(b.File("SUBBOARD.SL2"));
  EXPECT_TRUE(WalkTree(b.File("SUBBOARD.SL2"), 17, 8).loop);
}

TEST(BuilderWrite, WritesEveryFileUnderTheRoot) {
  namespace fs = std::filesystem;
  const postcull::testing::TempDir dir("builder-write");
  const fs::path root = dir.path();
  BbsDescription d;
  d.bbs_dir = "slbbs";
  d.name_case = NameCase::kLower;
  d.config.data_path = "C:\\SLBBS\\DATA\\";
  BuiltBbs b = BuildBbs(d);
  WriteBbs(b, root.string());
  for (const auto& [key, bytes] : b.files) {
    std::ifstream in(root / key, std::ios::binary);
    // A file that can't be opened reads as empty, so a missing one fails the comparison below
    // unless its image is empty too.
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, bytes) << key;
  }
  // The loop takes its paths from the map itself, so these two fixed paths pin the directory and
  // the lower-case spelling.
  EXPECT_TRUE(fs::is_regular_file(root / "slbbs" / "config.sl2"));
  EXPECT_TRUE(fs::is_regular_file(root / "slbbs" / "data" / "nodes.sl2"));
}

}  // namespace
}  // namespace postcull::builder
