/*
 * Runs a child program with a chosen environment and can hold its output at a byte offset. Process
 * forks, executes and reaps the child, and keeps its end state. GatedRun puts a pipe on each
 * output stream and fills it before the child starts, leaving just the room the gate allows. A
 * gate moves only by a full cycle: stop, drain both pipes, refill, continue. Finish opens both
 * gates, closes the test's write ends, reads to end of file and then reaps.
 */
#include "e2e/live_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace postcull::e2e {

namespace {

constexpr auto kGateTimeout = std::chrono::seconds(60);
// Filler is dropped by count, not by value, so the program's own output may contain this byte.
constexpr char kFillerByte = '#';

// The descriptor blocks, so a caller must know that n bytes fit or that somebody is reading.
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::runtime_error("the gate's pipe took no more");
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

}  // namespace

std::vector<std::string> ProgramEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  // POSTCULL_MAP_FILES: a trial run again with every transfer a call.
  for (const char* keep :
       {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "POSTCULL_MAP_FILES"}) {
    // A variable that is unset here stays unset in the child, not empty.
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // A new string moved in, not a literal assigned: g++ 12 at -O3 warns
  // -Wrestrict (a false alarm of its own) on a literal assigned to a map's
  // string, which a Release build with warnings as errors cannot take.
  env.insert_or_assign("NO_COLOR", std::string("1"));
  // Applied last, so extra wins over an inherited value and over NO_COLOR; the map leaves one
  // entry per name.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// --- Process -----------------------------------------------------------------------

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  std::vector<std::string> env_strings = ProgramEnvironment(options.env);
  std::vector<std::string> arg_strings = {binary};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers lead into the strings, so neither string vector may change from here until
  // execve. Building them before the fork leaves the child little but system calls.
  for (std::string& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = options.stdout_fd >= 0
                  ? options.stdout_fd
                  : open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = options.stderr_fd >= 0
                  ? options.stderr_fd
                  : open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stream buffers copied from the test process.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    // The copy made by dup2 lacks the close-on-exec flag, so it survives execve while GatedRun's
    // original pipe ends close there.
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Comes after the opens, so relative output paths start from the test's directory, but a
    // relative binary path starts from cwd.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

// SIGKILL also ends a stopped child, so Wait cannot hang on one left in Stop.
Process::~Process() {
  Kill();
  Wait();
}

// Only one of the two results is set; the other keeps its initial -1 or 0. Once ended_ is true the
// pid may belong to another process and is not used again.
void Process::Reaped(int status) {
  ended_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
}

bool Process::Running() {
  if (ended_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) Reaped(status);
  return !ended_;
}

int Process::Wait() {
  while (!ended_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    if (r == pid_) Reaped(status);
    // With no child to wait for, the loop ends and the exit code stays as it was.
    if (r < 0 && errno != EINTR) ended_ = true;
  }
  return exit_code_;
}

bool Process::Stop() {
  if (!Running()) return false;
  kill(pid_, SIGSTOP);
  for (;;) {
    int status = 0;
    // WUNTRACED makes waitpid report the stop as well as an end, so true means the child is
    // already standing still.
    pid_t r = waitpid(pid_, &status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_ && WIFSTOPPED(status)) return true;
    if (r == pid_) Reaped(status);
    return false;
  }
}

void Process::Continue() {
  if (!ended_) kill(pid_, SIGCONT);
}

bool Process::Kill() {
  if (!Running()) return false;
  // Not yet reaped, so the pid is still this process's, even when it has just ended.
  kill(pid_, SIGKILL);
  return true;
}

// --- GatedRun ---------------------------------------------------------------------------

void GatedRun::Open(Channel& c, std::size_t gate) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  c.read_end = p[0];
  c.write_end = p[1];
  // The smallest pipe there is: one page.
  fcntl(c.write_end, F_SETPIPE_SZ, 4096);
  // The kernel may round the size up, so the filler is computed from the real capacity.
  int size = fcntl(c.write_end, F_GETPIPE_SZ);
  if (size <= 0) throw std::runtime_error("the size of a pipe is not known");
  c.capacity = static_cast<std::size_t>(size);
  // Only the read end is non-blocking: Drain can then stop at an empty pipe, while the program
  // still waits on a full one.
  fcntl(c.read_end, F_SETFL, fcntl(c.read_end, F_GETFL) | O_NONBLOCK);
  c.gate = gate;
  Fill(c);
}

GatedRun::GatedRun(const std::string& binary, const std::vector<std::string>& args,
                   const ProcessOptions& options, std::size_t out_gate, std::size_t err_gate) {
  Open(out_, out_gate);
  Open(err_, err_gate);
  ProcessOptions child = options;
  child.stdout_fd = out_.write_end;
  child.stderr_fd = err_.write_end;
  process_ = std::make_unique<Process>(binary, args, child);
}

GatedRun::~GatedRun() {
  // The program goes first, so it never writes to a pipe whose reader has closed.
  process_.reset();
  for (Channel* c : {&out_, &err_}) {
    if (c->read_end >= 0) close(c->read_end);
    if (c->write_end >= 0) close(c->write_end);
  }
}

// Expects an empty pipe, or WriteAll could block with the program stopped. With a gate of 100, 30
// bytes already taken out and a capacity of 4096, room is 70 and 4026 filler bytes go in. A gate
// already passed gives room 0, a full pipe.
void GatedRun::Fill(Channel& c) {
  if (c.gate == kOpen) return;
  const std::size_t room = c.gate > c.output.size() ? c.gate - c.output.size() : 0;
  if (room > c.capacity) throw std::runtime_error("a gate beyond one pipe of output");
  std::string filler(c.capacity - room, kFillerByte);
  WriteAll(c.write_end, filler.data(), filler.size());
  c.filler_left += filler.size();
}

std::size_t GatedRun::Pending(const Channel& c) {
  int n = 0;
  if (ioctl(c.read_end, FIONREAD, &n) != 0 || n < 0) return 0;
  const auto in_pipe = static_cast<std::size_t>(n);
  // Filler sits in front: 4096 bytes in the pipe with 4026 of filler left means 70 from the
  // program.
  return in_pipe > c.filler_left ? in_pipe - c.filler_left : 0;
}

bool GatedRun::Drain(Channel& c) {
  char buffer[8192];
  for (;;) {
    ssize_t got = read(c.read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file needs every write end closed, so this cannot happen before Finish closes the
    // test's own.
    if (got == 0) return false;
    if (got < 0) return true;  // nothing more now
    std::size_t skip = std::min(c.filler_left, static_cast<std::size_t>(got));
    c.filler_left -= skip;
    c.output.append(buffer + skip, static_cast<std::size_t>(got) - skip);
  }
}

std::size_t GatedRun::Written(Stream stream) {
  Channel& c = Of(stream);
  return c.output.size() + Pending(c);
}

bool GatedRun::WaitAtGate(Stream stream) {
  Channel& c = Of(stream);
  const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Tested before Running, so a program already at its gate counts even if it has since ended.
    if (c.gate != kOpen && c.output.size() + Pending(c) >= c.gate) return true;
    if (!process_->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void GatedRun::Let(std::size_t gate, Stream stream) {
  // Stopped, the program cannot write while the pipes are emptied and filled again.
  const bool stopped = process_->Stop();
  Drain(out_);
  Drain(err_);
  Of(stream).gate = gate;
  // Both pipes were emptied, so the other stream needs its filler again to keep its gate.
  Fill(out_);
  Fill(err_);
  if (stopped) process_->Continue();
}

ProgramRun GatedRun::Finish() {
  Let(kOpen, Stream::kOut);
  Let(kOpen, Stream::kErr);
  close(out_.write_end);
  close(err_.write_end);
  out_.write_end = err_.write_end = -1;
  // Both pipes are read as they fill, so a program writing to one is never left waiting
  // while the other is read.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll ignores a negative descriptor, which drops a stream that has reached its end.
    pollfd fds[2] = {{out_open ? out_.read_end : -1, POLLIN, 0},
                     {err_open ? err_.read_end : -1, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (out_open) out_open = Drain(out_);
    if (err_open) err_open = Drain(err_);
  }
  ProgramRun run;
  // Must precede signal(), which is set by the reaping.
  run.exit_code = process_->Wait();
  run.signal = process_->signal();
  run.stdout_text = out_.output;
  run.lines = SplitLines(out_.output);
  run.stderr_text = err_.output;
  return run;
}

// For lines "ab", "" and "cde", index 2 gives 3 + 1 = 4. An index past the end gives the length of
// all lines, each with its newline.
std::size_t LineOffset(const std::vector<std::string>& lines, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index && i < lines.size(); ++i) offset += lines[i].size() + 1;
  return offset;
}

}  // namespace postcull::e2e
