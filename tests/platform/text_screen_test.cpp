/*
 * Checks the text screen model, the console calls that write to it, and the exit chain that runs
 * when the program ends. The first test drives a TextScreen directly and reads the rows its
 * renderer received; the others go through a FakePlatform, whose program end arrives as a thrown
 * FakeExit that carries the exit code.
 */
#include "platform/text_screen.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/screen_recorder.h"

namespace postcull {
namespace {

using testing::FakeExit;
using testing::FakePlatform;

// The model keeps 25 rows; what scrolled away is what its renderer was given.
TEST(TextScreen, WrapsAtColumn80AndGivesItsRendererEveryRowPastTheBottom) {
  TextScreen s;
  testing::ScreenRecorder recorder;
  s.SetRenderer(&recorder);
  for (int i = 0; i < 85; ++i) s.Put('x', 0x07);
  // 80 characters fill row 0 and the other 5 wrap, so the zero-based cursor is at row 1, column 5.
  EXPECT_EQ(s.CursorRow(), 1);
  EXPECT_EQ(s.CursorColumn(), 5);
  for (int i = 0; i < 30; ++i) {
    s.Put('\r', 7);
    s.Put('\n', 7);
  }
  EXPECT_EQ(s.CursorRow(), kScreenRows - 1);
  auto lines = recorder.Lines(s);
  // The wrap completes one row and the 30 line ends complete 30 more, which makes 31.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], std::string(80, 'x'));
  EXPECT_EQ(lines[1], "xxxxx");
}

TEST(TextScreen, CursorMovesLeftOverwriteAndRightPad) {
  FakePlatform fake;
  Write("abcdefgh");
  // Columns count from 1 here: X lands on the c, and Z at 12 leaves three blanks after the h.
  CursorToColumn(3);
  Write("XY");
  CursorToColumn(12);
  Write("Z");
  WriteLn();
  EXPECT_EQ(fake.ScreenLines(), std::vector<std::string>{"abXYefgh   Z"});
}

TEST(ExitChain, RunsRegistrationsNewestFirstEachOnce) {
  FakePlatform fake;
  std::string order;
  ExitRegistration a(Os().Exits(), [&] { order += "a"; });
  ExitRegistration b(Os().Exits(), [&] { order += "b"; });
  EXPECT_EQ(Os().Exits().Size(), 2);
  try {
    Terminate(3);
  } catch (const FakeExit& e) {
    EXPECT_EQ(e.code, 3);
  }
  EXPECT_EQ(order, "ba");
  // Each handler left the chain as it ran: a second end runs none of them again.
  EXPECT_EQ(Os().Exits().Size(), 0);
  EXPECT_FALSE(a.Registered());
  EXPECT_FALSE(b.Registered());
  try {
    Terminate(4);
  } catch (const FakeExit& e) {
    EXPECT_EQ(e.code, 4);
  }
  EXPECT_EQ(order, "ba");
}

TEST(ExitChain, FatalIoStopPrintsRuntimeErrorAfterTheHandlers) {
  FakePlatform fake;
  ExitRegistration closing(Os().Exits(), [] { WriteLn("closing"); });
  try {
    FatalIoStop(6, "RecordCount");
    FAIL();
  } catch (const FakeExit& e) {
    EXPECT_EQ(e.code, 6);
  }
  EXPECT_EQ(fake.ScreenLines(),
            (std::vector<std::string>{"closing", "Runtime error 006 at RecordCount."}));
}

TEST(Console, PendingBreakEndsAtTheNextOutputWith255) {
  FakePlatform fake;
  fake.SetBreak(true);
  try {
    // The break is acted on before any text is placed, which is why the screen stays empty.
    Write("never shown");
    FAIL();
  } catch (const FakeExit& e) {
    EXPECT_EQ(e.code, kBreakExitCode);
  }
  EXPECT_TRUE(fake.ScreenLines().empty());
}

}  // namespace
}  // namespace postcull
