// Recovery of a deletion the program did not live to finish. The process is
// killed just after a chosen write (any of its writes: the journal's record,
// a write to the base, a count, the done mark), then the next run opens the
// base and finishes the deletion:
//   - with no node at work in between, the three files are byte for byte
//     what the deletion makes without the kill, at every kill point, also
//     after a restart of the host (any of the writes on disk, judged by their
//     bytes);
//   - around a node's read, post, deletion of another message or take of the
//     blocks the deletion freed, and around a few of those drawn at random
//     (which can break links away from the message: a node's deletion trusts
//     the half-made links), the checker finds the base sound, the message is
//     gone, every other message is there with its text intact;
//   - where no sound repair exists (a node deleted the message itself after
//     part of its deletion was made; a count a node changed just as the
//     deletion stopped) the run ends as damaged data with nothing written and
//     the record kept;
//   - a record cut short, or whose checksum fails, is dropped; one of another
//     base is refused.
#include "msgbase/deletion_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "msgbase/base_fixture.h"
#include "msgbase/deletion_batch.h"
#include "msgbase/deletion_journal.h"
#include "msgbase/members.h"
#include "msgbase/message_base.h"
#include "msgbase/message_deletion.h"
#include "platform/little_endian.h"
#include "support/exit_code.h"
#include "support/temp_dir.h"
#include "tools/builder/live_writer.h"
#include "tools/builder/random_base.h"

namespace postcull::msgtest {
namespace {

using testing::FakeCall;
using testing::FakeOp;

// Thrown from the fake's call hook: the process ends there, with no exit
// handler run, as under SIGKILL.
struct Killed {};

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

class RecoveryTest : public BaseTest {
 protected:
  // The whole-base check after a recovery, as every run makes it.
  RecoveryTest() {
    sharing.MultinodeMode = true;
    CurrentBase.check_after_recovery = [this](MessageBase&) -> std::optional<std::string> {
      const checker::CheckReport report = CheckImage(Files());
      if (report.Sound()) return std::nullopt;
      return Describe(report);
    };
  }

  void StartRandom(std::uint64_t seed) {
    b::BbsDescription d;
    d.Mail() = b::RandomBaseDescription(seed, {.min_messages = 4, .max_messages = 24});
    Build(d);
  }
  const b::BaseLayout& L() const { return built.Base(); }
  // The base as the fake holds it, closed.
  void CloseOpen() {
    CloseMessageBase(CurrentBase);
    fake.DropAllHandles();
  }

  // The before-image again, no journal, the base open as a new run opens it.
  void Fresh() {
    fake.DropAllHandles();
    InitMessageBase(CurrentBase);
    InitMembers(CurrentBase);
    fake.AddFile(kHdrPath, before.hdr);
    fake.AddFile(kMsgPath, before.msg);
    fake.AddFile(kMbrPath, before.mbr);
    fake.RemoveFile(kJournalPath);
    OpenMail();
  }
  // The files after the deletion of `number` made whole; `calls` its writes.
  BaseImage Whole(std::int32_t number, int& calls) {
    Fresh();
    fake.ClearCalls();
    Delete(number);
    calls = fake.CountCalls(FakeOp::kWrite);
    BaseImage image = Files();
    CloseMessageBase(CurrentBase);
    return image;
  }
  // On the before-image, `deletion` run and the process killed just after
  // its `n`-th write call; false when it made fewer writes.
  template <typename Deletion>
  bool KilledAfterWrite(Deletion deletion, int n) {
    Fresh();
    int writes = 0;
    fake.OnCall([&](const FakeCall& c) {
      if (c.op == FakeOp::kWrite && ++writes == n) throw Killed{};
    });
    bool killed = false;
    try {
      deletion();
    } catch (const Killed&) {
      killed = true;
    }
    fake.OnCall(nullptr);
    fake.DropAllHandles();
    return killed;
  }
  // Deletes `number`, the process killed just after its `n`-th write call.
  void DeleteKilled(std::int32_t number, int n) {
    ASSERT_TRUE(KilledAfterWrite([&] { Delete(number); }, n))
        << "the deletion made fewer than " << n << " writes";
  }
  // The next run: the base opened anew and its journal's unfinished deletion
  // finished.
  RecoveryResult NextRun() {
    fake.DropAllHandles();
    InitMessageBase(CurrentBase);
    InitMembers(CurrentBase);
    OpenMail();
    fake.ClearCalls();
    screen_from_ = fake.ScreenRows().size();  // counted, not drawn: the screen grows long
    return RecoverDeletion(CurrentBase);
  }
  // The same for a run that must end: its exit code.
  int NextRunEnds() {
    return ExitCodeOf([this] { NextRun(); });
  }
  // The screen since the next run began, its rows joined (a long line wraps).
  std::string Screen() const {
    std::string text;
    const std::vector<std::string> rows = fake.ScreenLines();
    for (std::size_t i = std::min(screen_from_, rows.size()); i < rows.size(); ++i) text += rows[i];
    return text;
  }
  std::size_t screen_from_ = 0;  // the screen's rows before the next run began
  // The next run, which must finish the deletion: a run that ends instead
  // fails the test with what it printed.
  RecoveryResult NextRunFinishes() {
    RecoveryResult result;
    const int code = ExitCodeOf([&] { result = NextRun(); });
    if (code != testing::kReturned) ADD_FAILURE() << "ended with " << code << ": " << Screen();
    return result;
  }
  // The journal's records as the fake holds them.
  JournalContents Journal() const {
    JournalContents contents;
    const Bytes bytes = fake.FileBytes(kJournalPath);
    std::size_t at = 0;
    while (at < bytes.size()) {
      JournalRecord r;
      if (DecodeRecord(bytes.data() + at, bytes.size() - at, r) != RecordReading::kWhole) break;
      r.position = static_cast<std::int32_t>(at);
      at += static_cast<std::size_t>(r.size);
      contents.records.push_back(r);
    }
    return contents;
  }
  bool Unfinished() const { return Journal().Unfinished() != nullptr; }

  // The node's side: a run of the program's own deletion, with no journal,
  // as another node deletes.
  void NodeDeletes(std::int32_t number) {
    FileSharing node;
    InitRecordFiles(node);
    node.FileOpenMode = kDenyNoneReadWrite;
    node.MultinodeMode = true;
    MessageBase base;
    InitMessageBase(base);
    InitMembers(base);
    base.journal.enabled = false;
    ASSERT_TRUE(OpenMessageBase(subboards, node, "MAIL", base, kAllBaseFiles));
    ASSERT_TRUE(LockFile(base.HeaderFile));
    DeleteMessage(base, number);
    UnlockFile(base.HeaderFile);
    CloseMessageBase(base);
  }
  // A node reads message `number`: its TimesRead goes up by one.
  void NodeReads(std::int32_t number) {
    Bytes hdr = fake.FileBytes(kHdrPath);
    const std::size_t at = HeaderIn(hdr, number);
    ASSERT_NE(at, kNotFound) << "message " << number;
    b::Put32(hdr, at + b::kMsgTimesRead, b::Get32(hdr, at + b::kMsgTimesRead) + 1);
    fake.AddFile(kHdrPath, hdr);
  }
  // `change` made by the builder's live writer on host copies of the three
  // files, as a node makes it.
  template <typename Change>
  auto OnHostFiles(Change change) {
    testing::TempDir dir("recovery");
    auto out = [&](const char* path, const std::string& name) {
      const Bytes bytes = fake.FileBytes(path);
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    };
    out(kHdrPath, "MAIL.HDR");
    out(kMsgPath, "MAIL.MSG");
    out(kMbrPath, "MAIL.MBR");
    auto result = change(b::LiveBaseFiles{dir / "MAIL.HDR", dir / "MAIL.MSG", dir / "MAIL.MBR"});
    auto in = [&](const char* path, const std::string& name) {
      std::ifstream f(dir / name, std::ios::binary | std::ios::ate);
      Bytes bytes(static_cast<std::size_t>(f.tellg()));
      f.seekg(0);
      f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      fake.AddFile(path, std::move(bytes));
    };
    in(kHdrPath, "MAIL.HDR");
    in(kMsgPath, "MAIL.MSG");
    in(kMbrPath, "MAIL.MBR");
    return result;
  }
  // A node posts a message, as the builder's live writer does on the host.
  b::LiveAddResult NodePosts(const b::LiveMessage& m) {
    return OnHostFiles([&](const b::LiveBaseFiles& files) {
      b::LiveOptions options;
      options.wait_for_locks = false;
      return b::AddMessageLive(files, m, options);
    });
  }
  // A node deletes a message with the live writer's deletion (the simulated
  // nodes' own), which trusts the links it finds.
  b::LiveDeleteResult NodeDeletesLive(std::int32_t number) {
    return OnHostFiles([&](const b::LiveBaseFiles& files) {
      b::HostLiveFile hdr(files.hdr, false), msg(files.msg, false), mbr(files.mbr, false);
      b::LiveBase base{hdr, msg, mbr};
      return b::DeleteMessageLive(base, number);
    });
  }

  // The header of `number` in a header file image, found through its
  // ByNumber chain; kNotFound when the chain does not hold it.
  std::size_t HeaderIn(const Bytes& hdr, std::int32_t number) const {
    std::int32_t record = b::Get32(hdr, b::kByNumberTable + 4 * (number & 1023));
    for (int steps = 0; record != 0 && steps < 10000; ++steps) {
      const std::size_t at = L().HeaderOffset(record);
      if (at + 256 > hdr.size()) return kNotFound;
      if (b::Get32(hdr, at + b::kMsgNumber) == number && hdr[at] != b::kFreeMark) return at;
      record = b::Get32(hdr, at + b::kMsgNumberChain);
    }
    return kNotFound;
  }
  // The text chain of the header at `at`: the bodies and links of its blocks.
  std::vector<Bytes> TextOf(const BaseImage& image, std::size_t at) const {
    std::vector<Bytes> blocks;
    std::int32_t block = b::Get32(image.hdr, at + b::kMsgTextStart);
    for (int steps = 0; block != 0 && steps < 1000; ++steps) {
      const std::size_t t = L().TextOffset(block);
      if (t + 256 > image.msg.size()) break;
      blocks.emplace_back(image.msg.begin() + static_cast<std::ptrdiff_t>(t + 1),
                          image.msg.begin() + static_cast<std::ptrdiff_t>(t + 256));
      if (image.msg[t] == b::kFreeMark) blocks.back().push_back(0xFF);  // a free block: no match
      block = b::Get32(image.msg, t + b::kTextNextBlock);
    }
    return blocks;
  }
  // After a recovery around nodes: the checker finds the base sound, the
  // messages in `gone` are not in it, every other message of the base as it
  // was built is, with its sender, recipient, date and text as they were.
  void ExpectSoundAndIntact(const std::set<std::int32_t>& gone, std::int32_t posted = 0) {
    ExpectSoundAndIntact(gone, std::set<std::int32_t>{posted});
  }
  void ExpectSoundAndIntact(const std::set<std::int32_t>& gone,
                            const std::set<std::int32_t>& posted) {
    const BaseImage now = Files();
    const checker::CheckReport report = CheckImage(now);
    EXPECT_TRUE(report.Sound()) << Describe(report);
    const BaseImage was{before.hdr, before.msg, before.mbr};
    for (const b::MessageLayout& m : L().messages) {
      const std::size_t at = HeaderIn(now.hdr, m.number);
      if (gone.count(m.number) != 0) {
        // A node's post may take the Number of the last message, once gone.
        if (posted.count(m.number) == 0) {
          EXPECT_EQ(at, kNotFound) << "message " << m.number << " is still there";
        }
        continue;
      }
      ASSERT_NE(at, kNotFound) << "message " << m.number << " is lost";
      const std::size_t old = L().HeaderOffset(m.record);
      EXPECT_TRUE(std::equal(now.hdr.begin() + static_cast<std::ptrdiff_t>(at + b::kMsgFromName),
                             now.hdr.begin() + static_cast<std::ptrdiff_t>(at + b::kMsgTimesRead),
                             was.hdr.begin() + static_cast<std::ptrdiff_t>(old + b::kMsgFromName)))
          << "message " << m.number;
      EXPECT_EQ(TextOf(now, at), TextOf(was, old)) << "the text of message " << m.number;
    }
    EXPECT_FALSE(Unfinished());
  }

  // The index of the first write call (1-based) of the uninterrupted deletion
  // of `number` that wrote within the `count` bytes at `position` of `path`
  // (a deletion writes the fields it changes there); 0 when none.
  int CallOf(std::int32_t number, const char* path, std::uint32_t position, std::uint32_t count) {
    int calls = 0;
    Whole(number, calls);
    int n = 0;
    for (const FakeCall& c : fake.Calls()) {
      if (c.op != FakeOp::kWrite) continue;
      ++n;
      if (c.path == path && c.position < position + count && position < c.position + c.count)
        return n;
    }
    return 0;
  }
};

// Up to three messages of each base: the first of the base list, one from the
// middle, the last.
std::vector<std::int32_t> Chosen(const b::BaseLayout& layout) {
  std::vector<std::int32_t> numbers;
  for (std::size_t i : {std::size_t{0}, layout.messages.size() / 2, layout.messages.size() - 1})
    if (std::find(numbers.begin(), numbers.end(), layout.messages[i].number) == numbers.end())
      numbers.push_back(layout.messages[i].number);
  return numbers;
}

// Killed after each of its writes in turn, with no node at work, the deletion
// is finished by the next run as if it had not been killed: every byte of
// the three files, and the way it was finished follows from where it died.
TEST_F(RecoveryTest, AKillAfterAnyWriteIsFinishedAsIfThereHadBeenNone) {
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number));
      int calls = 0;
      const BaseImage whole = Whole(number, calls);
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n) + " of " + std::to_string(calls));
        DeleteKilled(number, n);
        const RecoveryResult result = NextRun();
        // The calls: the record, one write for each span, done.
        const RecoveryWay want = n == calls       ? RecoveryWay::kNone
                                 : n >= calls - 1 ? RecoveryWay::kNothingLeft
                                                  : RecoveryWay::kWrittenForward;
        EXPECT_EQ(result.way, want);
        if (want != RecoveryWay::kNone) {
          EXPECT_EQ(result.number, number);
        }
        ExpectSameBase(Files(), whole);
        EXPECT_FALSE(Unfinished());
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// The same after a restart of the host (the record names another boot): any
// of the deletion's writes may have reached the disk, in any combination,
// and each is judged by the bytes its region holds.
TEST_F(RecoveryTest, AfterARestartEachWriteIsJudgedByTheBytesItLeft) {
  std::mt19937 random(12);
  for (std::uint64_t seed = 20; seed <= 30; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number));
      int calls = 0;
      const BaseImage whole = Whole(number, calls);
      for (int trial = 0; trial < 12; ++trial) {
        DeleteKilled(number, 1);  // the record written, nothing else
        const JournalRecord record = Journal().records.at(0);
        BaseImage image = Files();
        for (const JournalSpan& g : record.spans) {
          if (random() % 2 == 0) continue;  // this one never reached the disk
          Bytes& file = g.file == JournalFile::kHeader ? image.hdr
                        : g.file == JournalFile::kText ? image.msg
                                                       : image.mbr;
          std::copy(g.after.begin(), g.after.end(), file.begin() + g.offset);
        }
        fake.AddFile(kHdrPath, image.hdr);
        fake.AddFile(kMsgPath, image.msg);
        fake.AddFile(kMbrPath, image.mbr);
        const RecoveryResult result = NextRunFinishes();
        EXPECT_NE(result.way, RecoveryWay::kNone);
        EXPECT_NE(result.way, RecoveryWay::kWorkedOut);
        ExpectSameBase(Files(), whole);
        EXPECT_FALSE(Unfinished());
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A node reads a message (its TimesRead goes up) between the kill and the
// next run: the deletion is worked out around it, and the files are those of
// the deletion made whole with that one count raised.
TEST_F(RecoveryTest, AroundANodesReadTheDeletionIsWorkedOut) {
  int worked_out = 0;
  for (std::uint64_t seed = 40; seed <= 47; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      int calls = 0;
      Whole(number, calls);
      // Read: the message's neighbours in the base list, and the message itself.
      std::vector<std::int32_t> readers = {number};
      for (std::size_t i = 0; i < L().messages.size(); ++i) {
        if (L().messages[i].number != number) continue;
        if (i > 0) readers.push_back(L().messages[i - 1].number);
        if (i + 1 < L().messages.size()) readers.push_back(L().messages[i + 1].number);
      }
      for (std::int32_t read : readers) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number) +
                     ", read " + std::to_string(read));
        Fresh();
        Delete(number);
        // The message's own record keeps what the read left there once it is
        // freed: only its first six bytes become the free link.
        Bytes want = Files().hdr;
        const std::size_t read_at = L().HeaderOffset(L().Message(read).record);
        b::Put32(want, read_at + b::kMsgTimesRead, b::Get32(want, read_at + b::kMsgTimesRead) + 1);
        const BaseImage whole = Files();
        CloseMessageBase(CurrentBase);
        for (int n = 1; n < calls - 2; ++n) {
          SCOPED_TRACE("killed after write " + std::to_string(n));
          DeleteKilled(number, n);
          // A node cannot read a message whose header has left the index.
          if (HeaderIn(Files().hdr, read) == kNotFound) continue;
          NodeReads(read);
          const RecoveryResult result = NextRunFinishes();
          if (result.way == RecoveryWay::kWorkedOut) ++worked_out;
          EXPECT_NE(result.way, RecoveryWay::kNone);
          ExpectSameBase(Files(), {want, whole.msg, whole.mbr});
          const checker::CheckReport report = CheckImage(Files());
          EXPECT_TRUE(report.Sound()) << Describe(report);
          EXPECT_FALSE(Unfinished());
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(worked_out, 0);
}

// A node posts a message between the kill and the next run: a new thread to
// the deleted message's recipient, a reply to the message itself while the
// index still holds it, or a reply to the message it answers. Each is worked
// out (or refused, where the node changed a count just as the deletion
// stopped: then nothing was written); the base is sound, the message gone,
// everything else and the node's message there.
TEST_F(RecoveryTest, AroundANodesPostTheDeletionIsWorkedOut) {
  int finished = 0, refused = 0;
  for (std::uint64_t seed = 50; seed <= 57; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      int calls = 0;
      Whole(number, calls);
      const std::size_t at = L().HeaderOffset(L().Message(number).record);
      const std::int32_t reply_to_id = b::Get32(before.hdr, at + b::kMsgReplyTo);
      std::int32_t parent = 0;
      for (const b::MessageLayout& m : L().messages)
        if (reply_to_id != 0 && m.id == reply_to_id) parent = m.number;
      MessageHeader d;
      std::copy(before.hdr.begin() + static_cast<std::ptrdiff_t>(at),
                before.hdr.begin() + static_cast<std::ptrdiff_t>(at + 256), d.bytes.begin());
      std::vector<std::int32_t> answered = {0, number};
      if (parent != 0) answered.push_back(parent);
      for (std::int32_t answers : answered) {
        for (int n = 1; n < calls; ++n) {
          SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number) +
                       ", the post answers " + std::to_string(answers) + ", killed after write " +
                       std::to_string(n));
          DeleteKilled(number, n);
          b::LiveMessage post;
          post.to = d.ToName();
          post.from = "NODE TWO";
          post.reply_to = answers;
          post.text = "Posted by a node while a deletion was unfinished.";
          b::LiveAddResult added = NodePosts(post);
          if (!added.added) continue;  // the message it answers is no longer found
          const BaseImage posted = Files();
          int code = testing::kReturned;
          RecoveryResult result;
          code = ExitCodeOf([&] { result = NextRun(); });
          if (code == 65) {
            ++refused;
            if (std::getenv("RECOVERY_VERBOSE")) std::cerr << Screen() << "\n";
            ExpectSameBase(Files(), posted);
            EXPECT_TRUE(Unfinished());
            continue;
          }
          ASSERT_EQ(code, testing::kReturned);
          ++finished;
          ExpectSoundAndIntact({number}, added.number);
          EXPECT_NE(HeaderIn(Files().hdr, added.number), kNotFound) << "the node's post";
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(finished, 10 * refused) << finished << " finished, " << refused << " refused";
}

// A node deletes another message between the kill and the next run (a
// neighbour of the message in the base list, whose links the deletion was
// changing, or the message it answers).
TEST_F(RecoveryTest, AroundANodesDeletionOfAnotherMessageTheDeletionIsWorkedOut) {
  int refused = 0, finished = 0;
  for (std::uint64_t seed = 60; seed <= 67; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      int calls = 0;
      Whole(number, calls);
      std::vector<std::int32_t> others;
      for (std::size_t i = 0; i < L().messages.size(); ++i) {
        if (L().messages[i].number != number) continue;
        if (i > 0) others.push_back(L().messages[i - 1].number);
        if (i + 1 < L().messages.size()) others.push_back(L().messages[i + 1].number);
      }
      for (std::int32_t other : others) {
        for (int n = 1; n < calls; ++n) {
          SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number) +
                       ", the node deletes " + std::to_string(other) + ", killed after write " +
                       std::to_string(n));
          DeleteKilled(number, n);
          NodeDeletes(other);
          const BaseImage deleted = Files();
          RecoveryResult result;
          const int code = ExitCodeOf([&] { result = NextRun(); });
          if (code == 65) {
            ++refused;
            if (std::getenv("RECOVERY_VERBOSE")) std::cerr << Screen() << "\n";
            ExpectSameBase(Files(), deleted);
            EXPECT_TRUE(Unfinished());
            continue;
          }
          ASSERT_EQ(code, testing::kReturned);
          ++finished;
          ExpectSoundAndIntact({number, other});
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(finished, 10 * refused) << finished << " finished, " << refused << " refused";
}

// The deleted message is the last of the base list. Killed once its
// neighbour before it no longer names it, a node deletes that neighbour (its
// record goes onto the free list), a node's post takes the freed record, and
// another post goes after the message, which the base header still names as
// the last. The neighbour's old links are gone with its record; the base
// list is found as it runs, in rising Numbers, and mended around the message.
TEST_F(RecoveryTest, ANeighbourDeletedAndItsRecordRetakenIsFoundByNumber) {
  int seen = 0;
  for (std::uint64_t seed = 100; seed <= 120; ++seed) {
    StartRandom(seed);
    const std::int32_t number = L().messages.back().number;
    const std::int32_t before_it = L().messages[L().messages.size() - 2].number;
    int calls = 0;
    Whole(number, calls);
    const int header_write = CallOf(number, kHdrPath, b::kBaseHeaderOffset, b::kBaseHeaderSize);
    for (int n = 2; n < header_write; ++n) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after write " + std::to_string(n));
      DeleteKilled(number, n);
      NodeDeletes(before_it);
      b::LiveMessage post;
      post.from = "NODE TWO";
      post.text = "The first post, in the record the node freed.";
      const b::LiveAddResult first = NodePosts(post);
      post.text = "The second post, after the message the base header names last.";
      const b::LiveAddResult second = NodePosts(post);
      if (!first.added || !second.added) continue;
      ++seen;
      NextRunFinishes();
      ExpectSoundAndIntact({number, before_it});
      EXPECT_NE(HeaderIn(Files().hdr, first.number), kNotFound);
      EXPECT_NE(HeaderIn(Files().hdr, second.number), kNotFound);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(seen, 5);
}

// The deleted message is the last of the base list, and the deletion is
// killed once the base header names the message before it as the last. A
// node posts after that one; then a node deletes the message itself, and its
// deletion sets the neighbour's link from the message's own, which no longer
// holds: the neighbour loses its link to the post. The lists run in rising
// Numbers, and the repair mends them so.
TEST_F(RecoveryTest, ANodesDeletionOfTheMessageOnAHalfMadeListIsMended) {
  int seen = 0;
  for (std::uint64_t seed = 130; seed <= 145; ++seed) {
    StartRandom(seed);
    const std::int32_t number = L().messages.back().number;
    const int header_write = CallOf(number, kHdrPath, b::kBaseHeaderOffset, b::kBaseHeaderSize);
    SCOPED_TRACE("seed " + std::to_string(seed));
    DeleteKilled(number, header_write + 1);
    b::LiveMessage post;
    post.from = "NODE TWO";
    post.to = "NEW NAME";
    const b::LiveAddResult added = NodePosts(post);
    ASSERT_TRUE(added.added) << added.error;
    NodeDeletes(number);
    ++seen;
    NextRunFinishes();
    ExpectSoundAndIntact({number});
    EXPECT_NE(HeaderIn(Files().hdr, added.number), kNotFound);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(seen, 5);
}

// A node deletes the message itself between the kill and the next run: its
// deletion makes every change of this one, and decreases once more each count
// that this one had already decreased. Those counts are counted afresh, and
// nothing else is left: the base is sound at every kill point.
TEST_F(RecoveryTest, ANodeThatDeletedTheMessageItselfLeavesOnlyCountsToCountAfresh) {
  int deleted_by_node = 0;
  for (std::uint64_t seed = 70; seed <= 77; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      int calls = 0;
      Whole(number, calls);
      for (int n = 1; n < calls; ++n) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number) +
                     ", killed after write " + std::to_string(n));
        DeleteKilled(number, n);
        if (HeaderIn(Files().hdr, number) == kNotFound) continue;  // the node cannot find it
        NodeDeletes(number);
        ++deleted_by_node;
        const RecoveryResult result = NextRunFinishes();
        EXPECT_NE(result.way, RecoveryWay::kNone);
        ExpectSoundAndIntact({number});
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(deleted_by_node, 20);
}

// The deleted message is the last reply of a thread, answering the message
// before it in the chain. Killed once that message's header was written (it
// no longer names the message as its next in the thread), a node deletes
// that message, a post takes its freed record, and a node's reply to the
// thread's first message goes after the message, which the thread's
// LastReply still names. The message's previous one in the thread is gone
// with its record and no message's ThreadNext names it: it starts its chain
// as the links stand, and the reply after it becomes the first of its own.
TEST_F(RecoveryTest, AThreadNeighbourDeletedAndItsRecordRetakenEndsTheChainThere) {
  b::BbsDescription d;
  d.Mail().messages = {
      testing::Mail(1, 60, 1, "MARY JONES"),
      testing::Mail(2, 50, 1, "JOHN SMITH"),
      testing::Mail(3, 40, 1, "JOHN SMITH", "MARY JONES", 1),
      testing::Mail(4, 30, 1, "MARY JONES", "JOHN SMITH", 3),
      testing::Mail(5, 20, 1, "MARY JONES"),
  };
  Build(d);
  const std::int32_t number = 4, before_it = 3;
  const std::size_t at = L().HeaderOffset(L().Message(before_it).record);
  const int neighbour_write = CallOf(number, kHdrPath, static_cast<std::uint32_t>(at), 256);
  ASSERT_GT(neighbour_write, 0) << "the deletion writes the header of message " << before_it;
  int calls = 0;
  Whole(number, calls);
  int linked_after_it = 0;
  for (int n = neighbour_write; n < calls; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    DeleteKilled(number, n);
    NodeDeletes(before_it);
    b::LiveMessage post;
    post.from = "NODE TWO";
    post.text = "A post in the record the node freed.";
    const b::LiveAddResult first = NodePosts(post);
    post.reply_to = 1;
    post.text = "A reply to the thread, after the message its LastReply names.";
    const b::LiveAddResult reply = NodePosts(post);
    if (!first.added || !reply.added) continue;
    const std::size_t r = HeaderIn(Files().hdr, reply.number);
    ASSERT_NE(r, kNotFound);
    const std::int32_t id = static_cast<std::int32_t>(L().Message(number).id);
    if (b::Get32(Files().hdr, r + b::kMsgThreadPrev) == id) ++linked_after_it;
    NextRunFinishes();
    ExpectSoundAndIntact({number, before_it});
    EXPECT_NE(HeaderIn(Files().hdr, first.number), kNotFound);
    EXPECT_NE(HeaderIn(Files().hdr, reply.number), kNotFound);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(linked_after_it, 0) << "no node's reply went after the message";
}

// The deleted message is the last reply of its thread. Killed once the
// message before it in the chain no longer names it, a node's reply to the
// thread's first message goes into the place that opened (the LastReply the
// deletion had set names that message), and a node's reply to the message
// itself, which the index still holds, goes after the message. The first
// reply keeps the place; the reply to the message, which cannot follow it
// too, starts a chain of its own, answering nothing.
TEST_F(RecoveryTest, AReplyInThePlaceTheDeletionOpenedKeepsItAndTheFollowerStartsAChain) {
  b::BbsDescription d;
  d.Mail().messages = {
      testing::Mail(1, 60, 1, "MARY JONES"),
      testing::Mail(2, 50, 1, "JOHN SMITH", "MARY JONES", 1),
      testing::Mail(3, 40, 1, "MARY JONES"),
  };
  Build(d);
  const std::int32_t number = 2;
  const auto first_id = static_cast<std::int32_t>(L().Message(1).id);
  const auto id = static_cast<std::int32_t>(L().Message(number).id);
  const std::size_t first_at = L().HeaderOffset(L().Message(1).record);
  const int first_write = CallOf(number, kHdrPath, static_cast<std::uint32_t>(first_at), 256);
  ASSERT_GT(first_write, 0);
  int calls = 0;
  Whole(number, calls);
  int in_the_place = 0;
  for (int n = first_write; n < calls; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    DeleteKilled(number, n);
    b::LiveMessage post;
    post.from = "NODE TWO";
    post.reply_to = 1;
    const b::LiveAddResult to_first = NodePosts(post);
    post.reply_to = number;
    const b::LiveAddResult to_message = NodePosts(post);
    if (!to_first.added || !to_message.added) continue;  // the message has left the index
    const Bytes& hdr = Files().hdr;
    const std::size_t r1 = HeaderIn(hdr, to_first.number), r2 = HeaderIn(hdr, to_message.number);
    ASSERT_NE(r1, kNotFound);
    ASSERT_NE(r2, kNotFound);
    // The reply to the first message went where the message had been (and
    // not before it: the place after the first message was open).
    const bool opened = b::Get32(hdr, r1 + b::kMsgThreadPrev) == first_id &&
                        b::Get32(hdr, r1 + b::kMsgThreadNext) == 0 &&
                        b::Get32(hdr, r2 + b::kMsgThreadPrev) == id;
    NextRunFinishes();
    ExpectSoundAndIntact({number}, {to_first.number, to_message.number});
    const Bytes& now = Files().hdr;
    ASSERT_NE(HeaderIn(now, to_first.number), kNotFound);
    const std::size_t follower = HeaderIn(now, to_message.number);
    ASSERT_NE(follower, kNotFound);
    if (opened) {
      ++in_the_place;
      EXPECT_EQ(b::Get32(now, HeaderIn(now, to_first.number) + b::kMsgThreadPrev), first_id);
      EXPECT_EQ(b::Get32(now, follower + b::kMsgThreadPrev), 0);
      EXPECT_EQ(b::Get32(now, follower + b::kMsgThreadFirst), to_message.id);
      EXPECT_EQ(b::Get32(now, follower + b::kMsgReplyTo), 0);
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(in_the_place, 0) << "no kill left the place after the thread's first message open";
}

// The deleted message is the last of the base list. Killed once the message
// before it no longer names it, a node posts (after the message, which the
// base header still names as the last), a node deletes that message before it
// (whose BaseNext the deletion had already cleared: the one before that now
// ends the list), and a node deletes the message itself (whose post after it
// then names the gone neighbour as its previous). The break lies away from
// the message: the base list is mended whole, as it runs in rising Numbers.
TEST_F(RecoveryTest, ABaseListBrokenAwayFromTheMessageByANodesDeletionsIsMendedWhole) {
  int seen = 0;
  for (std::uint64_t seed = 150; seed <= 165; ++seed) {
    StartRandom(seed);
    if (L().messages.size() < 3) continue;
    const std::int32_t number = L().messages.back().number;
    const std::int32_t before_it = L().messages[L().messages.size() - 2].number;
    const std::size_t at = L().HeaderOffset(L().Message(before_it).record);
    const int unlinked = CallOf(number, kHdrPath, static_cast<std::uint32_t>(at), 256);
    const int header_write = CallOf(number, kHdrPath, b::kBaseHeaderOffset, b::kBaseHeaderSize);
    ASSERT_GT(unlinked, 0);
    for (int n = unlinked; n < header_write; ++n) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after write " + std::to_string(n));
      DeleteKilled(number, n);
      b::LiveMessage post;
      post.from = "NODE TWO";
      const b::LiveAddResult added = NodePosts(post);
      ASSERT_TRUE(added.added) << added.error;
      if (!NodeDeletesLive(before_it).deleted || !NodeDeletesLive(number).deleted) continue;
      if (CheckImage(Files()).Sound()) continue;  // the nodes' deletions left nothing broken
      ++seen;
      NextRunFinishes();
      ExpectSoundAndIntact({number, before_it}, added.number);
      EXPECT_NE(HeaderIn(Files().hdr, added.number), kNotFound);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(seen, 5);
}

// Between the kill and the next run, nodes do a few things drawn at random on
// what the half-made deletion left: post (to the message's recipient, to
// another member, to a name with no member record yet, or a reply to the
// message itself or to the message it answers), read, and delete with the
// live writer's deletion, which trusts the links it finds (the message
// itself, the two before it in the base list, or a node's post). The next run
// finishes the deletion, or refuses where no sound repair exists with nothing
// written and the record kept; a finished one leaves the base sound, every
// other message there and every node's post that no node deleted.
TEST_F(RecoveryTest, AroundRandomNodeWorkTheDeletionIsWorkedOutOrRefused) {
  int finished = 0, refused = 0;
  for (std::uint64_t seed = 200; seed <= 235; ++seed) {
    StartRandom(seed);
    b::SplitMix rng(seed);
    for (std::int32_t number : Chosen(L())) {
      int calls = 0;
      Whole(number, calls);
      MessageHeader d;
      const std::size_t at = L().HeaderOffset(L().Message(number).record);
      std::copy(before.hdr.begin() + static_cast<std::ptrdiff_t>(at),
                before.hdr.begin() + static_cast<std::ptrdiff_t>(at + 256), d.bytes.begin());
      std::int32_t parent = 0;
      std::vector<std::int32_t> others;  // the two before it in the base list
      for (std::size_t i = 0; i < L().messages.size(); ++i) {
        if (d.ReplyTo() != 0 && L().messages[i].id == d.ReplyTo()) parent = L().messages[i].number;
        if (L().messages[i].number != number) continue;
        for (std::size_t back = 1; back <= 2 && back <= i; ++back)
          others.push_back(L().messages[i - back].number);
      }
      for (int n = 1; n < calls; ++n) {
        DeleteKilled(number, n);
        std::set<std::int32_t> gone = {number};
        std::set<std::int32_t> posted;
        std::string done;
        int new_names = 0;
        const int ops = 1 + static_cast<int>(rng.Below(4));
        for (int k = 0; k < ops; ++k) {
          std::vector<std::int32_t> pick = {number};
          pick.insert(pick.end(), others.begin(), others.end());
          pick.insert(pick.end(), posted.begin(), posted.end());
          const std::int32_t victim = pick[rng.Below(pick.size())];
          const std::uint64_t what = rng.Below(9);
          if (what <= 4) {
            b::LiveMessage post;
            post.from = "NODE TWO";
            post.to = what == 1   ? "SOMEONE ELSE"
                      : what == 2 ? "NEW NAME " + std::to_string(++new_names)
                                  : d.ToName();
            post.reply_to = what == 3 ? number : what == 4 ? parent : 0;
            const b::LiveAddResult added = NodePosts(post);
            if (added.added) posted.insert(added.number);
            done += " post(" + post.to + (post.reply_to != 0 ? ", a reply to " : "") +
                    (post.reply_to != 0 ? std::to_string(post.reply_to) : "") + ")";
          } else if (what == 5) {
            OnHostFiles([&](const b::LiveBaseFiles& files) {
              b::HostLiveFile hdr(files.hdr, false), msg(files.msg, false), mbr(files.mbr, false);
              b::LiveBase base{hdr, msg, mbr};
              return b::ReadMessageLive(base, victim);
            });
            done += " read-" + std::to_string(victim);
          } else {
            if (NodeDeletesLive(victim).deleted) gone.insert(victim);
            done += " delete-" + std::to_string(victim);
          }
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number) +
                     ", killed after write " + std::to_string(n) + ", then" + done);
        const BaseImage worked_on = Files();
        RecoveryResult result;
        const int code = ExitCodeOf([&] { result = NextRun(); });
        if (code == 65) {
          ++refused;
          if (std::getenv("RECOVERY_VERBOSE")) std::cerr << Screen() << "\n";
          ExpectSameBase(Files(), worked_on);
          EXPECT_TRUE(Unfinished());
        } else {
          ASSERT_EQ(code, testing::kReturned) << Screen();
          ++finished;
          ExpectSoundAndIntact(gone, posted);
          for (std::int32_t p : posted) {
            if (gone.count(p) == 0) {
              EXPECT_NE(HeaderIn(Files().hdr, p), kNotFound) << "the node's post " << p;
            }
          }
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(finished, 20 * refused) << finished << " finished, " << refused << " refused";
}

// Killed after any write, then a node posts: where the post takes the
// header record the deletion freed, with the Number and Id the deletion gave
// up, the places the deletion wrote can hold their Before bytes again while
// the text blocks it had still to release keep their counts. Such a
// deletion is not taken for one never begun and let go: it is worked out,
// and the base is sound (found by the random trials above, seeds 223 and
// 226, before the whole base was checked on that path).
TEST_F(RecoveryTest, ANodesPostInTheFreedRecordDoesNotHideTheReleasesLeftToMake) {
  const struct {
    std::uint64_t seed;
    std::int32_t number;
    std::vector<std::pair<const char*, std::int32_t>> posts;  // to (0: the message's), reply to
  } cases[] = {
      {226, 9200, {{"ADAMS", 0}}},
      {223, 8678, {{nullptr, 8678}, {"NEW NAME 1", 0}, {nullptr, 8677}}},
  };
  for (const auto& c : cases) {
    StartRandom(c.seed);
    int calls = 0;
    Whole(c.number, calls);
    MessageHeader d;
    const std::size_t at = L().HeaderOffset(L().Message(c.number).record);
    std::copy(before.hdr.begin() + static_cast<std::ptrdiff_t>(at),
              before.hdr.begin() + static_cast<std::ptrdiff_t>(at + 256), d.bytes.begin());
    for (int n = 1; n < calls; ++n) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + ", killed after write " + std::to_string(n));
      DeleteKilled(c.number, n);
      std::set<std::int32_t> posted;
      for (const auto& [to, reply_to] : c.posts) {
        b::LiveMessage post;
        post.from = "NODE TWO";
        post.to = to != nullptr ? to : d.ToName();
        post.reply_to = reply_to;
        const b::LiveAddResult added = NodePosts(post);
        if (added.added) posted.insert(added.number);
      }
      const BaseImage worked_on = Files();
      // What --check would say of it, read only, before the run finishes it.
      fake.DropAllHandles();
      InitMessageBase(CurrentBase);
      InitMembers(CurrentBase);
      OpenMail();
      const std::string said = DescribeUnfinished(CurrentBase);
      CloseMessageBase(CurrentBase);
      RecoveryResult result;
      const int code = ExitCodeOf([&] { result = NextRun(); });
      if (code == 65) {
        ExpectSameBase(Files(), worked_on);
      } else {
        ASSERT_EQ(code, testing::kReturned) << Screen();
        ExpectSoundAndIntact({c.number}, posted);
        if (result.way == RecoveryWay::kWorkedOut) {
          EXPECT_EQ(said.find("let it go"), std::string::npos) << said;
        }
      }
      CloseMessageBase(CurrentBase);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Killed once its text blocks were freed, the deletion leaves them on the
// free list, and a node posting takes them: they are the node's, and the
// deletion is finished around them.
TEST_F(RecoveryTest, BlocksThatANodeTookAfterTheDeletionFreedThemAreLeftToTheNode) {
  int taken = 0;
  for (std::uint64_t seed = 80; seed <= 95; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      if (L().Message(number).text_chain.empty()) continue;
      int calls = 0;
      Whole(number, calls);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number));
      // Killed after each of its writes; where the base is such that a node
      // can post (the live writer refuses a free list whose head is not yet
      // marked free), a node posts a text of three blocks.
      for (int n = 1; n < calls; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n));
        DeleteKilled(number, n);
        b::LiveMessage post;
        post.from = "NODE TWO";
        post.text = std::string(700, '#');  // three blocks
        const b::LiveAddResult added = NodePosts(post);
        if (!added.added) continue;
        for (RecordNumber block : added.text_chain) {
          const std::vector<RecordNumber>& chain = L().Message(number).text_chain;
          if (std::find(chain.begin(), chain.end(), block) != chain.end()) ++taken;
        }
        const RecoveryResult result = NextRunFinishes();
        EXPECT_NE(result.way, RecoveryWay::kNone);
        ExpectSoundAndIntact({number}, added.number);
        const std::size_t at = HeaderIn(Files().hdr, added.number);
        ASSERT_NE(at, kNotFound);
        const std::vector<Bytes> text = TextOf(Files(), at);
        ASSERT_EQ(text.size(), 3u);
        EXPECT_EQ(text[0][0], '#');
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(taken, 0) << "no node took a block the deletion had freed";
}

// Killed just after a write that changes only a count (the base header's
// MessageCount), before the write was counted, and a node posts: the count
// holds neither what the deletion wrote nor what was there, and a post after
// the deletion's write and one before it can leave the same bytes. Whether
// the deletion's decrease is in it cannot be told, so the count is counted
// afresh. Counted before the kill, the deletion's write is known made and the
// count is left as the node made it.
TEST_F(RecoveryTest, ACountThatCannotBeJudgedIsCountedAfresh) {
  int seen = 0;
  for (std::uint64_t seed = 71; seed <= 78; ++seed) {
    StartRandom(seed);
    for (std::int32_t number : Chosen(L())) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", message " + std::to_string(number));
      const int n = CallOf(number, kHdrPath, b::kBaseHeaderOffset, b::kBaseHeaderSize);
      ASSERT_GT(n, 1);
      for (int kill : {n, n + 1}) {
        DeleteKilled(number, kill);
        b::LiveMessage post;
        post.from = "NODE TWO";
        const b::LiveAddResult added = NodePosts(post);
        ASSERT_TRUE(added.added) << added.error;
        NextRunFinishes();
        ExpectSoundAndIntact({number}, added.number);
        ++seen;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(seen, 0);
}

// A record cut short while it was being written, and one whose checksum
// fails: none of its deletion was made, so it is dropped, with one line; the
// base is as it was and the next deletion is made as usual.
TEST_F(RecoveryTest, ARecordCutShortOrWithABadChecksumIsDropped) {
  StartRandom(72);
  const std::int32_t number = L().messages[2].number;
  DeleteKilled(number, 1);
  const Bytes record = fake.FileBytes(kJournalPath);
  const std::int32_t size = Journal().records.at(0).size;
  const struct {
    const char* what;
    Bytes journal;
  } cases[] = {
      {"cut after its signature", Bytes(record.begin(), record.begin() + 6)},
      {"cut in its regions", Bytes(record.begin(), record.begin() + size / 2)},
      {"cut one byte short", Bytes(record.begin(), record.begin() + size - 1)},
      {"a byte of its header changed",
       [&] {
         Bytes b = record;
         b[kJrFixedSize + std::strlen(kHdrPath) + kJdLinksOffset + 4] ^= 0x01;
         return b;
       }()},
      {"a byte of a region changed",
       [&] {
         Bytes b = record;
         b[static_cast<std::size_t>(size) - 3] ^= 0x80;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CloseMessageBase(CurrentBase);
    fake.AddFile(kJournalPath, c.journal);
    const RecoveryResult result = NextRun();
    EXPECT_EQ(result.way, RecoveryWay::kNone);
    EXPECT_TRUE(result.dropped);
    EXPECT_EQ(Screen(), kDroppedLine);
    ExpectSameBase(Files(), {before.hdr, before.msg, before.mbr});
    EXPECT_EQ(fake.CountCalls(FakeOp::kWrite, kHdrPath), 0);
    // Dropped for good: the next look finds nothing, and a deletion is made.
    EXPECT_FALSE(NextRun().dropped);
    Delete(number);
    const checker::CheckReport report = CheckImage(Files());
    EXPECT_TRUE(report.Sound()) << Describe(report);
    CloseMessageBase(CurrentBase);
    EXPECT_FALSE(fake.HasFile(kJournalPath));
  }
}

// A whole, unfinished record that names another base's header file (a
// journal copied, or a base moved): this base is not the one it was made for,
// no sound repair exists here. Nothing is written, the record stays.
TEST_F(RecoveryTest, ARecordOfAnotherBaseIsRefusedAndStays) {
  StartRandom(73);
  const std::int32_t number = L().messages[1].number;
  DeleteKilled(number, 5);
  JournalRecord record = Journal().records.at(0);
  const BaseImage killed = Files();
  for (const char* path : {"C:\\BBS\\OTHER\\MAIL.HDR", "C:\\BBS\\MAIL\\GENERAL.HDR"}) {
    SCOPED_TRACE(path);
    record.header_path = path;
    Bytes bytes = EncodeRecord(record);
    bytes.resize(bytes.size() + kEndMarkSize, 0);
    fake.AddFile(kJournalPath, bytes);
    EXPECT_EQ(NextRunEnds(), 65);
    ExpectSameBase(Files(), killed);
    EXPECT_EQ(fake.FileBytes(kJournalPath), bytes);
    const std::string line = Screen();
    EXPECT_NE(line.find(std::string("Damaged data in ") + kJournalPath), std::string::npos) << line;
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find("--check"), std::string::npos) << line;
  }
}

// Run B has the base open when run A dies in the middle of a deletion: B's
// next deletion finishes A's first, under the locks it has just taken, and
// then makes its own.
TEST_F(RecoveryTest, AnotherRunsUnfinishedDeletionIsFinishedBeforeTheNextDeletion) {
  StartRandom(74);
  const std::int32_t a = L().messages[1].number;
  const std::int32_t b_number = L().messages[3].number;
  Fresh();
  // Run A, with a base of its own, killed in the middle of its deletion.
  FileSharing a_sharing;
  InitRecordFiles(a_sharing);
  a_sharing.FileOpenMode = kDenyNoneReadWrite;
  a_sharing.MultinodeMode = true;
  MessageBase run_a;
  InitMessageBase(run_a);
  InitMembers(run_a);
  ASSERT_TRUE(OpenMessageBase(subboards, a_sharing, "MAIL", run_a, kAllBaseFiles));
  int writes = 0;
  fake.OnCall([&](const FakeCall& c) {
    if (c.op == FakeOp::kWrite && ++writes == 6) throw Killed{};
  });
  try {
    ASSERT_TRUE(LockFile(run_a.HeaderFile));
    DeleteMessage(run_a, a);
  } catch (const Killed&) {
  }
  fake.OnCall(nullptr);
  // A's handles and locks go with it; B's stay.
  for (RecordFile* rf : {&run_a.HeaderFile, &run_a.TextFile, &run_a.MemberFile})
    fake.DropHandle(rf->file.handle);
  fake.DropHandle(run_a.journal.File().handle);
  ASSERT_TRUE(Unfinished());
  fake.ClearCalls();
  Delete(b_number);
  const std::vector<std::string> screen = fake.ScreenLines();
  EXPECT_NE(std::find(screen.begin(), screen.end(),
                      kFinishedLine + std::to_string(a) + kWrittenForwardText),
            screen.end());
  ExpectSoundAndIntact({a, b_number});
}

// A durable recovery commits the files before it marks the record done.
TEST_F(RecoveryTest, ADurableRecoveryCommitsTheFilesBeforeTheRecordIsDone) {
  StartRandom(75);
  const std::int32_t number = L().messages[0].number;
  DeleteKilled(number, 4);
  fake.DropAllHandles();
  InitMessageBase(CurrentBase);
  InitMembers(CurrentBase);
  OpenMail();
  CurrentBase.journal.durable = true;
  fake.ClearCalls();
  EXPECT_EQ(RecoverDeletion(CurrentBase).way, RecoveryWay::kWrittenForward);
  std::vector<std::string> order;
  for (const FakeCall& c : fake.Calls()) {
    if (c.op == FakeOp::kCommit) order.push_back(c.path);
    if (c.op == FakeOp::kWrite && c.path == kJournalPath && c.position == kJrStateOffset)
      order.push_back("done");
  }
  // What the run finishes goes through the write-ahead protocol again: the
  // journal first, the files before the record is done.
  EXPECT_EQ(order, (std::vector<std::string>{kJournalPath, kHdrPath, kMsgPath, kMbrPath, "done"}));
}

// --- A recovery that can never make a base worse ---------------------------------

// The state a recovery begins on: the three files and the journal.
struct Planted {
  BaseImage files;
  Bytes journal;
};

class FitTest : public RecoveryTest {
 protected:
  Planted Now() const { return {Files(), fake.FileBytes(kJournalPath)}; }
  void Put(const Planted& p) {
    fake.DropAllHandles();
    fake.AddFile(kHdrPath, p.files.hdr);
    fake.AddFile(kMsgPath, p.files.msg);
    fake.AddFile(kMbrPath, p.files.mbr);
    fake.AddFile(kJournalPath, p.journal);
  }
  // Killed after write `n` of its deletion of `number`, then a node reads
  // the message itself (its TimesRead goes up): the next run works the
  // deletion out around the node's read.
  // False when the message has left the index already (a node cannot read it).
  bool KilledAndRead(std::int32_t number, int n, Planted& planted) {
    DeleteKilled(number, n);
    if (HeaderIn(Files().hdr, number) == kNotFound) return false;
    NodeReads(number);
    planted = Now();
    return true;
  }
  void CheckFails() {
    CurrentBase.check_after_recovery = [](MessageBase&) -> std::optional<std::string> {
      return "a problem the check found";
    };
  }
  // Refused: exit 65, every byte of the base as planted, the record kept,
  // and the line says what to do.
  void ExpectRefused(const Planted& planted) {
    EXPECT_EQ(NextRunEnds(), 65);
    ExpectSameBase(Files(), planted.files);
    EXPECT_TRUE(Unfinished());
    EXPECT_NE(Screen().find("postcull --check"), std::string::npos) << Screen();
    EXPECT_NE(Screen().find("--discard-unfinished"), std::string::npos) << Screen();
  }
};

// A repair worked out around a node's change, whose result the whole-base
// check finds unsound, is undone from its own record: the run ends with 65,
// every byte of the three files as they were before the recovery began, the
// deletion's record still pending. With a check that passes, the next run
// finishes it.
TEST_F(FitTest, AWorkedOutRepairThatFailsTheCheckIsUndoneByteForByte) {
  StartRandom(41);
  const std::int32_t number = L().messages[L().messages.size() / 2].number;
  int calls = 0;
  Whole(number, calls);
  int undone = 0;
  for (int n = 2; n < calls - 1; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    Planted planted;
    if (!KilledAndRead(number, n, planted)) continue;
    CheckFails();
    EXPECT_EQ(NextRunEnds(), 65);
    ExpectSameBase(Files(), planted.files);
    EXPECT_TRUE(Unfinished());
    EXPECT_NE(Screen().find("not sound after it (a problem the check found)"), std::string::npos)
        << Screen();
    ++undone;
    CurrentBase.check_after_recovery = [this](MessageBase&) -> std::optional<std::string> {
      const checker::CheckReport report = CheckImage(Files());
      if (report.Sound()) return std::nullopt;
      return Describe(report);
    };
    EXPECT_EQ(NextRunFinishes().way, RecoveryWay::kWorkedOut);
    ExpectSoundAndIntact({number});
    CurrentBase.check_after_recovery = nullptr;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(undone, 0);
}

// Killed after any write of the undo, the next run undoes it again and ends
// with 65, the base as it was before the first recovery began; then a run
// whose check passes finishes the deletion.
TEST_F(FitTest, AKillDuringTheUndoIsUndoneAgainByTheNextRun) {
  StartRandom(42);
  const std::int32_t number = L().messages[1].number;
  int calls = 0;
  Whole(number, calls);
  Planted planted;
  ASSERT_TRUE(KilledAndRead(number, 2, planted));
  // The failing recovery's writes: where its undo begins (the undoing mark
  // of the repair's record, after the deletion's record) and ends.
  CheckFails();
  fake.ClearCalls();
  EXPECT_EQ(NextRunEnds(), 65);
  const std::uint32_t repair_at = static_cast<std::uint32_t>(Journal().records.at(0).size);
  std::vector<FakeCall> writes;
  for (const FakeCall& c : fake.Calls())
    if (c.op == FakeOp::kWrite) writes.push_back(c);
  std::size_t mark = 0;
  for (std::size_t i = 0; i < writes.size(); ++i)
    if (writes[i].path == kJournalPath && writes[i].position == repair_at + kJrStateOffset)
      mark = i + 1;
  ASSERT_GT(mark, 0u) << "no undoing mark";
  ASSERT_LT(mark + 1, writes.size());
  for (std::size_t k = mark; k + 1 < writes.size(); ++k) {
    SCOPED_TRACE("killed after write " + std::to_string(k) + " of " +
                 std::to_string(writes.size()));
    Put(planted);
    int seen = 0;
    fake.OnCall([&](const FakeCall& c) {
      if (c.op == FakeOp::kWrite && ++seen == static_cast<int>(k)) throw Killed{};
    });
    bool killed = false;
    try {
      NextRun();
    } catch (const Killed&) {
      killed = true;
    }
    fake.OnCall(nullptr);
    ASSERT_TRUE(killed);
    EXPECT_EQ(Journal().records.back().state, kJournalUndoing);
    CurrentBase.check_after_recovery = nullptr;
    EXPECT_EQ(NextRunEnds(), 65);
    ExpectSameBase(Files(), planted.files);
    EXPECT_NE(Screen().find("was being undone"), std::string::npos) << Screen();
    EXPECT_EQ(NextRunFinishes().way, RecoveryWay::kWorkedOut);
    ExpectSoundAndIntact({number});
    CheckFails();
    if (::testing::Test::HasFailure()) return;
  }
}

// Records that do not fit the base as it stands. Each is refused with every
// byte unchanged, or applied, and the base is never less sound than before:
//   from a backup    the base put back as it was before the deletion began,
//                    its journal left: every span holds its before bytes,
//                    the message is there; the deletion is made
//   another copy     the record of another board's deletion, under the same
//                    names
//   older deletion   the record of a deletion made since, and more after it
//   unexplained      a byte in a span that no node's post or deletion writes
//   no such message  nothing of it made, and the message deleted whole since
TEST_F(FitTest, ARecordThatDoesNotFitIsRefusedOrAppliedAndNeverWorsensTheBase) {
  enum class Want { kRefused, kApplied, kEither };
  struct Case {
    const char* what;
    Want want;
    std::function<Planted(std::int32_t)> plant;
  };
  const std::vector<Case> cases = {
      {"from a backup", Want::kApplied,
       [this](std::int32_t number) {
         this->DeleteKilled(number, 6);
         const Bytes journal = this->fake.FileBytes(kJournalPath);
         return Planted{{this->before.hdr, this->before.msg, this->before.mbr}, journal};
       }},
      {"another copy", Want::kEither,
       [this](std::int32_t number) {
         this->DeleteKilled(number, 6);
         const Bytes journal = this->fake.FileBytes(kJournalPath);
         this->StartRandom(131);
         this->Fresh();
         this->CloseOpen();
         return Planted{this->Files(), journal};
       }},
      {"older deletion", Want::kEither,
       [this](std::int32_t number) {
         this->DeleteKilled(number, 6);
         const Bytes journal = this->fake.FileBytes(kJournalPath);
         this->Fresh();
         this->Delete(number);
         this->Delete(this->L().messages[0].number == number ? this->L().messages[1].number
                                                             : this->L().messages[0].number);
         this->CloseOpen();
         return Planted{this->Files(), journal};
       }},
      {"unexplained", Want::kRefused,
       [this](std::int32_t number) {
         this->DeleteKilled(number, 1);
         Planted p = this->Now();
         // Inside the span of the base header's count and first message,
         // a byte between them that no node writes.
         p.files.hdr[b::kBaseHeaderOffset + 88] ^= 0x5A;
         return p;
       }},
      {"no such message", Want::kApplied,
       [this](std::int32_t number) {
         this->DeleteKilled(number, 1);
         this->NodeDeletes(number);
         return this->Now();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRandom(130);
    const std::int32_t number = L().messages[0].number;  // first: the span spans the count
    const Planted planted = c.plant(number);
    Put(planted);
    const bool sound_before = CheckImage(planted.files).Sound();
    int code = testing::kReturned;
    code = ExitCodeOf([&] { NextRun(); });
    if (code == 65) {
      EXPECT_NE(c.want, Want::kApplied) << Screen();
      ExpectSameBase(Files(), planted.files);
      EXPECT_TRUE(Unfinished());
      EXPECT_NE(Screen().find("--discard-unfinished"), std::string::npos) << Screen();
    } else {
      EXPECT_EQ(code, testing::kReturned) << Screen();
      EXPECT_NE(c.want, Want::kRefused) << Screen();
      EXPECT_FALSE(Unfinished());
      if (sound_before) {
        const checker::CheckReport report = CheckImage(Files());
        EXPECT_TRUE(report.Sound()) << Describe(report);
      }
    }
  }
}

// What a recovery would do, told without a write; a record let go on
// purpose leaves nothing for the next run, and nothing of it is written.
TEST_F(FitTest, DescribeWritesNothingAndDiscardLetsTheRecordGo) {
  StartRandom(43);
  const std::int32_t number = L().messages[1].number;
  DeleteKilled(number, 4);
  const Planted planted = Now();
  // Opened as --check opens it: read only.
  fake.DropAllHandles();
  InitMessageBase(CurrentBase);
  InitMembers(CurrentBase);
  const std::uint8_t mode = sharing.FileOpenMode;
  sharing.FileOpenMode = kDenyNoneReadOnly;
  OpenMail();
  fake.ClearCalls();
  const std::string line = DescribeUnfinished(CurrentBase);
  EXPECT_NE(line.find("message " + std::to_string(number)), std::string::npos) << line;
  EXPECT_NE(line.find("write it forward"), std::string::npos) << line;
  EXPECT_EQ(fake.CountCalls(FakeOp::kWrite), 0);
  EXPECT_EQ(fake.CountCalls(FakeOp::kLock), 0);
  ExpectSameBase(Files(), planted.files);
  EXPECT_EQ(fake.FileBytes(kJournalPath), planted.journal);
  CloseMessageBase(CurrentBase);
  fake.DropAllHandles();
  sharing.FileOpenMode = mode;
  InitMessageBase(CurrentBase);
  InitMembers(CurrentBase);
  OpenMail();
  DiscardUnfinished(CurrentBase);
  EXPECT_FALSE(Unfinished());
  ExpectSameBase(Files(), planted.files);
  EXPECT_EQ(NextRun().way, RecoveryWay::kNone);
  EXPECT_EQ(DescribeUnfinished(CurrentBase), kJournalHoldsNothingLine);
}

// --- batches ---------------------------------------------------------------------

class BatchRecoveryTest : public RecoveryTest {
 protected:
  // A seeded choice of about half the messages of the base, in rising Numbers.
  std::vector<std::int32_t> Selection(std::uint64_t seed) const {
    std::mt19937_64 random(seed * 7919);
    std::vector<std::int32_t> numbers;
    for (const b::MessageLayout& m : L().messages)
      if (random() % 2 == 0) numbers.push_back(m.number);
    if (numbers.empty()) numbers.push_back(L().messages.front().number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  // The messages deleted in batches of at most `per_batch`, each batch under
  // one hold of the locks, as the scan makes them.
  void DeleteInBatches(const std::vector<std::int32_t>& numbers, std::size_t per_batch) {
    ASSERT_TRUE(LockFile(CurrentBase.HeaderFile));  // as the scan holds it
    for (std::size_t i = 0; i < numbers.size();) {
      DeletionBatch batch(CurrentBase, BatchBounds{per_batch, 0});
      ASSERT_EQ(batch.Begin(), DeletionOutcome::kReady);
      for (; i < numbers.size() && !batch.Full(); ++i)
        EXPECT_EQ(batch.Add(numbers[i]), DeletionOutcome::kReady) << "message " << numbers[i];
      batch.Commit();
    }
    UnlockFile(CurrentBase.HeaderFile);
  }
  // The files after the whole batch; `calls` its write calls.
  BaseImage WholeBatch(const std::vector<std::int32_t>& numbers, int& calls) {
    Fresh();
    fake.ClearCalls();
    DeleteInBatches(numbers, 64);
    calls = fake.CountCalls(FakeOp::kWrite);
    BaseImage image = Files();
    CloseMessageBase(CurrentBase);
    return image;
  }
  // The batch killed just after its `n`-th write call.
  void BatchKilled(const std::vector<std::int32_t>& numbers, int n) {
    ASSERT_TRUE(KilledAfterWrite([&] { DeleteInBatches(numbers, 64); }, n))
        << "the batch made fewer than " << n << " writes";
  }
  // Whether the journal holds anything unfinished, as a run reads it.
  bool UnfinishedNow() const {
    const Bytes bytes = fake.FileBytes(kJournalPath);
    return DecodeJournal(bytes.data(), bytes.size()).HoldsUnfinished();
  }
};

// Batches of 1, of 3 and of 64 leave every byte of the three files as the
// same deletions made one by one, each under its own locks.
TEST_F(BatchRecoveryTest, BatchesMakeTheBytesOfTheirDeletionsMadeOneByOne) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StartRandom(seed);
    const std::vector<std::int32_t> numbers = Selection(seed);
    Fresh();
    for (std::int32_t number : numbers) Delete(number);
    const BaseImage one_by_one = Files();
    CloseMessageBase(CurrentBase);
    for (std::size_t per_batch : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE(std::to_string(per_batch) + " a batch");
      Fresh();
      DeleteInBatches(numbers, per_batch);
      ExpectSameBase(Files(), one_by_one);
      const checker::CheckReport report = CheckImage(Files());
      EXPECT_TRUE(report.Sound()) << Describe(report);
      EXPECT_FALSE(UnfinishedNow());
      CloseMessageBase(CurrentBase);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Killed after each write of a batch in turn, with no node at work, the
// batch is finished by the next run, every deletion of it, as if it had not
// been killed.
TEST_F(BatchRecoveryTest, AKillAfterAnyWriteOfABatchIsFinishedWhole) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StartRandom(seed);
    const std::vector<std::int32_t> numbers = Selection(seed);
    int calls = 0;
    const BaseImage whole = WholeBatch(numbers, calls);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE("killed after write " + std::to_string(n) + " of " + std::to_string(calls));
      BatchKilled(numbers, n);
      const RecoveryResult result = NextRunFinishes();
      EXPECT_NE(result.way, RecoveryWay::kWorkedOut) << Screen();
      if (n < calls) {
        EXPECT_NE(result.way, RecoveryWay::kNone);
      }
      ExpectSameBase(Files(), whole);
      EXPECT_FALSE(UnfinishedNow());
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Killed inside a batch, then a node at work before the next run (it reads
// a message, or deletes one the batch leaves): the next run finishes every
// deletion of the batch, worked out where the node's change asks for it, or
// refuses with nothing written; the base is sound and nothing else is lost.
TEST_F(BatchRecoveryTest, AroundANodesWorkAfterAKillTheBatchIsFinished) {
  int finished = 0, worked_out = 0, refused = 0;
  for (std::uint64_t seed = 60; seed <= 67; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StartRandom(seed);
    const std::vector<std::int32_t> numbers = Selection(seed);
    std::vector<std::int32_t> kept;
    for (const b::MessageLayout& m : L().messages)
      if (!std::binary_search(numbers.begin(), numbers.end(), m.number)) kept.push_back(m.number);
    if (kept.empty()) continue;
    int calls = 0;
    WholeBatch(numbers, calls);
    std::mt19937 random(static_cast<unsigned>(seed));
    for (int n = 1; n < calls; n += 1 + static_cast<int>(random() % 3)) {
      const bool deletes = random() % 2 == 0;
      const std::int32_t other = kept[random() % kept.size()];
      SCOPED_TRACE("killed after write " + std::to_string(n) + "; the node " +
                   (deletes ? "deletes " : "reads ") + std::to_string(other));
      BatchKilled(numbers, n);
      if (HeaderIn(Files().hdr, other) == kNotFound) continue;
      if (deletes) {
        NodeDeletesLive(other);
      } else {
        NodeReads(other);
      }
      const BaseImage before_recovery = Files();
      RecoveryResult result;
      const int code = ExitCodeOf([&] { result = NextRun(); });
      if (code == testing::kReturned) {
        ++finished;
        if (result.way == RecoveryWay::kWorkedOut) ++worked_out;
        std::set<std::int32_t> gone(numbers.begin(), numbers.end());
        if (deletes) gone.insert(other);
        ExpectSoundAndIntact(gone);
      } else {
        ++refused;
        EXPECT_EQ(code, kDamagedDataExitCode) << Screen();
        ExpectSameBase(Files(), before_recovery);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout << "batches around a node: " << finished << " finished (" << worked_out
            << " worked out), " << refused << " refused\n";
  EXPECT_GT(finished, 0);
}

// A batch is full at its count, or once it has worked its time (by the
// host's clock, which the fake advances by ticks of 55 ms); the environment
// sets both, and a count below 1 or a word that is no number is not taken.
TEST_F(BatchRecoveryTest, ABatchEndsAtItsCountOrItsTime) {
  StartRandom(3);
  Fresh();
  ASSERT_TRUE(LockFile(CurrentBase.HeaderFile));
  {
    DeletionBatch batch(CurrentBase, BatchBounds{2, 0});
    ASSERT_EQ(batch.Begin(), DeletionOutcome::kReady);
    fake.SetTicks(fake.Ticks() + 1000);
    EXPECT_FALSE(batch.Full()) << "no time bound";
    ASSERT_EQ(batch.Add(L().messages[0].number), DeletionOutcome::kReady);
    EXPECT_FALSE(batch.Full());
    ASSERT_EQ(batch.Add(L().messages[1].number), DeletionOutcome::kReady);
    EXPECT_TRUE(batch.Full());
  }
  {
    DeletionBatch batch(CurrentBase, BatchBounds{512, 100'000});
    ASSERT_EQ(batch.Begin(), DeletionOutcome::kReady);
    EXPECT_FALSE(batch.Full());
    fake.SetTicks(fake.Ticks() + 1);  // 55 ms
    EXPECT_FALSE(batch.Full());
    fake.SetTicks(fake.Ticks() + 1);  // 110 ms
    EXPECT_TRUE(batch.Full());
  }
  {
    // The writes still to make count at the pace of the batches before: 55
    // ms a deletion, so the second fills a bound of 100 ms with no time gone
    // by; the commit adds this batch's own to the pace.
    HoldPace pace{110'000, 2};
    DeletionBatch batch(CurrentBase, BatchBounds{512, 100'000}, &pace);
    ASSERT_EQ(batch.Begin(), DeletionOutcome::kReady);
    ASSERT_EQ(batch.Add(L().messages[2].number), DeletionOutcome::kReady);
    EXPECT_FALSE(batch.Full());
    ASSERT_EQ(batch.Add(L().messages[3].number), DeletionOutcome::kReady);
    EXPECT_TRUE(batch.Full());
    batch.Commit();
    EXPECT_EQ(pace.deletions, 4);
    EXPECT_EQ(pace.commit_us, 110'000);  // the fake clock stood still while it wrote
  }
  UnlockFile(CurrentBase.HeaderFile);
  const struct {
    std::optional<std::string> count, ms;
    std::size_t want_count;
    std::int64_t want_us;
  } cases[] = {
      {std::nullopt, std::nullopt, 512, 1500},
      {"64", "0", 64, 0},
      {"0", "x", 512, 1500},
      {"1", "25", 1, 25'000},
      {"-3", "-1", 512, 1500},
      {"99999999", "", 0xFFFF, 1500},
      {"2", "9223372036854775807", 2, std::numeric_limits<std::int64_t>::max() / 1000 * 1000},
  };
  for (const auto& c : cases) {
    fake.SetEnv(kBatchCountVariable, c.count);
    fake.SetEnv(kBatchMsVariable, c.ms);
    const BatchBounds bounds = BatchBoundsOfEnvironment();
    EXPECT_EQ(bounds.count, c.want_count) << c.count.value_or("(unset)");
    EXPECT_EQ(bounds.us, c.want_us) << c.ms.value_or("(unset)");
  }
  // A single-node board keeps no node waiting: unset, no time bound.
  fake.SetEnv(kBatchCountVariable, std::nullopt);
  fake.SetEnv(kBatchMsVariable, std::nullopt);
  EXPECT_EQ(BatchBoundsOfEnvironment(false).us, 0);
  EXPECT_EQ(BatchBoundsOfEnvironment(false).count, 512u);
  fake.SetEnv(kBatchMsVariable, "2");
  EXPECT_EQ(BatchBoundsOfEnvironment(false).us, 2000);
}

}  // namespace
}  // namespace postcull::msgtest
