#include "platform/host_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/host_native.h"
#include "platform/host_open_failure.h"

namespace postcull {

namespace {

constexpr std::uint8_t kMultitaskerAbsent = 0;
constexpr std::uint16_t kSetDateFunction = 0x2B;  // AH of DOS set date
constexpr std::uint8_t kSetDateRefused = 0xFF;
constexpr std::uint8_t kDefaultDrive = 2;  // C:

// 18.2065 ticks a second is 1573040 ticks in 86400 s, or 19663 ticks in
// 1080 s: ticks = nanos * 19663 / 1080e9 (fits 64 bits for a whole day).
constexpr std::int64_t kTickNumerator = 19663;
constexpr std::int64_t kTickDenominator = 1080LL * 1000000000LL;
constexpr std::uint64_t kCentisPerDay = 8640000;

bool ValidDate(const DosDate& d) {
  static constexpr std::uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1980 || d.year > 2099 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  if (d.day > kDays[d.month - 1]) return false;
  return !(d.month == 2 && d.day == 29 && d.year % 4 != 0);
}

}  // namespace

// --- tick arithmetic -----------------------------------------------------------

std::uint32_t TicksAtTimeOfDay(std::int64_t nanos_since_midnight) {
  if (nanos_since_midnight < 0) return 0;
  std::int64_t ticks = nanos_since_midnight * kTickNumerator / kTickDenominator;
  if (ticks >= kTicksPerDay) ticks = kTicksPerDay - 1;  // a leap second stays in the last tick
  return static_cast<std::uint32_t>(ticks);
}

std::int64_t TickStart(std::uint32_t tick) {
  // The smallest n with n * 19663 / 1080e9 >= tick.
  return (std::int64_t{tick} * kTickDenominator + kTickNumerator - 1) / kTickNumerator;
}

DosTime TimeOfTicks(std::uint32_t ticks) {
  std::uint64_t centis = std::uint64_t{ticks % kTicksPerDay} * kCentisPerDay / kTicksPerDay;
  return DosTime{
      static_cast<std::uint8_t>(centis / 360000), static_cast<std::uint8_t>(centis / 6000 % 60),
      static_cast<std::uint8_t>(centis / 100 % 60), static_cast<std::uint8_t>(centis % 100)};
}

// --- renderer ----------------------------------------------------------------------

RendererKind ChooseRenderer(bool stdout_is_terminal, const char* no_color, const char* term) {
  // NO_COLOR set to an empty string does not count (no-color.org). A dumb
  // terminal (TERM=dumb: an editor's shell buffer, some CI logs) would show
  // the escape codes as text.
  bool colour_refused = (no_color != nullptr && *no_color != '\0') ||
                        (term != nullptr && std::string_view(term) == "dumb");
  return stdout_is_terminal && !colour_refused ? RendererKind::kAnsi : RendererKind::kPlain;
}

// --- HostPlatform --------------------------------------------------------------------

HostPlatform::HostPlatform(RendererKind renderer, WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(host_native::RealTime)), stdout_(&log_) {
  ReserveStandardDescriptors();
  log_.Start();
  renderer_kind_ = renderer != RendererKind::kAuto
                       ? renderer
                       : ChooseRenderer(host_native::StandardOutputIsTerminal(),
                                        std::getenv("NO_COLOR"), std::getenv("TERM"));
  if (renderer_kind_ == RendererKind::kAnsi) {
    renderer_ = std::make_unique<AnsiRenderer>(held_stdout_, held_stderr_,
                                               host_native::StandardErrorIsTerminal());
  } else {
    renderer_ = std::make_unique<PlainRenderer>(held_stdout_, held_stderr_);
  }
  screen_.SetRenderer(renderer_.get());
  const char* map_files = std::getenv(std::string(kMapFilesVariable).c_str());
  map_files_ = map_files == nullptr || std::string_view(map_files) != "0";
}

HostPlatform::~HostPlatform() {
  screen_.SetRenderer(nullptr);
  CloseAll();
  output_.WriteHeld();
}

void HostPlatform::CloseAll() {
  for (const auto& [handle, file] : files_) host_native::CloseFile(file.native);
  files_.clear();
}

HostPlatform::OpenFile* HostPlatform::Find(DosHandle handle) {
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : &it->second;
}

void HostPlatform::MapAt(DosHandle handle, OpenFile& file, std::int64_t length) {
  if (!file.mappable) return;  // as Adopt found it, POSTCULL_MAP_FILES included
  if (file.map != nullptr && file.map->Length() == length) return;
  const bool had = file.map != nullptr;
  file.map.reset();
  file.map = FileMap::Map(file.native, length, file.map_writable, log_);
  if (had || file.map != nullptr)
    log_.Record(RecordOp::kMap, handle, file.map != nullptr && file.map_writable ? StoreBytes() : 0,
                file.map != nullptr ? file.map->Length() : 0);
}

bool HostPlatform::JoinedWritesPay(DosHandle handle) {
  const OpenFile* file = Find(handle);
  return file == nullptr || file->map == nullptr || !file->map->Writable() || StoreBytes() == 0;
}

void HostPlatform::LengthMayHaveGrown(DosHandle handle) {
  OpenFile* file = Find(handle);
  if (file == nullptr || !file->mappable) return;
  std::int64_t length = 0;
  log_.Count(HostCall::kLength);
  log_.Record(RecordOp::kLength, handle, 0, 0);
  if (host_native::LengthOf(file->native, length) == kDosOk) MapAt(handle, *file, length);
}

void HostPlatform::DropMap(DosHandle handle, OpenFile& file) {
  file.map.reset();
  log_.Record(RecordOp::kMap, handle, 0, 0);
}

DosError HostPlatform::Close(DosHandle handle) {
  EndClockPolling();
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  const std::intptr_t native = file->native;
  // Closing the host's handle drops its locks, as DOS drops a handle's
  // region locks when it is closed.
  files_.erase(handle);
  log_.LockReleased(handle);
  log_.Count(HostCall::kClose);
  log_.Record(RecordOp::kClose, handle, 0, 0);
  host_native::CloseFile(native);
  return kDosOk;
}

DosError HostPlatform::Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                            std::uint32_t& position) {
  EndClockPolling();
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  std::int64_t base = 0;
  switch (origin) {
    case kSeekFromStart:
      break;
    case kSeekFromCurrent:
      base = file->position;
      break;
    case kSeekFromEnd: {
      log_.Count(HostCall::kLength);
      log_.Record(RecordOp::kLength, handle, 0, 0);
      if (DosError e = host_native::LengthOf(file->native, base); e != kDosOk) return e;
      MapAt(handle, *file, base);
      break;
    }
    default:
      return kDosInvalidFunction;
  }
  std::int64_t target = base + offset;
  // DOS positions are 32-bit; one before the start of the file or past 4 GB
  // is refused rather than wrapped.
  if (target < 0 || target > std::numeric_limits<std::uint32_t>::max()) return kDosInvalidFunction;
  file->position = static_cast<std::uint32_t>(target);
  position = file->position;
  return kDosOk;
}

DosError HostPlatform::Read(DosHandle handle, void* buffer, std::uint16_t count,
                            std::uint16_t& done) {
  EndClockPolling();
  done = 0;
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  if (count == 0) return kDosOk;
  log_.Record(RecordOp::kRead, handle, count, file->position);
  if (file->map != nullptr && file->map->Covers(file->position, count)) {
    if (file->map->Read(buffer, count, file->position)) {
      log_.Count(HostCall::kMappedRead);
      done = count;
      file->position += done;
      return kDosOk;
    }
    DropMap(handle, *file);  // the file is shorter than its mapping: read by call
  }
  const DosError e = host_native::ReadAt(file->native, buffer, count, file->position, done, log_);
  if (e != kDosOk) return e;
  // Fewer bytes than asked is not an error here: `done` tells the caller.
  file->position += done;
  return kDosOk;
}

DosError HostPlatform::Write(DosHandle handle, const void* buffer, std::uint16_t count,
                             std::uint16_t& done) {
  EndClockPolling();
  done = 0;
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  // DOS truncates or extends the file to the position on a write of 0 bytes.
  // The program never asks for that, and on a file the BBS nodes share it
  // would destroy records, so here it writes nothing and changes nothing.
  if (count == 0) return kDosOk;
  log_.RecordWrite(handle, buffer, count, file->position);
  if (file->map != nullptr && file->map->Writable() &&
      file->map->StoresWhole(file->position, count)) {
    if (file->map->Write(buffer, count, file->position)) {
      log_.Count(HostCall::kMappedWrite);
      done = count;
      file->position += done;
      return kDosOk;
    }
    DropMap(handle, *file);  // the file is shorter than its mapping: write by call
  }
  const DosError e = host_native::WriteAt(file->native, buffer, count, file->position, done, log_);
  if (e != kDosOk) return e;
  file->position += done;
  return kDosOk;
}

DosError HostPlatform::LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                                  std::uint32_t length) {
  EndClockPolling();
  // How the BBS nodes lock the same bytes, and why this lock is the one that
  // meets both:
  //  - dosemu2 turns a DOS region lock into an open-file-description lock
  //    (F_OFD_SETLK) on the same host byte range;
  //  - DOSBox-X turns it into a classic process lock (F_SETLK) on the same
  //    range;
  //  - an OFD write lock conflicts with both kinds, held by any other process
  //    or by another open file description;
  //  - plain DOSBox (0.74) makes no host lock at all: its AX=5C00h returns
  //    error 1 whatever the host holds, and it keeps a DOS program's writes
  //    until the file is closed, so nothing here can meet its nodes; a board
  //    under it is culled only while its nodes are down.
  // Classic process locks must not be used here: they belong to the process,
  // and closing ANY descriptor of the file in this process silently drops them
  // all. The stale-length repair opens and closes a second handle on the very
  // file whose header we hold locked, so a classic lock would vanish while the
  // program still relies on it. flock() does not meet either kind of node
  // lock, and is never used on the BBS files.
  OpenFile* file = Find(handle);
  if (file == nullptr) return kDosInvalidHandle;
  if (mode != kLockRegion && mode != kUnlockRegion) return kDosInvalidFunction;
  if (length == 0) {
    // A POSIX lock of length 0 means "from offset to the end of the file, as
    // far as it ever grows": it would shut the nodes out of every record.
    // DOS has no such lock, so the request is refused as an invalid function.
    return kDosInvalidFunction;
  }
  std::uint64_t end = std::uint64_t{offset} + length;
  auto overlaps = [&](const Region& r) {
    return offset < std::uint64_t{r.offset} + r.length && r.offset < end;
  };
  auto exact = [&](const Region& r) { return r.offset == offset && r.length == length; };
  auto& regions = file->regions;
  if (mode == kLockRegion) {
    // DOS refuses to lock a region that overlaps one this handle already
    // holds; the host would merge the two and a later unlock would free both.
    for (const auto& r : regions)
      if (overlaps(r)) return kDosLockViolation;
  } else {
    // DOS unlocks only a region locked before with exactly this range.
    bool held = false;
    for (const auto& r : regions) held = held || exact(r);
    if (!held) return kDosLockViolation;
  }
  log_.Record(mode == kLockRegion ? RecordOp::kLock : RecordOp::kUnlock, handle, length, offset);
  const DosError e =
      host_native::LockBytes(file->native, mode == kLockRegion, offset, length, log_);
  if (e != kDosOk) return e;
  if (mode == kLockRegion) {
    regions.push_back(Region{offset, length});
    log_.LockTaken(handle, file->path);
  } else {
    std::erase_if(regions, exact);
    log_.LockReleased(handle);
  }
  return kDosOk;
}

std::uint8_t HostPlatform::GetCurrentDrive() {
  // The drive a DOS path without a letter would be on. On the host such a
  // path is a host path, so this matters only where the BBS's data is
  // completed with the current drive's letter: POSTCULL_CURRENT_DRIVE names
  // the letter, C: otherwise.
  const char* value = std::getenv(std::string(kCurrentDriveVariable).c_str());
  if (value != nullptr && value[0] != '\0' && (value[1] == '\0' || value[1] == ':')) {
    char c = value[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  }
  return kDefaultDrive;
}

HostPlatform::LocalNow HostPlatform::Now() const {
  timespec ts = clock_();
  const host_native::LocalFields local = host_native::LocalTimeOf(ts.tv_sec);
  LocalNow now;
  now.year = local.year;
  now.month = local.month;
  now.mday = local.mday;
  now.day = now.year * 10000 + now.month * 100 + now.mday;
  now.day_of_week = local.wday;
  std::int64_t seconds =
      std::int64_t{local.hour} * 3600 + std::int64_t{local.minute} * 60 + local.second;
  now.nanos_of_day = std::min<std::int64_t>(seconds * 1000000000 + ts.tv_nsec, kNanosPerDay - 1);
  return now;
}

HostPlatform::ClockReading HostPlatform::ReadClock() {
  LocalNow now = Now();
  ClockReading reading{now.day, TicksAtTimeOfDay(now.nanos_of_day)};
  // A DOS program polls the clock until it changes. Instead of letting it
  // spin, a reading equal to the previous one waits for the next tick.
  while (last_clock_ && last_clock_->day == reading.day && last_clock_->tick == reading.tick) {
    host_native::SleepFor(TickStart(reading.tick + 1) - now.nanos_of_day, log_);
    if (HostBreakPending()) break;  // back to the program, which ends at its next output
    now = Now();
    reading = ClockReading{now.day, TicksAtTimeOfDay(now.nanos_of_day)};
  }
  last_clock_ = reading;
  return reading;
}

TickReading HostPlatform::ReadTickCount() {
  ClockReading r = ReadClock();
  // INT 1Ah reports once that midnight has passed since its last reading.
  std::uint8_t midnight = last_tick_count_day_ && *last_tick_count_day_ != r.day ? 1 : 0;
  last_tick_count_day_ = r.day;
  return TickReading{r.tick, midnight};
}

std::uint8_t HostPlatform::TickLowByte() {
  return static_cast<std::uint8_t>(ReadClock().tick);
}

DosTime HostPlatform::GetTime() {
  return TimeOfTicks(ReadClock().tick);
}

DosDate HostPlatform::GetDate() {
  LocalNow now = Now();
  return DosDate{static_cast<std::uint16_t>(now.year), static_cast<std::uint8_t>(now.month),
                 static_cast<std::uint8_t>(now.mday), static_cast<std::uint8_t>(now.day_of_week)};
}

std::uint8_t HostPlatform::SetDate(const DosDate& date) {
  // The host's clock is never changed, and nothing is kept: the date read
  // afterwards is the host's own, which has moved on by itself at midnight.
  // A date DOS would refuse is refused all the same.
  return ValidDate(date) ? 0 : kSetDateRefused;
}

std::optional<std::string> HostPlatform::GetEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint8_t HostPlatform::MultitaskerInt21(std::uint16_t ax, std::uint16_t, std::uint16_t) {
  // No multitasker runs on the host. DoubleDOS's functions (E4h, EAh, EEh)
  // answer AL 0, "absent". The DESQview presence check is DOS set date with
  // an impossible date: DOS refuses it with AL FFh, which says "no DESQview";
  // the date is never set.
  if ((ax >> 8) == kSetDateFunction) return kSetDateRefused;
  return kMultitaskerAbsent;
}

std::string HostPlatform::BootIdentity() {
  // The same for the life of the process: read once.
  if (boot_identity_) return *boot_identity_;
  boot_identity_ = ReadBootIdentity();
  return *boot_identity_;
}

void HostPlatform::Diagnostic(std::string_view line) {
  EndClockPolling();
  // Not in the colour the screen last set: the terminal's own.
  renderer_->ResetColour();
  // The error sink flushes standard output before it writes.
  held_stderr_.Write("postcull: " + std::string(line) + "\n");
  held_stderr_.Flush();
}

HostTime HostPlatform::ReadHostTime() {
  const timespec wall = clock_();
  const host_native::LocalFields local = host_native::LocalTimeOf(wall.tv_sec);
  HostTime t;
  t.date = DosDate{static_cast<std::uint16_t>(local.year), static_cast<std::uint8_t>(local.month),
                   static_cast<std::uint8_t>(local.mday), static_cast<std::uint8_t>(local.wday)};
  t.time = DosTime{static_cast<std::uint8_t>(local.hour), static_cast<std::uint8_t>(local.minute),
                   static_cast<std::uint8_t>(std::min(local.second, 59)),
                   static_cast<std::uint8_t>(wall.tv_nsec / 10000000)};
  t.utc_offset_minutes = local.utc_offset_minutes;
  t.monotonic_us = host_native::MonotonicUs();
  t.monotonic_ms = t.monotonic_us / 1000;
  return t;
}

OpenFailureExplanation HostPlatform::ExplainOpenFailure(std::string_view dos_path, DosError error) {
  EndClockPolling();
  std::optional<OpenFailureExplanation> explained = ExplainHostOpenFailure(dos_path, error);
  return explained ? *explained : Platform::ExplainOpenFailure(dos_path, error);
}

void HostPlatform::Exit(int code) {
  screen_.Flush();
  if (output_.Holding()) {
    // A lock still held here (the exit chain has closed every file it knew
    // of) is let go with its file before the held output is written.
    CloseAll();
  }
  output_.WriteHeld();
  std::fflush(stdout);
  std::fflush(stderr);
  log_.Finish();
  std::exit(code);
}

}  // namespace postcull
