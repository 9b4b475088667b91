/*
 * Runs registered handlers, newest first, before the process ends, on request or after a fatal I/O
 * error. Registrations link themselves into the chain when constructed and unlink when destroyed.
 * Both endings set the terminating flag and code, run the chain, then flush the screen and exit.
 */
#include "platform/exit_chain.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace postcull {

ExitRegistration::ExitRegistration(ExitChain& chain, std::function<void()> handler)
    : chain_(chain), handler_(std::move(handler)) {
  chain_.Join(*this);
}

ExitRegistration::~ExitRegistration() {
  chain_.Leave(*this);
}

void ExitChain::Join(ExitRegistration& r) {
  r.older_ = newest_;
  newest_ = &r;
  r.registered_ = true;
}

void ExitChain::Leave(ExitRegistration& r) {
  // Run has already unlinked a registration whose destructor comes later.
  if (!r.registered_) return;
  // Walks links, not nodes, so the head needs no special case: from C, B, A, removing B points C's
  // older_ at A.
  for (ExitRegistration** at = &newest_; *at != nullptr; at = &(*at)->older_) {
    if (*at == &r) {
      *at = r.older_;
      break;
    }
  }
  r.older_ = nullptr;
  r.registered_ = false;
}

void ExitChain::Run() {
  while (newest_ != nullptr) {
    ExitRegistration& r = *newest_;
    Leave(r);  // off the chain first: a handler that ends the program is not run twice
    r.handler_();
  }
}

int ExitChain::Size() const {
  int n = 0;
  for (const ExitRegistration* r = newest_; r != nullptr; r = r->older_) ++n;
  return n;
}

namespace {

[[noreturn]] void EndProcess(int code) {
  Os().Screen().Flush();
  Os().Exits().SetTerminating(false);
  Os().Exit(code);
  std::abort();  // Exit does not return
}

}  // namespace

bool Terminating() {
  return Os().Exits().Terminating();
}

void Terminate(int code) {
  ExitChain& chain = Os().Exits();
  // While this is set, HonourBreak ignores Ctrl-Break, so a handler's output cannot start a second
  // ending.
  chain.SetTerminating(true);
  chain.SetEndingCode(code);
  chain.Run();
  EndProcess(code);
}

void FatalIoStop(DosError error, std::string_view location) {
  ExitChain& chain = Os().Exits();
  chain.SetTerminating(true);
  chain.SetEndingCode(error);
  chain.Run();
  char number[8];
  // Pads to three digits: error 5 gives "005".
  std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(error));
  WriteErrorLn("Runtime error " + std::string(number) + " at " + std::string(location) + ".");
  EndProcess(error);
}

}  // namespace postcull
