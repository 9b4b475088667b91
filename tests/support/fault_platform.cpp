/*
 * Stands between a program and its real platform, makes chosen file calls fail on demand, and
 * keeps account of what the program did about it. A plan, which may come from environment
 * variables, names a kind of call and which one of that kind is to fail. The file operations go
 * through the same steps: count the call, either refuse it or hand it to the inner platform,
 * update the table of open files, and append a trace entry. Exit writes a report and the trace as
 * text before the inner platform ends the run. The two readers at the top parse that text back, so
 * writer and readers must agree on keywords and field order.
 */
#include "support/fault_platform.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace postcull::testing {

namespace {

// DOS error codes, used as defaults when the plan names no error of its own.
constexpr DosError kDosWriteFault = 29;
constexpr DosError kDosReadFault = 30;
constexpr DosError kDosGeneralFailure = 31;

// Indexed by the enumerator's value, so the order here must follow FaultKind. The same words are
// accepted in the environment and written to the report and trace.
constexpr std::array<const char*, kFaultKinds> kKindNames = {"read",   "write", "lock",
                                                             "length", "open",  "close"};

int IndexOf(FaultKind kind) {
  return static_cast<int>(kind);
}

// An unset variable and an empty one give the same answer, the empty string.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The rest of a line after the fields read so far, without the one blank
// that separates it: a path, which may hold blanks.
std::string RestOf(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  // Only one blank goes, so a path that itself starts with a blank survives, and an empty path
  // reads back as empty.
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

// Regions match only when path, offset and length are all equal; an overlap is not enough, and the
// case of the path counts.
bool SameRegion(const HeldRegion& a, const HeldRegion& b) {
  return a.path == b.path && a.offset == b.offset && a.length == b.length;
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  return kKindNames[IndexOf(kind)];
}

std::optional<FaultKind> FaultKindNamed(std::string_view name) {
  for (FaultKind k : kAllFaultKinds)
    if (name == FaultKindName(k)) return k;
  return std::nullopt;
}

DosError DefaultFaultError(FaultKind kind) {
  switch (kind) {
    case FaultKind::kRead:
      return kDosReadFault;
    case FaultKind::kWrite:
      return kDosWriteFault;
    case FaultKind::kLock:
      return kDosLockViolation;
    case FaultKind::kLength:
      return kDosGeneralFailure;
    case FaultKind::kOpen:
      return kDosAccessDenied;
    case FaultKind::kClose:
      return kDosGeneralFailure;
  }
  // Reached only if the value is none of the enumerators above.
  return kDosGeneralFailure;
}

FaultPlan FaultPlanFromEnvironment() {
  FaultPlan plan;
  std::string kind = Variable("POSTCULL_FAULT_KIND");
  if (!kind.empty()) {
    plan.kind = FaultKindNamed(kind);
    // A misspelt kind must not pass for a run in which nothing failed.
    if (!plan.kind) std::abort();
  }
  // Unset or non-numeric text gives 0. Calls are counted from 1, so 0 never matches in the
  // single-failure mode, while in the "always" mode it fails the chosen kind from its first call
  // on.
  plan.at = std::strtol(Variable("POSTCULL_FAULT_AT").c_str(), nullptr, 10);
  plan.for_good = Variable("POSTCULL_FAULT_MODE") == "always";
  // 0 here means that the default error of the kind is used; see Error().
  plan.error =
      static_cast<DosError>(std::strtol(Variable("POSTCULL_FAULT_ERROR").c_str(), nullptr, 10));
  plan.report_path = Variable("POSTCULL_FAULT_REPORT");
  plan.trace_path = Variable("POSTCULL_FAULT_TRACE");
  return plan;
}

// --- reading what a run left --------------------------------------------------------

FaultReport ReadFaultReport(const std::string& path) {
  FaultReport report;
  std::ifstream in(path);
  // Returning before present is set lets the caller tell a run that left no report from one that
  // reported no faults.
  if (!in) return report;
  report.present = true;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "exit") {
      fields >> report.exit_code;
    } else if (key == "firings") {
      fields >> report.firings;
    } else if (key == "first") {
      fields >> report.first_call >> report.first_op;
      report.first_path = RestOf(fields);
    } else if (key == "calls") {
      std::string kind;
      long count = 0;
      fields >> kind >> count;
      // A count under an unknown kind name is dropped rather than stored at a wrong index.
      if (auto k = FaultKindNamed(kind)) report.calls[IndexOf(*k)] = count;
    } else if (key == "held" || key == "locked") {
      // Both keywords share one layout: "held 128 64 C:\MY DIR\A.DAT" gives offset 128, length 64
      // and the rest of the line as the path.
      HeldRegion r;
      fields >> r.offset >> r.length;
      r.path = RestOf(fields);
      (key == "held" ? report.held : report.locked).push_back(r);
    } else if (key == "open") {
      report.open_files.push_back(RestOf(fields));
    }
  }
  return report;
}

std::vector<TracedCall> ReadFaultTrace(const std::string& path) {
  std::vector<TracedCall> trace;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TracedCall c;
    int fault = 0;
    // The fields come in the order Exit writes them. For example, "7 read read 3 128 64 30 1
    // C:\A.DAT" is the seventh call of the run and the third read, asking for 64 bytes at position
    // 128 and made to fail with error 30.
    fields >> c.number >> c.op >> c.kind >> c.kind_number >> c.position >> c.count >> c.result >>
        fault;
    if (c.kind == "-") c.kind.clear();
    c.fault = fault != 0;
    c.path = RestOf(fields);
    trace.push_back(std::move(c));
  }
  return trace;
}

// --- FaultPlatform --------------------------------------------------------------------

FaultPlatform::FaultPlatform(Platform& inner, FaultPlan plan)
    : inner_(inner), plan_(std::move(plan)) {}

// Decides whether this call is to fail, and counts it as it does so; a method must therefore ask
// just once per call, or the numbering shifts. With at = 3, only the third call of the planned
// kind fails, or the third and all later ones when for_good is set.
bool FaultPlatform::Fails(FaultKind kind, long& kind_number) {
  // Counting comes before the check of the plan, so a run without faults still yields the totals
  // and numbers from which a value for at can be picked.
  kind_number = ++counts_[IndexOf(kind)];
  // A plan without a kind compares unequal to any kind, so nothing fails.
  if (plan_.kind != kind) return false;
  bool fails = plan_.for_good ? kind_number >= plan_.at : kind_number == plan_.at;
  if (fails) ++firings_;
  return fails;
}

DosError FaultPlatform::Error(FaultKind kind) const {
  return plan_.error != 0 ? plan_.error : DefaultFaultError(kind);
}

// Gives null for a handle not opened through this object or already closed. The pointer leads into
// files_, so don't keep it across an open or close.
FaultPlatform::OpenFile* FaultPlatform::Find(DosHandle handle) {
  for (auto& [h, file] : files_)
    if (h == handle) return &file;
  return nullptr;
}

std::string FaultPlatform::PathOf(DosHandle handle) {
  OpenFile* file = Find(handle);
  return file == nullptr ? std::string() : file->path;
}

// Hands the result back unchanged, so that callers can log and return in one statement. Calls of
// no fault kind, such as find or delete, pass no kind and the number 0.
DosError FaultPlatform::Record(const char* op, std::optional<FaultKind> kind, long kind_number,
                               const std::string& path, std::uint32_t position, std::uint32_t count,
                               DosError result, bool fault) {
  TracedCall c;
  c.number = static_cast<long>(trace_.size()) + 1;
  c.op = op;
  c.kind = kind ? FaultKindName(*kind) : "";
  c.kind_number = kind_number;
  c.path = path;
  c.position = position;
  c.count = count;
  c.result = result;
  c.fault = fault;
  trace_.push_back(std::move(c));
  return result;
}

DosError FaultPlatform::Open(std::string_view path, std::uint8_t mode, DosHandle& handle) {
  long n = 0;
  std::string name(path);
  if (Fails(FaultKind::kOpen, n)) {
    // The inner platform never sees a refused open, so the name is kept for ExplainOpenFailure.
    // The caller's handle is left untouched.
    refused_opens_.push_back(name);
    return Record("open", FaultKind::kOpen, n, name, 0, 0, Error(FaultKind::kOpen), true);
  }
  DosError result = inner_.Open(path, mode, handle);
  // Only a successful open enters the table, at position 0 and with no regions held.
  if (result == kDosOk) files_.push_back({handle, OpenFile{name, 0, {}}});
  return Record("open", FaultKind::kOpen, n, name, 0, 0, result, false);
}

DosError FaultPlatform::Create(std::string_view path, std::uint16_t attributes, DosHandle& handle) {
  long n = 0;
  std::string name(path);
  // Creations share the counter of opens: with at = 2, an Open followed by a Create fails the
  // Create.
  if (Fails(FaultKind::kOpen, n)) {
    refused_opens_.push_back(name);
    return Record("create", FaultKind::kOpen, n, name, 0, 0, Error(FaultKind::kOpen), true);
  }
  DosError result = inner_.Create(path, attributes, handle);
  if (result == kDosOk) files_.push_back({handle, OpenFile{name, 0, {}}});
  return Record("create", FaultKind::kOpen, n, name, 0, 0, result, false);
}

DosError FaultPlatform::OpenWith(std::string_view path, std::uint8_t mode, std::uint8_t how,
                                 DosHandle& handle) {
  long n = 0;
  std::string name(path);
  if (Fails(FaultKind::kOpen, n)) {
    refused_opens_.push_back(name);
    return Record("open", FaultKind::kOpen, n, name, 0, 0, Error(FaultKind::kOpen), true);
  }
  DosError result = inner_.OpenWith(path, mode, how, handle);
  if (result == kDosOk) files_.push_back({handle, OpenFile{name, 0, {}}});
  return Record("open", FaultKind::kOpen, n, name, 0, 0, result, false);
}

DosError FaultPlatform::FindNoFollow(std::string_view path) {
  DosError result = inner_.FindNoFollow(path);
  return Record("find", std::nullopt, 0, std::string(path), 0, 0, result, false);
}

DosError FaultPlatform::Close(DosHandle handle) {
  long n = 0;
  // Copied now, because the table entry that holds the path is erased below, before the call is
  // logged.
  std::string name = PathOf(handle);
  bool fault = Fails(FaultKind::kClose, n);
  // Unlike the other faults, a failing close still reaches the inner platform. The handle is
  // really released and only the answer changes, so the program is told of an error on a handle
  // that is already gone.
  DosError result = inner_.Close(handle);
  // The handle is gone, and with it its regions, whenever the host closed it.
  if (result == kDosOk) std::erase_if(files_, [&](const auto& f) { return f.first == handle; });
  if (fault) result = Error(FaultKind::kClose);
  return Record("close", FaultKind::kClose, n, name, 0, 0, result, fault);
}

DosError FaultPlatform::Seek(DosHandle handle, std::uint8_t origin, std::int32_t offset,
                             std::uint32_t& position) {
  std::string name = PathOf(handle);
  long n = 0;
  // Only a seek from the end counts as a length query. For other origins Fails is not called at
  // all, so they use up no number and cannot be refused.
  if (origin == kSeekFromEnd && Fails(FaultKind::kLength, n)) {
    return Record("length", FaultKind::kLength, n, name, 0, 0, Error(FaultKind::kLength), true);
  }
  DosError result = inner_.Seek(handle, origin, offset, position);
  OpenFile* file = Find(handle);
  // Keeps our own copy of the file position, from which reads and writes take the position they
  // log.
  if (result == kDosOk && file != nullptr) file->position = position;
  if (origin != kSeekFromEnd)
    return Record("seek", std::nullopt, 0, name, position, 0, result, false);
  return Record("length", FaultKind::kLength, n, name, position, 0, result, false);
}

DosError FaultPlatform::Read(DosHandle handle, void* buffer, std::uint16_t count,
                             std::uint16_t& done) {
  long n = 0;
  OpenFile* file = Find(handle);
  std::string name = file == nullptr ? std::string() : file->path;
  // Taken before the transfer, so the trace shows where the read began.
  std::uint32_t at = file == nullptr ? 0 : file->position;
  if (Fails(FaultKind::kRead, n)) {
    // A refused read reports no bytes and moves neither the inner file position nor our copy of
    // it.
    done = 0;
    return Record("read", FaultKind::kRead, n, name, at, count, Error(FaultKind::kRead), true);
  }
  DosError result = inner_.Read(handle, buffer, count, done);
  // Advances by the bytes moved, not those asked for: a read of 64 at 128 that yields 10 leaves
  // the position at 138, while the trace keeps 128 and 64.
  if (file != nullptr) file->position += done;
  return Record("read", FaultKind::kRead, n, name, at, count, result, false);
}

DosError FaultPlatform::Write(DosHandle handle, const void* buffer, std::uint16_t count,
                              std::uint16_t& done) {
  long n = 0;
  OpenFile* file = Find(handle);
  std::string name = file == nullptr ? std::string() : file->path;
  std::uint32_t at = file == nullptr ? 0 : file->position;
  if (Fails(FaultKind::kWrite, n)) {
    // Nothing reaches the file on a refused write; the fault stands for a write that failed whole,
    // not one cut short.
    done = 0;
    return Record("write", FaultKind::kWrite, n, name, at, count, Error(FaultKind::kWrite), true);
  }
  DosError result = inner_.Write(handle, buffer, count, done);
  if (file != nullptr) file->position += done;
  return Record("write", FaultKind::kWrite, n, name, at, count, result, false);
}

DosError FaultPlatform::FindFirst(std::string_view path, std::uint16_t attributes,
                                  FoundFile& found) {
  DosError result = inner_.FindFirst(path, attributes, found);
  // The size of the file found is logged in the count field, as a find has no byte count of its
  // own.
  return Record("find", std::nullopt, 0, std::string(path), 0, found.size, result, false);
}

DosError FaultPlatform::LockRegion(std::uint8_t mode, DosHandle handle, std::uint32_t offset,
                                   std::uint32_t length) {
  long n = 0;
  const char* op = mode == kLockRegion ? "lock" : "unlock";
  std::string name = PathOf(handle);
  // Locks and unlocks share one counter. With at = 2, a lock followed by its unlock fails the
  // unlock; the inner platform is not asked, so the region stays held and shows up in the report.
  if (Fails(FaultKind::kLock, n)) {
    return Record(op, FaultKind::kLock, n, name, offset, length, Error(FaultKind::kLock), true);
  }
  DosError result = inner_.LockRegion(mode, handle, offset, length);
  if (result == kDosOk) {
    HeldRegion region{name, offset, length};
    for (auto& [h, file] : files_) {
      if (h != handle) continue;
      if (mode == kLockRegion) {
        file.regions.push_back(region);
      } else {
        // An unlock clears only entries of this handle with exactly the same offset and length.
        std::erase_if(file.regions, [&](const HeldRegion& r) { return SameRegion(r, region); });
      }
    }
    // locked_ remembers each distinct region once and is not reduced by unlocking or closing. It
    // tells what the run ever locked, while the regions in files_ tell what it holds now.
    bool known = std::any_of(locked_.begin(), locked_.end(),
                             [&](const HeldRegion& r) { return SameRegion(r, region); });
    if (mode == kLockRegion && !known) locked_.push_back(region);
  }
  return Record(op, FaultKind::kLock, n, name, offset, length, result, false);
}

DosError FaultPlatform::DeleteFile(std::string_view path) {
  std::string name(path);
  DosError result = inner_.DeleteFile(path);
  return Record("delete", std::nullopt, 0, name, 0, 0, result, false);
}

DosError FaultPlatform::CommitFile(DosHandle handle) {
  std::string name = PathOf(handle);
  DosError result = inner_.CommitFile(handle);
  return Record("commit", std::nullopt, 0, name, 0, 0, result, false);
}

OpenFailureExplanation FaultPlatform::ExplainOpenFailure(std::string_view dos_path,
                                                         DosError error) {
  // The inner platform knows nothing of an open refused here, so the base class explains it from
  // the error alone; other failures go to the platform that met them.
  for (const std::string& refused : refused_opens_)
    if (refused == dos_path) return Platform::ExplainOpenFailure(dos_path, error);
  return inner_.ExplainOpenFailure(dos_path, error);
}

FaultReport FaultPlatform::Report(int exit_code) const {
  FaultReport report;
  report.present = true;
  report.exit_code = exit_code;
  report.firings = firings_;
  // The trace is in call order, so the first entry marked as a fault is the first firing. Without
  // one, the first_ fields keep their initial values.
  for (const TracedCall& c : trace_) {
    if (!c.fault) continue;
    report.first_call = c.number;
    report.first_op = c.op;
    report.first_path = c.path;
    break;
  }
  report.calls = counts_;
  // Closed files have left the table, so what remains are the files and regions the program did
  // not give back.
  for (const auto& [h, file] : files_) {
    report.open_files.push_back(file.path);
    report.held.insert(report.held.end(), file.regions.begin(), file.regions.end());
  }
  report.locked = locked_;
  return report;
}

void FaultPlatform::Exit(int code) {
  if (!plan_.report_path.empty()) {
    FaultReport r = Report(code);
    // The stream is local to this block so that its destructor flushes and closes the file before
    // inner_.Exit, which may end the process without destroying local objects.
    std::ofstream out(plan_.report_path, std::ios::trunc);
    out << "exit " << r.exit_code << "\n";
    out << "firings " << r.firings << "\n";
    if (r.firings > 0)
      out << "first " << r.first_call << " " << r.first_op << " " << r.first_path << "\n";
    for (FaultKind k : kAllFaultKinds)
      out << "calls " << FaultKindName(k) << " " << r.calls[IndexOf(k)] << "\n";
    for (const HeldRegion& h : r.held)
      out << "held " << h.offset << " " << h.length << " " << h.path << "\n";
    for (const std::string& f : r.open_files) out << "open " << f << "\n";
    for (const HeldRegion& h : r.locked)
      out << "locked " << h.offset << " " << h.length << " " << h.path << "\n";
  }
  if (!plan_.trace_path.empty()) {
    std::ofstream out(plan_.trace_path, std::ios::trunc);
    for (const TracedCall& c : trace_) {
      // A call without a kind is written as "-", because an empty field would be skipped on
      // reading and shift those after it. The path comes last since it may hold blanks.
      out << c.number << " " << c.op << " " << (c.kind.empty() ? "-" : c.kind) << " "
          << c.kind_number << " " << c.position << " " << c.count << " " << c.result << " "
          << (c.fault ? 1 : 0) << " " << c.path << "\n";
    }
  }
  // Has to come after both files are written, as control does not come back. An inner platform
  // that throws from Exit, as the in-memory fake does, passes its exception through here.
  inner_.Exit(code);
  std::abort();  // the inner platform's Exit does not return
}

}  // namespace postcull::testing
