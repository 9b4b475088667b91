/*
 * Adapts the record-file layer to the live writer's file access. The constructor only names the
 * file, Open must succeed before the other calls, and the destructor closes it. Open and Lock
 * share one retry scheme, with waits and refusals recorded for the log, while ReadAt and WriteAt
 * cut long transfers into pieces.
 */
#include "tools/nodesim/record_live_file.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace postcull::nodesim {

namespace {

// One transfer of SharedRead / SharedWrite moves at most this many bytes.
constexpr std::size_t kLargestTransfer = 0xFFFF;

}  // namespace

RecordLiveFile::RecordLiveFile(FileSharing& sharing, const std::string& path, LockPatience patience)
    : path_(path), patience_(patience) {
  AssignRecordFile(file_, sharing, path);
}

RecordLiveFile::~RecordLiveFile() {
  CloseRecordFile(file_);
}

bool RecordLiveFile::Open() {
  // The open reads the header under the lock, which another node may hold: a file that
  // is there is asked for again, as a lock is.
  FoundFile found;
  // A missing file fails at once, without using up the patience.
  if (Os().FindFirst(path_, kAttrArchive, found) != kDosOk) return false;
  const auto asked = std::chrono::steady_clock::now();
  const auto give_up = asked + std::chrono::milliseconds(patience_.give_up_ms);
  for (;;) {
    const bool opened = OpenRecordFile(file_);
    const auto now = std::chrono::steady_clock::now();
    NoteWait(asked, now);
    if (opened) return true;
    ++lock_refusals_;
    // Tested after an attempt, so even a give_up_ms of 0 gets one try.
    if (now >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(patience_.retry_ms));
  }
}

bool RecordLiveFile::Lock() {
  const auto asked = std::chrono::steady_clock::now();
  const auto give_up = asked + std::chrono::milliseconds(patience_.give_up_ms);
  for (;;) {
    const bool locked = LockFile(file_);
    const auto now = std::chrono::steady_clock::now();
    NoteWait(asked, now);
    if (locked) return true;
    ++lock_refusals_;
    if (now >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(patience_.retry_ms));
  }
}

void RecordLiveFile::NoteWait(std::chrono::steady_clock::time_point asked,
                              std::chrono::steady_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - asked).count();
  // The cast drops fractions, so 1.9 ms counts as 1.
  longest_wait_ms_ = std::max<std::int64_t>(longest_wait_ms_, ms);
}

void RecordLiveFile::Unlock() {
  UnlockFile(file_);
}

void RecordLiveFile::ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    // The count is passed as 16 bits, so 70000 bytes go as 65535 and then 4465; n of 0 makes no
    // call.
    const std::size_t k = std::min(n - done, kLargestTransfer);
    SharedRead(file_.file, p + done, static_cast<std::int32_t>(pos + done),
               static_cast<std::uint16_t>(k));
    done += k;
  }
}

// Above 65535 bytes this is several writes, not one step to other nodes.
void RecordLiveFile::WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(n - done, kLargestTransfer);
    SharedWrite(file_.file, p + done, static_cast<std::int32_t>(pos + done),
                static_cast<std::uint16_t>(k));
    done += k;
  }
}

std::int64_t RecordLiveFile::Size() {
  return SharedFileSize(file_.file, "RecordLiveFile");
}

}  // namespace postcull::nodesim
