// The exit chain and the one way the program ends.
//
// Whoever keeps a file open for a run registers its closing once, through an
// ExitRegistration that it owns: the registration joins the chain when it is
// made and leaves it when it is destroyed, and it cannot be copied or moved,
// so one owner is on the chain at most once and a chain can never loop.
// Terminate(code) runs the chain from the newest registration to the oldest,
// each handler taken off the chain before it runs (a handler that itself ends
// the program does not run again), and then ends the process through the
// platform. Every end of the program goes through Terminate.
//
// The chain belongs to the platform object (Os().Exits()): it lives as long
// as the process, and a test that makes a new platform gets an empty chain.
#pragma once

#include <functional>
#include <string_view>

#include "platform/dos_errors.h"

namespace postcull {

class ExitChain;

// One owner's place on the chain. The handler runs at most once, at an end
// of the program, unless the owner is gone before that end.
class ExitRegistration {
 public:
  ExitRegistration(ExitChain& chain, std::function<void()> handler);
  ~ExitRegistration();
  ExitRegistration(const ExitRegistration&) = delete;
  ExitRegistration& operator=(const ExitRegistration&) = delete;

  // True while the handler is on the chain (not yet run, owner alive).
  bool Registered() const { return registered_; }

 private:
  friend class ExitChain;
  ExitChain& chain_;
  std::function<void()> handler_;
  ExitRegistration* older_ = nullptr;  // the registration made before this one
  bool registered_ = false;
};

class ExitChain {
 public:
  ExitChain() = default;
  ExitChain(const ExitChain&) = delete;
  ExitChain& operator=(const ExitChain&) = delete;

  // Runs every registered handler, newest first, each taken off the chain
  // before it runs.
  void Run();
  // True while Terminate is running the chain (output no longer honours Ctrl-Break).
  bool Terminating() const { return terminating_; }
  void SetTerminating(bool on) { terminating_ = on; }
  // The exit code of the end under way, for a handler that reports it (the
  // log line); 0 before an end.
  int EndingCode() const { return ending_code_; }
  void SetEndingCode(int code) { ending_code_ = code; }
  // Handlers now on the chain.
  int Size() const;

 private:
  friend class ExitRegistration;
  void Join(ExitRegistration& r);
  void Leave(ExitRegistration& r);
  ExitRegistration* newest_ = nullptr;
  bool terminating_ = false;
  int ending_code_ = 0;
};

// Runs the exit chain, newest first, then ends the process with `code`.
[[noreturn]] void Terminate(int code);

// The fatal I/O stop: an I/O failure that is neither retried nor checked.
// Runs the exit chain, then prints "Runtime error NNN at <location>." with the
// error number in three digits, and ends with the error number as exit code.
[[noreturn]] void FatalIoStop(DosError error, std::string_view location);

// True while Terminate is running the chain.
bool Terminating();

}  // namespace postcull
