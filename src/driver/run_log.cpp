/*
 * Builds the one-line summary of a run from its counters and the host clock, and hands it to the
 * diagnostic output. LogAtEveryEnd only registers a handler in the run's log_line; the text is put
 * together when that handler runs, so the counts are those reached by then.
 */
#include "driver/run_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/run.h"

namespace postcull {

namespace {

std::string IsoDateTime(const HostTime& t) {
  // The sign is printed apart from the magnitude: -330 minutes gives -05:30, where dividing the
  // negative value would put a minus on both parts.
  const int offset = std::abs(t.utc_offset_minutes);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d",
                static_cast<unsigned>(t.date.year), static_cast<unsigned>(t.date.month),
                static_cast<unsigned>(t.date.day), static_cast<unsigned>(t.time.hour),
                static_cast<unsigned>(t.time.minute), static_cast<unsigned>(t.time.second),
                t.utc_offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::string Seconds(std::int64_t ms) {
  char text[32];
  // Cuts to hundredths, without rounding: 419 ms gives 0.41 s.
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

void WriteLogLine(const Run& run) {
  Os().Diagnostic(LogLine(run, Os().ReadHostTime()));
}

void LogAtEveryEnd(Run& run) {
  // The lambda holds a reference, so the run must still exist when the handler is called.
  run.log_line.emplace(Os().Exits(), [&run] { WriteLogLine(run); });
}

}  // namespace postcull
