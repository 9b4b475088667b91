/*
 * Remembers, for each SharedFile, the bytes and length seen through its current handle. Lookups go
 * through Of, which drops an entry whose handle no longer matches before anyone can use it.
 * KeptRead fills the store that Serve answers from, while MadeWrite carries a write into the
 * entries of every object with the same path. The cache registers itself with the FileSharing when
 * built and unregisters when destroyed.
 */
#include "recfile/read_cache.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "recfile/shared_file.h"

namespace postcull {

namespace {

// DOS names a file in any case: paths are kept and compared upper-cased.
std::string PathKey(const std::string& path) {
  std::string key = path;
  // The cast keeps bytes above 127 from reaching toupper as negative values, which it does not
  // accept.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

ReadCache::ReadCache(FileSharing& sharing) : sharing_(sharing) {
  if (sharing_.cache != nullptr) std::abort();  // one hold at a time
  sharing_.cache = this;
}

ReadCache::~ReadCache() {
  sharing_.cache = nullptr;
  for (Kept& kept : files_) {
    // Clear empties the store but keeps its vectors' capacity, which the move then hands on.
    kept.bytes.Clear();
    sharing_.CacheRoom.push_back(std::move(kept.bytes));
  }
}

ReadCache::Kept* ReadCache::Of(const SharedFile& file, bool make) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->file != &file) continue;
    if (file.open && it->handle == file.handle) return &*it;
    // Erasing invalidates the iterator, so the loop must stop here; an object has at most one
    // entry, so none is missed.
    files_.erase(it);  // kept through a handle this object no longer has
    break;
  }
  if (!make || !file.open) return nullptr;
  // Growing files_ can move its entries, so a pointer from an earlier call must not be used after
  // this.
  files_.push_back(Kept{&file, file.handle, PathKey(file.name), {}, -1});
  if (!sharing_.CacheRoom.empty()) {
    files_.back().bytes = std::move(sharing_.CacheRoom.back());
    sharing_.CacheRoom.pop_back();
  }
  return &files_.back();
}

std::uint8_t* ReadCache::Block(std::size_t size) {
  if (block_.size() < size) block_.resize(size);
  return block_.data();
}

bool ReadCache::Serve(const SharedFile& file, std::int32_t position, std::uint8_t* out,
                      std::uint16_t count) {
  Kept* kept = Of(file, false);
  // The zero count is tested before Get, which indexes an extent even for an empty range.
  if (kept == nullptr || count == 0 || !kept->bytes.Get(position, out, count)) return false;
  ++served_;
  return true;
}

void ReadCache::KeptRead(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                         std::uint16_t count) {
  if (Kept* kept = Of(file, true); kept != nullptr) kept->bytes.Put(position, bytes, count);
}

void ReadCache::MadeWrite(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                          std::uint16_t count) {
  // Looked up before the loop because Of may erase from files_; the loop itself adds and removes
  // nothing, so own and key stay valid.
  const Kept* own = Of(file, false);  // a stale entry of this object goes
  const std::int64_t end = std::int64_t{position} + count;
  // The path's key: its own entry's, or made once, only when another
  // object's entry is met.
  std::string made;
  const std::string* key = own != nullptr ? &own->name : nullptr;
  for (Kept& kept : files_) {
    if (kept.file != &file) {
      if (key == nullptr) key = &(made = PathKey(file.name));
      if (kept.name != *key) continue;
    }
    kept.bytes.Update(position, bytes, count);
    // With 1000 kept, 20 bytes written at 990 end at 1010: this object's length becomes 1010,
    // another's becomes unknown. A write ending at 1000 changes neither.
    if (kept.length < 0 || end <= kept.length) continue;
    if (kept.file == &file)
      kept.length = static_cast<std::int32_t>(end);
    else
      kept.length = -1;
  }
}

bool ReadCache::Length(const SharedFile& file, std::int32_t& length) {
  const Kept* kept = Of(file, false);
  // Zero is a known length, that of an empty file; only a negative one means not asked yet.
  if (kept == nullptr || kept->length < 0) return false;
  length = kept->length;
  return true;
}

void ReadCache::KeptLength(const SharedFile& file, std::int32_t length) {
  if (Kept* kept = Of(file, true); kept != nullptr) kept->length = length;
}

void ReadCache::ForgetLength(const SharedFile& file) {
  if (Kept* kept = Of(file, false); kept != nullptr) kept->length = -1;
}

void ReadCache::Forget(const SharedFile& file) {
  // Matches the object's address, not its handle, so it also works once the file is closed.
  std::erase_if(files_, [&](const Kept& k) { return k.file == &file; });
}

void ReadCache::ForgetPath(const std::string& name) {
  const std::string key = PathKey(name);
  std::erase_if(files_, [&](const Kept& k) { return k.name == key; });
}

std::size_t ReadCache::Bytes() const {
  std::size_t n = 0;
  for (const Kept& k : files_) n += k.bytes.Bytes();
  return n;
}

}  // namespace postcull
