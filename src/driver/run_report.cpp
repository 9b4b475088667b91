/*
 * Counts what became of each selected message and writes it out as text, JSON Lines or CSV.
 * ReportMessage adds the outcome to the totals in run.report, and to the recipient's entry when
 * one will be shown, then writes a record or draws the text report. EndReport reads the same
 * counts, so it must come after the last ReportMessage. CSV rows pass through WriteCsvRow, which
 * puts the header in front of the first.
 */
#include "driver/run_report.h"

#include <cstdio>

#include "dates/packed_date.h"
#include "driver/cull_policy.h"
#include "driver/mail_scan.h"
#include "driver/run.h"
#include "driver/text_color.h"
#include "msgbase/message_base.h"
#include "platform/console.h"

namespace postcull {

namespace {

constexpr std::size_t kNameColumns = 26;
// Widths, not positions: after the 26 name columns they end at 35, 45, 57 and 67. The dash row in
// WriteTextSummary repeats these numbers and has to change with them.
constexpr std::size_t kCountColumns[] = {9, 10, 12, 10};
constexpr std::uint8_t kLastDayOfMonth = 31;
constexpr int kCenturyTurnYear = 87;  // two-digit years below are 20xx (packed_date.h)

std::string RightAligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Takes `name` by value because it pads it in place. Neither a longer name nor a wider count is
// cut; it pushes what follows to the right.
std::string SummaryRow(std::string name, const std::string (&counts)[4]) {
  if (name.size() < kNameColumns) name.resize(kNameColumns, ' ');
  for (std::size_t i = 0; i < 4; ++i) name += RightAligned(counts[i], kCountColumns[i]);
  return name;
}

std::string SummaryRow(const std::string& name, const RunReport::Counts& c) {
  const std::string counts[4] = {std::to_string(c.deleted), std::to_string(c.kept_user),
                                 std::to_string(c.kept_newest), std::to_string(c.kept_lock)};
  return SummaryRow(name, counts);
}

// "YYYY-MM-DD", or "" for a date that cannot be placed.
std::string IsoDate(PackedDate d) {
  // The empty result becomes null in JSON and an empty field in CSV.
  if (!IsDatable(d) || d.day < 1 || d.day > kLastDayOfMonth) return "";
  // A year field of 99 gives 1999, and 5 gives 2005.
  const int year = d.year >= kCenturyTurnYear ? 1900 + d.year : 2000 + d.year;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, d.month, d.day);
  return text;
}

const char* ResultName(MessageOutcome outcome, bool dry_run) {
  switch (outcome) {
    case MessageOutcome::kDeleted:
      return dry_run ? "would_delete" : "deleted";
    case MessageOutcome::kKeptByUser:
      return "kept_user";
    case MessageOutcome::kKeptByNewest:
      return "kept_newest";
    case MessageOutcome::kKeptByLock:
      return "kept_lock";
  }
  // Reached only by a value outside the enum; having no default lets the compiler warn about an
  // unhandled outcome.
  return "";
}

void Count(RunReport::Counts& c, MessageOutcome outcome) {
  switch (outcome) {
    case MessageOutcome::kDeleted:
      ++c.deleted;
      break;
    case MessageOutcome::kKeptByUser:
      ++c.kept_user;
      break;
    case MessageOutcome::kKeptByNewest:
      ++c.kept_newest;
      break;
    case MessageOutcome::kKeptByLock:
      ++c.kept_lock;
      break;
  }
}

// Members only, without braces or outer commas: the caller supplies both.
std::string JsonCounts(const RunReport::Counts& c) {
  return "\"deleted\":" + std::to_string(c.deleted) +
         ",\"kept_user\":" + std::to_string(c.kept_user) +
         ",\"kept_newest\":" + std::to_string(c.kept_newest) +
         ",\"kept_lock\":" + std::to_string(c.kept_lock);
}

std::string CsvCounts(const RunReport::Counts& c) {
  return std::to_string(c.deleted) + "," + std::to_string(c.kept_user) + "," +
         std::to_string(c.kept_newest) + "," + std::to_string(c.kept_lock);
}

void WriteCsvRow(RunReport& report, const std::string& row) {
  // The flag lives in the report, so the header comes once, ahead of whichever row is first; a
  // scan that selected nothing still gets it before its totals row.
  if (!report.csv_header_written) {
    WriteRecordLn(
        "type,number,to,from,date,times_read,result,deleted,kept_user,kept_newest,kept_lock,"
        "scanned,dry_run");
    report.csv_header_written = true;
  }
  WriteRecordLn(row);
}

void WriteMessageRecord(Run& run, std::int32_t n, const MessageHeader& header,
                        MessageOutcome outcome) {
  const std::string date = IsoDate(header.Date());
  const std::string result = ResultName(outcome, run.dry_run);
  if (run.report.format == ReportFormat::kJson) {
    WriteRecordLn("{\"type\":\"message\",\"number\":" + std::to_string(n) + ",\"to\":" +
                  JsonString(header.ToName()) + ",\"from\":" + JsonString(header.FromName()) +
                  ",\"date\":" + (date.empty() ? "null" : "\"" + date + "\"") + ",\"times_read\":" +
                  std::to_string(header.TimesRead()) + ",\"result\":\"" + result + "\"}");
  } else {
    // The header has 13 fields. A message fills the first 7, and the six closing commas leave the
    // other 6 empty.
    WriteCsvRow(run.report, "message," + std::to_string(n) + "," + CsvString(header.ToName()) +
                                "," + CsvString(header.FromName()) + "," + date + "," +
                                std::to_string(header.TimesRead()) + "," + result + ",,,,,,");
  }
}

void WriteReport(const SystemConfigRecord& config, std::int32_t number,
                 const MessageHeader& header) {
  const std::uint8_t label = config.LabelColor();
  const std::uint8_t value = config.ValueColor();

  Write("Message Number ");
  SetTextColor(value);
  WriteNumber(number);
  WriteLn();

  WriteLn();

  SetTextColor(label);
  Write("  To: ");
  SetTextColor(value);
  Write(header.ToName());
  // Moving to a fixed column lines up "Date:" with "Read:" below, whatever the lengths of the two
  // names.
  CursorToColumn(kReportValueColumn);
  SetTextColor(label);
  Write("Date:");
  SetTextColor(value);
  Write(FormatDate(header.Date(), config.DateStyle()));
  WriteLn();

  SetTextColor(label);
  Write("From: ");
  SetTextColor(value);
  Write(header.FromName());
  SetTextColor(label);
  CursorToColumn(kReportValueColumn);
  Write("Read: ");
  SetTextColor(value);
  WriteNumber(header.TimesRead());
  Write(" Times");
  WriteLn();

  WriteLn();
}

void WriteTextSummary(const Run& run) {
  const SystemConfigRecord& config = run.system.SystemConfig;
  // The order must match the counts array in SummaryRow, since both fill the same columns.
  const std::string heading[4] = {run.dry_run ? "To delete" : "Deleted", "Kept user", "Kept newest",
                                  "Kept lock"};
  WriteLn();
  WriteLn(SummaryRow("Recipient", heading));
  SetTextColor(config.ValueColor());
  for (const auto& [name, counts] : run.report.recipients) WriteLn(SummaryRow(name, counts));
  SetTextColor(config.LabelColor());
  WriteLn(std::string(kNameColumns + 9 + 10 + 12 + 10, '-'));
  WriteLn(SummaryRow("Total", run.report.totals));
}

void WriteRecords(Run& run) {
  RunReport& report = run.report;
  const RunReport::Counts& t = report.totals;
  const CullPolicy& policy = run.policy;
  if (report.format == ReportFormat::kJson) {
    for (const auto& [name, counts] : report.recipients) {
      WriteRecordLn("{\"type\":\"recipient\",\"name\":" + JsonString(name) + "," +
                    JsonCounts(counts) + "}");
    }
    // The std::string is needed because two character pointers cannot be added. An unset
    // unread_days is written as null, which keeps it apart from 0.
    WriteRecordLn(std::string("{\"type\":\"totals\",\"dry_run\":") +
                  (run.dry_run ? "true" : "false") + ",\"numdays\":" + std::to_string(run.NUMDAYS) +
                  ",\"mtread\":" + std::to_string(run.MTREAD) + ",\"unread_days\":" +
                  (policy.unread_days ? std::to_string(*policy.unread_days) : std::string("null")) +
                  ",\"keep_newest\":" + std::to_string(policy.keep_newest) +
                  ",\"scanned\":" + std::to_string(run.ScannedCount) + "," + JsonCounts(t) + "}");
    return;
  }
  for (const auto& [name, counts] : report.recipients) {
    // Two commas leave the number empty, and five more carry the counts to fields 8 to 11; the
    // last two leave scanned and dry_run empty.
    WriteCsvRow(report, "recipient,," + CsvString(name) + ",,,,," + CsvCounts(counts) + ",,");
  }
  // Seven commas bring the counts to field 8; scanned and dry_run then fill fields 12 and 13.
  WriteCsvRow(report, "totals,,,,,,," + CsvCounts(t) + "," + std::to_string(run.ScannedCount) +
                          "," + (run.dry_run ? "true" : "false"));
}

}  // namespace

std::string JsonString(std::string_view text) {
  // Every byte is shown as its CP437 character (console.h), so only the
  // quote and the backslash need an escape: no byte reaches the output as a
  // control character.
  std::string quoted(1, '"');
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The outer quotes are always written, so a comma in a name stays inside its field; AL "ACE"
// becomes "AL ""ACE""".
std::string CsvString(std::string_view text) {
  std::string quoted(1, '"');
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

void ReportMessage(Run& run, std::int32_t n, const MessageHeader& header, MessageOutcome outcome) {
  RunReport& report = run.report;
  Count(report.totals, outcome);
  // Indexing the map creates a zeroed entry on a recipient's first message, so one whose messages
  // were all kept has a row too. Plain text without a summary skips this, as nothing would read
  // it.
  if (report.summary || report.Records())
    Count(report.recipients[MailboxName(header.ToName())], outcome);
  // Records are tried before the quiet test, so quiet silences the text reports but not the
  // records.
  if (report.Records()) {
    WriteMessageRecord(run, n, header, outcome);
  } else if (!run.quiet &&
             (outcome == MessageOutcome::kDeleted || outcome == MessageOutcome::kKeptByLock)) {
    WriteReport(run.system.SystemConfig, n, header);
  }
}

void EndReport(Run& run) {
  // Records win over the summary flag, which changes nothing here for JSON or CSV.
  if (run.report.Records()) {
    WriteRecords(run);
  } else if (run.report.summary) {
    WriteTextSummary(run);
  }
}

}  // namespace postcull
