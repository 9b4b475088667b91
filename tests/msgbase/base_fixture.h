// The message-base test kit: a fake DOS holding a base built by the sample
// builder, the base opened as the fixture's CurrentBase, and the tools to
// state what every byte of the three files must be afterwards.
//
// A test builds a base, installs it in the fake at C:\BBS\MAIL\ with a
// subboard entry MAIL pointing there, runs the program's code, and compares
// the three files with an Expected image: the before-image patched at exactly
// the offsets that must change. Every other byte must be identical. Then the
// independent base checker must find the base sound.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bbsfiles/subboard_list.h"
#include "msgbase/message_base.h"
#include "platform/exit_chain.h"
#include "recfile/shared_file.h"
#include "support/fake_platform.h"
#include "support/mail.h"
#include "tools/builder/bbs_builder.h"
#include "tools/checker/base_checker.h"

namespace postcull::msgtest {

namespace b = postcull::builder;

inline constexpr const char* kMailDir = "C:\\BBS\\MAIL\\";
inline constexpr const char* kHdrPath = "C:\\BBS\\MAIL\\MAIL.HDR";
inline constexpr const char* kMsgPath = "C:\\BBS\\MAIL\\MAIL.MSG";
inline constexpr const char* kMbrPath = "C:\\BBS\\MAIL\\MAIL.MBR";

using Bytes = std::vector<std::uint8_t>;

// The three files of a base.
struct BaseImage {
  Bytes hdr, msg, mbr;
};

// A description with an empty MAIL base and nothing else of interest.
b::BbsDescription MailDescription();

// The before-image of a base, patched where the code under test must change
// it. The helpers address records through the builder's layout.
class Expected {
 public:
  Expected(const BaseImage& before, const b::BaseLayout& layout);

  BaseImage image;
  const b::BaseLayout& layout;

  std::size_t HeaderAt(std::int32_t number) const;  // file offset of a message's header
  // A 32-bit field of message `number`'s header.
  void Msg(std::int32_t number, std::size_t field, std::int32_t value);
  void BaseCount(std::int32_t v);
  void BaseFirst(std::int32_t v);
  void BaseLast(std::int32_t v);
  void Slot(b::IndexKind kind, std::int32_t bucket, std::int32_t record);
  // Takes message `number` out of both hash chains as the before-image links
  // them, and puts its record at the head of the header free list.
  void RemoveFromIndex(std::int32_t number);
  void UnlinkChain(std::int32_t number, b::IndexKind kind);
  void FreeHeaderRecord(std::int32_t record);
  void UseCount(std::int32_t block, std::uint8_t count);
  void FreeBlock(std::int32_t block);
  void MemberEnds(const std::string& name, std::int32_t first, std::int32_t last);
  // Message 1 of a base holding messages 1 and 2, both to JOHN SMITH, is gone
  // from the base list, the recipient list and the index; 2 is now first of
  // both lists. The text blocks are the caller's to state.
  void FirstOfTwoDeleted();
};

// Compares two images file by file; names the first differing offsets.
void ExpectSameBase(const BaseImage& actual, const BaseImage& expected);
::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected,
                                     const std::string& what);

// Runs the independent checker over an image.
checker::CheckReport CheckImage(const BaseImage& image);
std::string Describe(const checker::CheckReport& report);

// Fixture: a fresh fake, and the state a run keeps for its base: the terms
// the files are shared on, the subboard list, and the base, whose closing is
// on the fake's exit chain as a run registers it.
class BaseTest : public ::testing::Test {
 protected:
  BaseTest();

  // Puts the base `name` of `built` into the fake at C:\BBS\MAIL\ (as
  // MAIL.HDR / .MSG / .MBR) and makes the subboard list one entry MAIL.
  void Install(const b::BuiltBbs& built, const std::string& name = "MAIL");
  // Builds and installs; returns the build.
  const b::BuiltBbs& Build(const b::BbsDescription& description);
  // The subboard list: one entry per (name, path).
  void SetSubboards(const std::vector<std::pair<std::string, std::string>>& entries);
  // OpenMessageBase(subboards, sharing, "MAIL", CurrentBase, all files),
  // expected to succeed.
  void OpenMail();
  BaseImage Files() const;
  // Deletes as the scan does: the header file's lock held around the call.
  void Delete(std::int32_t number);
  // Runs `body`, expecting a program end; returns its exit code.
  int ExitCodeOf(const std::function<void()>& body);
  // Record reads of the header file (256-byte reads at or after the data offset).
  int HeaderRecordReads() const;
  int TableReads() const;  // reads inside the two hash tables

  testing::FakePlatform fake;  // first: the registration below joins its exit chain
  b::BuiltBbs built;
  BaseImage before;
  FileSharing sharing;
  SubboardList subboards;
  MessageBase CurrentBase;
  ExitRegistration close_base{fake.Exits(), [this] { CloseBaseAtExit(CurrentBase); }};
};

// A message to `to`, answering the message numbered `reply_to` (0: none).
inline b::MessageDescription M(const std::string& to = "JOHN SMITH", std::int32_t reply_to = 0) {
  return testing::Mail(0, 0, 0, to, "SYSOP", reply_to);
}

}  // namespace postcull::msgtest
