#include "e2e/live_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace postcull::e2e {

namespace {

constexpr auto kGateTimeout = std::chrono::seconds(60);
constexpr char kFillerByte = '#';

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  env["NO_COLOR"] = "1";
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
    int err = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  Kill();
  Wait();
}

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
    if (r < 0 && errno != EINTR) ended_ = true;
  }
  return exit_code_;
}

bool Process::Stop() {
  if (!Running()) return false;
  kill(pid_, SIGSTOP);
  for (;;) {
    int status = 0;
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

GatedRun::GatedRun(const std::string& binary, const std::vector<std::string>& args,
                   const ProcessOptions& options, std::size_t gate)
    : gate_(gate), stderr_path_(options.stderr_path) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_end_ = p[0];
  write_end_ = p[1];
  // The smallest pipe there is: one page.
  fcntl(write_end_, F_SETPIPE_SZ, 4096);
  int size = fcntl(write_end_, F_GETPIPE_SZ);
  if (size <= 0) throw std::runtime_error("the size of a pipe is not known");
  capacity_ = static_cast<std::size_t>(size);
  fcntl(read_end_, F_SETFL, fcntl(read_end_, F_GETFL) | O_NONBLOCK);
  Fill(gate);
  ProcessOptions child = options;
  child.stdout_fd = write_end_;
  process_ = std::make_unique<Process>(binary, args, child);
}

GatedRun::~GatedRun() {
  process_.reset();
  if (read_end_ >= 0) close(read_end_);
  if (write_end_ >= 0) close(write_end_);
}

void GatedRun::Fill(std::size_t room) {
  if (room > capacity_) throw std::runtime_error("a gate beyond one pipe of output");
  std::string filler(capacity_ - room, kFillerByte);
  WriteAll(write_end_, filler.data(), filler.size());
  filler_left_ += filler.size();
}

std::size_t GatedRun::Pending() {
  int n = 0;
  if (ioctl(read_end_, FIONREAD, &n) != 0 || n < 0) return 0;
  const auto in_pipe = static_cast<std::size_t>(n);
  return in_pipe > filler_left_ ? in_pipe - filler_left_ : 0;
}

void GatedRun::Drain() {
  char buffer[8192];
  for (;;) {
    ssize_t got = read(read_end_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::size_t skip = std::min(filler_left_, static_cast<std::size_t>(got));
    filler_left_ -= skip;
    output_.append(buffer + skip, static_cast<std::size_t>(got) - skip);
  }
}

bool GatedRun::WaitAtGate() {
  const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output_.size() + Pending() >= gate_) return true;
    if (!process_->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void GatedRun::Let(std::size_t gate) {
  // Stopped, the program cannot write while the pipe is emptied and filled again.
  const bool stopped = process_->Stop();
  Drain();
  gate_ = gate;
  Fill(gate > output_.size() ? gate - output_.size() : 0);
  if (stopped) process_->Continue();
}

ProgramRun GatedRun::Finish() {
  close(write_end_);
  write_end_ = -1;
  fcntl(read_end_, F_SETFL, fcntl(read_end_, F_GETFL) & ~O_NONBLOCK);
  char buffer[8192];
  for (;;) {
    ssize_t got = read(read_end_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::size_t skip = std::min(filler_left_, static_cast<std::size_t>(got));
    filler_left_ -= skip;
    output_.append(buffer + skip, static_cast<std::size_t>(got) - skip);
  }
  ProgramRun run;
  run.exit_code = process_->Wait();
  run.signal = process_->signal();
  run.stdout_text = output_;
  run.lines = SplitLines(output_);
  run.stderr_text = ReadText(stderr_path_);
  return run;
}

std::size_t LineOffset(const std::vector<std::string>& lines, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index && i < lines.size(); ++i) offset += lines[i].size() + 1;
  return offset;
}

}  // namespace postcull::e2e
