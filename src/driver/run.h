// One run of the program: everything a run opens, reads and counts, owned in
// one place, so that two runs (a test's, a fuzz target's) never share state.
//
//   sharing       FileOpenMode, MultinodeMode, DosVersion and the multitasker
//                 whose clock the retries wait on (shared_file.h)
//   system        BbsPath, SystemConfig, ThisNode, CONFIG.SL2, NODES.SL2, CHAT.SL2
//   UserFile      USER.SL2, open for the whole run
//   subboards     the subboard list, in directory order
//   CurrentBase   the MAIL base the scan works on
//   NUMDAYS       minimum age in days of a message to delete
//   MTREAD        minimum TimesRead of a message to delete; 0 when not given
//   DeletedCount  messages deleted by this run's scan (a dry run: that it
//                 would delete)
//   options       what the command line asks of the run: a dry run, checks
//                 before and after, no report per message, durable
//                 deletions, an archive of what is deleted
//   policy        the further criteria and the keep rules (cull_policy.h)
//   report        the summary and the records of a run (run_report.h)
//   the log       when the run began, what the scan looked at and kept, and
//                 the log line's place on the exit chain once the scan starts
//
// Exit handlers. A run registers the closing of its files on the exit chain
// once, when it is made, and leaves the chain when it goes; the chain runs
// newest first, so at any end of the program the base is closed first
// (releasing a header lock still held), then USER.SL2, then the system files.
// Registration belongs to construction, so however often StartUp runs, each
// handler is on the chain once. The log line (run_log.h) joins the chain when
// the run sequence begins, newest, so it is written at every end of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "bbsfiles/user_file.h"
#include "driver/cull_policy.h"
#include "driver/run_report.h"
#include "msgbase/mail_archive.h"
#include "msgbase/message_base.h"
#include "platform/exit_chain.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

struct Run {
  // Needs the platform installed: the handlers join its exit chain.
  Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  FileSharing sharing;
  SystemFiles system;
  RecordFile UserFile;
  SubboardList subboards;
  MessageBase CurrentBase;
  std::int16_t NUMDAYS = 0;
  std::int16_t MTREAD = 0;
  std::int32_t DeletedCount = 0;

  // What the command line asks of the run.
  bool dry_run = false;      // every file read-only, no lock taken, nothing deleted
  bool verify = false;       // the MAIL base checked before the scan (refused when
                             // damaged) and after it
  bool quiet = false;        // nothing shown but failure lines (console.h, SetQuiet);
                             // no log line on standard error
  std::string bbs_argument;  // the first argument as given (BbsPath keeps 60 characters)
  bool durable = false;      // each deletion committed to the disk (deletion_journal.h)
  std::string archive_path;  // where each message deleted is kept first; "" for none
  MailArchive archive;       // open from the start of the scan when archive_path is set
  CullPolicy policy;         // --unread-days, --keep-user(s), --keep-newest
  RunReport report;          // --summary, --format

  // For the log line.
  std::int64_t started_ms = 0;               // the host's monotonic clock when the run was made
  std::int32_t ScannedCount = 0;             // messages the scan looked at
  std::int32_t LockedOutCount = 0;           // selected, but kept: the header lock could not be had
  std::optional<ExitRegistration> log_line;  // on the chain from the start of the run sequence
  bool scan_started = false;                 // the log line goes to standard error from here on
  std::string log_file;                      // --log FILE: where the log line is appended too
  std::string syslog;                        // --syslog: the facility's name; "" for none

 private:
  // Made after the state they close, in the order the chain runs them backwards.
  ExitRegistration close_system_files_;
  ExitRegistration close_user_file_;
  ExitRegistration close_base_;
};

// The start-up steps of a run, in this order (each resets state that a later
// one sets again):
//   InitMultitasking   delay method 0, multitasker detection
//   InitRecordFiles    DOS version recorded, MultinodeMode off
//   InitSystemFiles    FileOpenMode 42h, BbsPath empty, SystemConfig zero-filled
//   InitUserFile       USER.SL2 closed
//   InitMessageBase    the MAIL base closed
//   InitMembers        no current member
void StartUp(Run& run);

}  // namespace postcull
