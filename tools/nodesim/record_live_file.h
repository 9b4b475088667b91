// One record file of a base as a simulated node has it open: the live writer's file
// access (tools/builder/live_file.h) over the program's record-file layer (src/recfile),
// so that a node opens, locks and transfers exactly as the program does: deny-none opens
// with FileOpenMode, the region lock on bytes 0..11 through LockFile with its attempts
// and waits, positioned transfers through SharedRead and SharedWrite with their retries.
//
// A node does not give up a change because a lock is busy: Lock asks LockFile again,
// after a pause of retry_ms, until it is granted or give_up_ms have passed since the
// first ask (then it returns false, and the change is not made). Each LockFile that
// fails prints the program's LOCK line on the screen and is counted.
//
// A transfer that fails ends the process the way the record-file layer ends the program
// (the READ or WRITE line, exit code 2), as a node that crashed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "recfile/record_file.h"
#include "recfile/shared_file.h"
#include "tools/builder/live_file.h"

namespace postcull::nodesim {

struct LockPatience {
  int retry_ms = 2;        // pause between two LockFile calls that failed
  int give_up_ms = 60000;  // how long a node keeps asking
};

class RecordLiveFile final : public builder::LiveFileAccess {
 public:
  // Names the file (a DOS path, or a host path) on the given sharing terms; Open opens it.
  RecordLiveFile(FileSharing& sharing, const std::string& path, LockPatience patience);
  ~RecordLiveFile() override;  // closes, releasing a lock still held
  RecordLiveFile(const RecordLiveFile&) = delete;
  RecordLiveFile& operator=(const RecordLiveFile&) = delete;

  // OpenRecordFile, asked for again with the lock's patience while another node holds
  // the header: false when the file is not there, or cannot be opened or read.
  bool Open();

  const std::string& Path() const override { return path_; }
  bool Lock() override;
  void Unlock() override;
  void ReadAt(std::size_t pos, std::uint8_t* p, std::size_t n) override;
  void WriteAt(std::size_t pos, const std::uint8_t* p, std::size_t n) override;
  std::int64_t Size() override;

  // LockFile calls that failed (each after all its attempts).
  std::int64_t lock_refusals() const { return lock_refusals_; }
  // The longest time from a lock's first request (in Lock or Open) to its grant or to
  // giving it up, in milliseconds.
  std::int64_t longest_wait_ms() const { return longest_wait_ms_; }

 private:
  void NoteWait(std::chrono::steady_clock::time_point asked,
                std::chrono::steady_clock::time_point now);

  std::string path_;
  LockPatience patience_;
  RecordFile file_ = ClosedRecordFile;
  std::int64_t lock_refusals_ = 0;
  std::int64_t longest_wait_ms_ = 0;
};

}  // namespace postcull::nodesim
