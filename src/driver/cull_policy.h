// The cull policy: which of the messages the scan finds are culled, and which
// a keep rule holds back. The run owns one (Run::policy); the command line
// fills it, the run sequence loads the keep list, the scan learns the
// mailboxes' newest messages before its first deletion and asks SelectForCull
// of every message it finds.
//
// Criteria (a message is culled when one of them selects it and no keep rule
// holds it):
//   age and reads  at least NUMDAYS days old and read at least MTREAD times
//   unread age     --unread-days D: never read (TimesRead 0) and at least D
//                  days old
// Keep rules, in this order (a message kept by the first is not counted for
// the second):
//   keep user      --keep-user NAME, --keep-users FILE: the message's ToName or
//                  FromName is on the keep list
//   keep newest    --keep-newest N: the message is one of the N newest of its
//                  recipient's mailbox
//
// Names. The BBS finds a member by the first 25 characters of the name with
// a..z upper-cased (every other byte, 80h and above included, as it stands)
// and compares the bytes exactly: MailboxName. A recipient's mailbox is every
// message whose ToName has the same MailboxName. A keep name matches a ToName
// or FromName whose MailboxName is the same once trailing blanks are dropped
// from both (KeepName): a blank at the end of a line of the keep file, or of a
// name typed by a node, is invisible, and a keep list errs on keeping.
//
// Newest. The BBS numbers messages as they are posted, so the newest
// messages of a mailbox are those with the highest Numbers (a date has only
// the day, and a node's clock may be wrong). LearnNewest reads every header
// of the file once, before the scan deletes anything, and keeps the Numbers
// of the scan's range that are among the N highest of their mailbox: a
// message that a node posts or deletes during the run does not change which
// ones are kept.
//
// Memory. While LearnNewest reads: for each distinct mailbox its name and at
// most N Numbers (4 bytes each), about 150 bytes a mailbox besides the
// Numbers; afterwards only the kept Numbers, sorted, 4 bytes each. The keep
// list holds its names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dates/packed_date.h"

namespace postcull {

struct Run;
struct MessageHeader;
struct MessageBase;

// Longest --keep-newest and --unread-days values.
inline constexpr std::int32_t kKeepNewestMost = 32767;

// The name as the BBS compares it: the first 25 characters, a..z upper-cased.
std::string MailboxName(std::string_view name);
// MailboxName without trailing blanks: what a keep name is compared by.
std::string KeepName(std::string_view name);

// What a keep rule did to a message that the criteria select.
enum class KeepRule : std::uint8_t {
  kNone,    // culled
  kUser,    // to or from a user on the keep list
  kNewest,  // among the newest of its recipient's mailbox
};

struct CullPolicy {
  std::vector<std::string> keep_names;      // KeepName of each name given, sorted, unique
  std::vector<std::string> keep_files;      // --keep-users FILE, in the order given
  std::int32_t keep_newest = 0;             // --keep-newest N; 0 for none
  std::optional<std::int16_t> unread_days;  // --unread-days D
  std::vector<std::int32_t> newest;         // Numbers kept as newest, sorted (LearnNewest)

  // Adds a name to the keep list (an empty one is ignored).
  void AddKeepName(std::string_view name);
};

// Reads the keep files (one name a line; an empty line, and a carriage
// return before the line end, are ignored) into the keep list. A file that
// cannot be read ends the run with one line and exit code 66, before the
// BBS's files are opened.
void LoadKeepFiles(Run& run);

// With --keep-newest: reads every header of the run's open base once and
// keeps in run.policy.newest the Numbers from `first` to `last` that are
// among the newest of their mailbox. Nothing without it.
void LearnNewest(Run& run, std::int32_t first, std::int32_t last);

// Whether the scan deletes message `n`, whose header is `header`, today. A
// message that the criteria select and a keep rule holds is reported as kept
// by that rule (ReportMessage, run_report.h), and is not deleted.
bool SelectForCull(Run& run, std::int32_t n, const MessageHeader& header, PackedDate today);

}  // namespace postcull
