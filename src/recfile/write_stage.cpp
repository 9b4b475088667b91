/*
 * Keeps a change's writes in memory as a list in staging order and lays them over the bytes read
 * from the files, so that later code sees them as made. A long list is also merged by position.
 * Sealing folds the list into a lower layer that reads meet first, then starts the next change
 * empty. Files are told apart by the address of their SharedFile, so one must stay in place while
 * the stage holds anything for it.
 */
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

// The guard matters once a second stage has been installed on the same terms: without it, the
// destructor of this one would clear the other's pointer.
void WriteStage::Deactivate() {
  if (!active_) return;
  sharing_.stage = nullptr;
  active_ = false;
}

void WriteStage::Record(SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                        std::uint16_t count) {
  std::vector<std::uint8_t> room;
  if (!spare_.empty()) {
    room = std::move(spare_.back());
    spare_.pop_back();
  }
  room.assign(bytes, bytes + count);
  writes_.push_back(StagedWrite{&file, position, std::move(room)});
  // Writes 1 to 48 are only listed; the 49th puts the whole list, itself included, into the index
  // in staging order, so later bytes win. The list goes on growing after that, since Seal and
  // TakeWrites return it.
  if (indexed_) {
    current_[&file].Put(position, bytes, count);
  } else if (writes_.size() > kScanLimit) {
    for (const StagedWrite& w : writes_)
      current_[w.file].Put(w.position, w.bytes.data(), w.bytes.size());
    indexed_ = true;
  }
}

void WriteStage::LayCurrent(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                            std::uint16_t count) const {
  if (indexed_) return LayOver(current_, file, position, buffer, count);
  // 64 bits, because position plus count can pass the 32-bit range. A read of 10 bytes at 100
  // meeting a write of 8 at 106 gives from 106 and to 110: the write's first 4 bytes land at
  // buffer + 6.
  const std::int64_t begin = position;
  const std::int64_t end = begin + count;
  for (const StagedWrite& w : writes_) {
    if (w.file != &file) continue;
    const std::int64_t w_begin = w.position;
    const std::int64_t from = std::max(begin, w_begin);
    const std::int64_t to = std::min(end, w_begin + static_cast<std::int64_t>(w.bytes.size()));
    if (from < to)
      std::copy(w.bytes.begin() + (from - w_begin), w.bytes.begin() + (to - w_begin),
                buffer + (from - begin));
  }
}

void WriteStage::LayOver(const Layer& layer, const SharedFile& file, std::int32_t position,
                         std::uint8_t* buffer, std::uint16_t count) {
  if (const auto it = layer.find(&file); it != layer.end())
    it->second.LayOver(position, buffer, count);
}

void WriteStage::ReadThrough(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                             std::uint16_t count) {
  LayOver(sealed_, file, position, buffer, count);
  // Must stand between the two layers: after LayCurrent, the bytes kept as seen would include the
  // change's own writes.
  Saw(file, position, buffer, count);
  LayCurrent(file, position, buffer, count);
}

void WriteStage::Overlay(const SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                         std::uint16_t count) const {
  LayOver(sealed_, file, position, buffer, count);
  LayCurrent(file, position, buffer, count);
}

void WriteStage::ReadUnder(SharedFile& file, std::int32_t position, std::uint8_t* buffer,
                           std::uint16_t count) const {
  // A plain SharedRead would lay the current writes over too while the stage is active.
  SharedReadUnstaged(file, buffer, position, count);
  LayOver(sealed_, file, position, buffer, count);
}

std::vector<StagedWrite> WriteStage::Seal() {
  if (indexed_) {
    for (auto& [file, extents] : current_) {
      // Skipping empty extents keeps sealed_ free of entries without bytes, so HasSealed and
      // Sealed report only real writes.
      if (extents.Empty()) continue;
      ByteExtents& under = sealed_[file];
      extents.ForEach([&](std::int64_t at, const std::uint8_t* bytes, std::size_t count) {
        under.Put(at, bytes, count);
      });
    }
  } else {
    for (const StagedWrite& w : writes_)
      if (!w.bytes.empty()) sealed_[w.file].Put(w.position, w.bytes.data(), w.bytes.size());
  }
  current_.clear();
  indexed_ = false;
  seen_.Clear();
  std::vector<StagedWrite> sealed = std::move(writes_);
  writes_.clear();
  return sealed;
}

void WriteStage::Recycle(std::vector<StagedWrite> writes) {
  for (StagedWrite& w : writes) {
    if (spare_.size() >= kSpareLimit) break;
    spare_.push_back(std::move(w.bytes));
  }
  // The list's own room too, when the current change has none yet.
  if (writes_.empty() && writes.capacity() > writes_.capacity()) {
    writes.clear();
    writes_.swap(writes);
  }
}

// The pointer looks into the stage itself: a later Seal can change what it shows.
const ByteExtents* WriteStage::Sealed(const SharedFile& file) const {
  const auto it = sealed_.find(&file);
  return it == sealed_.end() ? nullptr : &it->second;
}

std::vector<StagedWrite> WriteStage::TakeWrites() {
  current_.clear();
  indexed_ = false;
  std::vector<StagedWrite> taken = std::move(writes_);
  writes_.clear();
  return taken;
}

SeenReads WriteStage::TakeSeen() {
  SeenReads taken = std::move(seen_);
  // The move leaves the read count as it was; uncleared, it would eat into the next change's
  // limit.
  seen_.Clear();
  return taken;
}

void SeenReads::Add(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                    std::uint16_t count) {
  // The limit counts calls, not distinct bytes, so repeated reads use it up too.
  if (reads_ >= kSeenLimit) return;
  ++reads_;
  files_[&file].Fill(position, bytes, count);
}

bool SeenReads::Find(const SharedFile& file, std::int32_t position, std::uint8_t* out,
                     std::size_t count) const {
  const auto it = files_.find(&file);
  return it != files_.end() && it->second.Get(position, out, count);
}

void SeenReads::Clear() {
  // Each file's store emptied, its room kept: the next change reads the
  // same files again.
  for (auto& [file, bytes] : files_) bytes.Clear();
  reads_ = 0;
}

}  // namespace postcull
