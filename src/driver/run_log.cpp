/*
 * Builds the single line that sums up a run and sends it to the log file and system log, or to the
 * diagnostics when neither was asked for. LogAtEveryEnd opens the logs while a failure can still
 * stop the run, then hangs WriteLogLine on the exit chain. That handler reads the counters and the
 * ending code when it runs, so the line shows the state at the end.
 */
#include "driver/run_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/run.h"
#include "driver/run_sequence.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/host_run_log.h"

namespace postcull {

namespace {

std::string IsoDateTime(const HostTime& t) {
  // The sign is printed on its own, so the division needs a positive offset: -90 gives '-', 1 and
  // 30, hence -01:30.
  const int offset = std::abs(t.utc_offset_minutes);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d",
                static_cast<unsigned>(t.date.year), static_cast<unsigned>(t.date.month),
                static_cast<unsigned>(t.date.day), static_cast<unsigned>(t.time.hour),
                static_cast<unsigned>(t.time.minute), static_cast<unsigned>(t.time.second),
                t.utc_offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

// Cuts to hundredths instead of rounding: 1239 gives 1 and 239 / 10 = 23, hence "1.23 s". Needs ms
// of zero or more, which LogLine's clamp ensures.
std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 10));
  return text;
}

}  // namespace

std::string LogLine(const Run& run, const HostTime& now) {
  std::string line = IsoDateTime(now) + " " + run.system.BbsPath.str() + " NUMDAYS " +
                     std::to_string(run.NUMDAYS) + " MTREAD " + std::to_string(run.MTREAD);
  if (run.dry_run) line += ", dry run";
  line += ": " + std::to_string(run.ScannedCount) + " scanned, " +
          std::to_string(run.DeletedCount) + (run.dry_run ? " would be deleted, " : " deleted, ") +
          std::to_string(run.LockedOutCount) + " kept (lock not had), " +
          Seconds(std::max<std::int64_t>(0, now.monotonic_ms - run.started_ms));
  return line;
}

std::string EndOfRun(int exit_code, bool scanned) {
  if (exit_code == 0) return "";
  // Tested before `scanned`, so a break reads as interrupted even ahead of the scan.
  if (exit_code == kBreakExitCode) return ", interrupted";
  return (scanned ? ", ended with exit code " : ", refused (exit code ") +
         std::to_string(exit_code) + (scanned ? "" : ")");
}

void WriteLogLine(const Run& run) {
  const std::string line =
      LogLine(run, Os().ReadHostTime()) + EndOfRun(Os().Exits().EndingCode(), run.scan_started);
  if (run.log_file.empty() && run.syslog.empty()) {
    if (run.scan_started && !run.quiet) Os().Diagnostic(line);
    return;
  }
  if (const std::string failure = Os().WriteRunLog(line); !failure.empty())
    Os().Diagnostic("the log line could not be written (" + failure + "): " + line);
}

void LogAtEveryEnd(Run& run) {
  const auto refuse = [](const std::string& what, const std::string& why) {
    WriteErrorLn("The " + what + " could not be opened (" + why + "): nothing was done");
    Terminate(kCannotOpenExitCode);
  };
  if (!run.log_file.empty()) {
    if (const std::string why = Os().OpenLogFile(run.log_file); !why.empty())
      refuse("log file " + run.log_file, why);
  }
  if (!run.syslog.empty()) {
    if (const std::string why = Os().OpenSystemLog(SyslogFacilityCode(run.syslog)); !why.empty())
      refuse("system log", why);
  }
  // Comes last, so a refused log ends the program before this handler exists. It holds `run` by
  // reference, so `run` must outlive it.
  run.log_line.emplace(Os().Exits(), [&run] { WriteLogLine(run); });
}

}  // namespace postcull
