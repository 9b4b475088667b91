/*
 * Turns a facility name into its code by exact, case-sensitive match: "local3" gives 16 + 3 = 19.
 */
#include "platform/host_run_log.h"

namespace postcull {

int SyslogFacilityCode(std::string_view name) {
  if (name == "daemon") return kSyslogDaemon;
  if (name.size() == 6 && name.substr(0, 5) == "local" && name[5] >= '0' && name[5] <= '7')
    return kSyslogLocal0 + (name[5] - '0');
  return -1;
}

}  // namespace postcull
