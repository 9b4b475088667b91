// A scriptable platform for tests: an in-memory DOS with files, region locks,
// clocks, a multitasker and a text screen that a test sets up and inspects.
//
// Files live in memory under their DOS path, matched case-insensitively. A
// test can script, per file and per operation, that the next N calls fail with
// a DOS error or transfer fewer bytes, make a handle's idea of the file length
// stale, hold a region as another process would, and read back the log of
// every call made. Exit() throws FakeExit, so a test can look at the files,
// the screen and the call log that an end of the program left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/screen_recorder.h"

namespace postcull::testing {

struct FakeExit {
  int code;
};

enum class FakeOp {
  kOpen,
  kCreate,
  kClose,
  kSeek,
  kRead,
  kWrite,
  kFindFirst,
  kLock,
  kUnlock,
  kDelete,
  kCommit,
};

struct FakeCall {
  FakeOp op;
  std::string path;        // the file's path as opened ("" when the handle is unknown)
  std::uint32_t position;  // file position of a read or write; offset of a lock
  std::uint32_t count;     // bytes asked for; lock length
  DosError result;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // --- files ---
  void AddFile(const std::string& path, std::vector<std::uint8_t> bytes,
               std::uint16_t attributes = kAttrArchive);
  bool HasFile(const std::string& path) const;
  std::vector<std::uint8_t> FileBytes(const std::string& path) const;
  void RemoveFile(const std::string& path);
  // Copies every regular file of a host directory into the fake under `dos_prefix`
  // (for example "C:\\BBS\\"), keeping the host file names.
  void LoadHostDirectory(const std::string& host_dir, const std::string& dos_prefix);
  // The end of a process killed outright: every handle is gone and the
  // regions it held are free; nothing is logged, no file changes.
  void DropAllHandles();
  // The same for one handle: a process killed with only this handle open.
  void DropHandle(DosHandle handle);
  // Paths currently open, with their open counts.
  int OpenHandleCount() const { return static_cast<int>(handles_.size()); }
  int OpenCount(const std::string& path) const;

  // --- scripted faults ---
  // The next `times` calls of `op` on `path` fail with `error`.
  void FailNext(FakeOp op, const std::string& path, int times, DosError error);
  // The next `times` reads (or writes) of `path` transfer at most `bytes` bytes.
  void ShortNext(FakeOp op, const std::string& path, int times, std::uint16_t bytes);
  // The same, after the next `skip` calls of `op` on `path` (over all its
  // handles) have gone through unscripted: "the third seek fails with 6" is
  // FailLater(kSeek, path, 2, 1, 6).
  void FailLater(FakeOp op, const std::string& path, int skip, int times, DosError error);
  // Forgets every scripted failure and short transfer not yet used.
  void ClearScripts() { scripts_.clear(); }
  // When both a failure and a short transfer apply to a call, the failure wins.
  void ShortLater(FakeOp op, const std::string& path, int skip, int times, std::uint16_t bytes);
  // Every handle now open on `path` sees the file as `length` bytes long:
  // reads past it come back short and a seek to the end returns it, until the
  // handle itself writes past it. Handles opened later see the true length.
  void MakeLengthStale(const std::string& path, std::uint32_t length);

  // --- locks held by other processes ---
  void HoldRegion(const std::string& path, std::uint32_t offset, std::uint32_t length);
  void ReleaseRegions(const std::string& path);
  // The region held on `path` is released after `attempts` more lock attempts.
  void ReleaseRegionsAfter(const std::string& path, int attempts);
  // Regions this process holds on `path`, over all its handles.
  int HeldRegionCount(const std::string& path) const;
  void SetShareLoaded(bool loaded) { share_loaded_ = loaded; }
  // Mandatory locks, as Windows has them: a read or write of bytes that a
  // region held through another handle (of this process or another one)
  // covers fails with 33, lock violation. Off by default (DOS's and the
  // POSIX host's locks are advisory to a read or write); on from the start
  // when the environment variable POSTCULL_FAKE_MANDATORY_LOCKS is set and
  // not empty, as ctest runs the fake's test programs a second time.
  void SetMandatoryLocks(bool on) { mandatory_locks_ = on; }

  // --- call log ---
  const std::vector<FakeCall>& Calls() const { return calls_; }
  int CountCalls(FakeOp op, const std::string& path = "") const;
  void ClearCalls() { calls_.clear(); }
  // Runs after every logged call, e.g. to press Ctrl-Break at a chosen moment.
  void OnCall(std::function<void(const FakeCall&)> hook) { on_call_ = std::move(hook); }

  // --- system ---
  void SetDosVersion(std::uint8_t major, std::uint8_t minor) { version_ = {major, minor}; }
  void SetCurrentDrive(std::uint8_t drive) { drive_ = drive; }  // 0 = A
  void SetDate(std::uint16_t year, std::uint8_t month, std::uint8_t day);
  DosDate Date() const { return date_; }
  int SetDateCalls() const { return set_date_calls_; }
  void SetEnv(const std::string& name, std::optional<std::string> value);
  void SetBreak(bool pending) { break_pending_ = pending; }
  // What BootIdentity answers ("" : the host cannot tell).
  void SetBootIdentity(std::string id) { boot_identity_ = std::move(id); }

  // --- clocks ---
  // One clock drives all three readings: ticks since midnight. Every clock
  // read returns the current reading and then steps the clock by the next
  // value of the step script (or by `auto_step` when the script is empty).
  // The DOS time and the low byte are derived from the same tick count, unless
  // a test queues raw readings for them. When the count passes a day
  // (1800B0h ticks) it starts again from 0 and the next INT 1Ah read reports
  // the midnight flag, once, as the BIOS does.
  void SetTicks(std::uint32_t ticks) { ticks_ = ticks; }
  std::uint32_t Ticks() const { return ticks_; }
  void SetAutoStep(std::uint32_t step) { auto_step_ = step; }
  void QueueSteps(std::vector<std::uint32_t> steps);
  void QueueTickReadings(std::vector<TickReading> readings);  // INT 1Ah, returned in order
  void QueueLowByteReadings(std::vector<std::uint8_t> readings);
  void QueueHundredths(std::vector<std::uint8_t> readings);  // DOS time DL, in order
  int ClockReads() const { return clock_reads_; }
  // Waits made so far: a wait reads a clock (any of the three) and nothing
  // else but time-slice releases and, at midnight, the date, so every run of
  // clock reads with no file, lock or find-first call in between counts as
  // one wait. A retry loop always makes such a call between two waits (the
  // attempt itself), so this counts each WaitTicks under delay methods 0..2
  // once; under any other method a wait reads no clock and is not counted.
  int Waits() const { return waits_; }
  int EnableInterruptsCalls() const { return sti_calls_; }

  // --- multitaskers ---
  // AL returned by INT 21h AH = E4h (0: DoubleDOS absent). Further E4h calls
  // return the same value.
  void SetDoubleDos(std::uint8_t al) { doubledos_al_ = al; }
  void SetDesqview(bool present) { desqview_ = present; }
  struct Int21Call {
    std::uint16_t ax, cx, dx;
  };
  const std::vector<Int21Call>& Int21Calls() const { return int21_calls_; }
  const std::vector<std::uint16_t>& Int15Calls() const { return int15_calls_; }

  // --- Platform ---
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
  // Deleting a file that handles still have open leaves those handles on the
  // old contents, as on the host.
  DosError DeleteFile(std::string_view path) override;
  DosError CommitFile(DosHandle handle) override;
  // The fake holds regular files only: no link to refuse, and no case to
  // keep (names match in any case). An open is logged as kOpen, a creation
  // as kCreate; a creation that finds the name taken (a file an OnCall hook
  // added after the open failed) is a kCreate that fails with 80, and the
  // file is opened when kOpenExisting is given.
  DosError OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                    DosHandle& handle) override;
  DosError FindNoFollow(std::string_view path) override;  // logged as kFindFirst
  DosVersionNumber GetDosVersion() override { return version_; }
  std::uint8_t GetCurrentDrive() override { return drive_; }
  DosDate GetDate() override { return date_; }
  std::uint8_t SetDate(const DosDate& date) override;
  DosTime GetTime() override;
  std::optional<std::string> GetEnvironment(std::string_view name) override;
  TickReading ReadTickCount() override;
  std::uint8_t TickLowByte() override;
  void EnableInterrupts() override { ++sti_calls_; }
  TextScreen& Screen() override { return screen_; }
  // Holds what a test's own renderer writes through HeldSinks; the recorder
  // watches the screen itself.
  HeldOutput& Output() override { return output_; }
  bool BreakPending() override { return break_pending_; }
  std::uint8_t MultitaskerInt21(std::uint16_t ax, std::uint16_t cx, std::uint16_t dx) override;
  void Int15(std::uint16_t ax) override { int15_calls_.push_back(ax); }
  [[noreturn]] void Exit(int code) override;
  void Diagnostic(std::string_view line) override { diagnostics_.emplace_back(line); }
  // The host time: the fake's date, the time of day and a monotonic clock
  // both derived from the tick count, so a wait makes time pass; UTC.
  HostTime ReadHostTime() override;
  std::string BootIdentity() override { return boot_identity_; }

  // Lines of the screen so far, as its renderer was given them
  // (ScreenRecorder::Lines), rows that scrolled away included.
  std::vector<std::string> ScreenLines() const { return recorder_.Lines(screen_); }
  // Every row the screen completed, with its attributes, oldest first.
  const std::vector<ScreenRow>& ScreenRows() const { return recorder_.Rows(); }
  // The screen's failure lines (standard error on the host) and the others.
  std::vector<std::string> ErrorLines() const {
    return recorder_.Lines(screen_, OutputStream::kError);
  }
  std::vector<std::string> StandardLines() const {
    return recorder_.Lines(screen_, OutputStream::kStandard);
  }
  // Lines of the standard stream with the rows that wrapped joined, as a log
  // of the plain renderer holds them.
  std::vector<std::string> StandardWholeLines() const {
    return recorder_.WholeLines(screen_, OutputStream::kStandard);
  }
  // Diagnostic lines so far (without the host's "postcull: " in front).
  const std::vector<std::string>& Diagnostics() const { return diagnostics_; }

 private:
  struct File {
    std::vector<std::uint8_t> data;
    std::uint16_t attributes = kAttrArchive;
  };
  struct Handle {
    std::string path;  // upper-cased key
    std::string name;  // as opened
    std::shared_ptr<File> file;
    std::uint32_t position = 0;
    std::optional<std::uint32_t> seen_length;
  };
  struct Region {
    DosHandle owner;  // 0 for another process
    std::uint32_t offset, length;
  };
  struct Script {
    int times = 0;
    DosError error = 0;
    std::uint16_t short_bytes = 0;
    bool is_short = false;
    long first_call = 0;  // number of the first call of its op and path it applies to
  };

  static std::string Key(std::string_view path);
  Handle* Find(DosHandle h);
  bool TakeFailure(FakeOp op, const std::string& key, DosError& error);
  std::optional<std::uint16_t> TakeShort(FakeOp op, const std::string& key);
  DosError Log(FakeOp op, const std::string& name, std::uint32_t position, std::uint32_t count,
               DosError result);
  void StepClock();
  void CountClockRead();

  std::map<std::string, std::shared_ptr<File>> files_;
  std::map<DosHandle, Handle> handles_;
  DosHandle next_handle_ = 5;
  // Keyed by operation and file key; looked up by a view of the key, so that
  // the check every call makes copies no string.
  struct ScriptKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::map<std::pair<FakeOp, std::string>, std::vector<Script>, ScriptKeyLess> scripts_;
  // calls that reached the scripts
  std::map<std::pair<FakeOp, std::string>, long, ScriptKeyLess> calls_seen_;
  std::map<std::string, std::vector<Region>> regions_;
  std::map<std::string, int> release_after_;
  bool share_loaded_ = true;
  bool mandatory_locks_ = false;
  // In mandatory mode: whether [position, position + count) of `path` meets
  // a region held through any handle but `handle`.
  bool LockedAgainst(const std::string& path, DosHandle handle, std::uint32_t position,
                     std::uint32_t count) const;
  std::vector<FakeCall> calls_;
  std::function<void(const FakeCall&)> on_call_;

  DosVersionNumber version_{6, 22};
  std::uint8_t drive_ = 2;  // C:
  DosDate date_{2026, 12, 22, 2};
  int set_date_calls_ = 0;
  std::map<std::string, std::string> env_;
  bool break_pending_ = false;
  std::string boot_identity_ = "fake-boot-1";

  std::uint32_t ticks_ = 100000;
  std::uint32_t auto_step_ = 1;
  std::vector<std::uint32_t> steps_;
  std::vector<TickReading> tick_readings_;
  std::vector<std::uint8_t> low_byte_readings_;
  std::vector<std::uint8_t> hundredths_readings_;
  bool midnight_pending_ = false;
  int clock_reads_ = 0;
  bool in_clock_run_ = false;
  int waits_ = 0;
  int sti_calls_ = 0;

  std::uint8_t doubledos_al_ = 0;
  bool desqview_ = false;
  std::vector<Int21Call> int21_calls_;
  std::vector<std::uint16_t> int15_calls_;

  ScreenRecorder recorder_;
  TextScreen screen_;
  HeldOutput output_;
  std::vector<std::string> diagnostics_;
  Platform* previous_platform_ = nullptr;
};

}  // namespace postcull::testing
