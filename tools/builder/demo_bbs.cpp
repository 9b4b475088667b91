/*
 * Fills in the description of the demo board in memory; main passes it to Build, which makes the
 * files. Plain messages come from a constant table, row by row, and what a row cannot express,
 * such as shared text or a moved record, is patched in afterwards by message number. The steps
 * therefore have an order: subboards first, then the table, then the patches. Ages count back from
 * today, so dates move with the day of the build.
 */
#include "tools/builder/demo_bbs.h"

#include <string>

namespace postcull::builder {

namespace {

// A null text marks a row whose text is set after the table has been copied (18 to 20). reply_to
// holds the number of an earlier row, or 0 for none. Rows 1025, 2049 and 3073 differ from 1 by
// multiples of 1024, as 1026 and 2050 do from 2 and 1033 from 9; keep those distances when
// renumbering.
struct DemoMessage {
  std::int32_t number;
  const char* from;
  const char* to;
  int age_days;  // negative: in the future
  std::int32_t times_read;
  std::int32_t reply_to;
  const char* text;
};

// The board's private mail, in Number order.
constexpr DemoMessage kMail[] = {
    // An old thread, 400 days, with replies to replies.
    {1, "JOHN SMITH", "SYSOP", 400, 5, 0, "Hi, could you raise my download limit?"},
    {2, "SYSOP", "JOHN SMITH", 400, 3, 1, "Done, you now have 2 MB a day."},
    {3, "JOHN SMITH", "SYSOP", 400, 2, 2, "Thanks a lot!"},
    {4, "MARY JONES", "JOHN SMITH", 400, 1, 1, "John, how did you get that?"},
    {5, "SYSOP", "MARY JONES", 400, 0, 4, "Just ask, Mary."},
    {6, "BOB MILLER", "JOHN SMITH", 400, 4, 0, "Selling my old modem, 14400 baud."},
    {7, "JOHN SMITH", "Bob Miller", 400, 2, 6, "How much?"},
    {8, "Old User", "SYSOP", 400, 0, 0, "Please delete my account."},
    // 60 days.
    {9, "MARY JONES", "SYSOP", 60, 3, 0, "The chat door crashes on node 2."},
    {10, "SYSOP", "MARY JONES", 60, 2, 9, "Fixed it, thanks for telling me."},
    {11, "BOB MILLER", "MARY JONES", 60, 1, 9, "It crashed for me too."},
    {12, "MARY JONES", "Bob Miller", 60, 0, 11, "Try again now."},
    {13, "SYSOP", "BOB MILLER", 60, 5, 11, "It was the new door version."},
    // 30 days.
    {14, "ALICE WONG", "JOHN SMITH", 30, 1, 0, "Are you coming to the meeting?"},
    {15, "JOHN SMITH", "ALICE WONG", 30, 0, 14, "Yes, see you there."},
    {16, "SYSOP", "Old User", 30, 0, 0, "Your account has been closed."},
    // 10 days: one long text, sent to three members, shared wholly and from a block on.
    {17, "BOB MILLER", "SYSOP", 10, 2, 0, "Is there a newsletter?"},
    {18, "SYSOP", "BOB MILLER", 10, 1, 17, nullptr},
    {19, "SYSOP", "MARY JONES", 10, 0, 0, nullptr},
    {20, "SYSOP", "ALICE WONG", 10, 3, 0, nullptr},
    // Today.
    {21, "JOHN SMITH", "MARY JONES", 0, 0, 0, "Lunch tomorrow?"},
    {22, "MARY JONES", "JOHN SMITH", 0, 1, 21, "Sure, at noon."},
    {23, "JOHN SMITH", "MARY JONES", 0, 0, 22, "Great."},
    {24, "ALICE WONG", "SYSOP", 0, 0, 0, "New file area request: DEMOS."},
    // Dated in the future by a node whose clock was wrong.
    {25, "SYSOP", "JOHN SMITH", -3, 0, 0, "Reminder: the board is down on Sunday."},
    {26, "MARY JONES", "ALICE WONG", -1, 2, 0, "Happy birthday!"},
    // Numbers that share hash buckets with the ones above.
    {1025, "SYSOP", "JOHN SMITH", 60, 4, 2, "PS: the limit resets at midnight."},
    {1026, "ALICE WONG", "BOB MILLER", 30, 1, 0, "Is the modem still for sale?"},
    {1033, "BOB MILLER", "ALICE WONG", 10, 0, 1026, "Yes, make me an offer."},
    {2049, "JOHN SMITH", "SYSOP", 30, 2, 1025, "Thanks for the PS."},
    {2050, "MARY JONES", "SYSOP", 0, 1, 0, "Can I be co-sysop?"},
    {3073, "SYSOP", "MARY JONES", 10, 5, 0, "Welcome to the co-sysop team, Mary."},
};

// Each item line is 79 bytes with its CR LF, and i % 2 + 1 makes the node number alternate 2, 1, 2
// and so on. Message 20 joins this text at block 1, so the number of blocks it fills matters.
std::string Newsletter() {
  std::string text =
      "SLBBS NEWSLETTER\r\n"
      "================\r\n";
  for (int i = 1; i <= 6; ++i) {
    text += "Item " + std::to_string(i) +
            ": the board has new doors, new file areas and a faster modem on node " +
            std::to_string(i % 2 + 1) + ".\r\n";
  }
  return text;  // a little over two blocks
}

}  // namespace

BbsDescription DemoDescription() {
  BbsDescription d;
  d.bbs_dir = "slbbs";
  d.drives = {{'C', ""}};
  d.name_case = NameCase::kLower;
  d.config.node_number = 1;
  d.config.node_count = 2;
  d.config.data_path = "C:\\SLBBS\\DATA\\";
  d.users.users = {"SYSOP", "JOHN SMITH", "MARY JONES", "BOB MILLER", "ALICE WONG", "CAROL DAY"};

  d.subboards.clear();
  SubboardDescription mail;
  mail.name = "MAIL";
  mail.path = "C:\\SLBBS\\MAIL\\";
  mail.text40 = "Private electronic mail";
  mail.base = BaseDescription{};
  SubboardDescription general;
  general.name = "GENERAL";
  general.path = "C:\\SLBBS\\GENERAL\\";
  general.text40 = "General discussion";
  general.base = BaseDescription{};
  SubboardDescription mailbox;  // a name that begins with MAIL: the exact name must win
  mailbox.name = "MAILBOX";
  mailbox.path = "C:\\SLBBS\\MAILBOX\\";
  mailbox.text40 = "Mailbox tips";
  SubboardDescription sysop;
  sysop.name = "SYSOP";
  sysop.path = "C:\\SLBBS\\SYSOP\\";
  sysop.text40 = "Sysop only";
  // MAILBOX stands before MAIL, so a search by prefix in this order would meet the wrong one
  // first.
  d.subboards = {general, mailbox, mail, sysop};

  // Needs the list above to be filled and MAIL to have a base, as neither is tested here. The
  // reference points into d.subboards, so that list must not grow or be replaced while base is in
  // use.
  BaseDescription& base = *d.FindSubboard("MAIL")->base;
  for (const DemoMessage& m : kMail) {
    MessageDescription md;
    md.number = m.number;
    md.from = m.from;
    md.to = m.to;
    md.age_days = m.age_days;
    md.times_read = m.times_read;
    md.reply_to = m.reply_to;
    if (m.text != nullptr) md.text = std::string(m.text) + "\r\n";
    base.messages.push_back(md);
  }
  // Looks up by number, not by index: 1025 is the 27th entry. An unknown number yields the first
  // message, so a number patched below has to be in the table.
  auto message = [&](std::int32_t number) -> MessageDescription& {
    for (MessageDescription& md : base.messages) {
      if (md.number == number) return md;
    }
    return base.messages.front();
  };
  message(18).text = Newsletter();
  message(19).share_text_of = 18;  // the whole chain
  message(20).text = "Alice, this one is for you in particular.\r\n";
  message(20).share_text_of = 18;  // its own block, then the newsletter from block 1
  message(20).share_from_block = 1;
  message(22).moved = true;  // re-written by a node: stale hints name its old record
  // No row is to or from CAROL DAY, so this entry is what gives the base a member without mail.
  base.members = {{.name = "CAROL DAY"}};
  base.recipients_without_member = {"Old User"};
  base.free_headers = {{.old_number = 27}, {}};
  base.free_text_blocks = 3;
  base.free_members = 1;
  base.header_shuffle_seed = 2024;
  base.text_shuffle_seed = 1987;

  BaseDescription& gen = *d.FindSubboard("GENERAL")->base;
  const char* const kGeneral[][3] = {
      {"SYSOP", "ALL", "Welcome to the general discussion area."},
      {"JOHN SMITH", "ALL", "Anyone here play chess?"},
      {"MARY JONES", "JOHN SMITH", "I do!"},
  };
  // Ages run 90, 60, 30 and read counts 3, 2, 1. No number is set, so the reply in the third
  // message relies on the second one getting number 2 by position.
  for (int i = 0; i < 3; ++i) {
    MessageDescription md;
    md.from = kGeneral[i][0];
    md.to = kGeneral[i][1];
    md.text = std::string(kGeneral[i][2]) + "\r\n";
    md.age_days = 90 - 30 * i;
    md.times_read = 3 - i;
    md.reply_to = i == 2 ? 2 : 0;
    gen.messages.push_back(md);
  }
  gen.text40 = "General discussion";

  // Indexes the default file areas, so at least three must exist by default. The second area has
  // no drive letter and no closing backslash, which gives the demo both forms of path.
  d.file_dirs[0].path = "C:\\SLBBS\\FILES\\UPLOADS\\";
  d.file_dirs[0].dir_path = "C:\\SLBBS\\FILES\\UPLOADS\\";
  d.file_dirs[1].path = "\\SLBBS\\FILES\\GAMES";
  d.file_dirs[1].dir_path = "\\SLBBS\\FILES\\GAMES";
  d.file_dirs[2].path = "C:\\SLBBS\\FILES\\UTILS\\";
  d.file_dirs[2].dir_path = "C:\\SLBBS\\FILES\\UTILS\\";
  return d;
}

}  // namespace postcull::builder
