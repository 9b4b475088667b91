// The node simulator as a program: alone on a base it makes a random mix of posts, reads,
// deletions and lock holds that leaves the base sound and is accounted for line by line
// in its log; the same seed makes the same changes; it keeps to its key phase; it waits
// for a lock another process holds (as dosemu2 and DOSBox-X hold them) and goes on when
// it is let go, or gives up one never let go; it holds the locks it says it holds; and it
// ends with its exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/lock_holder.h"
#include "tools/builder/bbs_builder.h"
#include "tools/builder/random_base.h"
#include "tools/checker/base_checker.h"
#include "tools/nodesim/base_snapshot.h"
#include "tools/nodesim/node_log.h"
#include "tools/nodesim/node_simulator.h"

extern char** environ;

namespace postcull::nodesim {
namespace {

namespace b = postcull::builder;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A short directory name: the record-file layer keeps paths of up to 79 characters.
class ShortTempDir {
 public:
  ShortTempDir() {
    std::string pattern = "/tmp/nodesim.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ShortTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ShortTempDir(const ShortTempDir&) = delete;
  ShortTempDir& operator=(const ShortTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// One nodesim process, its screen in <dir>/screen.<tag>, started at construction.
class Node {
 public:
  Node(const std::vector<std::string>& args, const std::string& screen) {
    std::vector<std::string> all = {std::string(POSTCULL_BINARY_DIR) + "/nodesim"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, screen.c_str(), O_WRONLY | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Node() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The exit code (-1 for a signal or no process).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

class NodesimTest : public ::testing::Test {
 protected:
  // Writes a BBS whose MAIL base is `base`.
  void Write(const b::BaseDescription& base) {
    b::BbsDescription d;
    d.Mail() = base;
    built_ = b::BuildBbs(d);
    b::WriteBbs(built_, dir_.path());
  }
  std::string File(const std::string& key) const { return dir_.path() + "/" + key; }
  std::string Hdr() const { return File(built_.Base().hdr_file); }
  std::string Msg() const { return File(built_.Base().msg_file); }
  std::string Mbr() const { return File(built_.Base().mbr_file); }
  std::string BasePath() const { return Hdr().substr(0, Hdr().size() - 4); }
  std::string LogPath(const std::string& tag = "") const { return File("node" + tag + ".log"); }
  std::vector<std::string> Args(std::vector<std::string> more, const std::string& tag = "") const {
    std::vector<std::string> args = {"--base", BasePath(), "--log", LogPath(tag)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  int RunNode(std::vector<std::string> more, const std::string& tag = "") {
    Node node(Args(std::move(more), tag), File("screen" + tag));
    return node.Wait();
  }
  checker::CheckReport Check() const { return checker::CheckBase(Hdr(), Msg(), Mbr()); }

  ShortTempDir dir_;
  b::BuiltBbs built_;
};

// A base with threads, shared text, free records and recipients without members.
b::BaseDescription StartingBase() {
  for (std::uint64_t seed = 1;; ++seed) {
    b::BaseDescription base = b::RandomBaseDescription(seed, {.max_messages = 40});
    if (base.messages.size() >= 25) return base;
  }
}

// Alone on a base, hundreds of operations: the base is sound afterwards, and every
// message is where the log puts it: the ones there at the start or posted are present
// unless the log deletes them; present ones carry the text they were posted with and a
// TimesRead raised once per read logged; no message is there that the log does not know.
TEST_F(NodesimTest, ChangesAreLoggedAndTheBaseStaysSound) {
  Write(StartingBase());
  const BaseSnapshot before = SnapshotBaseFiles(Hdr(), Msg());
  ASSERT_EQ(RunNode({"--ops", "400", "--seed", "7", "--node", "2", "--nodes", "3", "--pause-ms",
                     "0", "--hold-ms", "0-2", "--above", "20000", "--id-above", "200000"}),
            kNodeExitOk);
  checker::CheckReport report = Check();
  EXPECT_TRUE(report.Sound()) << ::testing::PrintToString(report.problems);

  const NodeLog log = ReadNodeLogFile(LogPath());
  ASSERT_TRUE(log.ended);
  EXPECT_TRUE(log.errors.empty()) << ::testing::PrintToString(log.errors);
  EXPECT_TRUE(log.malformed.empty()) << ::testing::PrintToString(log.malformed);
  EXPECT_EQ(log.totals.operations, 400);
  EXPECT_EQ(log.totals.posts, static_cast<std::int64_t>(log.posts.size()));
  EXPECT_EQ(log.totals.reads, static_cast<std::int64_t>(log.reads.size()));
  EXPECT_EQ(log.totals.deletes, static_cast<std::int64_t>(log.deletes.size()));
  EXPECT_GT(log.posts.size(), 100u);
  EXPECT_GT(log.reads.size(), 60u);
  EXPECT_GT(log.deletes.size(), 30u);
  EXPECT_GT(log.totals.holds, 30);

  // What the log says the base must hold.
  struct Expected {
    std::int32_t times_read;
    std::uint64_t digest;
  };
  std::map<std::int32_t, Expected> expected;
  for (const auto& [n, m] : before.messages) expected[n] = {m.times_read, m.digest};
  for (const PostEntry& p : log.posts) {
    EXPECT_EQ(p.number % 3, 2) << "Number " << p.number;
    EXPECT_EQ(p.id % 3, 2) << "Id " << p.id;
    EXPECT_GT(p.number, 20000);
    EXPECT_GT(p.id, 200000);
    EXPECT_EQ(expected.count(p.number), 0u) << "Number " << p.number << " posted twice";
    expected[p.number] = {p.times_read, p.digest};
  }
  for (const ReadEntry& r : log.reads) {
    ASSERT_EQ(expected.count(r.number), 1u) << "read of unknown message " << r.number;
    EXPECT_EQ(r.times_read, expected[r.number].times_read + 1);
    EXPECT_EQ(r.digest, expected[r.number].digest) << "message " << r.number;
    expected[r.number].times_read = r.times_read;
  }
  for (const DeleteEntry& d : log.deletes) {
    EXPECT_EQ(expected.erase(d.number), 1u) << "deletion of unknown message " << d.number;
  }
  const BaseSnapshot after = SnapshotBaseFiles(Hdr(), Msg());
  EXPECT_EQ(after.messages.size(), expected.size());
  EXPECT_EQ(report.messages, static_cast<std::int32_t>(expected.size()));
  for (const auto& [n, e] : expected) {
    auto it = after.messages.find(n);
    ASSERT_NE(it, after.messages.end()) << "message " << n << " is gone";
    EXPECT_EQ(it->second.times_read, e.times_read) << "message " << n;
    EXPECT_EQ(it->second.digest, e.digest) << "message " << n;
  }
}

// The mix comes from the seed: two runs from the same base with the same seed make the
// same changes, byte for byte; another seed makes others.
// The log without the last field of its end line, the longest lock wait: a time as
// the clock measured it, the one thing of a node's log that a seed does not decide.
Bytes LogWithoutItsWaitTime(Bytes log) {
  while (!log.empty() && log.back() != '\t') log.pop_back();
  return log;
}

TEST_F(NodesimTest, TheSameSeedMakesTheSameChanges) {
  Write(StartingBase());
  const Bytes hdr = ReadBytes(Hdr()), msg = ReadBytes(Msg()), mbr = ReadBytes(Mbr());
  std::map<std::string, std::vector<Bytes>> results;
  for (const std::string seed : {"11", "11", "12"}) {
    b::WriteBbs(built_, dir_.path());
    ASSERT_EQ(ReadBytes(Hdr()), hdr);
    ASSERT_EQ(RunNode({"--ops", "150", "--seed", seed, "--pause-ms", "0", "--hold-ms", "0"}),
              kNodeExitOk);
    std::vector<Bytes> r = {ReadBytes(Hdr()), ReadBytes(Msg()), ReadBytes(Mbr()),
                            LogWithoutItsWaitTime(ReadBytes(LogPath()))};
    if (results.count(seed) != 0) {
      EXPECT_TRUE(results[seed] == r) << "seed " << seed << " made other changes the second time";
    }
    results[seed] = r;
  }
  EXPECT_FALSE(results["11"] == results["12"]);
}

// True once the file holds `text`.
bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find(text) != std::string::npos;
}

// Another process holds bytes 0..11 of a file (an OFD lock as dosemu2 takes, a classic
// one as DOSBox-X takes): the node waits, changing nothing, and goes on once it is let go.
TEST_F(NodesimTest, WaitsForALockAnotherProcessHolds) {
  using postcull::testing::LockHolder;
  using postcull::testing::LockKind;
  for (LockKind kind : {LockKind::kOfd, LockKind::kClassic}) {
    SCOPED_TRACE(postcull::testing::KindName(kind));
    b::BaseDescription base;
    base.messages = {b::MessageDescription{.number = 1}};
    Write(base);
    const Bytes hdr = ReadBytes(Hdr()), msg = ReadBytes(Msg());
    LockHolder other(Hdr(), kind);
    ASSERT_TRUE(other.Locked());
    Node node(Args({"--ops", "3", "--mix", "1:0:0:0", "--pause-ms", "0"}), File("screen"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(node.Running());
    EXPECT_EQ(ReadBytes(Hdr()), hdr) << "changed while the lock was held";
    EXPECT_EQ(ReadBytes(Msg()), msg) << "changed while the lock was held";
    other.Release();
    EXPECT_EQ(node.Wait(), kNodeExitOk);
    EXPECT_EQ(ReadNodeLogFile(LogPath()).posts.size(), 3u);
    EXPECT_TRUE(Check().Sound());
  }
}

// A lock never let go is given up after --give-up-ms: the change is not made, an error
// line is logged and the exit code is 1. The open reads each header under its lock and
// waits as well, so the header lock is taken for good (here by the test itself, on a
// descriptor of its own) only once the node has the base open but the member file's
// header, which another process holds until then: the node's screen shows that LOCK line.
TEST_F(NodesimTest, GivesUpALockNeverLetGo) {
  using postcull::testing::LockHolder;
  using postcull::testing::LockKind;
  b::BaseDescription base;
  base.messages = {b::MessageDescription{.number = 1}};
  Write(base);
  const Bytes hdr = ReadBytes(Hdr());
  LockHolder member_file(Mbr(), LockKind::kClassic);
  ASSERT_TRUE(member_file.Locked());
  Node node(Args({"--ops", "1", "--mix", "1:0:0:0", "--give-up-ms", "1500"}), File("screen"));
  const std::string lock_line = "LOCK Error 33 on file " + Mbr();
  // However long the node takes to start: the line comes with its first open
  // refused, and it gives up 1.5 s after that open began.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!FileHas(File("screen"), lock_line) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(FileHas(File("screen"), lock_line));
  const int forever = ::open(Hdr().c_str(), O_RDWR);
  ASSERT_TRUE(postcull::testing::TryWriteLock(forever, LockKind::kOfd, 0, 12));
  member_file.Release();
  EXPECT_EQ(node.Wait(), kNodeExitErrors);
  ::close(forever);
  const NodeLog log = ReadNodeLogFile(LogPath());
  EXPECT_EQ(log.posts.size(), 0u);
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_NE(log.errors[0].find("not granted"), std::string::npos) << log.errors[0];
  EXPECT_EQ(ReadBytes(Hdr()), hdr);
}

// While a hold says it has a file's lock, no other process can take it; afterwards every
// lock is free.
TEST_F(NodesimTest, HoldsTheLocksItSaysItHolds) {
  using postcull::testing::LockKind;
  using postcull::testing::TryWriteLock;
  b::BaseDescription base;
  base.messages = {b::MessageDescription{.number = 1}};
  Write(base);
  const std::map<std::string, std::string> files = {
      {"MAIL.HDR", Hdr()}, {"MAIL.MSG", Msg()}, {"MAIL.MBR", Mbr()}};
  std::map<std::string, int> fds;
  for (const auto& [name, path] : files) fds[name] = ::open(path.c_str(), O_RDWR);
  auto unlock = [](int fd) {
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 12;
    fcntl(fd, F_OFD_SETLK, &l);
  };
  std::set<std::string> seen_held;
  {
    Node node(Args({"--ops", "8", "--mix", "0:0:0:1", "--hold-ms", "120", "--pause-ms", "0",
                    "--seed", "3"}),
              File("screen"));
    while (node.Running()) {
      for (const auto& [name, fd] : fds) {
        if (TryWriteLock(fd, LockKind::kOfd, 0, 12)) {
          unlock(fd);
        } else {
          seen_held.insert(name);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(node.Wait(), kNodeExitOk);
  }
  std::set<std::string> logged_held;
  std::ifstream log(LogPath());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("hold\t", 0) == 0) logged_held.insert(line.substr(5, 8));
  }
  EXPECT_EQ(seen_held, logged_held);
  EXPECT_GE(logged_held.size(), 2u);
  for (const auto& [name, fd] : fds) {
    EXPECT_TRUE(TryWriteLock(fd, LockKind::kOfd, 0, 12)) << name << " left locked";
    ::close(fd);
  }
}

TEST_F(NodesimTest, ExitCodes) {
  Write(b::BaseDescription{});
  EXPECT_EQ(RunNode({}), kNodeExitUsage) << "no --ops or --seconds";
  EXPECT_EQ(RunNode({"--ops", "0"}), kNodeExitUsage);
  EXPECT_EQ(RunNode({"--ops", "1", "--mix", "0:0:0:0"}), kNodeExitUsage);
  EXPECT_EQ(RunNode({"--ops", "1", "--node", "3", "--nodes", "2"}), kNodeExitUsage);
  Node missing({"--base", dir_.path() + "/NOSUCH/MAIL", "--ops", "1"}, File("screen"));
  EXPECT_EQ(missing.Wait(), kNodeExitNoBase);
  // An empty base: reads and deletions find nothing to pick, posts fill it.
  EXPECT_EQ(RunNode({"--ops", "20", "--pause-ms", "0", "--hold-ms", "0"}), kNodeExitOk);
  EXPECT_TRUE(Check().Sound());
}

}  // namespace
}  // namespace postcull::nodesim
