// Where the host keeps a run's log line besides standard error: a log file
// the sysop names (--log FILE) and the system log (--syslog).
//
//  - The log file is a host path, opened once at the start of a run with
//    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC (mode 0666 less the umask), so
//    each line is appended whole at the end of the file, also when several
//    runs share it, and a file that is missing is created. A symbolic link
//    the sysop names is followed: the file is his choice.
//  - The system log is reached as syslog(3) reaches it, over the local
//    datagram socket /dev/log, with a message of the form syslog(3) sends:
//      <PRI>Mmm dd hh:mm:ss postcull[pid]: <line>
//    where PRI is facility * 8 + 6 (informational). syslog(3) is not used
//    because its socket is fixed: the environment variable
//    POSTCULL_SYSLOG_SOCKET names another socket, so that a test can read
//    what the program sends. The socket is connected at the start of the run.
//
// On Windows the log file is opened with append access only (CreateFileW,
// FILE_APPEND_DATA, sharing read, write and delete), so that each line is
// appended whole there too; there is no system log of this kind, and
// OpenSystemLog says so (the run stops before it opens a BBS file).
//
// Opening either comes before any BBS file is opened, so a log that cannot
// be kept stops the run before it has done anything.
#pragma once

#include <string>
#include <string_view>

namespace postcull {

// Facility codes of the system log (RFC 5424): daemon, local0..local7.
inline constexpr int kSyslogDaemon = 3;
inline constexpr int kSyslogLocal0 = 16;
inline constexpr int kSyslogLocal7 = 23;
inline constexpr int kSyslogInformational = 6;
inline constexpr std::string_view kSyslogSocketVariable = "POSTCULL_SYSLOG_SOCKET";
inline constexpr const char* kDefaultSyslogSocket = "/dev/log";

// The facility code of "daemon" or "local0".."local7"; -1 for any other name.
int SyslogFacilityCode(std::string_view name);

class HostRunLog {
 public:
  HostRunLog() = default;
  ~HostRunLog();
  HostRunLog(const HostRunLog&) = delete;
  HostRunLog& operator=(const HostRunLog&) = delete;

  // "" when the file is open for appending; otherwise why not.
  std::string OpenFile(const std::string& host_path);
  // "" when the system log's socket is connected; otherwise why not.
  std::string OpenSystemLog(int facility);
  // Writes `line` to the file and the system log that are open; "" when
  // every write was whole, otherwise why the first one failed.
  std::string Write(std::string_view line);

 private:
  int file_ = -1;
  int socket_ = -1;
  int facility_ = kSyslogDaemon;
};

}  // namespace postcull
