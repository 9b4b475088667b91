// The entry point of every test program: GoogleTest's, and one run more when
// the local date changed under a failed run.
//
// The builder dates a board's messages relative to the host's local date
// ("30 days before today"), and the program reads the same date when it runs;
// the fake DOS of the in-process tests is set to it too. A test that builds a
// board with ages at a boundary (29, 30 and 31 days against NUMDAYS 30) and
// runs on it therefore fails if local midnight passes between the building
// and the run: the program then sees every message a day older. Nothing in
// the program may move its date, so the tests cannot pin it; instead this
// entry point notes the local date before the first test and after the last
// one, and when the run failed and the two differ, it starts the same test
// program again, once, with the same arguments, and that run's result is the
// result. Midnight cannot pass twice within one run, so the second run sees
// one date throughout: a failure of its own is a real one. A run that passed
// is never repeated, nor one that failed on a single date.
//
// The whole program runs again rather than a single test, because a test
// builds its board, changes its files and runs the program in steps of its
// own, and only a run from the start repeats all of them. Under ctest a
// test program runs one test at a time, so that test is the one run again.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Set in the second run, so that it never starts a third.
constexpr const char* kRunAgainVariable = "POSTCULL_TEST_RUN_AGAIN";

// The host's local date as "yyyy-mm-dd", as the builder and the program see it.
std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // InitGoogleTest takes its own flags out of argv: the second run gets them all.
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  const std::string before = LocalDate();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const std::string after = LocalDate();
  if (result == 0 || after == before || std::getenv(kRunAgainVariable) != nullptr) return result;

  std::printf(
      "The local date changed during this run (%s, then %s): a board dated on one day may "
      "have been run on the next. Running every test of it again, once.\n",
      before.c_str(), after.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  _putenv_s(kRunAgainVariable, "1");
  const intptr_t again = _spawnv(_P_WAIT, argv[0], arguments.data());
  if (again >= 0) return static_cast<int>(again);
#else
  setenv(kRunAgainVariable, "1", 1);
  execv("/proc/self/exe", arguments.data());
#endif
  std::fprintf(stderr, "cannot run the tests again: %s\n", std::strerror(errno));
  return result;
}
