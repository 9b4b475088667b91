// The cull policy as a sysop uses it, on boards written by the builder: for
// each policy the dry run's records, the real run's records and what the
// files hold afterwards (every byte, and the checker's verdict) agree with
// what the policy selects; the JSON and the CSV are read by a reader of
// their own and checked against the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "e2e/board_test.h"
#include "support/json_reader.h"

namespace postcull::e2e {
namespace {

using testing::JsonValue;
using testing::ParseJson;

// Recipients in every case a name can be written, threads, and one text
// shared between two messages:
//    1  400 days, read 3, JOHN SMITH from MARY JONES (a thread start)
//    2  400 days, read 1, SYSOP from JOHN SMITH, a reply to 1
//    3  200 days, unread, JOHN SMITH from SYSOP
//    4  100 days, read 2, MARY JONES from "Sysop " (a blank after it)
//    5   60 days, read 1, "john smith" from MARY JONES, sharing 1's text
//    6   45 days, unread, MARY JONES from JOHN SMITH
//    7   35 days, read 1, "Mary Jones" from BOB MILLER
//    8   10 days, read 1, JOHN SMITH from BOB MILLER
//    9  200 days, read 4, BOB MILLER from JOHN SMITH, a reply to 2
//   10  190 days, unread, SYSOP from BOB MILLER
// Mailboxes (Numbers rising): JOHN SMITH 1 3 5 8, SYSOP 2 10,
// MARY JONES 4 6 7, BOB MILLER 9.
b::BbsDescription PolicyBoard() {
  b::BbsDescription d = Board();
  b::BaseDescription& mail = d.Mail();
  mail.messages = {
      Mail(1, 400, 3, "JOHN SMITH", "MARY JONES"),    Mail(2, 400, 1, "SYSOP", "JOHN SMITH", 1),
      Mail(3, 200, 0, "JOHN SMITH", "SYSOP"),         Mail(4, 100, 2, "MARY JONES", "Sysop "),
      Mail(5, 60, 1, "john smith", "MARY JONES"),     Mail(6, 45, 0, "MARY JONES", "JOHN SMITH"),
      Mail(7, 35, 1, "Mary Jones", "BOB MILLER"),     Mail(8, 10, 1, "JOHN SMITH", "BOB MILLER"),
      Mail(9, 200, 4, "BOB MILLER", "JOHN SMITH", 2), Mail(10, 190, 0, "SYSOP", "BOB MILLER"),
  };
  mail.messages[0].text = std::string(600, 'a');
  mail.messages[4].share_text_of = 1;
  mail.messages[4].share_from_block = 1;
  mail.free_headers = {{}};
  mail.header_shuffle_seed = 3;
  return d;
}

struct Records {
  std::vector<JsonValue> messages, recipients;
  std::optional<JsonValue> totals;
  std::map<std::string, std::set<std::int32_t>> by_result;  // result -> Numbers
};

// Every line of `text` is one JSON object; the totals come last.
Records ReadJsonLines(const std::string& text) {
  Records r;
  const std::vector<std::string> lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string error;
    std::optional<JsonValue> v = ParseJson(lines[i], &error);
    EXPECT_TRUE(v) << error << ": " << lines[i];
    if (!v) continue;
    EXPECT_EQ(v->kind, JsonValue::Kind::kObject) << lines[i];
    const std::string type = v->Has("type") ? (*v)["type"].text : "";
    if (type == "message") {
      r.by_result[(*v)["result"].text].insert(static_cast<std::int32_t>((*v)["number"].Integer()));
      r.messages.push_back(*v);
    } else if (type == "recipient") {
      r.recipients.push_back(*v);
    } else {
      EXPECT_EQ(type, "totals") << lines[i];
      EXPECT_EQ(i + 1, lines.size()) << "the totals are the last line";
      r.totals = *v;
    }
  }
  return r;
}

// The name as the BBS finds a member: the first 25 characters, a..z upper-cased.
std::string Upcased25(const std::string& name) {
  std::string key = name.substr(0, 25);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

std::string IsoDate(b::Date d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year < 87 ? 2000 + d.year : 1900 + d.year,
                d.month, d.day);
  return text;
}

class PolicyRun : public BoardTest {
 protected:
  // The records of a run against the board: each message record names a
  // message of the base with its fields, the recipient records count the
  // message records by recipient, and the totals count them all.
  void ExpectRecordsOfTheBoard(const Records& r, bool dry) {
    std::map<std::string, std::map<std::string, int>> counted;
    std::map<std::string, int> all;
    for (const JsonValue& m : r.messages) {
      const Reported want = ReportOf(static_cast<std::int32_t>(m["number"].Integer()));
      EXPECT_EQ(m["to"].text, want.to);
      EXPECT_EQ(m["from"].text, want.from);
      EXPECT_EQ(m["times_read"].Integer(), want.times_read);
      EXPECT_EQ(m["date"].text, IsoDate(want.date));
      std::string result = m["result"].text;
      EXPECT_NE(result, dry ? "deleted" : "would_delete");
      if (result == "would_delete") result = "deleted";
      ++counted[Upcased25(want.to)][result];
      ++all[result];
    }
    ASSERT_EQ(r.recipients.size(), counted.size());
    auto want = counted.begin();
    for (const JsonValue& rec : r.recipients) {
      EXPECT_EQ(rec.order, (std::vector<std::string>{"type", "name", "deleted", "kept_user",
                                                     "kept_newest", "kept_lock"}));
      EXPECT_EQ(rec["name"].text, want->first) << "by name, in byte order";
      for (const char* k : {"deleted", "kept_user", "kept_newest", "kept_lock"})
        EXPECT_EQ(rec[k].Integer(), want->second[k]) << want->first << " " << k;
      ++want;
    }
    ASSERT_TRUE(r.totals);
    EXPECT_EQ((*r.totals)["dry_run"].boolean, dry);
    EXPECT_EQ((*r.totals)["scanned"].Integer(),
              static_cast<long long>(description.Mail().messages.size()));
    for (const char* k : {"deleted", "kept_user", "kept_newest", "kept_lock"})
      EXPECT_EQ((*r.totals)[k].Integer(), all[k]) << k;
  }
};

TEST_F(PolicyRun, EachPolicyKeepsWhatItSaysTheDryRunShowsItAndTheFilesHoldIt) {
  const TempDir outside;  // the keep list and the archive, beside the board
  const std::string keep_file = outside.path() + "/keep.txt";
  std::ofstream(keep_file, std::ios::binary) << "sysop\r\n\r\n   \nMary Jones  \n";
  const struct {
    std::vector<std::string> policy;
    std::vector<std::int32_t> deleted, kept_user, kept_newest;
    const char* why;
  } cases[] = {
      {{}, {1, 2, 4, 5, 7, 9}, {}, {}, "30 days, read once"},
      {{"--unread-days", "180"}, {1, 2, 3, 4, 5, 7, 9, 10}, {}, {}, "and unread at 180 days"},
      {{"--unread-days=400"}, {1, 2, 4, 5, 7, 9}, {}, {}, "no unread one is that old"},
      {{"--keep-user", "sysop"}, {1, 5, 7, 9}, {2, 4}, {}, "to SYSOP, from \"Sysop \""},
      {{"--keep-user", "Sysop   "}, {1, 5, 7, 9}, {2, 4}, {}, "trailing blanks of the name"},
      {{"--keep-user", "mARY jONES"}, {2, 9}, {1, 4, 5, 7}, {}, "to and from, any case"},
      {{"--keep-user", "JOHN SMIT"}, {1, 2, 4, 5, 7, 9}, {}, {}, "a prefix is another name"},
      {{"--keep-newest", "2"}, {1, 4}, {}, {2, 5, 7, 9}, "2 newest: 5 8, 2 10, 6 7, 9"},
      {{"--keep-newest=1"}, {1, 2, 4, 5}, {}, {7, 9}, "the newest: 8, 10, 7, 9"},
      {{"--keep-newest", "0"}, {1, 2, 4, 5, 7, 9}, {}, {}, "none kept"},
      {{"--keep-newest", "2", "--unread-days", "180", "--keep-user", "bob miller"},
       {1, 3, 4},
       {7, 9, 10},
       {2, 5},
       "all three: the user first"},
      {{"--keep-users", keep_file}, {9}, {1, 2, 4, 5, 7}, {}, "a keep file of two names"},
  };
  for (const auto& c : cases) {
    std::string shown = c.why;
    for (const std::string& a : c.policy) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    Fresh();
    description = PolicyBoard();
    Write(description);
    const std::string archive = outside.path() + "/archive." + std::to_string(&c - cases);

    std::vector<std::string> dry_args = {"-n", "--format", "json"};
    dry_args.insert(dry_args.end(), c.policy.begin(), c.policy.end());
    for (const char* a : {"C:\\BBS", "30", "1"}) dry_args.push_back(a);
    const ProgramRun dry = Run(dry_args);
    EXPECT_EQ(dry.exit_code, 0) << dry.stderr_text;
    EXPECT_TRUE(SameTree(Files(), built.files)) << "a dry run changes nothing";
    const Records dry_records = ReadJsonLines(dry.stdout_text);
    ExpectRecordsOfTheBoard(dry_records, true);

    std::vector<std::string> args = {"--format=json", "--archive", archive};
    args.insert(args.end(), c.policy.begin(), c.policy.end());
    for (const char* a : {"C:\\BBS", "30", "1"}) args.push_back(a);
    const ProgramRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(ErrorsBesideTheLog(run).empty()) << run.stderr_text;
    const Records records = ReadJsonLines(run.stdout_text);
    ExpectRecordsOfTheBoard(records, false);

    const std::set<std::int32_t> deleted(c.deleted.begin(), c.deleted.end());
    const std::set<std::int32_t> user(c.kept_user.begin(), c.kept_user.end());
    const std::set<std::int32_t> newest(c.kept_newest.begin(), c.kept_newest.end());
    EXPECT_EQ(dry_records.by_result.count("deleted"), 0u);
    EXPECT_EQ(dry_records.by_result.count("would_delete") ? dry_records.by_result.at("would_delete")
                                                          : std::set<std::int32_t>{},
              deleted);
    auto of = [](const Records& r, const std::string& result) {
      return r.by_result.count(result) ? r.by_result.at(result) : std::set<std::int32_t>{};
    };
    EXPECT_EQ(of(records, "deleted"), deleted);
    for (const Records* r : {&dry_records, &records}) {
      EXPECT_EQ(of(*r, "kept_user"), user);
      EXPECT_EQ(of(*r, "kept_newest"), newest);
      EXPECT_EQ(of(*r, "kept_lock"), std::set<std::int32_t>{});
    }
    // The bytes: exactly these deletions, in the scan's order; the base
    // sound; no journal left.
    ExpectDeleted(c.deleted);

    // The archive holds what went, in the same order.
    const ProgramRun listing = Run({"--list-archive", archive});
    std::vector<std::int32_t> archived;
    for (const std::string& line : listing.lines)
      if (line.rfind("Message Number ", 0) == 0) archived.push_back(std::stoi(line.substr(15)));
    EXPECT_EQ(archived, c.deleted);
  }
}

// A CSV field list of one row (RFC 4180: quoted fields, doubled quotes).
std::vector<std::string> CsvFields(const std::string& row) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted) {
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

TEST_F(PolicyRun, TheCsvHoldsTheRecordsOfTheJsonAndTheTextRunStaysAsItWas) {
  description = PolicyBoard();
  Write(description);
  const std::vector<std::string> policy = {
      "--keep-newest", "2", "--unread-days", "180", "--keep-user", "bob miller", "-n"};
  auto with = [&policy](std::vector<std::string> front) {
    front.insert(front.end(), policy.begin(), policy.end());
    for (const char* a : {"C:\\BBS", "30", "1"}) front.push_back(a);
    return front;
  };
  const ProgramRun json = Run(with({"--format", "json"}));
  const ProgramRun csv = Run(with({"--format", "csv"}));
  ASSERT_EQ(json.exit_code, 0);
  ASSERT_EQ(csv.exit_code, 0);
  const Records records = ReadJsonLines(json.stdout_text);
  const std::vector<std::string> rows = SplitLines(csv.stdout_text);
  ASSERT_EQ(rows.size(), 1 + records.messages.size() + records.recipients.size() + 1);
  EXPECT_EQ(rows[0],
            "type,number,to,from,date,times_read,result,deleted,kept_user,kept_newest,kept_lock,"
            "scanned,dry_run");
  std::size_t at = 1;
  for (const JsonValue& m : records.messages) {
    EXPECT_EQ(CsvFields(rows[at++]),
              (std::vector<std::string>{"message", m["number"].text, m["to"].text, m["from"].text,
                                        m["date"].text, m["times_read"].text, m["result"].text, "",
                                        "", "", "", "", ""}));
  }
  for (const JsonValue& r : records.recipients) {
    EXPECT_EQ(CsvFields(rows[at++]),
              (std::vector<std::string>{"recipient", "", r["name"].text, "", "", "", "",
                                        r["deleted"].text, r["kept_user"].text,
                                        r["kept_newest"].text, r["kept_lock"].text, "", ""}));
  }
  const JsonValue& t = *records.totals;
  EXPECT_EQ(CsvFields(rows[at]),
            (std::vector<std::string>{"totals", "", "", "", "", "", "", t["deleted"].text,
                                      t["kept_user"].text, t["kept_newest"].text,
                                      t["kept_lock"].text, t["scanned"].text, "true"}));
  EXPECT_TRUE(SameTree(Files(), built.files));

  // The same policy in text: the reports of the messages that would go, and
  // no record, no summary.
  const ProgramRun text = Run(with({}));
  ASSERT_EQ(text.exit_code, 0);
  std::vector<std::string> want = {reporttext::kScanning, ""};
  for (const Reported& r : ReportsOf({1, 3, 4}))
    for (const std::string& l : reporttext::ReportLines(r, 0)) want.push_back(l);
  for (const char* l : {"Messages that would be deleted: 3", "", kTitle.c_str()}) want.push_back(l);
  EXPECT_EQ(text.lines, want);
}

TEST_F(PolicyRun, NamesWithQuotesBackslashesAndCodePageBytesAreValidRecords) {
  // A quote, a backslash, a control byte (01h, a smiling face in code page
  // 437) and an accented letter (82h, e acute).
  const std::string to = "Bob \"Q\" \\ \x01\x82";
  const std::string shown = "Bob \"Q\" \\ \xe2\x98\xba\xc3\xa9";  // as UTF-8
  description = Board();
  description.Mail().messages = {Mail(1, 90, 1, to, "SYSOP")};
  Write(description);
  const ProgramRun json = Run({"-n", "--format", "json", "C:\\BBS", "30", "1"});
  ASSERT_EQ(json.exit_code, 0);
  const Records records = ReadJsonLines(json.stdout_text);
  ASSERT_EQ(records.messages.size(), 1u);
  EXPECT_EQ(records.messages[0]["to"].text, shown);
  ASSERT_EQ(records.recipients.size(), 1u);
  EXPECT_EQ(records.recipients[0]["name"].text, "BOB \"Q\" \\ \xe2\x98\xba\xc3\xa9");
  const ProgramRun csv = Run({"-n", "--format", "csv", "C:\\BBS", "30", "1"});
  ASSERT_EQ(csv.exit_code, 0);
  const std::vector<std::string> rows = SplitLines(csv.stdout_text);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(CsvFields(rows[1])[2], shown);
  EXPECT_NE(rows[1].find("\"Bob \"\"Q\"\" \\"), std::string::npos) << rows[1];
}

}  // namespace
}  // namespace postcull::e2e
