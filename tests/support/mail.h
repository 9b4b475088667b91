// The message descriptions the tests put into sample bases: the few fields a
// test of the program varies, everything else the builder's defaults.
#pragma once

#include <cstdint>
#include <string>

#include "tools/builder/bbs_builder.h"

namespace postcull::testing {

// Message `number` (0: the previous message's Number + 1), `age_days` old
// (negative: in the future), read `times_read` times, to `to` from `from`,
// answering the message numbered `reply_to` (0: it starts a thread).
inline builder::MessageDescription Mail(std::int32_t number, int age_days = 0,
                                        std::int32_t times_read = 0,
                                        const std::string& to = "JOHN SMITH",
                                        const std::string& from = "SYSOP",
                                        std::int32_t reply_to = 0) {
  builder::MessageDescription m;
  m.number = number;
  m.age_days = age_days;
  m.times_read = times_read;
  m.to = to;
  m.from = from;
  m.reply_to = reply_to;
  return m;
}

}  // namespace postcull::testing
