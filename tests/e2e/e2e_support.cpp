/*
 * Runs a program as a child process, collects both output streams and how it ended, and reads,
 * writes and compares whole trees of files. RunBinary is the centre: it takes its command line
 * from StartCommand and its environment from ChildEnvironment, and the text it gathers is cut by
 * SplitLines, on which the log-line helpers also rest. ExpectedAfterDeleting starts no process but
 * makes the deletions in memory, giving a tree that SameTree can hold against what ReadTree finds
 * on disk. A failed pipe, fork or oracle step throws, while a run that overstays its time is
 * recorded as a test failure and still returned.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "bbsfiles/subboard_list.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "multitask/multitask.h"
#include "platform/little_endian.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "support/fake_platform.h"

#ifndef POSTCULL_BINARY_DIR
#error "POSTCULL_BINARY_DIR must name the build directory"
#endif

namespace postcull::e2e {

namespace fs = std::filesystem;

// --- running a program -----------------------------------------------------------

std::string PostcullBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/postcull";
}
std::string KillpointBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/postcull_killpoint";
}
std::string BasecheckBinary() {
  return std::string(POSTCULL_BINARY_DIR) + "/basecheck";
}

namespace {

// Where a Windows program's image says which processor it is for: the PE
// header's offset at 0x3c, the header's "PE\0\0" and then its machine field.
constexpr std::size_t kPeHeaderOffsetAt = 0x3c;
constexpr std::size_t kPeMachineInHeader = 4;
constexpr std::uint16_t kPeMachineAmd64 = 0x8664;

// A file that is missing or too short for either read gives false, and WineProgram then looks for
// the plain loader only.
bool IsSixtyFourBitWindowsProgram(const std::string& binary) {
  std::ifstream in(binary, std::ios::binary);
  std::uint8_t field[4] = {};
  if (!in.seekg(kPeHeaderOffsetAt) || !in.read(reinterpret_cast<char*>(field), 4)) return false;
  const std::uint32_t header = LoadLE<std::uint32_t>(field);
  // With the header at 0x80, for example, the machine field is read from 0x84.
  if (!in.seekg(header + kPeMachineInHeader) || !in.read(reinterpret_cast<char*>(field), 2)) {
    return false;
  }
  return LoadLE<std::uint16_t>(field) == kPeMachineAmd64;
}

// Wine's loader for `binary`, of the program's own width: with wine32
// installed, the plain `wine` starts a 64-bit program (and wine64 a 32-bit
// one) as another process behind a start.exe, which a signal sent to the
// started process does not reach. "" when Wine is absent.
std::string WineProgram(const std::string& binary = "") {
  std::vector<std::string> candidates;
  if (!binary.empty() && IsSixtyFourBitWindowsProgram(binary)) {
    candidates = {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/local/bin/wine64"};
  }
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/lib/wine"}) {
    candidates.push_back(std::string(dir) + "/wine");
  }
  // The first executable candidate wins, so for a 64-bit program the plain `wine` is only the
  // fallback.
  for (const std::string& wine : candidates) {
    if (access(wine.c_str(), X_OK) == 0) return wine;
  }
  return "";
}

bool IsWindowsProgram(const std::string& binary) {
  // The size test comes first because size() - 4 is unsigned and would wrap on a shorter name. The
  // match is case-sensitive.
  return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

}  // namespace

std::string WindowsBinary(const std::string& name) {
  const char* dir = std::getenv("POSTCULL_WINDOWS_BUILD");
  if (dir == nullptr || *dir == '\0' || WineProgram().empty()) return "";
  const std::string binary = std::string(dir) + "/" + name + ".exe";
  return access(binary.c_str(), R_OK) == 0 ? binary : "";
}

std::vector<std::string> StartCommand(const std::string& binary,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> command;
  // The loader must come first, since RunBinary executes the first element. WindowsBinary returns
  // a name only once a loader was found, so a binary obtained there never puts an empty string
  // here.
  if (IsWindowsProgram(binary)) command.push_back(WineProgram(binary));
  command.push_back(binary);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Empty lines in the middle are kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a"
// and an empty text gives no lines. A carriage return stays part of its line.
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

namespace {

constexpr int kRunTimeoutMs = 120000;

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra,
                                          bool windows) {
  std::map<std::string, std::string> env;
  // Only what the program may read: no drive mapping or SLBBS leaks in from
  // the environment the tests run in.
  // POSTCULL_MAP_FILES: a trial run again with every transfer a call.
  for (const char* keep :
       {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "POSTCULL_MAP_FILES"}) {
    // A variable that is unset here stays unset in the child, rather than becoming an empty one.
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // Wine finds its prefix through these, and says nothing of its own.
  if (windows) {
    for (const char* keep : {"HOME", "WINEPREFIX", "WINESERVER", "USER"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    env["WINEDEBUG"] = "-all";
  }
  env.insert_or_assign("NO_COLOR", std::string(1, '1'));
  // Batches bounded by their count alone, so that where one ends does not
  // hang on how fast the machine is today.
  env.insert_or_assign("POSTCULL_BATCH_MS", std::string(1, '0'));
  // The caller's entries go in last, so a test can replace any value set above, POSTCULL_BATCH_MS
  // included.
  for (const auto& [k, v] : extra) env.insert_or_assign(k, v);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    std::string entry = k;
    entry.push_back('=');
    entry.append(v);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::vector<std::string> StderrLines(const ProgramRun& run) {
  return SplitLines(run.stderr_text);
}

// The fixed offsets follow from the ten characters of "postcull: ": the year fills 10 to 13, so
// the first dash is at 14 and the T at 20. The length is tested first, which keeps both indexes in
// range.
bool IsLogLine(const std::string& line) {
  // "postcull: 2026-01-05T04:00:02+01:00 <dir> NUMDAYS <n> MTREAD <n>..."
  return line.size() > 36 && line.rfind("postcull: ", 0) == 0 && line[14] == '-' &&
         line[20] == 'T' && line.find(" NUMDAYS ") != std::string::npos &&
         line.find(" scanned, ") != std::string::npos;
}

std::vector<std::string> ErrorsBesideTheLog(const ProgramRun& run) {
  std::vector<std::string> others;
  int logs = 0;
  for (const std::string& line : StderrLines(run)) {
    if (IsLogLine(line)) {
      ++logs;
    } else {
      others.push_back(line);
    }
  }
  // Not fatal, so the caller still gets the other lines to compare. A run refused before the scan
  // has no log line and would fail here; such tests compare stderr_text directly.
  EXPECT_EQ(logs, 1) << "one log line:\n" << run.stderr_text;
  return others;
}

ProgramRun RunBinary(const std::string& given_binary, const std::vector<std::string>& args,
                     const RunOptions& options) {
  // Run as nobody, the program is started from a copy in a directory nobody
  // may enter: the build tree may lie under one that only its owner may (a
  // clone in a directory made by mktemp, say).
  std::optional<TempDir> copy_dir;
  std::string binary = given_binary;
  if (options.unprivileged && geteuid() == 0) {
    // Held by the optional until the function returns, so the directory outlasts the child that
    // runs from it.
    copy_dir.emplace("postcull-bin");
    fs::permissions(copy_dir->path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    binary = *copy_dir / fs::path(given_binary).filename().string();
    fs::copy_file(given_binary, binary);
  }
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  int gone_pipe[2] = {-1, -1};
  if (options.reader_gone) {
    // The reader goes before the program starts: its first write meets a
    // pipe nobody reads.
    if (pipe(gone_pipe) != 0) throw std::runtime_error("pipe failed");
    close(gone_pipe[0]);
  }

  std::vector<std::string> env_strings = ChildEnvironment(options.env, IsWindowsProgram(binary));
  const std::vector<std::string> command = StartCommand(binary, args);
  // These arrays point into `command` and `env_strings`, which must stay unchanged until the exec.
  // They are built before the fork because tests may call this from several threads, and a child
  // forked from such a process should not allocate memory.
  std::vector<char*> argv, envp;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // With reader_gone the child never writes to out_pipe, so stdout_text stays empty and that
    // pipe simply reaches its end.
    dup2(options.reader_gone ? gone_pipe[1] : out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.reader_gone) close(gone_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // If descriptor 0 was free, open returned 0 itself, and closing it would undo the redirection.
    if (devnull > STDERR_FILENO) close(devnull);
    // Must follow the dup2 calls, which would open these descriptors again.
    for (int fd : options.closed_descriptors) close(fd);
    constexpr uid_t kNobody = 65534;
    // The group goes first: once the user is nobody, the process may no longer change its group.
    if (options.unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    // Entered after the change of user, so an unprivileged run needs a directory that nobody may
    // enter.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  // The parent has to drop its write ends, or read would never report the end of the output and
  // the loop would last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.reader_gone) close(gone_pipe[1]);
  bool cued = !options.on_cue;
  // Nothing is read until this returns, so a child that fills a pipe meanwhile blocks in its
  // write.
  if (options.on_start != nullptr) options.on_start(pid, options.context);

  ProgramRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
  int open_pipes = 2;
  // Fixed once for the whole run; each poll gets only what is left of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
  // Both pipes are polled together so that a full one cannot stall the child while the other is
  // awaited. The loop ends when both are closed, not when the child exits.
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The child is still reaped below, so a run killed here comes back with signal SIGKILL and
      // exit_code -1.
      kill(pid, SIGKILL);
      ADD_FAILURE() << binary << " did not end within " << kRunTimeoutMs << " ms";
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        // The whole text so far is searched, not just the new piece, so a cue split between two
        // reads is still found. An empty cue matches at the first output on either stream.
        if (!cued && run.stderr_text.find(options.stderr_cue) != std::string::npos) {
          cued = true;
          options.on_cue(pid);
        }
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the finished pipe is not reported again.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  run.lines = SplitLines(run.stdout_text);
  return run;
}

ProgramRun RunPostcull(const std::vector<std::string>& args, const RunOptions& options) {
  return RunBinary(PostcullBinary(), args, options);
}

// --- files ---------------------------------------------------------------------------

FileTree ReadTree(const std::string& root) {
  FileTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories leave no entry, so SameTree cannot see an empty one appear or vanish.
    if (!entry.is_regular_file()) continue;
    // Read whole, not byte by byte: the sweeps read the board after every run.
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(entry.file_size()));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Cut to what was really read, in case the file became shorter after its size was taken.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    tree[fs::relative(entry.path(), root).generic_string()] = std::move(bytes);
  }
  return tree;
}

// A file already there is replaced whole, but files that `tree` does not name stay. For exactly
// this tree, start from an empty directory.
void WriteTree(const std::string& root, const FileTree& tree) {
  for (const auto& [name, bytes] : tree) {
    const fs::path path = fs::path(root) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

::testing::AssertionResult SameTree(const FileTree& actual, const FileTree& expected) {
  std::ostringstream problems;
  for (const auto& [name, bytes] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      problems << "\n  " << name << ": missing";
      continue;
    }
    const Bytes& got = it->second;
    if (got.size() != bytes.size()) {
      problems << "\n  " << name << ": " << got.size() << " bytes, expected " << bytes.size();
    }
    int shown = 0;
    // Only the common length is compared: for 10 bytes against 12, offsets 0 to 9, the size line
    // having told the rest. At most eight differences per file keep the message readable.
    for (std::size_t i = 0; i < std::min(got.size(), bytes.size()) && shown < 8; ++i) {
      if (got[i] != bytes[i]) {
        problems << "\n  " << name << " offset " << i << ": " << int(got[i]) << ", expected "
                 << int(bytes[i]);
        ++shown;
      }
    }
  }
  for (const auto& entry : actual) {
    if (expected.count(entry.first) == 0) problems << "\n  " << entry.first << ": not expected";
  }
  // The collected text is also the verdict: no problem written means the trees are equal.
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the files differ:" << problems.str();
}

// --- the oracle ------------------------------------------------------------------------

FileTree ExpectedAfterDeleting(const b::BuiltBbs& built, const std::vector<std::int32_t>& numbers) {
  static constexpr const char* kDir = "C:\\ORACLE\\";
  const b::BaseLayout& layout = built.Base("MAIL");
  // Starts as a copy of the whole board; only the three files of the base are replaced below.
  FileTree expected = built.files;
  {
    // The calls below are not handed `fake`, so it has to exist before them and live until the
    // last FileBytes.
    testing::FakePlatform fake;
    // The copies are named by directory, base name and extension, matching the Path and Name of
    // the entry made below, whatever the board calls its files.
    fake.AddFile(std::string(kDir) + "MAIL.HDR", built.File(layout.hdr_file));
    fake.AddFile(std::string(kDir) + "MAIL.MSG", built.File(layout.msg_file));
    fake.AddFile(std::string(kDir) + "MAIL.MBR", built.File(layout.mbr_file));
    FileSharing sharing;
    InitMultitasking(sharing.Tasker);
    InitRecordFiles(sharing);
    sharing.FileOpenMode = kDenyNoneReadWrite;
    MessageBase base;
    InitMessageBase(base);
    InitMembers(base);
    SubboardList subboards;
    auto* entry = new SubboardEntry;  // the list owns its entries
    entry->Name = "MAIL";
    entry->Path = kDir;
    subboards.SubboardListHead = entry;
    subboards.SubboardCount = 1;
    if (!OpenMessageBase(subboards, sharing, "MAIL", base, kAllBaseFiles)) {
      throw std::runtime_error("the oracle could not open its copy of the base");
    }
    for (std::int32_t n : numbers) {
      // The header is locked for each deletion separately, and a lock refused here throws, since
      // nobody else holds this copy.
      if (!LockFile(base.HeaderFile)) throw std::runtime_error("oracle lock failed");
      DeleteMessage(base, n);
      UnlockFile(base.HeaderFile);
    }
    // Closed before the bytes are taken, so they show the base as a finished run leaves it.
    CloseMessageBase(base);
    expected[layout.hdr_file] = fake.FileBytes(std::string(kDir) + "MAIL.HDR");
    expected[layout.msg_file] = fake.FileBytes(std::string(kDir) + "MAIL.MSG");
    expected[layout.mbr_file] = fake.FileBytes(std::string(kDir) + "MAIL.MBR");
  }
  return expected;
}

checker::CheckReport CheckMail(const b::BuiltBbs& built, const std::string& root) {
  const b::BaseLayout& layout = built.Base("MAIL");
  // `built` supplies only the relative names; the bytes judged are those on disk.
  return checker::CheckBase(root + "/" + layout.hdr_file, root + "/" + layout.msg_file,
                            root + "/" + layout.mbr_file);
}

std::string Describe(const checker::CheckReport& report) {
  std::string text;
  // Each problem starts with its own line break, so the text can follow a message directly; it is
  // empty when there are none.
  for (const std::string& p : report.problems) text += "\n  " + p;
  return text;
}

}  // namespace postcull::e2e
