// The screen renderers, and the host's screen, Ctrl-Break and program end
// seen from outside: what reaches standard output and the exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/host_platform.h"
#include "platform/screen_renderers.h"
#include "support/screen_recorder.h"

namespace postcull {
namespace {

void Put(TextScreen& s, std::string_view text, std::uint8_t attr = 0x07) {
  for (char c : text) s.Put(c, attr);
}
void NewLine(TextScreen& s) {
  s.Put('\r', 0x07);
  s.Put('\n', 0x07);
}

TEST(PlainRenderer, PrintsEachRowAsItStandsWhenTheCursorMovesRightOrLeft) {
  StringSink out;
  PlainRenderer plain(out);
  TextScreen s;
  s.SetRenderer(&plain);
  s.Clear(0x07);
  Put(s, "Message #: ");
  s.SetCursor(s.CursorRow(), 54);  // column 55: padded with blanks
  Put(s, "42");
  NewLine(s);
  Put(s, "abcdefgh");
  s.SetCursor(s.CursorRow(), 2);  // back to column 3: overwrites
  Put(s, "XY");
  s.SetCursor(s.CursorRow(), 11);
  Put(s, "Z   ");  // trailing blanks are trimmed
  NewLine(s);
  EXPECT_EQ(out.Text(), "Message #: " + std::string(43, ' ') + "42\n" + "abXYefgh   Z\n");
  EXPECT_EQ(out.Text().find('\x1b'), std::string::npos);
}

TEST(PlainRenderer, FlushShowsTheRowInProgressOnce) {
  StringSink out;
  PlainRenderer plain(out);
  TextScreen s;
  s.SetRenderer(&plain);
  s.Flush();
  EXPECT_EQ(out.Text(), "");     // nothing on the row: nothing printed
  Put(s, std::string(85, 'x'));  // a wrap completes the first row
  EXPECT_EQ(out.Text(), std::string(80, 'x') + "\n");
  s.Flush();
  s.Flush();
  EXPECT_EQ(out.Text(), std::string(80, 'x') + "\n" + "xxxxx\n");
  NewLine(s);  // completing the row as it was flushed does not print it again
  EXPECT_EQ(out.Text(), std::string(80, 'x') + "\n" + "xxxxx\n");
  Put(s, "more");
  s.Clear(0x07);  // a clear wipes a row that was never complete
  Put(s, "end");
  NewLine(s);
  EXPECT_EQ(out.Text(), std::string(80, 'x') + "\n" + "xxxxx\n" + "end\n");
}

// Light grey and black, the DOS screen's own colours, are the terminal's own:
// neither is named, so the user's background is never painted over.
TEST(AnsiRenderer, MapsTheSixteenDosColoursAndBlink) {
  const int fg[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
  for (int c = 0; c < 16; ++c)
    EXPECT_EQ(AnsiAttributeSequence(static_cast<std::uint8_t>(c)),
              c == 7 ? "\x1b[0m" : "\x1b[0;" + std::to_string(fg[c]) + "m")
        << c;
  const int bg[8] = {40, 44, 42, 46, 41, 45, 43, 47};
  for (int c = 0; c < 8; ++c)
    EXPECT_EQ(AnsiAttributeSequence(static_cast<std::uint8_t>(c << 4 | 0x07)),
              c == 0 ? "\x1b[0m" : "\x1b[0;" + std::to_string(bg[c]) + "m")
        << c;
  EXPECT_EQ(AnsiAttributeSequence(0x9E), "\x1b[0;93;44;5m");  // blinking yellow on blue
  EXPECT_EQ(AnsiAttributeSequence(0x0F), "\x1b[0;97m");       // white on the terminal's own
}

TEST(AnsiRenderer, WritesColoursAndCursorMovesButNeverClearsTheTerminal) {
  StringSink out;
  AnsiRenderer ansi(out);
  TextScreen s;
  s.SetRenderer(&ansi);
  s.Clear(0x07);  // the model is cleared; the user's screen is not
  Put(s, "To: ", 0x0E);
  Put(s, "ALL", 0x0B);
  s.SetCursor(s.CursorRow(), 54);
  Put(s, "1", 0x0B);
  Put(s, "abc", 0x84);
  s.Put('\r', 0x07);
  Put(s, "X", 0x84);  // back at column 1
  NewLine(s);
  s.Flush();
  EXPECT_EQ(out.Text(),
            "\x1b[0;93mTo: \x1b[0;96mALL"
            "\x1b[55G1\x1b[0;31;5mabc\x1b[1GX\r\n"
            "\x1b[0m");
  s.Flush();  // a second flush adds nothing but the reset it already sent
  EXPECT_EQ(out.Text().substr(out.Text().size() - 4), "\x1b[0m");
  EXPECT_EQ(out.Text().find("\x1b[0m\x1b[0m"), std::string::npos);
  EXPECT_EQ(out.Text().find("\x1b[2J"), std::string::npos);
}

// A line written beside the screen (the log line after the closing title)
// follows a reset to the terminal's own colours, sent once; the next cell
// selects its colour again.
TEST(AnsiRenderer, ResetsTheColourBeforeALineBesideTheScreen) {
  StringSink out;
  AnsiRenderer ansi(out);
  TextScreen s;
  s.SetRenderer(&ansi);
  Put(s, "POSTCULL", 0x0E);
  NewLine(s);
  ansi.ResetColour();
  EXPECT_EQ(out.Text(), "\x1b[0;93mPOSTCULL\r\n\x1b[0m");
  ansi.ResetColour();
  s.Flush();
  EXPECT_EQ(out.Text(), "\x1b[0;93mPOSTCULL\r\n\x1b[0m") << "nothing more to reset";
  Put(s, "x", 0x0E);
  s.Flush();
  EXPECT_EQ(out.Text(), "\x1b[0;93mPOSTCULL\r\n\x1b[0m\x1b[0;93mx\x1b[0m\r\n");
}

// Text in the DOS default attribute, or on a screen set to plain text (the
// help and the version), reaches the terminal without a single code.
TEST(AnsiRenderer, ShowsDefaultColouredAndPlainTextWithoutCodes) {
  for (bool plain : {false, true}) {
    StringSink out;
    AnsiRenderer ansi(out);
    TextScreen s;
    s.SetRenderer(&ansi);
    s.SetPlainText(plain);
    Put(s, "usage", plain ? 0x0E : 0x07);
    NewLine(s);
    Put(s, "end", 0x07);
    s.Flush();
    EXPECT_EQ(out.Text(), plain ? "usage\nend\n" : "usage\r\nend\r\n") << plain;
  }
}

// Rows of the error stream go to the error sink, whole, and the others stay;
// a failure line longer than a row stays one line in a log.
TEST(Renderers, SendErrorRowsToTheErrorSinkAsWholeLines) {
  const std::string long_line(90, 'e');
  auto draw = [&](TextScreen& s) {
    Put(s, "report");
    NewLine(s);
    s.SetStream(OutputStream::kError);
    s.SetWholeLines(true);
    Put(s, "LOCK Error 33", 0x0E);
    NewLine(s);
    Put(s, long_line);
    NewLine(s);
    s.SetStream(OutputStream::kStandard);
    s.SetWholeLines(false);
    Put(s, "total");
    NewLine(s);
    s.Flush();
  };
  {
    StringSink out, err;
    PlainRenderer plain(out, err);
    TextScreen s;
    s.SetRenderer(&plain);
    draw(s);
    EXPECT_EQ(out.Text(), "report\ntotal\n");
    EXPECT_EQ(err.Text(), "LOCK Error 33\n" + long_line + "\n");
  }
  {
    // The model gives each row, with its stream, to its renderer (it keeps
    // only the 25 rows it shows).
    testing::ScreenRecorder recorder;
    TextScreen s;
    s.SetRenderer(&recorder);
    draw(s);
    EXPECT_EQ(recorder.Lines(s, OutputStream::kError),
              (std::vector<std::string>{"LOCK Error 33", long_line.substr(0, 80), "eeeeeeeeee"}));
  }
  for (bool colour : {false, true}) {
    StringSink out, err;
    AnsiRenderer ansi(out, err, colour);
    TextScreen s;
    s.SetRenderer(&ansi);
    draw(s);
    EXPECT_EQ(out.Text(), "report\r\ntotal\r\n") << colour;
    EXPECT_EQ(err.Text(), colour ? "\x1b[0;93mLOCK Error 33\x1b[0m\r\n" + long_line.substr(0, 80) +
                                       "\r\n" + long_line.substr(80) + "\r\n"
                                 : "LOCK Error 33\n" + long_line + "\n")
        << colour;
  }
}

TEST(ScreenText, ControlAndHighBytesBecomeCp437Glyphs) {
  EXPECT_EQ(ToHostText("Plain ASCII ~"), "Plain ASCII ~");
  EXPECT_EQ(ToHostText("\x1b[2J"), "\xe2\x86\x90[2J");  // an escape cannot reach the terminal
  EXPECT_EQ(ToHostText("M\x81ller"), "M\xc3\xbcller");
  EXPECT_EQ(ToHostText("\xdb\x7f"), "\xe2\x96\x88\xe2\x8c\x82");
}

TEST(HostScreen, RendererFollowsTheTerminalNoColorAndTerm) {
  const struct {
    bool terminal;
    const char* no_color;
    const char* term;
    RendererKind kind;
  } cases[] = {
      {true, nullptr, nullptr, RendererKind::kAnsi},
      {true, "", "xterm-256color", RendererKind::kAnsi},
      {true, "1", nullptr, RendererKind::kPlain},
      {true, nullptr, "dumb", RendererKind::kPlain},  // a terminal that takes no codes
      {true, nullptr, "dumber", RendererKind::kAnsi},
      {false, nullptr, "xterm", RendererKind::kPlain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseRenderer(c.terminal, c.no_color, c.term), c.kind)
        << c.terminal << " " << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-");
  }
  HostPlatform chosen;
  EXPECT_EQ(chosen.Renderer(),
            ChooseRenderer(isatty(STDOUT_FILENO) == 1, getenv("NO_COLOR"), getenv("TERM")));
  HostPlatform plain(RendererKind::kPlain);
  EXPECT_EQ(plain.Renderer(), RendererKind::kPlain);
}

// Runs `body` in a child process whose standard output is a pipe; returns
// what it printed and its exit code (-1 when it did not exit normally).
template <typename F>
std::pair<std::string, int> RunChild(F body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a hang fails the test instead of stopping the suite
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    _exit(200);  // body should not return
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(HostScreen, ExitShowsTheScreenAndEndsWithTheCode) {
  auto [text, code] = RunChild([] {
    HostPlatform host(RendererKind::kPlain);
    SetPlatform(&host);
    ClearScreen();
    Write("Message #: ");
    CursorToColumn(55);
    Write("42");
    WriteLn();
    Write("Total Messages Deleted: 1");  // no line end: shown by the flush at the end
    Terminate(7);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(text, "Message #: " + std::string(43, ' ') + "42\nTotal Messages Deleted: 1\n");
}

TEST(HostScreen, InterruptSignalsEndTheProgramAtTheNextOutputWith255) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(signal_number);
    auto [text, code] = RunChild([signal_number] {
      InstallBreakHandlers();
      HostPlatform host(RendererKind::kPlain);
      SetPlatform(&host);
      WriteLn("before");
      raise(signal_number);
      if (!host.BreakPending()) _exit(201);
      WriteLn("after");
      _exit(202);
    });
    EXPECT_EQ(code, kBreakExitCode);
    EXPECT_EQ(text, "before\n");
  }
}

TEST(HostScreen, OutputToAVanishedReaderEndsAtTheNextOutputNotMidway) {
  // `postcull ... | head`: once head has gone, a write must not kill the
  // program between two edits of a base.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // no reader
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    InstallBreakHandlers();
    HostPlatform host(RendererKind::kPlain);
    SetPlatform(&host);
    WriteLn("the reader is gone");  // the flush of this line raises SIGPIPE
    if (!host.BreakPending()) _exit(201);
    WriteLn("never written");
    _exit(202);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kBreakExitCode);
}

TEST(HostScreen, BreakEndsAClockSleepThatWouldNeverFinish) {
  auto [text, code] = RunChild([] {
    InstallBreakHandlers();
    // a clock that never moves: without the break the second read would sleep for ever
    timespec frozen{};
    clock_gettime(CLOCK_REALTIME, &frozen);
    HostPlatform host(RendererKind::kPlain, [frozen] { return frozen; });
    host.TickLowByte();
    pid_t parent = getpid();
    if (fork() == 0) {
      usleep(150 * 1000);
      kill(parent, SIGINT);
      _exit(0);
    }
    host.TickLowByte();
    wait(nullptr);
    _exit(HostBreakPending() ? 42 : 43);
  });
  EXPECT_EQ(code, 42);
}

}  // namespace
}  // namespace postcull
