// The built program against what a live board and a hostile one can throw at
// it: bytes in names that would drive the report, a damaged LastMessage that
// makes a long silent scan, a file-size limit, and a second run at the same
// time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "e2e/board_test.h"

namespace postcull::e2e {
namespace {

class HostileRun : public BoardTest {
 protected:
  Bytes& Header() { return built.File(built.Base().hdr_file); }
  // Writes the board as built (after the test has changed its bytes).
  void WriteBuilt() { b::WriteBbs(built, Root()); }
};

int CountLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A line feed in a sender's name would start a line of its own in the cron
// log, and a carriage return would let the name overwrite its label: both
// are drawn as the characters they are, in the one line of the report.
TEST_F(HostileRun, BytesInANameAreDrawnAndNeverStartALine) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 60, 1, "JOHN SMITH", "X\nTotal Messages Deleted: 99"),
                       Mail(2, 60, 1, "JOHN SMITH", "\rFrom: FORGED")};
  Write(d);
  ProgramRun run = Run({"C:\\BBS", "30", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
  EXPECT_EQ(CountLinesStartingWith(run.lines, "Total Messages Deleted:"), 1) << run.stdout_text;
  EXPECT_EQ(CountLinesStartingWith(run.lines, "Total Messages Deleted: 2"), 1) << run.stdout_text;
  // Each From line keeps its label first; the control bytes show as CP437
  // glyphs (LF as U+25D9, CR as U+266A).
  EXPECT_EQ(CountLinesStartingWith(run.lines, "From: X\xE2\x97\x99Total Messages Deleted: 99"), 1)
      << run.stdout_text;
  EXPECT_EQ(CountLinesStartingWith(run.lines,
                                   "From: \xE2\x99\xAA"
                                   "From: FORGED"),
            1)
      << run.stdout_text;
  ExpectDeleted({1, 2});
}

struct SignalContext {
  std::string header;  // canonical host path of MAIL.HDR
  int signal = SIGTERM;
  bool sent = false;
  bool ended = false;  // the program ended within the grace period after the signal
};

// True when process `pid` has ended (a zombie, not yet reaped).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
}

// True when process `pid` has `path` (a canonical host path) open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

// Lets the program start its scan (it has the header file open: its break
// handlers are in place, however long it took to get there), sends the
// signal, and gives it a grace period to end; one that goes on scanning is
// killed, so the test fails at once instead of waiting out the scan.
void SignalSoon(pid_t child, void* context) {
  auto* c = static_cast<SignalContext*>(context);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!HasOpen(child, c->header) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c->sent = kill(child, c->signal) == 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(c->ended = Ended(child)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!c->ended) kill(child, SIGKILL);
}

// A LastMessage 200 million past the last message: the reference walk
// (POSTCULL_CHAIN_WALK=head) visits every number, silently, for the better
// part of two minutes. An interrupt takes effect at the next number it
// visits. (The linear scan visits only the numbers its walk of the chains
// found; its interrupts are the mail scan's tests.)
TEST_F(HostileRun, AnInterruptEndsALongSilentScanAtTheNextNumber) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 10, 1), Mail(2, 10, 1)};
  built = b::BuildBbs(d);
  description = d;
  b::Put32(Header(), b::kBaseHeaderOffset + b::kBaseLastMessage, 200'000'000);
  WriteBuilt();
  const FileTree before = Files();
  SignalContext context;
  context.header = std::filesystem::canonical(HostPath(built.Base().hdr_file)).string();
  RunOptions options;
  options.on_start = SignalSoon;
  options.context = &context;
  options.env["POSTCULL_CHAIN_WALK"] = "head";
  ProgramRun run = Run({"C:\\BBS", "30", "1"}, options);
  EXPECT_TRUE(context.sent);
  EXPECT_TRUE(context.ended) << "still scanning long after the interrupt";
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 255) << run.stdout_text;
  EXPECT_EQ(CountLinesStartingWith(run.lines, "Total Messages Deleted:"), 0);
  EXPECT_TRUE(SameTree(Files(), before));
}

// Reads the count of one kind of call from a counts file the program wrote.
long CallCount(const std::string& path, const std::string& kind) {
  std::ifstream in(path);
  std::string name;
  long count = 0;
  while (in >> name) {
    if (name == kind && in >> count) return count;
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// The reads a run made, by call or as copies through a file's mapping.
long ReadsOf(const std::string& counts) {
  return std::max(CallCount(counts, "pread"), 0L) + std::max(CallCount(counts, "mapped-read"), 0L);
}

// A damaged ById table (two slots swapped) and a LastMessage far past the
// end: the scan still knows the Numbers from the ByNumber table and visits
// only those, so it reads a handful of records instead of looking up 20
// million numbers one by one.
TEST_F(HostileRun, ADamagedIdTableDoesNotMakeTheScanVisitEveryNumber) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 10, 1), Mail(2, 10, 1), Mail(3, 10, 1)};
  built = b::BuildBbs(d);
  description = d;
  Bytes& hdr = Header();
  const std::size_t slot_a =
      b::kByIdTable + 4 * static_cast<std::size_t>(built.Base().Message(1).id % 1024);
  const std::size_t slot_b =
      b::kByIdTable + 4 * static_cast<std::size_t>(built.Base().Message(2).id % 1024);
  const std::int32_t a = b::Get32(hdr, slot_a);
  b::Put32(hdr, slot_a, b::Get32(hdr, slot_b));
  b::Put32(hdr, slot_b, a);
  b::Put32(hdr, b::kBaseHeaderOffset + b::kBaseLastMessage, 20'000'000);
  WriteBuilt();
  const FileTree before = Files();
  RunOptions options;
  const std::string counts = Root() + "/counts.txt";
  options.env = {{"POSTCULL_CALL_COUNTS", counts}};
  ProgramRun run = Run({"C:\\BBS", "30", "1"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(CountLinesStartingWith(run.lines, "Total Messages Deleted: 0"), 1) << run.stdout_text;
  const long reads = ReadsOf(counts);
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, 10'000) << "the scan looked up the numbers of its whole range";
  std::remove(counts.c_str());
  EXPECT_TRUE(SameTree(Files(), before));
}

// Damaged ByNumber chains, one kind of damage each, with a LastMessage far
// past the end: the linear scan looks up, of a damaged chain's slot, only
// the numbers a lookup can find there or that meet the damage, and every
// other chain is known; the run does to the base, and says, exactly what the
// walk from the head of every chain does. Slot 1 holds 4097 > 3073 > 2049 >
// 1025 > 1, slot 2 holds 1026 > 2, slot 6 holds 1030 > 6; the old messages
// are selected.
struct ChainDamage {
  const char* name;
  void (*apply)(const b::BuiltBbs& built, Bytes& hdr);
};
std::size_t At(const b::BuiltBbs& built, std::int32_t number) {
  return built.Base().HeaderOffset(built.Base().Message(number).record);
}
const ChainDamage kChainDamage[] = {
    {"two slots swapped (keys in another slot's chain)",
     [](const b::BuiltBbs&, Bytes& hdr) {
       const std::size_t slot_1 = b::kByNumberTable + 4 * 1, slot_2 = b::kByNumberTable + 4 * 2;
       const std::int32_t head_1 = b::Get32(hdr, slot_1);
       b::Put32(hdr, slot_1, b::Get32(hdr, slot_2));
       b::Put32(hdr, slot_2, head_1);
     }},
    {"the end of a chain linked back to its head",
     [](const b::BuiltBbs& built, Bytes& hdr) {
       b::Put32(hdr, At(built, 1) + b::kMsgNumberChain, built.Base().Message(4097).record);
     }},
    {"a link in the middle of a chain past the end of the file",
     [](const b::BuiltBbs& built, Bytes& hdr) {
       b::Put32(hdr, At(built, 2049) + b::kMsgNumberChain, 999'999);
     }},
    {"keys that do not descend",
     [](const b::BuiltBbs& built, Bytes& hdr) {
       b::Put32(hdr, At(built, 2049) + b::kMsgNumber, 5121);
     }},
    {"a freed record inside a chain",
     [](const b::BuiltBbs& built, Bytes& hdr) { hdr[At(built, 3073) + b::kMsgStatus] = 0xFF; }},
    {"a chain that ends past the end of the file, met once its last message is deleted",
     [](const b::BuiltBbs& built, Bytes& hdr) {
       b::Put32(hdr, At(built, 4097) + b::kMsgNumberChain, built.Base().Message(1).record);
       b::Put32(hdr, At(built, 1) + b::kMsgNumberChain, 999'999);
     }},
    {"a key far past the others at the head of a chain",
     [](const b::BuiltBbs& built, Bytes& hdr) {
       b::Put32(hdr, At(built, 4097) + b::kMsgNumber, 1024 * 200'000 + 1);
     }},
};

TEST_F(HostileRun, DamagedNumberChainsAreLookedUpOnlyWhereALookupFindsOrStops) {
  for (const ChainDamage& damage : kChainDamage) {
    SCOPED_TRACE(damage.name);
    Fresh();
    b::BbsDescription d = Board();
    for (std::int32_t n : {1, 2, 3, 1025, 1026, 1030, 2049, 3073, 4097, 5, 6})
      d.Mail().messages.push_back(Mail(n, n % 3 == 0 ? 10 : 60, 1));
    built = b::BuildBbs(d);
    description = d;
    damage.apply(built, Header());
    b::Put32(Header(), b::kBaseHeaderOffset + b::kBaseLastMessage, 2'000'000);
    WriteBuilt();
    const FileTree before = Files();

    TempDir logs;
    const std::string counts = logs.path() + "/counts.txt";
    RunOptions linear;
    linear.env = {{"POSTCULL_CALL_COUNTS", counts}};
    ProgramRun known = Run({"C:\\BBS", "30", "1"}, linear);
    const long reads = ReadsOf(counts);
    std::remove(counts.c_str());
    const FileTree after_known = Files();

    Fresh();
    WriteTree(Root(), before);
    RunOptions from_head;
    from_head.env = {{"POSTCULL_CHAIN_WALK", "head"}};
    ProgramRun reference = Run({"C:\\BBS", "30", "1"}, from_head);

    EXPECT_EQ(known.exit_code, reference.exit_code) << known.stdout_text << known.stderr_text;
    EXPECT_EQ(known.lines, reference.lines);
    EXPECT_EQ(ErrorsBesideTheLog(known), ErrorsBesideTheLog(reference));
    EXPECT_TRUE(SameTree(after_known, Files()));
    EXPECT_GT(reads, 0);
    EXPECT_LT(reads, 2'000) << "numbers looked up that no lookup can find or stop at";
  }
}

// A write past the process's file-size limit fails like any refused write
// (the WRITE line, exit code 2) instead of killing the process with SIGXFSZ;
// the deletion it belonged to had written nothing yet, so the base is sound.
// Only a write call meets the limit (a copy through a file's mapping grows no
// file and meets none), so the run here makes its transfers by call.
TEST_F(HostileRun, AWritePastTheFileSizeLimitIsAWriteError) {
  b::BbsDescription d = Board();
  d.Mail().messages = {Mail(1, 60, 1), Mail(2, 60, 1), Mail(3, 10, 1)};
  Write(d);
  // 8 blocks of 512 bytes: below the message headers, above NODES.SL2.
  ProgramRun run = RunBinary(
      "/bin/sh",
      {"-c", "ulimit -f 8 && exec \"$0\" \"$@\"", PostcullBinary(), "C:\\BBS", "30", "1"}, [this] {
        RunOptions o;
        o.cwd = Root();
        o.env = {{"POSTCULL_DRIVE_C", Root()}, {"POSTCULL_MAP_FILES", "0"}};
        return o;
      }());
  EXPECT_EQ(run.signal, 0) << "not killed by SIGXFSZ";
  EXPECT_EQ(run.exit_code, 2) << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("WRITE Error 101 on file C:\\BBS\\MAIL\\MAIL.HDR\n"),
            std::string::npos)
      << run.stderr_text;
  const checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
}

// Two runs at once on one board: each message is deleted by one of them, and
// only that one counts it.
TEST_F(HostileRun, TwoRunsAtOnceCountEachDeletionOnce) {
  b::BbsDescription d = Board();
  // Real waits between lock attempts (about half a second each), so neither
  // run gives up while the other holds the header for one deletion.
  d.config.delay_method = 0;
  constexpr int kMessages = 300;
  for (int n = 1; n <= kMessages; ++n) {
    d.Mail().messages.push_back(Mail(n, 60, 1, n % 2 ? "JOHN SMITH" : "MARY JONES"));
    if (n > 1 && n % 3 == 0) d.Mail().messages.back().reply_to = n - 1;
  }
  Write(d);
  ProgramRun first, second;
  std::thread other([&] { second = Run({"C:\\BBS", "30", "1"}); });
  first = Run({"C:\\BBS", "30", "1"});
  other.join();
  auto total = [](const ProgramRun& r) {
    for (const std::string& l : r.lines) {
      if (l.rfind("Total Messages Deleted: ", 0) == 0) return std::stoi(l.substr(24));
    }
    return -1;
  };
  EXPECT_EQ(first.exit_code, 0) << first.stdout_text;
  EXPECT_EQ(second.exit_code, 0) << second.stdout_text;
  EXPECT_EQ(total(first) + total(second), kMessages) << total(first) << " + " << total(second);
  const checker::CheckReport report = CheckMail(built, Root());
  EXPECT_TRUE(report.Sound()) << Describe(report);
  EXPECT_EQ(report.messages, 0);
}

}  // namespace
}  // namespace postcull::e2e
