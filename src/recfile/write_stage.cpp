#include "recfile/write_stage.h"

#include <algorithm>
#include <cstdlib>

#include "recfile/shared_file.h"

namespace postcull {

WriteStage::WriteStage(FileSharing& sharing) : sharing_(sharing) {
  if (sharing_.stage != nullptr) std::abort();  // one change at a time
  sharing_.stage = this;
  active_ = true;
}

WriteStage::~WriteStage() {
  Deactivate();
}

void WriteStage::Deactivate() {
  if (!active_) return;
  sharing_.stage = nullptr;
  active_ = false;
}

void WriteStage::Record(SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                        std::uint16_t count) {
  writes_.push_back(StagedWrite{&file, position, std::vector<std::uint8_t>(bytes, bytes + count)});
}

void WriteStage::Overlay(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                         std::uint16_t count) const {
  const std::int64_t begin = position;
  const std::int64_t end = begin + count;
  for (const StagedWrite& w : writes_) {
    if (w.file != &file) continue;
    const std::int64_t w_begin = w.position;
    const std::int64_t w_end = w_begin + static_cast<std::int64_t>(w.bytes.size());
    const std::int64_t from = std::max(begin, w_begin);
    const std::int64_t to = std::min(end, w_end);
    if (from >= to) continue;
    std::copy(w.bytes.begin() + (from - w_begin), w.bytes.begin() + (to - w_begin),
              buffer + (from - begin));
  }
}

void SeenReads::Add(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                    std::uint16_t count) {
  if (spans_.size() >= kSeenLimit) return;
  if (spans_.empty()) bytes_.reserve(kSeenLimit * 64);
  spans_.push_back(Span{&file, position, static_cast<std::uint32_t>(bytes_.size()), count});
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

bool SeenReads::Find(const SharedFile& file, std::int32_t position, std::uint8_t* out,
                     std::size_t count) const {
  const std::int64_t begin = position;
  const std::int64_t end = begin + static_cast<std::int64_t>(count);
  for (const Span& r : spans_) {
    if (r.file != &file || r.position > begin || r.position + std::int64_t{r.count} < end) continue;
    std::copy_n(bytes_.begin() + r.at + (begin - r.position), count, out);
    return true;
  }
  return false;
}

void SeenReads::Clear() {
  spans_.clear();
  bytes_.clear();
}

}  // namespace postcull
