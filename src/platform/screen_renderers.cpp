#include "platform/screen_renderers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "platform/call_log.h"
#include "platform/host_native.h"

namespace postcull {

namespace {

// CP437 glyphs, as UTF-8, of the control bytes 00h..1Fh (00h shown as a blank).
constexpr std::array<std::string_view, 32> kControlGlyphs = {
    "\x20",         "\xe2\x98\xba", "\xe2\x98\xbb", "\xe2\x99\xa5", "\xe2\x99\xa6", "\xe2\x99\xa3",
    "\xe2\x99\xa0", "\xe2\x80\xa2", "\xe2\x97\x98", "\xe2\x97\x8b", "\xe2\x97\x99", "\xe2\x99\x82",
    "\xe2\x99\x80", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x98\xbc", "\xe2\x96\xba", "\xe2\x97\x84",
    "\xe2\x86\x95", "\xe2\x80\xbc", "\xc2\xb6",     "\xc2\xa7",     "\xe2\x96\xac", "\xe2\x86\xa8",
    "\xe2\x86\x91", "\xe2\x86\x93", "\xe2\x86\x92", "\xe2\x86\x90", "\xe2\x88\x9f", "\xe2\x86\x94",
    "\xe2\x96\xb2", "\xe2\x96\xbc",
};
constexpr std::string_view kDeleteGlyph = "\xe2\x8c\x82";
// CP437 glyphs, as UTF-8, of the bytes 80h..FFh.
constexpr std::array<std::string_view, 128> kHighGlyphs = {
    "\xc3\x87",     "\xc3\xbc",     "\xc3\xa9",     "\xc3\xa2",     "\xc3\xa4",     "\xc3\xa0",
    "\xc3\xa5",     "\xc3\xa7",     "\xc3\xaa",     "\xc3\xab",     "\xc3\xa8",     "\xc3\xaf",
    "\xc3\xae",     "\xc3\xac",     "\xc3\x84",     "\xc3\x85",     "\xc3\x89",     "\xc3\xa6",
    "\xc3\x86",     "\xc3\xb4",     "\xc3\xb6",     "\xc3\xb2",     "\xc3\xbb",     "\xc3\xb9",
    "\xc3\xbf",     "\xc3\x96",     "\xc3\x9c",     "\xc2\xa2",     "\xc2\xa3",     "\xc2\xa5",
    "\xe2\x82\xa7", "\xc6\x92",     "\xc3\xa1",     "\xc3\xad",     "\xc3\xb3",     "\xc3\xba",
    "\xc3\xb1",     "\xc3\x91",     "\xc2\xaa",     "\xc2\xba",     "\xc2\xbf",     "\xe2\x8c\x90",
    "\xc2\xac",     "\xc2\xbd",     "\xc2\xbc",     "\xc2\xa1",     "\xc2\xab",     "\xc2\xbb",
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82", "\xe2\x94\xa4", "\xe2\x95\xa1",
    "\xe2\x95\xa2", "\xe2\x95\x96", "\xe2\x95\x95", "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97",
    "\xe2\x95\x9d", "\xe2\x95\x9c", "\xe2\x95\x9b", "\xe2\x94\x90", "\xe2\x94\x94", "\xe2\x94\xb4",
    "\xe2\x94\xac", "\xe2\x94\x9c", "\xe2\x94\x80", "\xe2\x94\xbc", "\xe2\x95\x9e", "\xe2\x95\x9f",
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6", "\xe2\x95\xa0", "\xe2\x95\x90",
    "\xe2\x95\xac", "\xe2\x95\xa7", "\xe2\x95\xa8", "\xe2\x95\xa4", "\xe2\x95\xa5", "\xe2\x95\x99",
    "\xe2\x95\x98", "\xe2\x95\x92", "\xe2\x95\x93", "\xe2\x95\xab", "\xe2\x95\xaa", "\xe2\x94\x98",
    "\xe2\x94\x8c", "\xe2\x96\x88", "\xe2\x96\x84", "\xe2\x96\x8c", "\xe2\x96\x90", "\xe2\x96\x80",
    "\xce\xb1",     "\xc3\x9f",     "\xce\x93",     "\xcf\x80",     "\xce\xa3",     "\xcf\x83",
    "\xc2\xb5",     "\xcf\x84",     "\xce\xa6",     "\xce\x98",     "\xce\xa9",     "\xce\xb4",
    "\xe2\x88\x9e", "\xcf\x86",     "\xce\xb5",     "\xe2\x88\xa9", "\xe2\x89\xa1", "\xc2\xb1",
    "\xe2\x89\xa5", "\xe2\x89\xa4", "\xe2\x8c\xa0", "\xe2\x8c\xa1", "\xc3\xb7",     "\xe2\x89\x88",
    "\xc2\xb0",     "\xe2\x88\x99", "\xc2\xb7",     "\xe2\x88\x9a", "\xe2\x81\xbf", "\xc2\xb2",
    "\xe2\x96\xa0", "\xc2\xa0",
};

constexpr std::array<int, 8> kAnsiOfDos = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int kAnsiForeground = 30;
constexpr int kAnsiBrightForeground = 90;
constexpr int kAnsiBackground = 40;
constexpr int kAnsiBlink = 5;
constexpr std::uint8_t kForegroundMask = 0x0F;
constexpr std::uint8_t kBrightBit = 0x08;
constexpr std::uint8_t kBlinkBit = 0x80;
constexpr int kBackgroundShift = 4;

constexpr std::string_view kCsi = "\x1b[";
constexpr std::string_view kResetAttributes = "\x1b[0m";
constexpr std::uint8_t kTerminalOwnColours = 0x07;  // the DOS default: grey on black
constexpr int kDosLightGrey = 7;
constexpr std::string_view kNewLine = "\r\n";

}  // namespace

std::string ToHostText(std::string_view screen_bytes) {
  std::string out;
  AppendHostText(out, screen_bytes);
  return out;
}

void AppendHostText(std::string& out, std::string_view screen_bytes) {
  // Most rows are plain ASCII, which is its own host text.
  if (std::all_of(screen_bytes.begin(), screen_bytes.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b >= kControlGlyphs.size() && b < 0x7F;
      })) {
    out.append(screen_bytes);
    return;
  }
  out.reserve(out.size() + screen_bytes.size());
  for (char ch : screen_bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < kControlGlyphs.size()) {
      out.append(kControlGlyphs[b]);
    } else if (b == 0x7F) {
      out.append(kDeleteGlyph);
    } else if (b >= 0x80) {
      out.append(kHighGlyphs[b - 0x80]);
    } else {
      out.push_back(ch);
    }
  }
}

void StdoutSink::Write(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    host_native::NoteOutputFailure();
  pending_ += text.size();
}

void StdoutSink::Flush() {
  if (pending_ > 0 && log_ != nullptr) {
    log_->Count(HostCall::kOutput);
    log_->Record(RecordOp::kOutput, 1, static_cast<std::uint32_t>(pending_), 0);
  }
  pending_ = 0;
  if (std::fflush(stdout) != 0) host_native::NoteOutputFailure();
}

std::size_t StdoutSink::WriteNow(std::string_view text) {
  if (pending_ > 0 || host_native::StdioHoldsBytes()) return 0;
  const std::size_t done = now_.Write(text);
  if (done > 0 && log_ != nullptr) {
    log_->Count(HostCall::kOutput);
    log_->Record(RecordOp::kOutput, 1, static_cast<std::uint32_t>(done), 0);
  }
  return done;
}

std::size_t StderrSink::WriteNow(std::string_view text) {
  if (host_native::StdioHoldsBytes()) return 0;
  return now_.Write(text);
}

void StderrSink::Write(std::string_view text) {
  if (std::fflush(stdout) != 0) host_native::NoteOutputFailure();
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size())
    host_native::NoteOutputFailure();
}

void StderrSink::Flush() {
  if (std::fflush(stderr) != 0) host_native::NoteOutputFailure();
}

int AnsiColorOf(int dos_color) {
  return kAnsiOfDos[dos_color & 7];
}

std::string AnsiAttributeSequence(std::uint8_t attr) {
  int fg = attr & kForegroundMask;
  int bg = (attr >> kBackgroundShift) & 7;
  std::string s(kCsi);
  s += '0';
  if (fg != kDosLightGrey) {
    s += ';';
    s += std::to_string(((fg & kBrightBit) ? kAnsiBrightForeground : kAnsiForeground) +
                        AnsiColorOf(fg));
  }
  if (bg != 0) {
    s += ';';
    s += std::to_string(kAnsiBackground + AnsiColorOf(bg));
  }
  if (attr & kBlinkBit) {
    s += ';';
    s += std::to_string(kAnsiBlink);
  }
  s += 'm';
  return s;
}

std::string AnsiRowText(const ScreenRow& row) {
  std::size_t end = TextScreen::RowText(row).size();
  std::string out;
  std::optional<std::uint8_t> attr;
  for (std::size_t i = 0; i < end; ++i) {
    const ScreenCell& cell = row[i];
    if (attr != cell.attr && (attr || cell.attr != kTerminalOwnColours)) {
      out += AnsiAttributeSequence(cell.attr);
      attr = cell.attr;
    }
    out += ToHostText(std::string_view(&cell.ch, 1));
  }
  if (attr && *attr != kTerminalOwnColours) out += kResetAttributes;
  return out;
}

// --- AnsiRenderer ------------------------------------------------------------

void AnsiRenderer::SelectAttribute(std::uint8_t attr) {
  if (attr_ == attr) return;
  // A terminal that shows its own colours already shows the DOS default.
  if (!attr_ && attr == kTerminalOwnColours) {
    attr_ = attr;
    return;
  }
  sink_.Write(AnsiAttributeSequence(attr));
  attr_ = attr;
}

void AnsiRenderer::MoveTo(int col) {
  if (col == col_) return;
  sink_.Write(std::string(kCsi) + std::to_string(col + 1) + "G");
  col_ = col;
}

bool AnsiRenderer::Composed(const TextScreen& screen) const {
  return screen.PlainText() || screen.CursorRowStream() == OutputStream::kError;
}

void AnsiRenderer::WriteComposed(const TextScreen& screen, const ScreenRow& row, bool wrapped) {
  const bool error = screen.CursorRowStream() == OutputStream::kError;
  TextSink& sink = error ? error_sink_ : sink_;
  const bool colour = !screen.PlainText() && (!error || error_colour_);
  if (!colour && wrapped && screen.WholeLines()) {
    // The line goes on in the next row: all 80 cells, blanks too, no line end.
    std::string cells;
    cells.reserve(row.size());
    for (const ScreenCell& c : row) cells.push_back(c.ch);
    sink.Write(ToHostText(cells));
    joining_ = true;
    return;
  }
  joining_ = false;
  if (attr_) {
    // Back to the terminal's own colours before a line that sets its own (on
    // a terminal that shows both streams, the error line too).
    if (*attr_ != kTerminalOwnColours) sink_.Write(kResetAttributes);
    attr_.reset();
    sink_.Flush();
  }
  sink.Write((colour ? AnsiRowText(row) : ToHostText(TextScreen::RowText(row))) +
             std::string(colour ? kNewLine : "\n"));
  sink.Flush();
}

void AnsiRenderer::Cleared(const TextScreen&) {
  // The model is cleared, as the DOS program clears its screen; the user's
  // terminal is not. The next row starts where the terminal's cursor is,
  // taken to be the start of a line.
  col_ = 0;
}

void AnsiRenderer::CellWritten(const TextScreen& screen, int, int col, ScreenCell cell) {
  if (Composed(screen)) return;
  MoveTo(col);
  SelectAttribute(cell.attr);
  sink_.Write(ToHostText(std::string_view(&cell.ch, 1)));
  ++col_;  // at column 80 the terminal holds the wrap until the row is completed
}

void AnsiRenderer::CursorMoved(const TextScreen& screen, int, int col) {
  // The program moves the cursor only within a row.
  if (Composed(screen)) return;
  MoveTo(col);
}

void AnsiRenderer::RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) {
  if (Composed(screen)) {
    WriteComposed(screen, row, wrapped);
    return;
  }
  // A carriage return ends a wrap the terminal holds at column 80, so a
  // wrapped row and a line feed both give exactly one new line.
  sink_.Write(kNewLine);
  col_ = 0;
  sink_.Flush();
}

void AnsiRenderer::Flush(const TextScreen& screen) {
  if (Composed(screen) && (screen.CurrentRowTouched() || joining_)) {
    WriteComposed(screen, screen.Row(screen.CursorRow()), false);
  }
  if (attr_) {
    if (*attr_ != kTerminalOwnColours) sink_.Write(kResetAttributes);
    attr_.reset();
  }
  if (col_ != 0) {
    // Leave the terminal at the start of a line for whatever comes next.
    sink_.Write(kNewLine);
    col_ = 0;
  }
  sink_.Flush();
  error_sink_.Flush();
}

void AnsiRenderer::ResetColour() {
  if (!attr_) return;
  if (*attr_ != kTerminalOwnColours) sink_.Write(kResetAttributes);
  attr_.reset();
  sink_.Flush();
}

// --- PlainRenderer -----------------------------------------------------------

void PlainRenderer::Cleared(const TextScreen&) {
  // A log keeps what was printed; a row in progress that a clear wipes out was
  // never complete and is not shown.
  flushed_.reset();
}

void PlainRenderer::RowCompleted(const TextScreen& screen, const ScreenRow& row, bool wrapped) {
  if (wrapped && screen.WholeLines()) {
    // The line goes on in the next row: all 80 cells, blanks too, no line end.
    std::string cells;
    cells.reserve(row.size());
    for (const ScreenCell& c : row) cells.push_back(c.ch);
    SinkOf(screen).Write(ToHostText(cells));
    flushed_.reset();
    return;
  }
  TextScreen::RowTextInto(row, text_);
  bool already_shown = flushed_ && *flushed_ == text_;
  flushed_.reset();
  if (already_shown) return;
  TextSink& sink = SinkOf(screen);
  line_.clear();
  AppendHostText(line_, text_);
  line_.push_back('\n');
  sink.Write(line_);
  sink.Flush();
}

void PlainRenderer::Flush(const TextScreen& screen) {
  if (screen.CurrentRowTouched()) {
    std::string text = TextScreen::RowText(screen.Row(screen.CursorRow()));
    if (flushed_ != text) {
      SinkOf(screen).Write(ToHostText(text) + "\n");
      flushed_ = text;
    }
  }
  sink_.Flush();
  error_sink_.Flush();
}

}  // namespace postcull
