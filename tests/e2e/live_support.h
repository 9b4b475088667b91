// Processes for the tests of a board that is on line: programs started in the
// background (simulated nodes, runs of the program that a test kills), and a run of the
// program held at a chosen point of its output, so that a test can take a lock at that
// very moment.
//
// GatedRun: the program's standard output and standard error are each a pipe of one page
// whose room the test sets. The program writes a line at a time (one write per line), and
// a write that does not fit the room left waits, so the test can let the program write
// exactly up to a byte offset of a stream and hold it there: before that byte, everything
// it does has been done; after it, nothing. To move a gate, the test stops the program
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
  int stderr_fd = -1;  // likewise for standard error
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

// Which of the program's streams a gate is on.
enum class Stream { kOut, kErr };

class GatedRun {
 public:
  static constexpr std::size_t kOpen = static_cast<std::size_t>(-1);  // no gate

  // Starts the program, letting it write the first `out_gate` bytes of its standard
  // output and the first `err_gate` bytes of its standard error (kOpen: as much as it
  // likes, up to a pipe's worth that the test has not taken out yet).
  GatedRun(const std::string& binary, const std::vector<std::string>& args,
           const ProcessOptions& options, std::size_t out_gate, std::size_t err_gate = kOpen);
  ~GatedRun();
  GatedRun(const GatedRun&) = delete;
  GatedRun& operator=(const GatedRun&) = delete;

  // Waits (at most a minute) until the program has written up to the gate of `stream`.
  // False when it ended first, or did not get there.
  bool WaitAtGate(Stream stream = Stream::kOut);
  // Moves the gate of `stream` to byte `gate` of that stream (kOpen: takes it away) and
  // lets the program go on, without waiting.
  void Let(std::size_t gate, Stream stream = Stream::kOut);
  // Let, then WaitAtGate.
  bool RunTo(std::size_t gate, Stream stream = Stream::kOut) {
    Let(gate, stream);
    return WaitAtGate(stream);
  }
  // How many bytes the program has written to `stream` so far.
  std::size_t Written(Stream stream = Stream::kOut);
  // Takes every gate away and waits for the end.
  ProgramRun Finish();
  pid_t pid() const { return process_->pid(); }

 private:
  // One of the two pipes: its ends, the test's own bytes at its front, the gate, and
  // what the program wrote that the test has taken out.
  struct Channel {
    int read_end = -1, write_end = -1;
    std::size_t capacity = 0;
    std::size_t filler_left = 0;
    std::size_t gate = kOpen;
    std::string output;
  };
  Channel& Of(Stream s) { return s == Stream::kOut ? out_ : err_; }
  static void Open(Channel& c, std::size_t gate);
  static std::size_t Pending(const Channel& c);  // bytes of the program's in the pipe
  static bool Drain(Channel& c);                 // takes out what is there; false at the end
  static void Fill(Channel& c);                  // the test's bytes up to the gate

  Channel out_, err_;
  std::unique_ptr<Process> process_;
};

// The byte offset at which line `index` starts in output that is `lines` joined by "\n".
std::size_t LineOffset(const std::vector<std::string>& lines, std::size_t index);

}  // namespace postcull::e2e
