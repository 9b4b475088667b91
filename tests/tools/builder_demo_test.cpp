// The demo board, random builder bases judged by the independent base checker, the text
// description format and the bbsbuild command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.h"
#include "tests/tools/builder_test_util.h"
#include "tools/builder/bbs_builder.h"
#include "tools/builder/demo_bbs.h"
#include "tools/builder/description_text.h"
#include "tools/builder/random_base.h"
#include "tools/checker/base_checker.h"

namespace postcull::builder {
namespace {

namespace fs = std::filesystem;

// Checks base `base` of the images, as they are in memory.
checker::CheckReport Check(const BuiltBbs& b, const std::string& base) {
  const BaseLayout& l = b.Base(base);
  return checker::CheckBaseImages(b.File(l.hdr_file), b.File(l.msg_file), b.File(l.mbr_file));
}

std::string Problems(const checker::CheckReport& r) {
  std::string s;
  for (const std::string& p : r.problems) s += p + "\n";
  return s;
}

TEST(BuilderDemo, ASoundBoardOfManyAgesThreadsReadersAndSharedText) {
  BbsDescription d = DemoDescription();
  BuiltBbs b = BuildBbs(d);
  EXPECT_EQ(b.config_file, "slbbs/config.sl2");
  EXPECT_EQ(b.user_file, "slbbs/data/user.sl2");
  EXPECT_EQ(GetString(b.File(b.config_file), 155, 45), "C:\\SLBBS\\DATA\\");
  const BaseLayout& mail = b.Base("MAIL");
  EXPECT_EQ(mail.hdr_file, "slbbs/mail/mail.hdr");
  EXPECT_GE(mail.messages.size(), 24u);
  std::set<int> ages;
  std::set<std::int32_t> reads;
  int replies_to_replies = 0;
  const BaseDescription& desc = *d.FindSubboard("MAIL")->base;
  std::map<std::int32_t, std::int32_t> parent;
  for (const MessageDescription& m : desc.messages) {
    ages.insert(m.age_days);
    reads.insert(m.times_read);
    parent[m.number] = m.reply_to;
  }
  for (auto& [n, p] : parent) replies_to_replies += p != 0 && parent[p] != 0;
  for (int age : {0, 10, 30, 60, 400}) EXPECT_EQ(ages.count(age), 1u) << age;
  EXPECT_LT(*ages.begin(), 0);  // some in the future
  EXPECT_EQ(reads, (std::set<std::int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_GE(replies_to_replies, 3);
  EXPECT_GE(mail.members.size(), 5u);
  const auto& msg = b.File(mail.msg_file);
  int shared = 0;
  for (const MessageLayout& m : mail.messages) {
    for (RecordNumber r : m.text_chain) shared += msg[mail.TextOffset(r)] > 1;
  }
  EXPECT_GT(shared, 0);

  for (const char* base : {"MAIL", "GENERAL"}) {
    checker::CheckReport r = Check(b, base);
    EXPECT_TRUE(r.Sound()) << base << "\n" << Problems(r);
  }
}

// The checker, written apart from the builder, finds every random base sound, also
// with stale hints.
TEST(BuilderRandomBases, EverySeedGivesASoundBase) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    BbsDescription d;
    d.Mail() = RandomBaseDescription(seed);
    BuiltBbs b = BuildBbs(d);
    if (seed % 2 == 0) MakeHintsStale(b, "MAIL", seed);
    checker::CheckReport r = Check(b, "MAIL");
    ASSERT_TRUE(r.Sound()) << "seed " << seed << "\n" << Problems(r);
    EXPECT_EQ(r.messages, static_cast<std::int32_t>(b.Base().messages.size()));
  }
}

// The text form gives the same BBS as the same description written in C++.
TEST(BuilderDescriptionText, ParsesIntoTheSameBbs) {
  std::istringstream text(R"(# a small board
[bbs]
Dir = slbbs
Case = lower
Drive = C .
[config]
NodeCount = 2
ConfigVersion = 0xE6
DataPath = C:\SLBBS\DATA\
DateStyle = 1
[nodes]
Size = 300
[users]
User = SYSOP
User = JOHN SMITH
[subboard MAIL]
Path = C:\SLBBS\MAIL\
FlagsA = 1 2 3 0xFF
Base = yes
[subboard GENERAL]
Path = C:\SLBBS\GENERAL\
[filedir UPLOADS]
DirPath = C:\FILES\
[base MAIL]
FreeHeader = 40
FreeTextBlocks = 2
NoMemberFor = Old User
[member MAIL]
Name = Carol Day
[message MAIL]
From = JOHN SMITH
To = SYSOP
Age = 30
TimesRead = 2
Text = Hello,\nsysop.
[message MAIL]
Number = 1025
From = SYSOP
To = Old User
Date = 99-12-31
ReplyTo = 1
ShareTextOf = 1
)");
  BbsDescription parsed = ParseDescription(text);

  BbsDescription d;
  d.bbs_dir = "slbbs";
  d.name_case = NameCase::kLower;
  d.drives = {{'C', ""}};
  d.config.node_count = 2;
  d.config.config_version = 230;
  d.config.data_path = "C:\\SLBBS\\DATA\\";
  d.config.date_style = 1;
  d.nodes.byte_size = 300;
  d.users.users = {"SYSOP", "JOHN SMITH"};
  d.subboards.clear();
  SubboardDescription mail;
  mail.path = "C:\\SLBBS\\MAIL\\";
  mail.flags_a = {1, 2, 3, 0xFF};
  mail.base = BaseDescription{};
  mail.base->free_headers = {{.old_number = 40}};
  mail.base->free_text_blocks = 2;
  mail.base->recipients_without_member = {"Old User"};
  mail.base->members = {{.name = "Carol Day"}};
  MessageDescription m1;
  m1.from = "JOHN SMITH";
  m1.to = "SYSOP";
  m1.age_days = 30;
  m1.times_read = 2;
  m1.text = "Hello,\r\nsysop.";
  MessageDescription m2;
  m2.number = 1025;
  m2.from = "SYSOP";
  m2.to = "Old User";
  m2.date = Date{99, 12, 31};
  m2.reply_to = 1;
  m2.share_text_of = 1;
  mail.base->messages = {m1, m2};
  SubboardDescription general;
  general.name = "GENERAL";
  general.path = "C:\\SLBBS\\GENERAL\\";
  d.subboards = {mail, general};
  d.file_dirs.clear();
  FileDirDescription up;
  up.dir_path = "C:\\FILES\\";
  d.file_dirs = {up};

  BuiltBbs want = BuildBbs(d);
  BuiltBbs got = BuildBbs(parsed);
  EXPECT_EQ(got.files, want.files);
  EXPECT_EQ(got.files.count("slbbs/mail/mail.hdr"), 1u);

  for (const char* bad :
       {"[config]\nNodeCount = two\n", "[nowhere]\n", "Key = 1\n", "[config]\nColour = 1\n",
        "[message MAIL]\nDate = yesterday\n", "[subboard MAIL]\nFlagsA = 1 2 3\n"}) {
    std::istringstream in(bad);
    EXPECT_THROW(ParseDescription(in), std::invalid_argument) << bad;
  }
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BuilderCommandLine, WritesTheDemoAndDescribedBoards) {
  const std::string exe = std::string(POSTCULL_BINARY_DIR) + "/bbsbuild";
  const postcull::testing::TempDir dir("bbsbuild");
  const fs::path root = dir.path();
  const fs::path out = root / "out";
  EXPECT_EQ(RunCommand(exe + " --demo " + (root / "demo").string() + " > " +
                       (root / "demo.txt").string()),
            0);
  EXPECT_TRUE(fs::is_regular_file(root / "demo" / "slbbs" / "config.sl2"));
  EXPECT_TRUE(fs::is_regular_file(root / "demo" / "slbbs" / "mail" / "mail.hdr"));
  std::ifstream said(root / "demo.txt");
  std::string all((std::istreambuf_iterator<char>(said)), {});
  EXPECT_NE(all.find("POSTCULL_DRIVE_C=" + (root / "demo").string()), std::string::npos);

  {
    std::ofstream desc(root / "board.txt");
    desc << "[config]\nNodeCount = 3\n[message MAIL]\nTo = BOB\n[message MAIL]\nReplyTo = 1\n";
  }
  EXPECT_EQ(
      RunCommand(exe + " " + (root / "board.txt").string() + " " + out.string() + " > /dev/null"),
      0);
  EXPECT_EQ(fs::file_size(out / "CONFIG.SL2"), 6858u);
  EXPECT_EQ(fs::file_size(out / "NODES.SL2"), 4u * 128);
  EXPECT_EQ(fs::file_size(out / "MAIL" / "MAIL.HDR"), 8332u + 2 * 256);

  EXPECT_EQ(RunCommand(exe + " --help > /dev/null"), 0);
  EXPECT_EQ(RunCommand(exe + " 2> /dev/null"), 64);
  {
    std::ofstream desc(root / "bad.txt");
    desc << "[message MAIL]\nReplyTo = 7\n";
  }
  EXPECT_EQ(
      RunCommand(exe + " " + (root / "bad.txt").string() + " " + out.string() + " 2> /dev/null"),
      64);
}

}  // namespace
}  // namespace postcull::builder
