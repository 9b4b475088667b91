#include "msgbase/deletion_batch.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "msgbase/change_spans.h"
#include "msgbase/deletion_recovery.h"
#include "msgbase/message_base.h"
#include "msgbase/message_index.h"
#include "msgbase/write_ahead.h"
#include "platform/platform.h"
#include "recfile/read_cache.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

std::optional<std::int64_t> NumberOf(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

std::int64_t NowUs() {
  return Os().ReadHostTime().monotonic_us;
}

// The header records that `writes` (of one deletion) write: which damaged
// chains the deletion changed, for the known index.
std::vector<RecordNumber> HeaderRecordsWritten(const RecordFile& hf,
                                               const std::vector<StagedWrite>& writes) {
  std::vector<RecordNumber> written;
  for (const StagedWrite& w : writes) {
    if (w.file != &hf.file || w.position < hf.data_offset || w.bytes.empty()) continue;
    const std::int64_t from = w.position - std::int64_t{hf.data_offset};
    const std::int64_t to = from + static_cast<std::int64_t>(w.bytes.size()) - 1;
    for (std::int64_t r = from / hf.record_size; r <= to / hf.record_size; ++r)
      written.push_back(static_cast<RecordNumber>(r + 1));
  }
  std::sort(written.begin(), written.end());
  return written;
}

}  // namespace

BatchBounds BatchBoundsOfEnvironment(bool multinode) {
  BatchBounds bounds;
  if (!multinode) bounds.us = 0;
  if (const auto count = NumberOf(Os().GetEnvironment(kBatchCountVariable)); count && *count >= 1)
    bounds.count = static_cast<std::size_t>(std::min<std::int64_t>(*count, 0xFFFF));
  if (const auto ms = NumberOf(Os().GetEnvironment(kBatchMsVariable)))
    bounds.us = std::min<std::int64_t>(*ms, std::numeric_limits<std::int64_t>::max() / 1000) * 1000;
  return bounds;
}

DeletionBatch::DeletionBatch(MessageBase& base, BatchBounds bounds, HoldPace* pace)
    : base_(base), bounds_(bounds), pace_(pace) {
  bounds_.count = std::clamp<std::size_t>(bounds_.count, 1, 0xFFFF);
}

DeletionBatch::~DeletionBatch() {
  at_end_.reset();
  stage_.reset();
  Release();
}

bool DeletionBatch::Take(RecordFile& rf) {
  DosError error = kDosOk;
  if (!TryLockFile(rf, error)) {
    refused_ = &rf.file;
    refused_error_ = error;
    return false;
  }
  locked_.push_back(&rf);
  return true;
}

void DeletionBatch::Release() {
  // What the hold read is forgotten before a node can change it again.
  cache_.reset();
  for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) UnlockFile(**it);
  locked_.clear();
}

DeletionOutcome DeletionBatch::Begin() {
  // Every lock the batch needs, in the order the deletions use them, before
  // it reads anything it will change. A base opened without its member or
  // text file has nothing there to repair; locking a file that is not open
  // would only fail on a multinode system.
  if (!Take(base_.HeaderFile)) return DeletionOutcome::kLockRefused;
  if (base_.MemberFile.open && !Take(base_.MemberFile)) return DeletionOutcome::kLockRefused;
  if (base_.TextFile.open && !Take(base_.TextFile)) return DeletionOutcome::kLockRefused;
  started_us_ = NowUs();
  cache_ = std::make_unique<ReadCache>(SharingOf(base_.HeaderFile.file));

  // A deletion that another run left unfinished is finished first, under
  // these locks: its record must not be written over, and what it still has
  // to write would change what this batch reads.
  if (base_.journal.enabled) {
    DosError error = kDosOk;
    if (!base_.journal.OpenForWriting(error)) {
      refused_ = &base_.journal.File();
      refused_error_ = error;
      return DeletionOutcome::kLockRefused;
    }
    RecoverDeletion(base_);
  }
  break_hold_.emplace();
  stage_ = std::make_unique<WriteStage>(SharingOf(base_.HeaderFile.file));
  at_end_.emplace(Os().Exits(), [this] { AtEnd(); });
  return DeletionOutcome::kReady;
}

void DeletionBatch::ReportRefusal() const {
  if (refused_ != nullptr) ReportFileError(*refused_, FileOperation::kLock, refused_error_);
}

DeletionOutcome DeletionBatch::Add(std::int32_t number) {
  if (!stage_ || dropped_) std::abort();  // only after Begin found the locks, never after DropLast
  // D, the header being deleted, looked up again under the lock (and on the
  // base as the batch leaves it): a node may have deleted it since the scan
  // found it. It is never written back.
  MessageHeader d;
  const RecordNumber r = FindKnownHeader(base_, d, IndexKind::kByNumber, number, 0);
  if (r == 0) return DeletionOutcome::kNotFound;

  // Worked out whole: damaged data met on the way ends the program before
  // any write of this deletion is made (AtEnd makes the ones before it).
  PreparedDeletion p;
  StageDeletionSteps(base_, d, r, p.chain);
  p.journal = DeletionOf(d.bytes, r, p.chain.blocks,
                         SpansOfChange(base_, stage_->Writes(), &stage_->Seen(), span_room_));
  p.number = number;
  p.record = r;
  p.header = d.bytes;
  // The deletions after it in the batch work on the base as it leaves it.
  std::vector<StagedWrite> sealed = stage_->Seal();
  const std::vector<RecordNumber> written = HeaderRecordsWritten(base_.HeaderFile, sealed);
  stage_->Recycle(std::move(sealed));
  base_.Known.Forget(base_, number, d.Id(), &written);
  prepared_.push_back(std::move(p));
  return DeletionOutcome::kReady;
}

bool DeletionBatch::Full() const {
  if (prepared_.size() >= bounds_.count) return true;
  if (bounds_.us <= 0) return false;
  const std::int64_t writes_us = pace_ != nullptr ? pace_->UsPerDeletion(prepared_.size()) : 0;
  return NowUs() - started_us_ + writes_us >= bounds_.us;
}

void DeletionBatch::Write() {
  stage_.reset();  // the writes go to the files now
  if (prepared_.empty()) return;
  JournalRecord record;
  record.durable = base_.journal.durable;
  record.header_path = FileNameOf(base_.HeaderFile.file);
  record.base_name = base_.Name.str();
  bool any = false;
  for (const PreparedDeletion& p : prepared_) any = any || !p.journal.spans.empty();
  // Moved into the record: what stays of each deletion is what its report
  // and archive entry need.
  if (prepared_.size() == 1) {
    static_cast<JournalDeletion&>(record) = std::move(prepared_.front().journal);
  } else {
    record.batch.reserve(prepared_.size());
    for (PreparedDeletion& p : prepared_) record.batch.push_back(std::move(p.journal));
  }
  if (base_.journal.enabled && any) {
    ApplyChange(base_, record, 0);
  } else if (record.batch.empty()) {
    WriteSpansUnjournalled(base_, record);
  } else {
    for (const JournalDeletion& d : record.batch) WriteSpansUnjournalled(base_, d);
  }
}

void DeletionBatch::Commit() {
  if (committed_) return;
  committed_ = true;
  at_end_.reset();
  const std::int64_t from = NowUs();
  Write();
  if (pace_ != nullptr) {
    pace_->commit_us += NowUs() - from;
    pace_->deletions += static_cast<std::int64_t>(prepared_.size());
  }
  Release();
}

void DeletionBatch::AtEnd() {
  // Only damaged data met while a deletion was worked out makes the ones
  // before it: every other end leaves the batch unwritten, whole.
  if (committed_ || Os().Exits().EndingCode() != kDamagedDataExitCode || prepared_.empty()) return;
  committed_ = true;
  Write();
  Release();
  if (end_report_)
    for (const PreparedDeletion& p : prepared_) end_report_(p);
}

}  // namespace postcull
