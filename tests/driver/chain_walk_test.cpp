// The two ways of walking the hash chains give the same run: the linear one
// (the chains learned once, lookups and unlinks started from known places and
// checked under the lock) and the reference (every lookup and unlink from the
// head of its chain, every number of the range visited; POSTCULL_CHAIN_WALK=head).
//
// A few hundred of the builder's random bases (threads with replies to
// replies, shared text, stale hints, free records, shuffled placement), each
// scanned both ways with the same criteria, on a quiet base and on one that
// another node changes between the deletions: it deletes messages, moves
// messages to other records, and adds new ones above the range (at the head
// of their chains). Both ways must print the same screen, take and release
// the same locks, make the same writes in the same order and leave the same
// bytes in every file; the linear run must really have used what it learned.
#include <gtest/gtest.h>

#include <random>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "bbsfiles/user_file.h"
#include "driver/driver_fixture.h"
#include "driver/mail_scan.h"
#include "driver/run.h"
#include "driver/text_color.h"
#include "msgbase/deletion_batch.h"
#include "msgbase/known_index.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "msgbase/message_index.h"
#include "platform/console.h"
#include "platform/little_endian.h"
#include "recfile/record_file.h"
#include "tools/builder/random_base.h"

namespace postcull::drivertest {
namespace {

constexpr int kBases = 200;

// Another node on the same files, changing the MAIL base through the
// program's own record-file layer (it takes no locks: its changes fall
// between the scan's deletions).
class Node {
 public:
  Node(std::uint64_t seed) : random_(seed) {
    StartUp(run_);
    run_.system.BbsPath = kBbsDir;
    EXPECT_TRUE(OpenSystemFiles(run_.system, kConfigFile));
    run_.sharing.MultinodeMode = false;
    LoadSubboardList(run_.subboards, ListKind::kSubboards, run_.system);
    EXPECT_TRUE(
        OpenMessageBase(run_.subboards, run_.sharing, "MAIL", run_.CurrentBase, kAllBaseFiles));
    ReadBaseHeader(run_.CurrentBase.HeaderFile, run_.CurrentBase.Header);
    above_ = run_.CurrentBase.Header.LastMessage();
  }

  // Some changes, or none, drawn from the node's own random sequence.
  void MaybeChange() {
    if (std::uniform_int_distribution<int>(0, 2)(random_) != 0) return;
    const int changes = std::uniform_int_distribution<int>(1, 2)(random_);
    for (int i = 0; i < changes; ++i) {
      switch (std::uniform_int_distribution<int>(0, 2)(random_)) {
        case 0:
          DeleteOne();
          break;
        case 1:
          MoveOne();
          break;
        default:
          AddOne();
          break;
      }
    }
  }

  int changes_made = 0;

 private:
  MessageBase& Base() { return run_.CurrentBase; }

  // Live headers: (record, Number, Id).
  struct Live {
    RecordNumber record;
    std::int32_t number, id;
  };
  std::vector<Live> LiveHeaders() {
    std::vector<Live> live;
    const std::int32_t count = RecordCount(Base().HeaderFile);
    for (RecordNumber r = 1; r <= count; ++r) {
      MessageHeader h;
      ReadRecord(Base().HeaderFile, r, h.bytes.data());
      if (h.Status() != kFreeRecordMark) live.push_back({r, h.Number(), h.Id()});
    }
    return live;
  }

  void DeleteOne() {
    std::vector<Live> live = LiveHeaders();
    if (live.empty()) return;
    const Live& x = live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(random_)];
    if (DeleteMessage(Base(), x.number)) ++changes_made;
  }

  // Replaces the link that names `from` in the chain of `kind` by `to`.
  void Relink(IndexKind kind, std::int32_t key, RecordNumber from, RecordNumber to) {
    const std::int32_t bucket = BucketOf(key);
    RecordNumber head = 0;
    ReadBucket(Base(), head, kind, bucket);
    if (head == from) {
      WriteBucket(Base(), to, kind, bucket);
      return;
    }
    for (RecordNumber r = head; r != 0;) {
      MessageHeader h;
      ReadRecord(Base().HeaderFile, r, h.bytes.data());
      if (ChainLink(h, kind) == from) {
        SetChainLink(h, kind, to);
        WriteRecord(Base().HeaderFile, r, h.bytes.data());
        return;
      }
      r = ChainLink(h, kind);
    }
  }

  // A record for a new header: the head of the free list, else a new one at
  // the end of the file.
  RecordNumber TakeRecord() {
    RecordFile& hf = Base().HeaderFile;
    FileHeader fh;
    ReadFileHeader(hf, fh);
    const RecordNumber free_head = fh.FreeListHead();
    if (free_head != 0) {
      std::uint8_t link[kRecordLinkSize];
      ReadRecordLink(hf, free_head, link);
      fh.SetFreeListHead(LoadLE<std::int32_t>(link + kFreeNextOffset));
      WriteFileHeader(hf, fh);
      return free_head;
    }
    return RecordCount(hf) + 1;
  }

  // A message moves to another record, as the BBS moves one it rewrites.
  void MoveOne() {
    std::vector<Live> live = LiveHeaders();
    if (live.empty()) return;
    const Live x = live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(random_)];
    MessageHeader h;
    ReadRecord(Base().HeaderFile, x.record, h.bytes.data());
    const RecordNumber to = TakeRecord();
    WriteRecord(Base().HeaderFile, to, h.bytes.data());
    Relink(IndexKind::kByNumber, x.number, x.record, to);
    Relink(IndexKind::kById, x.id, x.record, to);
    FreeRecord(Base().HeaderFile, x.record);
    ++changes_made;
  }

  // A new message above every Number and Id: the head of its two chains.
  void AddOne() {
    std::vector<Live> live = LiveHeaders();
    std::int32_t top_number = above_, top_id = 0;
    MessageHeader h;
    for (const Live& x : live) {
      top_number = std::max(top_number, x.number);
      top_id = std::max(top_id, x.id);
    }
    if (!live.empty()) ReadRecord(Base().HeaderFile, live.front().record, h.bytes.data());
    h.SetStatus(0);
    h.SetNumber(top_number + 1);
    h.SetId(top_id + 1);
    h.SetTextStart(0);
    h.SetReplyCount(0);
    for (auto set :
         {&MessageHeader::SetBasePrev, &MessageHeader::SetBaseNext, &MessageHeader::SetThreadPrev,
          &MessageHeader::SetThreadNext, &MessageHeader::SetReplyTo,
          &MessageHeader::SetRecipientPrev, &MessageHeader::SetRecipientNext,
          &MessageHeader::SetBaseNextRecord, &MessageHeader::SetRecipientNextRecord}) {
      (h.*set)(0);
    }
    h.SetThreadFirst(h.Id());
    h.SetLastReply(h.Id());
    RecordNumber number_head = 0, id_head = 0;
    ReadBucket(Base(), number_head, IndexKind::kByNumber, BucketOf(h.Number()));
    ReadBucket(Base(), id_head, IndexKind::kById, BucketOf(h.Id()));
    h.SetNumberChain(number_head);
    h.SetIdChain(id_head);
    const RecordNumber to = TakeRecord();
    // The end of the base list: the last message (if any) leads to it.
    BaseHeader& header = Base().Header;
    ReadBaseHeader(Base().HeaderFile, header);
    if (header.LastMessage() != 0) {
      MessageHeader last;
      const RecordNumber r =
          FindHeader(Base(), last, IndexKind::kByNumber, header.LastMessage(), 0);
      if (r != 0) {
        last.SetBaseNext(h.Number());
        last.SetBaseNextRecord(to);
        WriteRecord(Base().HeaderFile, r, last.bytes.data());
        h.SetBasePrev(last.Number());
      }
    } else {
      header.SetFirstMessage(h.Number());
    }
    header.SetLastMessage(h.Number());
    header.SetMessageCount(header.MessageCount() + 1);
    WriteBaseHeader(Base().HeaderFile, header);
    WriteRecord(Base().HeaderFile, to, h.bytes.data());
    WriteBucket(Base(), to, IndexKind::kByNumber, BucketOf(h.Number()));
    WriteBucket(Base(), to, IndexKind::kById, BucketOf(h.Id()));
    ++changes_made;
  }

  postcull::Run run_;
  std::mt19937_64 random_;
  std::int32_t above_ = 0;
};

struct Outcome {
  std::vector<std::string> screen;
  std::map<std::string, Bytes> files;
  std::vector<std::string> locks;   // lock and unlock calls, in order
  std::vector<std::string> writes;  // file, position, count of every write, in order
  bool learned = false;
  int node_changes = 0;
};

class ChainWalkTest : public DriverTest {
 protected:
  // One scan of the board just built, in a fresh fake, one way or the other.
  Outcome Scan(ChainWalk walk, std::int16_t numdays, std::int16_t mtread, bool with_node,
               std::uint64_t seed) {
    FakePlatform fresh;
    // The node here writes without the header lock, which only advisory
    // locks let it do.
    fresh.SetMandatoryLocks(false);
    fresh.SetDate(fake.Date().year, fake.Date().month, fake.Date().day);
    for (const auto& [key, bytes] : built.files) fresh.AddFile(DosPathOf(key), bytes);
    if (walk == ChainWalk::kFromTheHead) fresh.SetEnv(std::string(kChainWalkVariable), "head");
    // The node changes the base between two holds of its locks: one
    // deletion a hold gives it the most chances.
    if (with_node) fresh.SetEnv(kBatchCountVariable, "1");
    Outcome out;
    {
      postcull::Run run;
      StartUp(run);
      InitConsole();
      run.system.BbsPath = kBbsDir;
      run.NUMDAYS = numdays;
      run.MTREAD = mtread;
      EXPECT_TRUE(OpenSystemFiles(run.system, kConfigFile | kNodesFile));
      EXPECT_TRUE(OpenUserFile(run.UserFile, run.system));
      SetTextColor(run.system.SystemConfig.LabelColor());
      LoadSubboardList(run.subboards, ListKind::kSubboards, run.system);
      run.DeletedCount = 0;
      EXPECT_TRUE(
          OpenMessageBase(run.subboards, run.sharing, "MAIL", run.CurrentBase, kAllBaseFiles));
      std::optional<Node> node;
      if (with_node) node.emplace(seed);
      bool inside = false;
      fresh.ClearCalls();
      fresh.OnCall([&](const testing::FakeCall& logged) {
        if (inside) return;
        inside = true;
        // What is kept is taken first: the node's own calls grow the log that
        // `logged` lies in.
        const FakeOp op = logged.op;
        if (op == FakeOp::kLock || op == FakeOp::kUnlock) {
          out.locks.push_back(std::to_string(static_cast<int>(op)) + " " + logged.path);
        }
        if (op == FakeOp::kWrite && !logged.path.empty()) {
          out.writes.push_back(logged.path + " " + std::to_string(logged.position) + " " +
                               std::to_string(logged.count));
        }
        if (node && op == FakeOp::kLock && logged.path == kHdrPath) node->MaybeChange();
        inside = false;
      });
      ScanMail(run);
      fresh.OnCall(nullptr);
      out.learned = run.CurrentBase.Known.Known(IndexKind::kByNumber) &&
                    run.CurrentBase.Known.Known(IndexKind::kById);
      if (node) out.node_changes = node->changes_made;
      CloseMessageBase(run.CurrentBase);
    }
    out.screen = fresh.ScreenLines();
    for (const auto& entry : built.files)
      out.files[entry.first] = fresh.FileBytes(DosPathOf(entry.first));
    return out;
  }
};

TEST_F(ChainWalkTest, BothWaysMakeTheSameRunOnRandomBasesQuietOrChangedByANode) {
  int learned = 0, deleted = 0, changed_runs = 0;
  for (int seed = 0; seed < kBases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    b::BbsDescription d = Board();
    d.Mail() = b::RandomBaseDescription(static_cast<std::uint64_t>(seed),
                                        {.min_messages = 0, .max_messages = 60});
    d.seed = static_cast<std::uint64_t>(seed) + 7;
    built = b::BuildBbs(d);
    b::MakeHintsStale(built, "MAIL", static_cast<std::uint64_t>(seed));
    static constexpr std::int16_t kDays[] = {0, 30, 200, 480};
    static constexpr std::int16_t kReads[] = {0, 1, 5};
    const std::int16_t numdays = kDays[seed % 4];
    const std::int16_t mtread = kReads[(seed / 4) % 3];
    for (bool with_node : {false, true}) {
      SCOPED_TRACE(with_node ? "a node changes the base" : "a quiet base");
      const Outcome head = Scan(ChainWalk::kFromTheHead, numdays, mtread, with_node, seed);
      const Outcome known = Scan(ChainWalk::kFromKnownPlaces, numdays, mtread, with_node, seed);
      EXPECT_EQ(known.screen, head.screen);
      EXPECT_EQ(known.locks, head.locks);
      EXPECT_EQ(known.writes, head.writes);
      EXPECT_EQ(known.node_changes, head.node_changes);
      for (const auto& [key, bytes] : head.files) {
        EXPECT_TRUE(known.files.at(key) == bytes) << key << " differs";
      }
      EXPECT_FALSE(head.learned);
      // A sound base is always learned (an empty range is not walked).
      const b::BaseLayout& layout = built.Base();
      if (!layout.messages.empty()) {
        EXPECT_TRUE(known.learned);
        learned += known.learned;
      }
      deleted += std::max(0, TotalDeleted(known.screen));
      changed_runs += known.node_changes > 0;
      if (HasFailure()) return;
    }
  }
  // The cases reached what they are about.
  EXPECT_GT(learned, kBases);
  EXPECT_GT(deleted, 1000);
  EXPECT_GT(changed_runs, kBases / 2);
}

}  // namespace
}  // namespace postcull::drivertest
