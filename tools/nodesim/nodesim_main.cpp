// nodesim: one simulated BBS node working on a message base (node_simulator.h).
//
//   nodesim --base <path> (--ops <n> | --seconds <s>) [options]
//
// The base path is given as the BBS names it, a DOS path without extension such as
// C:\BBS\MAIL\MAIL, with its drive mapped by POSTCULL_DRIVE_<letter> as for the program
// (a host path works too). The screen (the record-layer's LOCK lines) goes to standard
// output; the log goes to --log, or to standard output when none is given.
//
// Exit codes: 0 done, 1 some operation failed (see the log's error lines), 64 a wrong
// command line, 66 the base could not be opened.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_platform.h"
#include "platform/platform.h"
#include "tools/nodesim/node_simulator.h"

namespace {

using postcull::nodesim::NodeOptions;

// Turns the command line into NodeOptions and runs one NodeSimulator with them. main answers a
// help request first, then Parse walks the arguments, using ToLong, ToRange and Split for the
// values, and hands back a problem text that is empty on success. Only after a clean parse is the
// log opened, the platform installed and the simulator built, in that order, because the simulator
// needs both. Its exit code becomes that of the process.
constexpr const char* kHelp = R"(nodesim: one simulated BBS node working on a message base.

Usage: nodesim --base <path> (--ops <n> | --seconds <s>) [options]

  --base <path>        the base without extension, e.g. C:\BBS\MAIL\MAIL (drive mapped
                       by POSTCULL_DRIVE_<letter>), or a host path
  --ops <n>            stop after n operations
  --seconds <s>        stop after s seconds (with --ops: whichever comes first)
  --node <n>           this node's number (default 1); posts from "NODE <n>"
  --nodes <k>          simulated nodes sharing the base (default 1): a node posts
                       Numbers and Ids that are <n> modulo <k>
  --seed <n>           the seed of the random mix (default 1)
  --mix <p:r:d:h>      weights of post, read, delete and hold (default 40:30:15:15)
  --hold-ms <a>-<b>    how long a hold keeps a lock (default 20-200)
  --pause-ms <a>-<b>   the pause after each operation (default 0-20)
  --ages <d,d,...>     ages in days of the messages posted (default 0,10,40,400)
  --to <name,...>      recipients (default SYSOP,JOHN SMITH,MARY JONES)
  --above <n>          post Numbers above n only (default 0)
  --id-above <n>       post Ids above n only (default 0)
  --filler-seed <n>    the builder's filler seed of the base (default the builder's)
  --delay-method <m>   DelayMethod of the lock waits (default 3: no wait between attempts)
  --retry-ms <n>       pause between two lock requests that failed (default 2)
  --give-up-ms <n>     how long a lock is asked for before the change is given up
                       (default 60000)
  --log <file>         where the log goes (default standard output)

Exit codes: 0 done, 1 an operation failed, 64 wrong command line, 66 no base.
)";

// Succeeds only if the whole string is a number: stoll stops at the first foreign character, so
// "12x" leaves used at 2 against a size of 3 and is refused. Empty or out-of-range text makes
// stoll throw, which also gives false. Base 0 lets the prefix choose the base, so "0x10" is 16 and
// "010" is 8.
bool ToLong(const std::string& s, long long& v) {
  std::size_t used = 0;
  try {
    v = std::stoll(s, &used, 0);
  } catch (const std::exception&) {
    return false;
  }
  return used == s.size();
}

// Accepts "a-b" or a single number that serves as both ends: "20-200" gives 20 and 200, "5" gives
// 5 and 5. low and high are written only on success. A leading minus counts as the dash, so "-5"
// has an empty first half and is refused.
bool ToRange(const std::string& s, int& low, int& high) {
  auto dash = s.find('-');
  long long a = 0, b = 0;
  if (dash == std::string::npos) {
    if (!ToLong(s, a) || a < 0) return false;
    low = high = static_cast<int>(a);
    return true;
  }
  if (!ToLong(s.substr(0, dash), a) || !ToLong(s.substr(dash + 1), b) || a < 0 || b < a) {
    return false;
  }
  low = static_cast<int>(a);
  high = static_cast<int>(b);
  return true;
}

// An empty string gives no parts, and a separator at the very end adds none, but one in the middle
// does: "a,,b" gives three parts, the second empty.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Reads the command line into `o`; the empty string on success, else what is wrong.
std::string Parse(const std::vector<std::string>& args, NodeOptions& o, std::string& log_path) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Every option handled here takes a value, so the loop consumes arguments in pairs. A repeated
    // option overwrites what the earlier one set.
    if (i + 1 >= args.size()) return "missing value after " + a;
    const std::string& v = args[++i];
    long long n = 0;
    // Leaves the parsed value in n, which the branches then store; low is the smallest value
    // accepted.
    auto number = [&](long long low) { return ToLong(v, n) && n >= low; };
    if (a == "--base") {
      o.base = v;
    } else if (a == "--ops") {
      // Zero is refused because 0 in NodeOptions means no bound by count; the check after the loop
      // relies on this to tell that the option was not given.
      if (!number(1)) return "bad --ops " + v;
      o.operations = n;
    } else if (a == "--seconds") {
      try {
        o.seconds = std::stod(v);
      } catch (const std::exception&) {
        return "bad --seconds " + v;
      }
      if (o.seconds <= 0) return "bad --seconds " + v;
    } else if (a == "--node") {
      if (!number(1)) return "bad --node " + v;
      o.node = static_cast<int>(n);
    } else if (a == "--nodes") {
      if (!number(1)) return "bad --nodes " + v;
      o.nodes = static_cast<int>(n);
    } else if (a == "--seed") {
      if (!number(0)) return "bad --seed " + v;
      o.seed = static_cast<std::uint64_t>(n);
    } else if (a == "--mix") {
      std::vector<std::string> w = Split(v, ':');
      long long p = 0, r = 0, d = 0, h = 0;
      // The weights are relative, so they need not add up to 100, but at least one must be
      // positive: "1:0:0:0" passes and "0:0:0:0" does not.
      if (w.size() != 4 || !ToLong(w[0], p) || !ToLong(w[1], r) || !ToLong(w[2], d) ||
          !ToLong(w[3], h) || p < 0 || r < 0 || d < 0 || h < 0 || p + r + d + h == 0) {
        return "bad --mix " + v;
      }
      o.mix = {static_cast<int>(p), static_cast<int>(r), static_cast<int>(d), static_cast<int>(h)};
    } else if (a == "--hold-ms") {
      if (!ToRange(v, o.hold_min_ms, o.hold_max_ms)) return "bad --hold-ms " + v;
    } else if (a == "--pause-ms") {
      if (!ToRange(v, o.pause_min_ms, o.pause_max_ms)) return "bad --pause-ms " + v;
    } else if (a == "--ages") {
      // The given list replaces the default ages instead of adding to them.
      o.ages.clear();
      for (const std::string& d : Split(v, ',')) {
        long long days = 0;
        if (!ToLong(d, days)) return "bad --ages " + v;
        o.ages.push_back(static_cast<int>(days));
      }
      // Reached with an empty list when the value is an empty string, since Split then returns no
      // parts.
      if (o.ages.empty()) return "bad --ages " + v;
    } else if (a == "--to") {
      o.recipients = Split(v, ',');
    } else if (a == "--above") {
      if (!number(0)) return "bad --above " + v;
      o.number_floor = static_cast<std::int32_t>(n);
    } else if (a == "--id-above") {
      if (!number(0)) return "bad --id-above " + v;
      o.id_floor = static_cast<std::int32_t>(n);
    } else if (a == "--filler-seed") {
      if (!number(0)) return "bad --filler-seed " + v;
      o.filler_seed = static_cast<std::uint64_t>(n);
    } else if (a == "--delay-method") {
      if (!number(0) || n > 255) return "bad --delay-method " + v;
      o.delay_method = static_cast<std::uint8_t>(n);
    } else if (a == "--retry-ms") {
      if (!number(0)) return "bad --retry-ms " + v;
      o.patience.retry_ms = static_cast<int>(n);
    } else if (a == "--give-up-ms") {
      if (!number(0)) return "bad --give-up-ms " + v;
      o.patience.give_up_ms = static_cast<int>(n);
    } else if (a == "--log") {
      log_path = v;
    } else {
      return "unknown option " + a;
    }
  }
  // These checks wait until all arguments are read, so the options may come in any order.
  if (o.base.empty()) return "--base is required";
  if (o.operations == 0 && o.seconds == 0) return "--ops or --seconds is required";
  // nodes defaults to 1, so "--node 2" needs "--nodes" of at least 2 with it. A node equal to
  // nodes is allowed; its keys are then 0 modulo nodes.
  if (o.node > o.nodes) return "--node is above --nodes";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before parsing, because Parse would report a lone "--help" as missing its value.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return postcull::nodesim::kNodeExitOk;
    }
  }
  NodeOptions options;
  std::string log_path;
  std::string problem = Parse(args, options, log_path);
  if (!problem.empty()) {
    // Problems go to standard error, apart from the screen and log lines on standard output.
    std::cerr << "nodesim: " << problem << "\n\n" << kHelp;
    return postcull::nodesim::kNodeExitUsage;
  }
  std::ofstream log_file;
  if (!log_path.empty()) {
    // Truncates an earlier log of that name. Parse has already succeeded by now, so a mistyped
    // command line leaves an old log untouched.
    log_file.open(log_path, std::ios::out | std::ios::trunc);
    if (!log_file) {
      std::cerr << "nodesim: cannot write " << log_path << "\n";
      return postcull::nodesim::kNodeExitUsage;
    }
  }
  postcull::HostPlatform host(postcull::RendererKind::kPlain);
  host.SetFileMapping(false);  // a BBS node's DOS program reads and writes by calls
  // The platform is kept by pointer, so host must outlive its users. It and log_file are declared
  // before node, and so are destroyed after it.
  postcull::SetPlatform(&host);
  postcull::nodesim::NodeSimulator node(options, log_path.empty() ? std::cout : log_file);
  return node.Run();
}
