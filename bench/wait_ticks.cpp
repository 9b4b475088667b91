// WaitTicks(9) on the host platform: the wait between two attempts on a file
// region another node holds. It must last about 9 ticks (494 ms, within one
// tick of 55 ms) and must not burn the processor the BBS nodes need:
// processor time under 2 % of the wall time. Measured under each of the three
// clocks, in two patterns:
//   single  - a wait begun at a random point of a tick (a first retry);
//   retry   - attempt, wait, attempt, wait... back to back, as the lock loop
//             runs while another node holds the region. Each wait then starts
//             just after a tick edge and lasts 10 ticks less that moment, as on
//             DOS: the wait first finds the next edge, then counts 9 more.
//
// Usage: bench_wait_ticks [rounds]   (default 4 of each pattern per clock)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "multitask/multitask.h"
#include "platform/host_platform.h"

namespace {

constexpr std::int16_t kTicks = 9;
constexpr double kTickMs = 1000.0 / 18.2065;
constexpr double kTargetMs = kTicks * kTickMs;
constexpr double kCpuShareLimit = 2.0;  // percent
constexpr double kLateMarginMs = 1.0;   // sleeping ends a little after the edge it asked for

double Ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// What the lock loop does between two waits: one call on a file.
void Attempt() {
  postcull::FoundFile found;
  postcull::Os().FindFirst("/nonexistent-postcull-bench/MAIL.HDR", 0x21, found);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  if (rounds < 1) rounds = 1;
  postcull::HostPlatform host(postcull::RendererKind::kPlain);
  postcull::SetPlatform(&host);
  postcull::Multitasking tasker;
  postcull::InitMultitasking(tasker);
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> phase_ns(0, static_cast<long>(kTickMs * 1e6));

  const struct {
    std::uint8_t method;
    const char* name;
  } clocks[] = {{postcull::kDelayTickCount, "tick count"},
                {postcull::kDelayDosTime, "DOS time"},
                {postcull::kDelayBiosTicks, "BIOS tick byte"}};

  std::printf("WaitTicks(%d): target %.1f ms +- %.1f ms, cpu under %.0f %% of wall\n", kTicks,
              kTargetMs, kTickMs, kCpuShareLimit);
  std::printf("%-15s %-7s %5s %9s %8s %7s\n", "clock", "pattern", "ticks", "wall ms", "cpu ms",
              "cpu %");
  bool all_ok = true;
  for (const auto& c : clocks) {
    tasker.DelayMethod = c.method;
    for (int pattern = 0; pattern < 2; ++pattern) {
      bool single = pattern == 0;
      for (int i = 0; i < rounds; ++i) {
        if (single) {
          timespec pause{0, phase_ns(random)};
          nanosleep(&pause, nullptr);
        }
        Attempt();
        double wall0 = Ms(CLOCK_MONOTONIC);
        double cpu0 = Ms(CLOCK_PROCESS_CPUTIME_ID);
        postcull::WaitTicks(tasker, kTicks);
        double wall = Ms(CLOCK_MONOTONIC) - wall0;
        double cpu = Ms(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        double share = 100.0 * cpu / wall;
        bool ok = wall >= kTargetMs - kTickMs && wall <= kTargetMs + kTickMs + kLateMarginMs &&
                  share < kCpuShareLimit;
        all_ok = all_ok && ok;
        std::printf("%-15s %-7s %5d %9.1f %8.3f %7.3f%s\n", c.name, single ? "single" : "retry",
                    kTicks, wall, cpu, share, ok ? "" : "  <- outside the target");
      }
    }
  }
  std::printf("%s\n", all_ok ? "all waits within the target" : "SOME WAITS OUTSIDE THE TARGET");
  return all_ok ? 0 : 1;
}
