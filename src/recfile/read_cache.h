// Reads served from memory within one hold of the locks.
//
// A ReadCache constructed on a FileSharing becomes its active cache (there is
// at most one); destroyed, it forgets everything, and leaves the room its
// stores grew to with the sharing (FileSharing::CacheRoom) for the next hold,
// which would otherwise copy its kept bytes each time a store outgrew its
// room. While it is active, the transfers of shared_file.h go through it:
//
//   - a read whose bytes earlier transfers of this activation through the same
//     SharedFile covered, all of them, is served from memory without a DOS
//     call; any other read is made whole from the file and its bytes kept;
//   - a write made to the file (SharedWrite with no stage active) changes the
//     kept bytes it covers, of every SharedFile of the same path, and the
//     length kept for its own handle when it runs past the end;
//   - SharedFileSize asks DOS once per SharedFile, and answers from memory
//     after that.
//
// The stale-length repair (RefreshFileSize) and its second handle go past it,
// and the length kept for the repaired file is forgotten. A file closed,
// opened or created forgets what was kept for it (created: for every
// SharedFile of its path, as creating empties the file), and what is kept is
// tied to the DOS handle it was read through: bytes of a closed or reopened
// file are never served.
//
// Read ahead. A read the cache cannot serve is made as the whole aligned
// block of kReadAheadBytes around it (at most to the file's end as the
// handle sees it): the records a batch of deletions reads lie close together
// (a base list's neighbours, the hash tables, a text chain, the member file),
// and one transfer of a few kilobytes costs about what one of a record does.
// 4 KB: at 250 thousand messages, half selected, blocks of 4, 16, 32 and 64
// KB made 924, 667, 619 and 584 thousand reads, and 16 KB ran 4 % faster;
// at a million, where a batch's neighbours lie further apart, 16 KB ran
// 11 % slower (medians of two pairs), each read copying four times the bytes.
// A read that the block would not hold whole (it runs past the end) is made
// as asked. The cache never changes which bytes a read returns, provided nothing but this
// process writes the bytes kept while it is active. That is why an
// activation lasts one hold of the locks: the BBS nodes change a base's
// structure only under the locks its holder keeps, and after a release every
// read goes to the files afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recfile/byte_extents.h"

namespace postcull {

struct FileSharing;
struct SharedFile;

inline constexpr std::int32_t kReadAheadBytes = 4096;

class ReadCache {
 public:
  // Becomes the active cache of `sharing` (there is at most one).
  explicit ReadCache(FileSharing& sharing);
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Used by shared_file.cpp:
  // True, with the bytes in `out`, when every byte of the range is kept for
  // `file`; false, `out` untouched, when not.
  bool Serve(const SharedFile& file, std::int32_t position, std::uint8_t* out, std::uint16_t count);
  // Keeps the bytes a read from `file` returned.
  void KeptRead(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                std::uint16_t count);
  // A write made through `file`: the bytes kept of its path take it, and the
  // length kept for `file` grows to its end. The length kept for another
  // handle of the path that the write runs past is forgotten (that handle's
  // own idea of the length is its own).
  void MadeWrite(const SharedFile& file, std::int32_t position, const std::uint8_t* bytes,
                 std::uint16_t count);
  // Room for `size` bytes that a read ahead is made into before it is kept
  // (valid until the next call).
  std::uint8_t* Block(std::size_t size);
  // The length kept for `file`: true with it in `length`, false when none is.
  bool Length(const SharedFile& file, std::int32_t& length);
  void KeptLength(const SharedFile& file, std::int32_t length);
  void ForgetLength(const SharedFile& file);
  // Forgets everything kept for `file`; ForgetPath, for every SharedFile of `name`.
  void Forget(const SharedFile& file);
  void ForgetPath(const std::string& name);

  std::size_t Bytes() const;                      // kept, over every file
  std::size_t Served() const { return served_; }  // reads served from memory

 private:
  struct Kept {
    const SharedFile* file = nullptr;  // the object read through
    DosHandle handle = 0;              // its handle when the first bytes were kept
    std::string name;                  // its path upper-cased, for the writes of another handle
    ByteExtents bytes;
    std::int32_t length = -1;  // the length DOS gave, -1 until asked
  };
  // The entry of `file` as it is open now; a stale one (another handle) is
  // dropped. nullptr when none, unless `make`.
  Kept* Of(const SharedFile& file, bool make);

  FileSharing& sharing_;
  std::vector<Kept> files_;  // a handful: the base's files and the journal
  std::size_t served_ = 0;
  std::vector<std::uint8_t> block_;  // Block's room
};

}  // namespace postcull
