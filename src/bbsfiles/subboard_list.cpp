#include "bbsfiles/subboard_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include "bbsfiles/system_config.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "recfile/record_tree.h"

namespace postcull {

namespace {

constexpr char kSubboardFileName[] = "SUBBOARD.SL2";
constexpr char kFileDirFileName[] = "FILEDIR.SL2";
constexpr std::uint16_t kDriveLetterBase = 64;  // "A" - 1

char UpCase(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::array<std::uint8_t, 4> LoadSet(const std::uint8_t* p) {
  std::array<std::uint8_t, 4> set{};
  std::copy_n(p, set.size(), set.begin());
  return set;
}

// One walk over the directory tree in key order. The BBS's own loader
// recurses with a single record buffer and reads a record again after its
// left subtree has overwritten the buffer; this walk reads the records in
// exactly that order, but keeps the records still waiting for their left
// subtree on an explicit stack, so a deep tree cannot overflow the program's
// stack. A sound tree visits each record once; more visits than the file
// holds records means its links loop (damaged data).
class DirectoryWalk {
 public:
  DirectoryWalk(RecordFile& directory, SubboardList& list, ListKind kind)
      : directory_(directory), list_(list), kind_(kind) {}

  void Run(RecordNumber root) {
    limit_ = RecordCount(directory_);
    RecordNumber n = root;
    for (;;) {
      Visit(n);
      RecordNumber left = Link(kTreeLeftOffset);
      if (left != 0) {
        waiting_.push_back(n);
        n = left;
        continue;
      }
      // The buffer holds n, whose left subtree is done.
      for (;;) {
        Append(n);
        RecordNumber right = Link(kTreeRightOffset);
        if (right != 0) {
          n = right;
          break;
        }
        if (waiting_.empty()) return;
        n = waiting_.back();
        waiting_.pop_back();
        ReadRecord(directory_, n, buffer_.data());  // overwritten by its left subtree
      }
    }
  }

 private:
  // Reads record n for the first time. The read comes first, so a link past
  // the end of the file is the read failure it is (exit code 2); a loop
  // reads only records that exist, and shows in the count.
  void Visit(RecordNumber n) {
    ReadRecord(directory_, n, buffer_.data());
    if (++visited_ <= limit_) return;
    // A node may have added records since the count was taken.
    limit_ = RecordCount(directory_);
    if (visited_ <= limit_) return;
    FreeSubboardList(list_);
    CloseRecordFile(directory_);
    AbortDamagedData(directory_.file, "the directory tree loops");
  }

  RecordNumber Link(std::size_t offset) const { return LoadLE<std::int32_t>(&buffer_[offset]); }

  void Append(RecordNumber n) {
    auto* e = new SubboardEntry;
    Fill(*e, n);
    if (tail_ == nullptr) {
      list_.SubboardListHead = e;
    } else {
      tail_->Next = e;
    }
    tail_ = e;
    ++list_.SubboardCount;
  }

  void Fill(SubboardEntry& e, RecordNumber n) const {
    const std::uint8_t* b = buffer_.data();
    e.Name = LoadCountedString(b + kDirNameOffset, kDirNameCapacity);
    e.Path = LoadCountedString(b + kDirPathOffset, kDirPathCapacity);
    e.Text40 = LoadCountedString(b + kDirText40Offset, kDirText40Capacity);
    e.Value = LoadLE<std::uint16_t>(b + kDirValueOffset);
    e.FlagsA = LoadSet(b + kDirFlagsAOffset);
    e.Next = nullptr;
    e.SourceRecord = n;
    if (kind_ == ListKind::kSubboards) {
      e.OptionA = b[kDirOptionAOffset];
      e.FlagsB = LoadSet(b + kDirFlagsBOffset);
      e.Text25 = LoadCountedString(b + kDirText25Offset, kDirText25Capacity);
      e.OptionB = b[kDirOptionBOffset];
    } else {
      e.OptionA = b[kDirFileOptionAOffset] != 0 ? 1 : 0;
      // A stored path of 38 characters without its backslash has no room
      // for one; it is kept as stored.
      e.DirPath = LoadCountedString(b + kDirDirPathOffset, kDirDirPathCapacity);
      AddPathSeparator(e.DirPath);
      e.DirOption1 = b[kDirOption1Offset];
      e.DirOption2 = b[kDirOption2Offset];
      e.DirValue1 = LoadLE<std::uint16_t>(b + kDirValue1Offset);
      e.DirValue2 = LoadLE<std::uint16_t>(b + kDirValue2Offset);
      e.PathDiffers = e.DirPath.str() != e.Path.str() ? 1 : 0;
      SetEntryDrive(e);
    }
  }

  RecordFile& directory_;  // open for the walk
  SubboardList& list_;
  ListKind kind_;
  // Bytes past a record size below the buffer stay zero.
  std::array<std::uint8_t, kDirectoryBufferSize> buffer_{};
  std::vector<RecordNumber> waiting_;
  SubboardEntry* tail_ = nullptr;
  std::int32_t visited_ = 0;
  std::int32_t limit_ = 0;
};

}  // namespace

SubboardList::~SubboardList() {
  FreeSubboardList(*this);
}

void LoadSubboardList(SubboardList& list, ListKind kind, const SystemFiles& sys) {
  FreeSubboardList(list);
  // The directory file is open only here.
  RecordFile directory = ClosedRecordFile;
  AssignRecordFile(directory, SharingOf(sys),
                   sys.SystemConfig.DataPath() +
                       (kind == ListKind::kSubboards ? kSubboardFileName : kFileDirFileName));
  if (!OpenRecordFile(directory)) return;
  if (directory.record_size > kDirectoryBufferSize) {
    std::uint16_t size = directory.record_size;
    CloseRecordFile(directory);
    AbortDamagedData(directory.file, "record size " + std::to_string(size) + ", above " +
                                         std::to_string(kDirectoryBufferSize));
  }
  RecordNumber root = TreeRoot(directory);
  if (root != 0) DirectoryWalk(directory, list, kind).Run(root);
  CloseRecordFile(directory);
}

void FreeSubboardList(SubboardList& list) {
  SubboardEntry* e = list.SubboardListHead;
  while (e != nullptr) {
    SubboardEntry* next = e->Next;
    delete e;
    e = next;
  }
  list.SubboardListHead = nullptr;
  list.SubboardCount = 0;
}

SubboardEntry* FindSubboard(const SubboardList& list, std::string_view key) {
  // An entry named exactly `key` wins over one whose name merely begins
  // with it; among exact names the last one in list order wins.
  SubboardEntry* taken = nullptr;
  for (SubboardEntry* e = list.SubboardListHead; e != nullptr; e = e->Next) {
    std::string_view name = e->Name.str();
    if (!name.starts_with(key)) continue;
    if (taken == nullptr || name.size() == key.size()) taken = e;
  }
  if (taken != nullptr) return taken;
  for (SubboardEntry* e = list.SubboardListHead; e != nullptr; e = e->Next)
    if (e->Name.str().find(key) != std::string::npos) return e;
  return nullptr;
}

void MergeBaseHeader(SubboardList& list, std::string_view name,
                     const std::array<std::uint8_t, kBaseHeaderBytes>& base_header,
                     std::string_view path) {
  SubboardEntry* e = FindSubboard(list, name);
  if (e == nullptr) return;
  const std::uint8_t* h = base_header.data();
  e->Text40 = LoadCountedString(h + kBaseText40Offset, kDirText40Capacity);
  e->Value = LoadLE<std::uint16_t>(h + kBaseValueOffset);
  e->FlagsA = LoadSet(h + kBaseFlagsAOffset);
  e->FlagsB = LoadSet(h + kBaseFlagsBOffset);
  e->OptionA = h[kBaseOptionAOffset];
  e->Text25 = LoadCountedString(h + kBaseText25Offset, kDirText25Capacity);
  e->OptionB = h[kBaseOptionBOffset];
  if (!path.empty()) e->Path = path;
}

std::uint16_t CurrentDrive() {
  return static_cast<std::uint16_t>(Os().GetCurrentDrive() + 1);
}

void SetEntryDrive(SubboardEntry& e) {
  const std::string& dir = e.DirPath.str();
  std::size_t colon = dir.find(':');
  if (colon != std::string::npos && colon > 0) {
    e.Drive = static_cast<std::uint16_t>(static_cast<unsigned char>(UpCase(dir[colon - 1])) -
                                         kDriveLetterBase);
  } else {
    e.Drive = CurrentDrive();
    e.DirPath = std::string(1, static_cast<char>(e.Drive + kDriveLetterBase)) + ":" + dir;
  }
}

}  // namespace postcull
