// How a test sees the program end: on the fake platform, Terminate and every
// other way out of the program throw FakeExit (tests/support/fake_platform.h)
// with the exit code, so a body that must end the program is run here.
#pragma once

#include <functional>

#include "support/fake_platform.h"

namespace postcull::testing {

// What ExitCodeOf gives when the body returns instead of ending the program. No
// exit code is negative, so EXPECT_EQ(ExitCodeOf(body), 65) fails for a body
// that returns, and EXPECT_EQ(ExitCodeOf(body), kReturned) states that it must.
inline constexpr int kReturned = -1;

// Runs `body`; the exit code of the program end it made, or kReturned.
inline int ExitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const FakeExit& e) {
    return e.code;
  }
  return kReturned;
}

}  // namespace postcull::testing
