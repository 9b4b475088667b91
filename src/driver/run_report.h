// The report of a run beyond the five lines per message: what the scan did
// with each message it selected, the summary by recipient and the totals, as
// text for a sysop or as records for a script. The run owns one
// (Run::report); the scan reports each message it selects (ReportMessage)
// and ends with EndReport after its total line.
//
// Text (the default). Each message deleted or kept by a node's lock gets the
// scan's five-line report (its layout in mail_scan.h), unless the run is
// quiet; a message that a keep rule holds gets none. With --summary the total line is followed by
//   a heading: "Recipient", "Deleted", "Kept user", "Kept newest", "Kept lock"
//   one row per recipient (its MailboxName, cull_policy.h, in byte order)
//   a row of dashes and a "Total" row
// The name fills columns 1..26; the four counts stand right-aligned in
// columns 27..35, 36..45, 46..57 and 58..67. In a dry run "Deleted" reads
// "To delete". A recipient has a row when the criteria selected at least one
// of its messages.
//
// JSON (--format json): standard output holds only JSON Lines, one object a
// line, in plain text (no colours; bytes of names as their CP437 characters
// in UTF-8), and nothing else of the text report:
//   {"type":"message","number":N,"to":S,"from":S,"date":D,"times_read":N,
//    "result":R}                      each message the criteria selected, in
//                                     the order of the scan
//   {"type":"recipient","name":S,"deleted":N,"kept_user":N,"kept_newest":N,
//    "kept_lock":N}                   one per recipient, by name, after the scan
//   {"type":"totals","dry_run":B,"numdays":N,"mtread":N,"unread_days":N|null,
//    "keep_newest":N,"scanned":N,"deleted":N,"kept_user":N,"kept_newest":N,
//    "kept_lock":N}                   the last line of a scan that ended
// R is "deleted" ("would_delete" in a dry run), "kept_user", "kept_newest" or
// "kept_lock"; D is the date as "YYYY-MM-DD", null when it cannot be dated.
// A message line is written where its text report would be (before the
// deletion's writes), so the last one may be of a deletion a failure cut
// short; a run whose output has no totals line did not end its scan.
//
// CSV (--format csv): the same records, as RFC 4180 rows after the header
//   type,number,to,from,date,times_read,result,deleted,kept_user,kept_newest,kept_lock,scanned,dry_run
// with the fields a record does not have left empty; "to" holds a
// recipient's name; names are always quoted (a quote doubled).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace postcull {

struct Run;
struct MessageHeader;

enum class ReportFormat : std::uint8_t { kText, kJson, kCsv };

// What the scan did with a message the criteria selected.
enum class MessageOutcome : std::uint8_t {
  kDeleted,       // deleted (in a dry run: would be)
  kKeptByUser,    // a keep-user rule held it
  kKeptByNewest,  // the keep-newest rule held it
  kKeptByLock,    // a node held a lock the deletion needed
};

struct RunReport {
  struct Counts {
    std::int32_t deleted = 0;
    std::int32_t kept_user = 0;
    std::int32_t kept_newest = 0;
    std::int32_t kept_lock = 0;
  };

  ReportFormat format = ReportFormat::kText;
  bool summary = false;  // --summary: the text summary after the total line
  // Per MailboxName, kept only when a summary or records are written.
  std::map<std::string, Counts> recipients;
  Counts totals;
  bool csv_header_written = false;

  bool Records() const { return format != ReportFormat::kText; }
};

// The report of message `n` with `header` as `outcome`: counted for the
// summary and the totals, then its record written (JSON, CSV) or its text
// report drawn (it leaves ValueColor current; the scan sets LabelColor).
void ReportMessage(Run& run, std::int32_t n, const MessageHeader& header, MessageOutcome outcome);

// After the scan's total line: the text summary (--summary), or the
// recipient records and the totals.
void EndReport(Run& run);

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);
// `text` as a quoted CSV field.
std::string CsvString(std::string_view text);

}  // namespace postcull
