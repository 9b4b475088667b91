// Processes for the tests of a board that is on line: programs started in the
// background (simulated nodes, runs of the program that a test kills), and a run of the
// program held at a chosen point of its output, so that a test can take a lock at that
// very moment.
//
// GatedRun: the program's standard output is a pipe of one page whose room the test
// sets. The program writes its screen a line at a time (one write per line), and a write
// that does not fit the room left waits, so the test can let the program write exactly up
// to a byte offset of its output and hold it there: before that byte, everything it does
// has been done; after it, nothing. To move the gate, the test stops the program
// (SIGSTOP), takes out what it wrote, fills the pipe up to the new gate with bytes of its
// own (which it throws away when it reads) and lets it go on (SIGCONT). Gates are put at
// the starts of lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace postcull::e2e {

// The environment of a program a test starts: PATH, TZ and the sanitizers' options of
// the test's own environment, NO_COLOR=1, then `extra`.
std::vector<std::string> ProgramEnvironment(const std::map<std::string, std::string>& extra);

struct ProcessOptions {
  std::string cwd;                         // "": the test's
  std::map<std::string, std::string> env;  // see ProgramEnvironment
  std::string stdout_path = "/dev/null";   // truncated first
  std::string stderr_path = "/dev/null";
  int stdout_fd = -1;  // when set: standard output is this descriptor, not stdout_path
};

// A program started in the background; this object reaps it, and kills it if it is still
// running when the object goes.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args,
          const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True until it has ended (reaping it when it has).
  bool Running();
  // Waits for its end: its exit code, -1 when a signal ended it.
  int Wait();
  // SIGKILL, if it is still running: true when it was (the kill then landed).
  bool Kill();
  // SIGSTOP, waiting until it has stopped: false when it had ended instead.
  bool Stop();
  void Continue();
  int signal() const { return signal_; }

 private:
  void Reaped(int status);
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
  int signal_ = 0;
};

class GatedRun {
 public:
  // Starts the program and lets it write the first `gate` bytes of its output.
  GatedRun(const std::string& binary, const std::vector<std::string>& args,
           const ProcessOptions& options, std::size_t gate);
  ~GatedRun();
  GatedRun(const GatedRun&) = delete;
  GatedRun& operator=(const GatedRun&) = delete;

  // Waits (at most a minute) until the program has written up to the gate and waits to
  // write more. False when it ended first, or did not get there.
  bool WaitAtGate();
  // Moves the gate to byte `gate` of its output and lets it go on, without waiting.
  void Let(std::size_t gate);
  // Let, then WaitAtGate.
  bool RunTo(std::size_t gate) {
    Let(gate);
    return WaitAtGate();
  }
  // How many bytes of output it has written so far.
  std::size_t Written() { return output_.size() + Pending(); }
  // Opens the gate for good and waits for the end.
  ProgramRun Finish();
  pid_t pid() const { return process_->pid(); }

 private:
  std::size_t Pending();  // bytes of the program's in the pipe
  void Drain();           // takes out everything in the pipe (the program is stopped)
  void Fill(std::size_t room);

  int read_end_ = -1, write_end_ = -1;
  std::size_t capacity_ = 0;
  std::size_t filler_left_ = 0;  // bytes of the test's at the front of the pipe
  std::size_t gate_ = 0;
  std::string output_;
  std::string stderr_path_;
  std::unique_ptr<Process> process_;
};

// The byte offset at which line `index` starts in output that is `lines` joined by "\n".
std::size_t LineOffset(const std::vector<std::string>& lines, std::size_t index);

}  // namespace postcull::e2e
