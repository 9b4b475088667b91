// A platform that fails one chosen call: every service is passed through to
// another platform (the host's, in the fault build of the program), except
// that call number N of one kind of file call fails with a DOS error, either
// that call only (once) or that call and every later one of its kind (for
// good). It also keeps what a fault sweep needs to judge a run afterwards.
//
// Kinds, and what a failing call does:
//   read    Read returns the error, transfers nothing (default 30, read fault)
//   write   Write returns the error, writes nothing (default 29, write fault)
//   lock    LockRegion, to lock or to unlock, returns the error and leaves
//           the region as it was (default 33, held by another process)
//   length  the file-length query (Seek from the end) returns the error
//           (default 31, general failure)
//   open    Open or Create returns the error, opens nothing (default 5)
//   close   Close closes the handle and then returns the error (default 31):
//           a host close reports its error after the descriptor is gone
// Calls of each kind are numbered from 1 in the order they are made.
//
// What it records, for the whole process:
//   - every file call (open, create, close, seek, read, write, find, lock,
//     unlock, delete, commit) in order, numbered from 1 over all of them, with its kind's own
//     number, the DOS path of its handle, position or lock offset, count or
//     lock length, and the result (the trace);
//   - the firings: how many, and the first one's call number and path;
//   - the regions locked through it and not yet let go (an unlock that went
//     through, or the close of the handle), and the handles still open.
// Exit writes the report (and the trace, when asked for) before it passes the
// end on, so the report states what was still held after the exit chain ran.
//
// FaultPlanFromEnvironment reads the plan from the fault build's own variables:
//   POSTCULL_FAULT_KIND    read, write, lock, length, open or close; unset or
//                          empty: nothing fails (the calls are still counted)
//   POSTCULL_FAULT_AT      N, the number of the call that fails (from 1)
//   POSTCULL_FAULT_MODE    once (the default) or always (N and every later one)
//   POSTCULL_FAULT_ERROR   the DOS error instead of the kind's default
//   POSTCULL_FAULT_REPORT  host path of the report file
//   POSTCULL_FAULT_TRACE   host path of the trace file
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace postcull::testing {

enum class FaultKind : std::uint8_t { kRead, kWrite, kLock, kLength, kOpen, kClose };
inline constexpr int kFaultKinds = 6;
inline constexpr std::array<FaultKind, kFaultKinds> kAllFaultKinds = {
    FaultKind::kRead,   FaultKind::kWrite, FaultKind::kLock,
    FaultKind::kLength, FaultKind::kOpen,  FaultKind::kClose};

const char* FaultKindName(FaultKind kind);
std::optional<FaultKind> FaultKindNamed(std::string_view name);
DosError DefaultFaultError(FaultKind kind);

struct FaultPlan {
  std::optional<FaultKind> kind;  // none: nothing fails
  long at = 0;                    // number of the first failing call of the kind, from 1
  bool for_good = false;          // every call of the kind from `at` on fails
  DosError error = 0;             // 0: the kind's default
  std::string report_path;        // "" : no report
  std::string trace_path;         // "" : no trace
};

FaultPlan FaultPlanFromEnvironment();

// One file call as the trace has it.
struct TracedCall {
  long number = 0;             // over all file calls, from 1
  std::string op;              // open create close seek read write find lock unlock
  std::string kind;            // its fault kind ("" for the calls of no kind: other seeks, find)
  long kind_number = 0;        // its number among the calls of its kind
  std::string path;            // DOS path of the file ("" for an unknown handle)
  std::uint32_t position = 0;  // read/write position, lock offset, seek target
  std::uint32_t count = 0;     // bytes asked for, lock length
  DosError result = 0;
  bool fault = false;  // this call was made to fail
};

struct HeldRegion {
  std::string path;
  std::uint32_t offset = 0, length = 0;
};

// What a run of the fault build reports at its end.
struct FaultReport {
  bool present = false;  // the report file was found (the process reached Exit)
  int exit_code = -1;
  long firings = 0;
  long first_call = 0;  // number over all file calls of the first failed one
  std::string first_path;
  std::string first_op;
  std::array<long, kFaultKinds> calls{};  // calls made of each kind
  std::vector<HeldRegion> held;           // locked and never let go
  std::vector<std::string> open_files;    // still open at the end
  std::vector<HeldRegion> locked;         // every distinct region that was locked
};

FaultReport ReadFaultReport(const std::string& path);
std::vector<TracedCall> ReadFaultTrace(const std::string& path);

class FaultPlatform : public Platform {
 public:
  FaultPlatform(Platform& inner, FaultPlan plan);
  FaultPlatform(const FaultPlatform&) = delete;
  FaultPlatform& operator=(const FaultPlatform&) = delete;

  DosError Open(std::string_view path, std::uint8_t mode, DosHandle& handle) override;
  DosError Create(std::string_view path, std::uint16_t attributes, DosHandle& handle) override;
  DosError Close(DosHandle handle) override;
  DosError Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                std::uint32_t& position) override;
  DosError Read(DosHandle handle, void* buffer, std::uint16_t count, std::uint16_t& done) override;
  DosError Write(DosHandle handle, const void* buffer, std::uint16_t count,
                 std::uint16_t& done) override;
  DosError FindFirst(std::string_view path, std::uint16_t attributes, FoundFile& found) override;
  DosError LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                      std::uint32_t length) override;
  // Deleting a file and committing a handle's data are passed through and
  // traced; they are of no fault kind.
  DosError DeleteFile(std::string_view path) override;
  DosError CommitFile(DosHandle handle) override;
  // An extended open is of kind open, traced as "open"; a look that follows
  // no link as "find", of no kind.
  DosError OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                    DosHandle& handle) override;
  DosError FindNoFollow(std::string_view path) override;
  std::string BootIdentity() override { return inner_.BootIdentity(); }

  DosVersionNumber GetDosVersion() override { return inner_.GetDosVersion(); }
  std::uint8_t GetCurrentDrive() override { return inner_.GetCurrentDrive(); }
  DosDate GetDate() override { return inner_.GetDate(); }
  std::uint8_t SetDate(const DosDate& date) override { return inner_.SetDate(date); }
  DosTime GetTime() override { return inner_.GetTime(); }
  std::optional<std::string> GetEnvironment(std::string_view name) override {
    return inner_.GetEnvironment(name);
  }
  TickReading ReadTickCount() override { return inner_.ReadTickCount(); }
  std::uint8_t TickLowByte() override { return inner_.TickLowByte(); }
  void EnableInterrupts() override { inner_.EnableInterrupts(); }
  TextScreen& Screen() override { return inner_.Screen(); }
  HeldOutput& Output() override { return inner_.Output(); }
  bool BreakPending() override { return inner_.BreakPending(); }
  std::uint8_t MultitaskerInt21(std::uint16_t ax, std::uint16_t cx, std::uint16_t dx) override {
    return inner_.MultitaskerInt21(ax, cx, dx);
  }
  void Int15(std::uint16_t ax) override { inner_.Int15(ax); }
  void Diagnostic(std::string_view line) override { inner_.Diagnostic(line); }
  // The log line's destinations are of no fault kind: passed through.
  std::string OpenLogFile(std::string_view path) override { return inner_.OpenLogFile(path); }
  std::string OpenSystemLog(int facility) override { return inner_.OpenSystemLog(facility); }
  std::string WriteRunLog(std::string_view line) override { return inner_.WriteRunLog(line); }
  HostTime ReadHostTime() override { return inner_.ReadHostTime(); }
  // A refusal that this platform made is explained by its DOS error alone:
  // the host would find nothing wrong with the file.
  OpenFailureExplanation ExplainOpenFailure(std::string_view dos_path, DosError error) override;
  // Writes the report and the trace, then ends through the inner platform.
  [[noreturn]] void Exit(int code) override;

  long Firings() const { return firings_; }
  const std::vector<TracedCall>& Trace() const { return trace_; }

 private:
  struct OpenFile {
    std::string path;
    std::uint32_t position = 0;       // as the inner platform keeps it
    std::vector<HeldRegion> regions;  // locked through this handle
  };

  // Numbers a call of `kind` and says whether it is to fail.
  bool Fails(FaultKind kind, long& kind_number);
  DosError Error(FaultKind kind) const;
  OpenFile* Find(DosHandle handle);
  std::string PathOf(DosHandle handle);
  DosError Record(const char* op, std::optional<FaultKind> kind, long kind_number,
                  const std::string& path, std::uint32_t position, std::uint32_t count,
                  DosError result, bool fault);
  FaultReport Report(int exit_code) const;

  Platform& inner_;
  FaultPlan plan_;
  std::array<long, kFaultKinds> counts_{};
  long firings_ = 0;
  std::vector<TracedCall> trace_;
  std::vector<std::pair<DosHandle, OpenFile>> files_;  // open handles, oldest first
  std::vector<HeldRegion> locked_;                     // every distinct region locked
  std::vector<std::string> refused_opens_;             // paths whose open was made to fail
};

}  // namespace postcull::testing
