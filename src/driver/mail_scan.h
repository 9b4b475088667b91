// The mail scan: the work of a run. Walks the message numbers of the run's
// open MAIL base (CurrentBase) from its FirstMessage to its LastMessage and
// deletes every message that the run's cull policy selects (cull_policy.h: at
// least NUMDAYS days old and read at least MTREAD times, or never read and
// old enough for --unread-days, and held by no keep rule), with a five-line
// report for each, then prints the total and the run's report after it
// (run_report.h). The count goes to the run's DeletedCount. The newest
// messages of each mailbox are learned before the first deletion.
//
// The range is taken once, before the first deletion: deletions move the
// base header's ends, and numbers that other nodes add meanwhile above the
// last are left for the next run. Today's date is read again for every
// message found, so a scan that runs past midnight ages its messages with it.
// The lookup and the selection read a header without a lock; each deletion
// runs under the header file's lock, taken around that one message and
// released before the next number is looked up, so the nodes on line wait
// for at most one deletion at a time.
//
// A message counts as deleted only when its deletion was made. Each deletion
// takes all its locks and is worked out whole (message_deletion.h) before its
// report is printed; a message whose lock could not be had is reported,
// followed by the LOCK line, and stays in the base uncounted (the run's
// LockedOutCount counts it), and one that a node deleted between the lookup
// and the lock is neither reported nor counted. An interrupt takes effect at
// the next number the scan visits, or at once in a wait of a deletion that
// has written nothing yet; never between a report and its deletion. The
// report is drawn while the deletion's locks are held; what of it the output
// does not take at once waits until they are let go (platform/held_output.h).
//
// A dry run selects and reports exactly as a real one, deletes nothing and
// takes no lock, and its total line reads "Messages that would be deleted: ".
// A quiet run leaves out the reports (and the console shows nothing of its
// standard stream, console.h). Every message found counts in the run's
// ScannedCount.
//
// Report of one message, drawn by ReportMessage (run_report.h), which also
// writes a message's record instead in a JSON or CSV run (columns counted
// from 1; the cursor moves to column 55 of its row, to the left or to the
// right):
//   1  "Message Number " N
//   2  (empty)
//   3  "  To: " ToName, column 55, "Date:" FormatDate(Date)
//   4  "From: " FromName, column 55, "Read: " TimesRead " Times"
//   5  (empty)
// Labels are in LabelColor, values in ValueColor.
#pragma once

#include <cstdint>

namespace postcull {

struct Run;

inline constexpr int kReportValueColumn = 55;

// Needs the run's CurrentBase open with all three files and its configuration
// loaded; the current colour on entry is LabelColor. Adds each deletion to
// the run's DeletedCount (the run sequence sets it to 0 before the base is
// opened).
void ScanMail(Run& run);

}  // namespace postcull
