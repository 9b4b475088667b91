#include "driver/cull_policy.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "driver/open_failures.h"
#include "driver/run.h"
#include "driver/run_report.h"
#include "driver/run_sequence.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

// Bytes of a header that the mailboxes need: Status, Number and the first
// 25 characters of ToName (its length byte at 51, the text from 52).
constexpr std::size_t kMailboxBytes = kMsgToNameOffset + 1 + kMemberNameRoom;
static_assert(kMailboxBytes <= kMessageHeaderSize, "read from whole headers");
// Headers read at once: as many whole records as one DOS read moves.
constexpr std::int32_t kHeadersPerRead = 0xFFFF / kMessageHeaderSize;
// A keep file's read, at most this much at a time.
constexpr std::uint16_t kKeepFileChunk = 4096;

// Age test: at least `days` days between the message's date and today. Made
// in 32 bits, so that -32768 has a negation; an undatable date gives a
// difference above every bound and is never selected.
bool OldEnough(const MessageHeader& header, PackedDate today, std::int16_t days) {
  const std::int32_t diff = DayDifference(header.Date(), today);
  return diff <= -static_cast<std::int32_t>(days);
}

// Read test: a TimesRead of 80000000h or more is negative and never passes
// for an MTREAD of 0 or more.
bool ReadEnough(const MessageHeader& header, std::int16_t MTREAD) {
  return static_cast<std::int32_t>(MTREAD) <= header.TimesRead();
}

bool OnKeepList(const CullPolicy& policy, std::string_view name) {
  return std::binary_search(policy.keep_names.begin(), policy.keep_names.end(), KeepName(name));
}

// The whole of a keep file, or why it could not be read.
bool ReadWholeFile(const std::string& path, std::string& text, DosError& error) {
  DosHandle handle = 0;
  error = Os().Open(path, kDenyNoneReadOnly, handle);
  if (error != kDosOk) return false;
  char buffer[kKeepFileChunk];
  std::uint16_t done = 0;
  do {
    error = Os().Read(handle, buffer, kKeepFileChunk, done);
    if (error != kDosOk) break;
    text.append(buffer, done);
  } while (done == kKeepFileChunk);
  const DosError closed = Os().Close(handle);
  if (error == kDosOk) error = closed;
  return error == kDosOk;
}

}  // namespace

std::string MailboxName(std::string_view name) {
  std::string key(name.substr(0, kMemberNameRoom));
  UpcaseName(key);
  return key;
}

std::string KeepName(std::string_view name) {
  std::string key = MailboxName(name);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

void CullPolicy::AddKeepName(std::string_view name) {
  std::string key = KeepName(name);
  if (key.empty()) return;
  const auto at = std::lower_bound(keep_names.begin(), keep_names.end(), key);
  if (at == keep_names.end() || *at != key) keep_names.insert(at, std::move(key));
}

void LoadKeepFiles(Run& run) {
  for (const std::string& path : run.policy.keep_files) {
    std::string text;
    DosError error = kDosOk;
    if (!ReadWholeFile(path, text, error)) {
      WriteErrorLn("The keep list " + path + " could not be read (" + ArchiveFailure(path, error) +
                   "): nothing was done");
      Terminate(kCannotOpenExitCode);
    }
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      run.policy.AddKeepName(line);
      start = end + 1;
    }
  }
}

void LearnNewest(Run& run, std::int32_t first, std::int32_t last) {
  CullPolicy& policy = run.policy;
  policy.newest.clear();
  if (policy.keep_newest <= 0 || first > last) return;
  RecordFile& hf = run.CurrentBase.HeaderFile;
  const std::int32_t records = RecordCount(hf);
  const auto most = static_cast<std::size_t>(policy.keep_newest);
  // Each mailbox's highest Numbers so far, as a min-heap of at most `most`.
  std::unordered_map<std::string, std::vector<std::int32_t>> boxes;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kHeadersPerRead) * kMessageHeaderSize);
  for (std::int32_t record = 1; record <= records; record += kHeadersPerRead) {
    HonourBreak();
    const std::int32_t count = std::min(kHeadersPerRead, records - record + 1);
    SharedRead(hf.file, chunk.data(), RecordOffset(hf, record),
               static_cast<std::uint16_t>(count * kMessageHeaderSize));
    for (std::int32_t i = 0; i < count; ++i) {
      const std::uint8_t* h = chunk.data() + static_cast<std::size_t>(i) * kMessageHeaderSize;
      if (h[kMsgStatusOffset] == kFreeRecordMark) continue;
      const auto number = LoadLE<std::int32_t>(h + kMsgNumberOffset);
      if (number < first || number > last) continue;
      const std::size_t length = std::min<std::size_t>(h[kMsgToNameOffset], kMemberNameRoom);
      std::vector<std::int32_t>& box = boxes[MailboxName(
          std::string_view(reinterpret_cast<const char*>(h + kMsgToNameOffset + 1), length))];
      if (box.size() < most) {
        box.push_back(number);
        std::push_heap(box.begin(), box.end(), std::greater<>());
      } else if (number > box.front()) {
        std::pop_heap(box.begin(), box.end(), std::greater<>());
        box.back() = number;
        std::push_heap(box.begin(), box.end(), std::greater<>());
      }
    }
  }
  std::size_t kept = 0;
  for (const auto& [name, box] : boxes) kept += box.size();
  policy.newest.reserve(kept);
  for (auto& [name, box] : boxes) {
    policy.newest.insert(policy.newest.end(), box.begin(), box.end());
    std::vector<std::int32_t>().swap(box);
  }
  std::sort(policy.newest.begin(), policy.newest.end());
}

bool SelectForCull(Run& run, std::int32_t n, const MessageHeader& header, PackedDate today) {
  const CullPolicy& policy = run.policy;
  const bool by_age = OldEnough(header, today, run.NUMDAYS) && ReadEnough(header, run.MTREAD);
  const bool by_unread = policy.unread_days && header.TimesRead() == 0 &&
                         OldEnough(header, today, *policy.unread_days);
  if (!by_age && !by_unread) return false;
  KeepRule rule = KeepRule::kNone;
  if (!policy.keep_names.empty() &&
      (OnKeepList(policy, header.ToName()) || OnKeepList(policy, header.FromName()))) {
    rule = KeepRule::kUser;
  } else if (std::binary_search(policy.newest.begin(), policy.newest.end(), n)) {
    rule = KeepRule::kNewest;
  }
  if (rule == KeepRule::kNone) return true;
  ReportMessage(
      run, n, header,
      rule == KeepRule::kUser ? MessageOutcome::kKeptByUser : MessageOutcome::kKeptByNewest);
  return false;
}

}  // namespace postcull
