#include "terminal/screen.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vterm.h>

#include "base/text.hpp"
#include "vterm_reference.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_screen_test {

namespace {

using terminal::Color;
using terminal::MouseEncoding;
using terminal::MouseMode;
using terminal::Screen;

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}\r\n", i);
  return out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The same characters, widths, colours, attributes and protection in every cell, and the cursor
// in the same place.
bool same_cells(const terminal::Snapshot& a, const terminal::Snapshot& b) {
  if (a.rows != b.rows || a.columns != b.columns || a.cursor.row != b.cursor.row ||
      a.cursor.column != b.cursor.column) {
    return false;
  }
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    const terminal::Cell& x = a.cells[i];
    const terminal::Cell& y = b.cells[i];
    if (x.text() != y.text() || x.width != y.width || !x.same_style(y) || x.protected_cell != y.protected_cell) {
      return false;
    }
  }
  return true;
}

// The output as libvterm's own screen must be given it to show what the terminal's screen shows:
// that one saves and restores the cursor on "CSI s" and "CSI u" as on DECSC and DECRC, and
// libvterm reads them otherwise.
std::string dec_saves(std::string output) {
  for (const auto& [ansi, dec] : {std::pair{"\x1b[s", "\x1b" "7"}, std::pair{"\x1b[u", "\x1b" "8"}}) {
    for (std::size_t at = output.find(ansi); at != std::string::npos; at = output.find(ansi, at)) {
      output.replace(at, 3, dec);
    }
  }
  return output;
}

// The live screen and the screen with every line of the scrollback in view.
std::pair<terminal::Snapshot, terminal::Snapshot> views(Screen& screen) {
  std::pair<terminal::Snapshot, terminal::Snapshot> out{screen.snapshot(), {}};
  screen.set_scrollback(screen.scrollback_lines());
  out.second = screen.snapshot();
  screen.set_scrollback(0);
  return out;
}

TEST(TerminalScreen, ScrollbackHoldsTheLast500LinesAndClampsTheOffset) {
  Screen screen(28, 90, 500);
  screen.feed(numbered_lines(1, 2000));
  EXPECT_EQ(screen.scrollback_lines(), 500u);
  EXPECT_EQ(first_line(screen.text()), "1974");

  screen.set_scrollback(10000);
  EXPECT_EQ(screen.scrollback(), 500u);
  EXPECT_EQ(first_line(screen.text()), "1474");

  screen.set_scrollback(3);
  EXPECT_EQ(first_line(screen.text()), "1971");
  // New output does not move a scrolled-back view off the lines it shows.
  screen.feed(numbered_lines(2001, 2002));
  EXPECT_EQ(screen.scrollback(), 5u);
  EXPECT_EQ(first_line(screen.text()), "1971");

  screen.set_scrollback(0);
  EXPECT_EQ(first_line(screen.text()), "1976");
}

TEST(TerminalScreen, AlternateScreenHasNoScrollbackAndKeepsTheMainOffset) {
  Screen screen(10, 40, 500);
  screen.feed(numbered_lines(1, 100));
  screen.set_scrollback(20);
  screen.feed("\x1b[?1049h\x1b[Hfull screen app");
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_EQ(screen.scrollback(), 0u);
  screen.set_scrollback(5);
  EXPECT_EQ(screen.scrollback(), 0u);
  EXPECT_EQ(first_line(screen.text()), "full screen app");

  screen.feed("\x1b[?1049l");
  EXPECT_FALSE(screen.alternate_screen());
  // The output that arrived while the view was scrolled back was not pushed into history.
  EXPECT_EQ(screen.scrollback(), 20u);
}

TEST(TerminalScreen, TracksTheInputModesThatTheViewEncodes) {
  struct Case {
    std::vector<std::string> chunks;
    bool application_cursor;
    bool bracketed_paste;
    MouseMode mouse;
    MouseEncoding encoding;
    // What the emulator shows of the output, where it tells how the sequence was read.
    std::optional<std::string> shown = std::nullopt;
  };
  const Case cases[] = {
      {{"\x1b[?1h"}, true, false, MouseMode::None, MouseEncoding::Default},
      {{"\x1b[?1h", "\x1b[?1l"}, false, false, MouseMode::None, MouseEncoding::Default},
      {{"\x1b[?2004h"}, false, true, MouseMode::None, MouseEncoding::Default},
      {{"\x1b[?1000;1006h"}, false, false, MouseMode::PressRelease, MouseEncoding::Sgr},
      {{"\x1b[?9h"}, false, false, MouseMode::Press, MouseEncoding::Default},
      {{"\x1b[?1003h\x1b[?1005h"}, false, false, MouseMode::AnyMotion, MouseEncoding::Utf8},
      // a sequence cut between two reads
      {{"text\x1b[?10", "02;20", "04h more"}, false, true, MouseMode::ButtonMotion, MouseEncoding::Default},
      {{"\x1b", "[", "?", "1", "h"}, true, false, MouseMode::None, MouseEncoding::Default},
      // turning off a mode that is not the current one changes nothing
      {{"\x1b[?1002h\x1b[?1000l"}, false, false, MouseMode::ButtonMotion, MouseEncoding::Default},
      {{"\x1b[?1006h\x1b[?1005l"}, false, false, MouseMode::None, MouseEncoding::Sgr},
      // full reset, soft reset, and sequences that only look similar
      {{"\x1b[?1;2004;1000h\x1b" "c"}, false, false, MouseMode::None, MouseEncoding::Default},
      {{"\x1b[?1;2004h\x1b[!p"}, false, true, MouseMode::None, MouseEncoding::Default},
      {{"\x1b[1h\x1b[?1$h\x1b[?2004\x18h"}, false, false, MouseMode::None, MouseEncoding::Default},
      // thirty modes in one sequence, as xterm keeps them, and the rest ignored
      {{"\x1b[?1" + repeated(";1000", 27) + ";2004;1006;1002h"},
       true, true, MouseMode::PressRelease, MouseEncoding::Sgr},
      // Only a leading "?" makes a sequence private. A leader byte after a parameter byte, or a
      // parameter byte after an intermediate, ends the sequence there: it sets nothing, and what
      // follows is text.
      {{"\x1b[1;?2004h"}, false, false, MouseMode::None, MouseEncoding::Default, "2004h"},
      {{"\x1b[?20?04h"}, false, false, MouseMode::None, MouseEncoding::Default, "04h"},
      {{"\x1b[?1;?1000h"}, false, false, MouseMode::None, MouseEncoding::Default, "1000h"},
      {{"\x1b[?1;", "?1000h"}, false, false, MouseMode::None, MouseEncoding::Default, "1000h"},
      {{"\x1b[?1000>h"}, false, false, MouseMode::None, MouseEncoding::Default, "h"},
      {{"\x1b[?1 1h"}, false, false, MouseMode::None, MouseEncoding::Default, "h"},
      {{"\x1b[1;?2004h\x1b[?1h"}, true, false, MouseMode::None, MouseEncoding::Default, "2004h"},
      // two leaders, or another one than "?": a sequence the emulator passes over
      {{"\x1b[??2004h"}, false, false, MouseMode::None, MouseEncoding::Default, ""},
      {{"\x1b[?>1;1000h"}, false, false, MouseMode::None, MouseEncoding::Default, ""},
      {{"\x1b[?1h\x1b[>!p\x1b[>1l"}, true, false, MouseMode::None, MouseEncoding::Default, ""},
  };
  for (const Case& c : cases) {
    Screen screen(28, 90, 500);
    std::string joined;
    for (const std::string& chunk : c.chunks) {
      screen.feed(chunk);
      joined += chunk;
    }
    SCOPED_TRACE(joined);
    EXPECT_EQ(screen.application_cursor(), c.application_cursor);
    EXPECT_EQ(screen.bracketed_paste(), c.bracketed_paste);
    EXPECT_EQ(screen.mouse_mode(), c.mouse);
    EXPECT_EQ(screen.mouse_encoding(), c.encoding);
    const auto snap = screen.snapshot();
    EXPECT_EQ(snap.application_cursor, c.application_cursor);
    EXPECT_EQ(snap.mouse_mode, c.mouse);
    if (c.shown) {
      EXPECT_EQ(screen.text(), *c.shown);
    }
  }
}

TEST(TerminalScreen, SnapshotCarriesCellsCursorAndAttributes) {
  Screen screen(5, 20, 500);
  screen.feed("\x1b[1;31mA\x1b[0m\xe4\xb8\x96\x1b[7;38;2;1;2;3;48;5;200mz\x1b[0m\r\ne\xcc\x81\x1b[?25l");
  const auto snap = screen.snapshot();
  ASSERT_EQ(snap.rows, 5);
  ASSERT_EQ(snap.columns, 20);
  EXPECT_EQ(snap.cell(0, 0)->text(), "A");
  EXPECT_TRUE(snap.cell(0, 0)->bold);
  EXPECT_EQ(snap.cell(0, 0)->fg(), Color::indexed(1));
  EXPECT_EQ(snap.cell(0, 1)->text(), "\xe4\xb8\x96");
  EXPECT_TRUE(snap.cell(0, 1)->is_wide());
  EXPECT_TRUE(snap.cell(0, 2)->is_wide_continuation());
  EXPECT_EQ(snap.cell(0, 3)->text(), "z");
  EXPECT_TRUE(snap.cell(0, 3)->inverse);
  EXPECT_EQ(snap.cell(0, 3)->fg(), Color::rgb(1, 2, 3));
  EXPECT_EQ(snap.cell(0, 3)->bg(), Color::indexed(200));
  EXPECT_EQ(snap.cell(0, 4)->bg().kind, Color::Kind::Default);
  EXPECT_EQ(snap.cell(1, 0)->text(), "e\xcc\x81");
  EXPECT_EQ(snap.cell(5, 0), nullptr);
  EXPECT_EQ(snap.cell(0, 20), nullptr);
  EXPECT_EQ(snap.cursor.row, 1);
  EXPECT_EQ(snap.cursor.column, 1);
  EXPECT_TRUE(snap.hide_cursor);
  EXPECT_EQ(snap.text(), "A\xe4\xb8\x96z\ne\xcc\x81");

  // A copy does not follow the screen afterwards.
  screen.feed("\x1b[H\x1b[2J");
  EXPECT_EQ(snap.cell(0, 0)->text(), "A");
  EXPECT_EQ(screen.text(), "");
}

TEST(TerminalScreen, CellsKeepEveryAttributeAndCharacterAtItsLimits) {
  Screen screen(3, 20, 500);
  // Full-range colours, every attribute, an astral wide character and two combining marks.
  screen.feed("\x1b[1;3;4:3;5;9;38;2;255;128;0;48;2;255;255;255mA\x1b[0m"
              "\x1b[38;5;255;48;5;0m\xf0\x9f\x98\x80\x1b[0m"
              "e\xcc\x81\xcc\xa3\x1b[1\"q\xf4\x8f\xbf\xbf");
  const auto snap = screen.snapshot();
  const terminal::Cell& a = *snap.cell(0, 0);
  EXPECT_EQ(a.text(), "A");
  EXPECT_TRUE(a.bold && a.italic && a.blink && a.strike);
  EXPECT_FALSE(a.inverse || a.protected_cell);
  EXPECT_EQ(a.underline, 3u);
  EXPECT_EQ(a.fg(), Color::rgb(255, 128, 0));
  EXPECT_EQ(a.bg(), Color::rgb(255, 255, 255));
  const terminal::Cell& face = *snap.cell(0, 1);
  EXPECT_EQ(face.text(), "\xf0\x9f\x98\x80");
  EXPECT_TRUE(face.is_wide());
  EXPECT_EQ(face.fg(), Color::indexed(255));
  EXPECT_EQ(face.bg(), Color::indexed(0));
  EXPECT_FALSE(face.bold);
  EXPECT_EQ(snap.cell(0, 3)->text(), "e\xcc\x81\xcc\xa3");
  EXPECT_EQ(snap.cell(0, 3)->fg().kind, Color::Kind::Default);
  // The highest code point, written while protected from selective erasure.
  EXPECT_EQ(snap.cell(0, 4)->text(), "\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(snap.cell(0, 4)->protected_cell);
}

TEST(TerminalScreen, CellsShareAStyleWhenEveryColourAndAttributeMatches) {
  using terminal::Cell;
  Cell styled;
  styled.set_character(0, U'a');
  styled.set_fg(Color::rgb(10, 20, 30));
  styled.set_bg(Color::indexed(200));
  styled.bold = 1;
  styled.underline = 2;
  struct Case {
    const char* change;
    void (*apply)(Cell&);
    bool same;
  };
  const Case cases[] = {
      {"nothing", [](Cell&) {}, true},
      {"another character and marks", [](Cell& c) { c.set_character(0, U'\U0010FFFF'); c.set_character(1, 0x301); }, true},
      {"the width", [](Cell& c) { c.width = 2; }, true},
      {"the protection", [](Cell& c) { c.protected_cell = 1; }, true},
      {"the lowest bit of the foreground", [](Cell& c) { c.set_fg(Color::rgb(10, 20, 31)); }, false},
      {"the highest bit of the foreground", [](Cell& c) { c.set_fg(Color::rgb(138, 20, 30)); }, false},
      {"the kind of the foreground", [](Cell& c) { c.set_fg(Color::indexed(30)); }, false},
      {"a default foreground", [](Cell& c) { c.set_fg(Color{}); }, false},
      {"the background's index", [](Cell& c) { c.set_bg(Color::indexed(201)); }, false},
      {"the kind of the background", [](Cell& c) { c.set_bg(Color::rgb(0, 0, 200)); }, false},
      {"bold", [](Cell& c) { c.bold = 0; }, false},
      {"italic", [](Cell& c) { c.italic = 1; }, false},
      {"inverse", [](Cell& c) { c.inverse = 1; }, false},
      {"blink", [](Cell& c) { c.blink = 1; }, false},
      {"strike", [](Cell& c) { c.strike = 1; }, false},
      {"the underline", [](Cell& c) { c.underline = 3; }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.change);
    Cell other = styled;
    test.apply(other);
    EXPECT_EQ(styled.same_style(other), test.same);
    EXPECT_EQ(other.same_style(styled), test.same);
  }
}

TEST(TerminalScreen, ACopyIntoAnEarlierCopyMatchesAFreshOne) {
  Screen screen(6, 30, 500);
  terminal::Snapshot kept;
  for (int round = 0; round < 3; ++round) {
    screen.feed(fmt::format("\x1b[3{}mround {}\x1b[0m\r\n\x1b[?2004h", round, round));
    // Larger, smaller, then larger again than the copy it reuses.
    screen.set_size(round == 1 ? 4 : 8, round == 1 ? 20 : 40);
    screen.snapshot_into(kept);
    const auto fresh = screen.snapshot();
    EXPECT_EQ(kept.rows, fresh.rows);
    EXPECT_EQ(kept.columns, fresh.columns);
    EXPECT_EQ(kept.cells.size(), fresh.cells.size());
    EXPECT_EQ(kept.formatted(), fresh.formatted()) << "round " << round;
  }
}

TEST(TerminalScreen, FormattedStateRebuildsTheSamePictureOnAnEmptyTerminal) {
  Screen source(6, 30, 500);
  source.feed(numbered_lines(1, 40));
  source.feed("\x1b[2;5H\x1b[1;4;32mgreen\x1b[0;44m  \x1b[0m\xe4\xb8\x96x\x1b[38;5;99;48;2;9;8;7mrgb");
  // Every attribute and two colours by components: a change of the pen of eighteen parameters.
  source.feed("\x1b[3;2H\x1b[1;3;21;5;7;9m\x1b[38;2;1;2;3;48;2;4;5;6mstyled\x1b[0m");
  source.feed("\x1b[6;30Hq\x1b[4;7H\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  for (std::size_t offset : {0u, 3u}) {
    SCOPED_TRACE(offset);
    source.set_scrollback(offset);
    const auto original = source.snapshot();
    Screen copy(6, 30, 500);
    copy.feed(original.formatted());
    const auto rebuilt = copy.snapshot();
    ASSERT_EQ(rebuilt.cells.size(), original.cells.size());
    for (std::uint16_t r = 0; r < original.rows; ++r) {
      for (std::uint16_t c = 0; c < original.columns; ++c) {
        const auto& a = *original.cell(r, c);
        const auto& b = *rebuilt.cell(r, c);
        SCOPED_TRACE(fmt::format("cell {},{}", r, c));
        EXPECT_EQ(a.text(), b.text());
        EXPECT_EQ(a.width, b.width);
        if (a.has_contents() || a.bg().kind != Color::Kind::Default) {
          EXPECT_TRUE(a.same_style(b));
        }
      }
    }
    EXPECT_EQ(rebuilt.cursor.row, original.cursor.row);
    EXPECT_EQ(rebuilt.cursor.column, original.cursor.column);
    EXPECT_TRUE(rebuilt.application_cursor);
    EXPECT_TRUE(rebuilt.bracketed_paste);
    EXPECT_EQ(rebuilt.mouse_mode, MouseMode::ButtonMotion);
    EXPECT_EQ(rebuilt.mouse_encoding, MouseEncoding::Sgr);
    EXPECT_FALSE(rebuilt.hide_cursor);
    EXPECT_EQ(rebuilt.text(), original.text());
  }
}

// Formatting that reuses the rows of the screen before writes what a fresh formatting writes,
// whatever changed between the two.
TEST(TerminalScreen, FormattingWithKeptRowsWritesWhatAFreshFormattingWrites) {
  struct Step {
    const char* name;
    std::string feed;
    std::uint16_t rows = 0, columns = 0;  // a resize before the feed when not 0
    std::size_t offset = 0;
  };
  const std::vector<Step> steps = {
      {"painted", numbered_lines(1, 12) + "\x1b[1;1H\x1b[31;44mred\x1b[0m\x1b[3;2H\x1b[1mbold\x1b[0m x"},
      {"nothing changed", ""},
      {"one row changed", "\x1b[8;1H\x1b[32mline\x1b[0m"},
      // The pen that row 3 starts from changes while its cells do not.
      {"style at a row's end carried into the next", "\x1b[2;40H\x1b[35mz\x1b[0m"},
      {"style change at a row's start", "\x1b[3;1H\x1b[1;35m \x1b[0m"},
      {"erased in colour", "\x1b[5;1H\x1b[46m\x1b[K\x1b[0m"},
      {"scrolled", "\x1b[8;1H" + numbered_lines(40, 44)},
      {"scrolled back", "", 0, 0, 3},
      {"live again", "", 0, 0, 0},
      {"wide characters", "\x1b[6;3H\xe4\xb8\x96\xe7\x95\x8c\x1b[6;39H\xe4\xb8\x96"},
      {"a wide character's half overwritten", "\x1b[6;4Hq"},
      {"narrower", "", 8, 30},
      {"wider and taller", "\x1b[9;1Hafter", 10, 50},
      {"modes and cursor", "\x1b[?1h\x1b[?2004h\x1b[?1000h\x1b[4;9H"},
      {"alternate screen", "\x1b[?1049h\x1b[2;2H\x1b[7malt\x1b[0m"},
      {"main screen again", "\x1b[?1049l"},
  };
  Screen screen(8, 40, 500);
  terminal::FormattedRows kept;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.rows != 0) screen.set_size(step.rows, step.columns);
    screen.feed(step.feed);
    screen.set_scrollback(step.offset);
    const auto snapshot = screen.snapshot();
    EXPECT_EQ(snapshot.formatted(kept), snapshot.formatted());
  }
}

TEST(TerminalScreen, ResizeKeepsTheLinesThatLeaveAndReturn) {
  Screen screen(10, 40, 500);
  screen.feed(numbered_lines(1, 30));
  screen.feed("tail");
  screen.set_size(4, 40);
  EXPECT_EQ(screen.rows(), 4);
  EXPECT_EQ(screen.snapshot().cells.size(), 4u * 40u);
  EXPECT_EQ(screen.text(), "28\n29\n30\ntail");
  screen.set_size(10, 50);
  EXPECT_EQ(first_line(screen.text()), "22");
  EXPECT_EQ(screen.snapshot().cursor.row, 9);

  // A wide character cut off by a narrower screen is not shown as half a character.
  Screen wide(3, 30, 500);
  wide.feed(std::string(19, '.') + "\xe4\xb8\x96\r\n\r\n\r\n");
  wide.set_size(3, 20);
  wide.set_scrollback(1);
  const auto snap = wide.snapshot();
  EXPECT_EQ(snap.text(), std::string(19, '.'));
  EXPECT_FALSE(snap.cell(0, 19)->is_wide());
  // Growing taller brings that line back from the scrollback onto the live screen, where the
  // character no longer fits in the last column.
  wide.set_size(6, 20);
  const auto grown = wide.snapshot();
  EXPECT_EQ(first_line(grown.text()), std::string(19, '.'));
  EXPECT_FALSE(grown.cell(0, 19)->is_wide());
  wide.feed("\x1b[1;20Hx");
  EXPECT_EQ(first_line(wide.text()), std::string(19, '.') + "x");
}

// libvterm moves lines to and from the scrollback only for the screen shown; the main screen
// under a full-screen program must come back as if it had been shown through the resizes.
TEST(TerminalScreen, AResizeBetweenTheHalvesOfACutSequenceShowsNoneOfIt) {
  struct Case {
    const char* name;
    std::string before, after;
    std::string text;
  };
  const Case cases[] = {
      {"control sequence", "ab\x1b[3", "1mred", "abred"},
      {"lone escape", "x\x1b", "[1mB", "xB"},
      {"escape with an intermediate", "\x1b(", "0q\x1b(B", "\xe2\x94\x80"},
      {"window title", "\x1b]2;a ti", "tle\x07text", "text"},
      {"title past the kept bytes", "\x1b]2;" + std::string(1000, 't'), "t\x1b\\ok", "ok"},
      {"escape inside a title", "\x1b]2;title\x1b", "\\after", "after"},
      {"line feed inside a sequence", "a\x1b[3\n", "1mX", "a\n X"},
      {"character", "\xe4\xb8", "\x96!", "\xe4\xb8\x96!"},
  };
  for (const Case& c : cases) {
    Screen screen(10, 40, 500);
    screen.feed(c.before);
    screen.set_size(8, 30);
    screen.feed(c.after);
    EXPECT_EQ(screen.text(), c.text) << c.name;
  }
  Screen screen(10, 40, 500);
  screen.feed("ab\x1b[3");
  screen.set_size(8, 30);
  screen.feed("1mred");
  EXPECT_EQ(screen.snapshot().cell(0, 2)->fg(), Color::indexed(1));
}

TEST(TerminalScreen, ResizesUnderAFullScreenProgramKeepTheMainScreensLinesInOrder) {
  struct Size {
    std::uint16_t rows, columns;
  };
  struct Case {
    const char* name;
    std::vector<Size> before;  // while the main screen shows
    std::vector<Size> during;  // while the alternate screen shows
    int mode;                  // the switch between the screens
  };
  const Case cases[] = {
      {"smaller", {}, {{4, 40}}, 1049},
      {"larger after smaller", {{4, 40}}, {{10, 40}}, 1049},
      {"smaller then larger", {}, {{4, 40}, {3, 20}, {10, 40}}, 1049},
      {"without the cursor's save", {}, {{5, 40}, {10, 40}}, 1047},
      {"taller", {}, {{14, 40}, {10, 40}}, 1047},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(10, 40, 500);
    screen.feed(numbered_lines(1, 30) + "$ ");
    const std::string original = screen.text();
    for (Size size : c.before) screen.set_size(size.rows, size.columns);
    screen.feed(fmt::format("\x1b[?{}h\x1b[H\x1b[2Jfull screen", c.mode));
    ASSERT_TRUE(screen.alternate_screen());
    for (Size size : c.during) screen.set_size(size.rows, size.columns);
    screen.feed(fmt::format("\x1b[?{}l", c.mode));
    ASSERT_FALSE(screen.alternate_screen());
    screen.set_size(10, 40);
    EXPECT_EQ(screen.text(), original);
    if (c.mode == 1049) {
      EXPECT_EQ(screen.snapshot().cursor.row, 9);
    }
    EXPECT_EQ(screen.scrollback_lines(), 21u);
    screen.set_scrollback(21);
    EXPECT_EQ(first_line(screen.text()), "1");
  }
}

// "Erase saved lines" empties the scrollback at the point where it stands in the output: the
// lines scrolled out before it go, those after it stay, however the output is cut.
TEST(TerminalScreen, EraseSavedLinesEmptiesTheScrollbackWhereItStands) {
  const std::string output = numbered_lines(1, 40) + "\x1b[H\x1b[2J\x1b[3J" + numbered_lines(41, 47);
  for (std::size_t cut : {std::size_t{0}, output.find("[3J") + 1, output.find("[3J") + 2}) {
    SCOPED_TRACE(cut);
    Screen screen(5, 40, 500);
    screen.set_scrollback(2);
    screen.feed(output.substr(0, cut));
    screen.feed(output.substr(cut));
    EXPECT_EQ(screen.scrollback_lines(), 3u);
    screen.set_scrollback(500);
    EXPECT_EQ(first_line(screen.text()), "41");
  }
  // Other parameters of the erasure leave the scrollback alone.
  Screen screen(5, 40, 500);
  screen.feed(numbered_lines(1, 40) + "\x1b[2J\x1b[?3J\x1b[>3J");
  EXPECT_EQ(screen.scrollback_lines(), 36u);
}

TEST(TerminalScreen, AnswersTheProgramsQueries) {
  Screen screen(28, 90, 500);
  screen.feed("abc\x1b[6n");
  EXPECT_EQ(screen.take_replies(), "\x1b[1;4R");
  EXPECT_EQ(screen.take_replies(), "");
}

// A repeat request before the program printed anything repeats a blank: libvterm alone never
// returns from it.
TEST(TerminalScreen, ARepeatBeforeAnyCharacterEnds) {
  Screen screen(5, 20, 500);
  screen.feed("\x1b[3bab\x1b[2b");
  EXPECT_EQ(screen.text(), "   abbb");
  EXPECT_EQ(screen.snapshot().cursor.column, 7);
}

// Feeds `output` to a screen of three rows, cut in two at every byte, and expects its first row
// and the cursor's column.
void expect_however_cut(std::uint16_t columns, const std::string& output, const std::string& first_row,
                        std::uint16_t column) {
  for (std::size_t cut = 0; cut <= output.size(); ++cut) {
    SCOPED_TRACE(cut);
    Screen screen(3, columns, 10);
    screen.feed(std::string_view(output).substr(0, cut));
    screen.feed(std::string_view(output).substr(cut));
    EXPECT_EQ(first_line(screen.text()), first_row);
    EXPECT_EQ(screen.snapshot().cursor.column, column);
  }
}

// libvterm steps a repeat by the width of the character it repeats, and never ends one after a
// character of no width. Such a repeat is ignored, as xterm ignores it, however the output is cut;
// after a character with a width it repeats that character, also after the alignment test, which
// writes E's but leaves the character to repeat as it was, and after a C1 control that came as
// text, which is dropped (below).
TEST(TerminalScreen, ARepeatAfterACharacterOfNoWidthIsIgnored) {
  const struct {
    const char* what;
    std::string output, first_row;
    std::uint16_t column;
  } cases[] = {
      {"a combining mark on its own", "\xcc\x81\x1b[3bz", "z", 1},
      {"a zero-width space", "\xe2\x80\x8b\x1b[5b", "\xe2\x80\x8b", 0},
      {"a control that came as text first", "\xc2\x93\x1b[3bx", "   x", 4},
      {"a control that came as text after a letter", "y\xc2\x93\x1b[2b", "yyy", 3},
      {"the alignment test after a mark", "\xcc\x81\x1b#8\x1b[H\x1b[2b", "EEEEEEEE", 0},
      {"a letter", "a\x1b[3b", "aaaa", 4},
      {"the alignment test after a letter", "q\x1b#8\x1b[H\x1b[2b", "qqEEEEEE", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_however_cut(8, c.output, c.first_row, c.column);
  }
}

// A C1 control that came as a UTF-8 character (U+0080 to U+009F) shows nothing: libvterm took it
// for text of width -1 and stepped its cursor back, off the row from the first column, where it
// set and cleared tab stops outside their memory and lost the next character. However the output
// is cut, the text around it is shown as if it was not there.
TEST(TerminalScreen, AC1ControlThatCameAsTextIsDropped) {
  const struct {
    std::string output, first_row;
    std::uint16_t column;
  } cases[] = {
      {"\xc2\x85x", "x", 1},
      {"\xc2\x9b\x1b[Zx", "x", 1},
      {"\xc2\x93\x1bH\x1b[gx", "x", 1},
      {"\xc2\x80\xc2\x9f\tz", "        z", 9},
      {"ab\xc2\x93" "cd", "abcd", 4},
      {"\xc2\xa0\xc2\x8d\xc3\xa9", "\xc2\xa0\xc3\xa9", 2},
      {"\xe4\xb8\x96\xc2\x90\xe7\x95\x8c", "\xe4\xb8\x96\xe7\x95\x8c", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.output));
    expect_however_cut(12, c.output, c.first_row, c.column);
  }
}

// Fed whole, one byte at a time and cut in two at every byte, `output` shows the same cells and
// reports the same pen as `equivalent` fed whole.
void expect_same_however_cut(const std::string& output, const std::string& equivalent) {
  const std::string asks = "\x1bP$qm\x1b\\";
  Screen expected(3, 40, 10);
  expected.feed(equivalent + asks);
  const terminal::Snapshot shown = expected.snapshot();
  const std::string replies = expected.take_replies();
  const std::string fed = output + asks;
  auto expect = [&](Screen& screen) {
    EXPECT_TRUE(same_cells(screen.snapshot(), shown)) << screen.text() << " rather than " << expected.text();
    EXPECT_EQ(screen.take_replies(), replies);
  };
  {
    Screen screen(3, 40, 10);
    screen.feed(fed);
    expect(screen);
  }
  {
    SCOPED_TRACE("one byte at a time");
    Screen screen(3, 40, 10);
    for (char byte : fed) screen.feed(std::string_view(&byte, 1));
    expect(screen);
  }
  for (std::size_t cut = 1; cut < output.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut at {}", cut));
    Screen screen(3, 40, 10);
    screen.feed(std::string_view(fed).substr(0, cut));
    screen.feed(std::string_view(fed).substr(cut));
    expect(screen);
  }
}

// A control sequence keeps its first thirty parameters, sub-parameters counted, as xterm does, and
// ignores the rest; a colour reads only the parameters that are there, and a number stops at
// 65535, as in xterm. Each output shows and reports the pen as the plainer output beside it does,
// however it is cut. (A palette after the last parameter was read from a value an earlier sequence
// left there, or after the thirtieth, from the field after libvterm's array; a number larger than
// 65535 overflowed, or came out as another number, or as a missing one.)
TEST(TerminalScreen, AControlSequenceKeepsThirtyParametersAndIgnoresTheRest) {
  const struct {
    const char* what;
    std::string output, equivalent;
  } cases[] = {
      {"seventeen: attributes and two colours by components", "\x1b[0;1;3;4;9;38;2;255;0;0;48;2;0;0;255;7;5mX",
       "\x1b[1;3;4;9m\x1b[38;2;255;0;0m\x1b[48;2;0;0;255m\x1b[7;5mX"},
      {"sub-parameters counted, a colour space left empty", "\x1b[1;3;7;4:3;38:2::255:0:0;48:2::0:0:255mX",
       "\x1b[1;3;7m\x1b[4:3m\x1b[38;2;255;0;0m\x1b[48;2;0;0;255mX"},
      {"a colour space given", "\x1b[38:2:0:1:2:3;1mX", "\x1b[38;2;1;2;3;1mX"},
      {"a move of nineteen", "\x1b[3;9" + repeated(";1", 17) + "Hx", "\x1b[3;9Hx"},
      {"thirty, the last kept", "\x1b[" + repeated("0;", 29) + "1mX", "\x1b[1mX"},
      {"thirty-one, the last ignored", "\x1b[" + repeated("0;", 29) + "1;22mX", "\x1b[1mX"},
      {"digits and sub-parameters past the thirtieth",
       "\x1b[" + repeated("0;", 29) + "1;" + std::string(40, '9') + ":3:4mX", "\x1b[1mX"},
      {"a flood of separators with a control inside", "ab\x1b[1" + std::string(45, ';') + "\r;9Cd", "ab\r\x1b[1Cd"},
      {"cut short by an escape", "ab\x1b[1" + std::string(40, ':') + "\x1b[2Ce", "ab\x1b[2Ce"},
      {"a colour cut at the thirtieth", "\x1b[" + repeated("0;", 27) + "38;2;1;2;3mX", "X"},
      {"a sub-parameter cut at the thirtieth", "\x1b[" + repeated("0;", 29) + "4:3mX", "\x1b[4mX"},
      // Moves of the cursor leave the parameters that a palette after the last one would read.
      {"a foreground's palette after the last parameter", "\x1b[2;5;100H\x1b[H\x1b[38mX", "X"},
      {"a background's palette after the last parameter", "\x1b[1;1;5;7H\x1b[H\x1b[1;48mX", "\x1b[1mX"},
      {"a palette after a sixteenth parameter",
       "\x1b[1" + repeated(";1", 15) + ";5;100H\x1b[H\x1b[" + std::string(15, ';') + "38mX", "X"},
      {"a palette as the thirtieth, the last the array holds", "\x1b[" + std::string(29, ';') + "48mX", "X"},
      {"a palette past the thirtieth", "\x1b[" + repeated("0;", 29) + "38;5;100mX", "X"},
      {"a number past 65535", "x\x1b[4294967297Cy", "x\x1b[99Cy"},
      {"the number that stands for a missing one", "x\x1b[2147483647Cy", "x\x1b[99Cy"},
      {"a number of twenty digits", "x\x1b[" + std::string(20, '9') + "Cy", "x\x1b[99Cy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_same_however_cut(c.output, c.equivalent);
  }
}

// The emulator's own cursor stands on the screen (a snapshot's is held to it).
void expect_cursor_on_screen(const Screen& screen) {
  const Screen::EmulatorCursor cursor = screen.emulator_cursor();
  EXPECT_TRUE(cursor.row >= 0 && cursor.row < screen.rows() && cursor.column >= 0 && cursor.column < screen.columns())
      << "the emulator's cursor at " << cursor.row << "," << cursor.column;
}

// Output that once made libvterm read and write outside its memory, each fed whole, a byte at a
// time and cut into three writes at every pair of places: a C1 control inside a control sequence
// with too many parameters; a C1 control whose two bytes come apart around a control, an escape,
// a string or shifted text, before a tab stop is set or cleared; a double-width line on a screen
// one column wide. Each leaves the cursor within the screen and shows what follows it where it
// belongs. (libvterm's decoder keeps a lead byte across ASCII too, but only within one write:
// after "|" the second byte shows as a replacement character or not as the writes fall, so that
// case is held to the bounds alone.)
TEST(TerminalScreen, OutputThatSteppedTheEmulatorOutsideItsMemoryStaysWithinTheScreen) {
  const std::string replacement = "\xef\xbf\xbd";
  const struct {
    const char* what;
    std::uint16_t rows, columns;
    std::string output, first_row;
    std::uint16_t column;
  } cases[] = {
      {"a C1 control inside a sequence of many parameters", 3, 40,
       "\x1b[" + std::string(8, ';') + "\xc2\x93" + std::string(9, ';') + "m", replacement + std::string(9, ';') + "m", 11},
      {"the same with many more parameters after it", 3, 60,
       "\x1b[" + std::string(8, ';') + "\xc2\x93" + std::string(40, ';') + "mx", replacement + std::string(40, ';') + "mx", 43},
      {"a C1 control split by a bell", 3, 12, "\xc2\x07\x97\x1bHab", "ab", 2},
      {"split by a carriage return", 3, 12, "\xc2\r\x97\x1bHab", "ab", 2},
      {"split by a saved cursor", 3, 12, "\xc2\x1b" "7\x97\x1bHab", "ab", 2},
      {"split by a change of the pen", 3, 12, "\xc2\x1b[1m\x97\x1bHab", "ab", 2},
      {"split by a title string", 3, 12, "\xc2\x1b]0;t\x07\x97\x1bHab", "ab", 2},
      {"split by shifted text", 3, 12, "\xc2\x0e?\r\x9a\x1bHab", "ab", 2},
      {"split by a locking shift and a back tab", 3, 12, "\xc2\x1b|\x1b[Z|\x90\x1bH", "", 0},
      {"a tab stop cleared after one", 3, 12, "\xc2\x07\x97\x1b[gab", "ab", 2},
      {"a double-width line on one column", 3, 1, "\x1b#6\x1b[5G\x1bH\tx\x1b[3g", "x", 0},
      {"a double-width line on one column, moved on", 2, 1, "\x1b#6\x1b[D\x1bH\x1b[C\x1b[g", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto expect = [&](Screen& screen) {
      const terminal::Snapshot snap = screen.snapshot();
      if (!c.first_row.empty()) {
        EXPECT_EQ(first_line(screen.text()), c.first_row);
        EXPECT_EQ(snap.cursor.column, c.column);
      }
      expect_cursor_on_screen(screen);
      // The screen grows, shrinks to one cell and grows back, and a tab still lands within it.
      screen.set_size(c.rows + 2, c.columns + 9);
      screen.set_size(1, 1);
      screen.feed("\x1bH\t\x1b[g\x1b#6\x1b" "8z");
      expect_cursor_on_screen(screen);
      screen.set_size(c.rows, c.columns);
      expect_cursor_on_screen(screen);
    };
    {
      Screen screen(c.rows, c.columns, 10);
      screen.feed(c.output);
      expect(screen);
    }
    {
      Screen screen(c.rows, c.columns, 10);
      for (char byte : c.output) screen.feed(std::string_view(&byte, 1));
      expect(screen);
    }
    const std::string_view output = c.output;
    for (std::size_t first = 1; first < output.size(); ++first) {
      for (std::size_t second = first; second < output.size(); ++second) {
        SCOPED_TRACE(fmt::format("cut at {} and {}", first, second));
        Screen screen(c.rows, c.columns, 10);
        screen.feed(output.substr(0, first));
        screen.feed(output.substr(first, second - first));
        screen.feed(output.substr(second));
        expect(screen);
      }
    }
  }
}

// A status-string request is answered the same whether it arrives whole, cut anywhere or one byte
// at a time; one the emulator does not know is answered "not recognised" without its text, and a
// request with controls inside, or left by another escape, is still read as the parser reads it.
TEST(TerminalScreen, AnswersStatusStringRequestsHoweverTheyAreCut) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string output;
    std::string replies;
  };
  const Case cases[] = {
      {"the pen", "\x1b[1;31m\x1bP$qm\x1b\\", "\x1bP1$r1;31m\x1b\\"},
      {"the scroll region, ended by BEL", "\x1b[3;9r\x1bP$qr\x07", "\x1bP1$r3;9r\x1b\\"},
      {"the cursor shape and the protection", "\x1bP$q q\x1b\\\x1bP$q\"q\x1b\\", "\x1bP1$r1 q\x1b\\\x1bP1$r2\"q\x1b\\"},
      {"an unknown request", "\x1bP$qx\x1b\\\x1bP$q\x1b\\\x1bP$qmmmmmmmmmmmmmmmmmmmmmmm\x07",
       "\x1bP0$r\x1b\\\x1bP0$r\x1b\\\x1bP0$r\x1b\\"},
      {"controls inside", "\x1bP$\x00q\r\x7fm\x1b\x0b\\"s, "\x1bP1$rm\x1b\\"},
      {"after an intermediate", "\x1b(P$qm\x1b\\", "\x1bP1$rm\x1b\\"},
      {"in 8-bit controls", "\x1b G\x1bP$qm\x1b\\\x1bP$qx\x1b\\\x1b F\x1bP$qx\x1b\\",
       "\x90" "1$rm\x9c\x90" "0$r\x9c\x1bP0$r\x1b\\"},
      {"abandoned", "\x1bP$qm\x18\x1bP$qm\x1b[6n\x1bP$qx\x1b\x1b[6n", "\x1b[1;1R\x1b[1;1R"},
      {"not a device control string", "\x1bP1$qm\x1b\\\x1b]$qm\x1b\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen whole(28, 90, 500);
    whole.feed(c.output);
    EXPECT_EQ(whole.take_replies(), c.replies);
    Screen bytewise(28, 90, 500);
    for (char byte : c.output) bytewise.feed(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.take_replies(), c.replies) << "one byte at a time";
    for (std::size_t cut = 1; cut < c.output.size(); ++cut) {
      Screen screen(28, 90, 500);
      screen.feed(std::string_view(c.output).substr(0, cut));
      screen.feed(std::string_view(c.output).substr(cut));
      EXPECT_EQ(screen.take_replies(), c.replies) << "cut at " << cut;
    }
  }
}

// The cells are this class's own; libvterm's own screen layer, fed the same output, must show the
// same characters in the same places with the cursor at the same cell.
TEST(TerminalScreen, ShowsWhatLibvtermsOwnScreenShows) {
  static const char* const pieces[] = {
      "\x1b[", "\x1b[?", "1049h", "1049l", "\x1b[2J", "\x1b[K", "\x1b[1K", "\r\n", "\n", "\x1b[99;999H",
      "\x1b[5;10H", "\x1b[10G", "\x1b[3;9r", "\xe4\xb8\x96", "\xe7\x95\x8c", "e\xcc\x81", "\xff\xfe", "\x1b[48;2;1;2;3m",
      "\x1b[7m", "\x1b" "c", "text ", "abc", "\x1b[M", "\x1b[L", "\x1b[5S", "\x1b[5T", "\x1b[3@", "\x1b[2P",
      "\x1b[4X", "\t", "\x1b[?69h\x1b[5;30s", "\x1b[?69l", "\x1b[6n", "\x1b[1\"q", "\x1b[0\"q", "\x1b[?2J",
      "\x1b[?K", "\x1b[?1K"};
  for (std::uint32_t first_seed = 1; first_seed <= 60; ++first_seed) {
    SCOPED_TRACE(first_seed);
    std::uint32_t seed = first_seed;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    Screen screen(12, 40, 500);
    vterm_reference::Screen reference(12, 40);
    for (int step = 0; step < 400; ++step) {
      const std::string_view piece = pieces[next() % std::size(pieces)];
      screen.feed(piece);
      reference.write(piece);
    }
    const auto snap = screen.snapshot();
    for (std::uint16_t row = 0; row < 12; ++row) {
      EXPECT_EQ(vterm_reference::own_row(snap, row), reference.row(row)) << "row " << row;
    }
    EXPECT_EQ(snap.cursor.row, reference.cursor().row);
    EXPECT_EQ(snap.cursor.column, reference.cursor().col);
  }
}

// A read of the program's output ends wherever it ends, also inside a character. However the
// output is cut, the screen shows what libvterm shows when it gets the output whole: no
// replacement character for a cut one.
TEST(TerminalScreen, OutputCutInsideACharacterShowsTheWholeCharacter) {
  struct Case {
    const char* name;
    std::string output;
  };
  std::string wide_lines;  // one large feed whose own inner pieces end inside characters
  for (int line = 0; line < 60; ++line) {
    for (int i = 0; i < 30 + line % 7; ++i) wide_lines += i % 3 == 0 ? "\xe4\xb8\x96" : i % 3 == 1 ? "\xf0\x9f\x98\x80" : "\xc3\xa9";
    wide_lines += "\r\n";
  }
  const Case cases[] = {
      {"every length of character",
       "a\xc3\xa9" "b \xe4\xb8\x96\xe7\x95\x8c c \xf0\x9f\x98\x80 d e\xcc\x81 \xe2\x9c\x93 \xd0\x96\r\n"},
      {"characters between sequences",
       "\x1b[1;31m\xe5\xa4\xb1\xe8\xb4\xa5\x1b[0m \x1b[38;5;200m\xe2\x94\x82\x1b[0m\x1b[2K\r\xc3\xa9\x1b[5G\xe4\xb8\x96"},
      {"wide characters at the right edge",
       std::string(37, '-') + "\xe4\xb8\x96\xe7\x95\x8c\xe4\xb8\x96" + std::string(38, '-') + "\xf0\x9f\x98\x80\r\n"},
      {"a title with characters", "\x1b]0;t\xc3\xa9tle \xe4\xb8\x96\x07" "after \xe4\xb8\x96\r\n"},
  };
  auto same_as_whole = [](const Screen& screen, const vterm_reference::Screen& reference) {
    const auto snap = screen.snapshot();
    return vterm_reference::own_rows(snap) == reference.rows() && snap.cursor.row == reference.cursor().row &&
           snap.cursor.column == reference.cursor().col;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vterm_reference::Screen reference(12, 40);
    reference.write(c.output);
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      Screen screen(12, 40, 500);
      screen.feed(std::string_view(c.output).substr(0, cut));
      screen.feed(std::string_view(c.output).substr(cut));
      EXPECT_TRUE(same_as_whole(screen, reference)) << "cut at " << cut;
    }
    Screen bytewise(12, 40, 500);
    for (char byte : c.output) bytewise.feed(std::string_view(&byte, 1));
    EXPECT_TRUE(same_as_whole(bytewise, reference)) << "one byte at a time";
  }
  // Lines of 2- to 4-byte characters well past one inner piece, given whole and cut at every byte
  // of the first line, with the reference given one whole line at a time.
  vterm_reference::Screen reference(12, 40);
  for (std::size_t at = 0; at < wide_lines.size();) {
    const std::size_t end = wide_lines.find('\n', at) + 1;
    reference.write(std::string_view(wide_lines).substr(at, end - at));
    at = end;
  }
  const std::size_t first_line = wide_lines.find('\n') + 1;
  for (std::size_t cut = 0; cut <= first_line; ++cut) {
    Screen screen(12, 40, 500);
    screen.feed(std::string_view(wide_lines).substr(0, cut));
    screen.feed(std::string_view(wide_lines).substr(cut));
    EXPECT_TRUE(same_as_whole(screen, reference)) << "wide lines cut at " << cut;
  }
}

// Long stretches of printable text are written into the cells without the emulator writing each
// character. Fed whole, cut anywhere, or one byte at a time (when every character goes through
// the emulator), the cells, their styles and protection, the scrollback and the cursor are the
// same, and the characters and cursor are those of libvterm's own screen. Bytes that are no
// character are the exception: libvterm itself shows them differently depending on how the
// output is cut, so there only the whole output is compared with it.
TEST(TerminalScreen, LongPlainTextShowsWhatTheEmulatorWritesOneCharacterAtATime) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string output;
    bool valid = true;
  };
  std::string region_lines = "\x1b[3;6r\x1b[6;1H";
  for (int i = 0; i < 10; ++i) region_lines += fmt::format("line {} long enough to wrap past the right edge\r\n", i);
  region_lines += "\x1b[r";
  const Case cases[] = {
      {"wrap at the last column", std::string(100, 'x') + "\r\n" + std::string(39, 'a') + "bcdefghijklmnop"},
      {"pending wrap", std::string(40, 'w') + "then more text on the next row"},
      {"pending wrap then a return", std::string(40, 'p') + "\roverwrites the row that wrapped"},
      {"autowrap off", "\x1b[?7l" + std::string(60, 'z') + "\x1b[?7h and more text after it here"},
      {"insert mode", "0123456789abcdefghijklmnopqrstuvwxyz\r\x1b[4hinserted before the rest\x1b[4l replaced after"},
      {"line drawing in the first set", "\x1b(0lqqqqqqqqqqqqqqqqk\x1b(B plain again afterwards\r\n"},
      {"line drawing shifted out", "\x1b)0\x0elqqqqqqqqqqqqk\x0f plain again afterwards\x0eqqqqqqqqqqqq"},
      {"line drawing shifted inside a sequence", "\x1b)0\x1b[3\x0e" "1mqqqqqqqqqqqqqqqq\x1b[0\x0fmqqqqqqqqqqqqqqqq"},
      {"locking shifts", "\x1b*0\x1bnqqqqqqqqqqqq\x0fqqqqqqqqqqqq\x1b+A\x1bo############"},
      {"British set", "\x1b(A#### pounds #### here\x1b(B #### hashes ####"},
      {"single shift", "\x1b*0\x1bNqqqqqqqqqqqq then text"},
      {"soft reset", "\x1b(0\x1b[4h\x1b[!pqqqqqqqqqqqqqq"},
      {"full reset", "\x1b(0\x1b" "cqqqqqqqqqqqqqq"},
      {"saved cursor", "\x1b(0\x1b" "7\x1b(B\x1b" "8qqqqqqqqqqqq"},
      {"combining marks", "stretch of text e\xcc\x81\r\nabcdefghijkl\xcc\x81mnopqrstu\r\n" + std::string(39, 'c') + "\xcc\x81" + "after"},
      {"wide characters", std::string(30, 'n') + "\xe4\xb8\x96\xe7\x95\x8c" + std::string(20, 'm') + "\r\n" +
                              std::string(39, 'o') + "\xe4\xb8\x96tail of the line"},
      {"overwritten halves", "\xe4\xb8\x96\xe4\xb8\x96\xe4\xb8\x96\xe4\xb8\x96\r x overwrites the halves of wide ones"},
      {"scroll region", region_lines},
      {"origin mode and margins", "\x1b[?69h\x1b[5;30s\x1b[?6htext written within the margins of the region\x1b[?6l\x1b[?69l"},
      {"double-width line", "\x1b#6double width line of plain text here\r\n\x1b#5single width again plain text"},
      {"protected characters", "\x1b[1\"qprotected plain text here\x1b[0\"q unprotected text\r\x1b[?K"},
      {"pen changes", "\x1b[1;31mred bold text here\x1b[0m normal text \x1b[44;97mon a blue background\x1b[0m"},
      {"strings", "\x1b]0;a title that is long enough\x07" "after the title text\x1b]2;another long title\x1b\\"
                  "after it plain text\x1b]0;title\x1b[38;2;100;100;100mcoloured text after it"},
      {"cut characters", "\xe4plain text follows the cut\xe4\r\nplain text after a control", false},
      {"cut character before a run that starts wide",
       "ab\xe4\r\n\xc3\xa9plain text after a wide start\x1b[1mab\xe4\r\n\xc3\xa9plain text again", false},
      {"cut character at the end of a stretch", "plain text up to here\xe4\r\nthe next line of text", false},
      {"tabs and backspaces", "a\tstretch of text\bX more\ttext of the line"},
      {"alternate screen", "\x1b[?1049hplain text on the alternate screen\x1b[?1049l back on the main"},
      // libvterm's own screen, the reference, cannot be given an unknown status-string request.
      {"status-string requests", "\x1bP$qm\x1b\\plain text after a request\x1bP$qr\x07text after another one"},
      {"strings with controls inside", "\x1bP$q\r\nm\x1b\\text after the request here\x1b]2;ti\ttle\x01\x1b\\"
                                       "plain text after the title\x1b]0;a\x00b\x7f\x0e\x07qqqqqqqqqq\x0fqqqqqqqqqq"s},
      {"strings left by another escape", "\x1b]0;title\x1b[1mbold text after the title\x1bPabc\x1b" "7saved then "
                                         "text\x1b" "8\x1b]0;t\x1b\x1b[4mmore text after it"},
      {"strings after intermediates and past ASCII", "\x1b(]0;a title\x07plain text after the title\x1b\xc3\xa9P$qm"
                                                      "\x1b\\plain text again after it"},
      {"application and private messages are shown", "\x1b_not a string here\x1b\\ and\x1b^ neither\x1bXthis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen whole(12, 40, 500);
    whole.feed(c.output);
    const auto fed_whole = views(whole);
    vterm_reference::Screen reference(12, 40);
    reference.write(c.output);
    EXPECT_EQ(vterm_reference::own_rows(fed_whole.first), reference.rows());
    EXPECT_EQ(fed_whole.first.cursor.row, reference.cursor().row);
    EXPECT_EQ(fed_whole.first.cursor.column, reference.cursor().col);
    if (!c.valid) continue;

    Screen bytewise(12, 40, 500);
    for (char byte : c.output) bytewise.feed(std::string_view(&byte, 1));
    const auto expected = views(bytewise);
    EXPECT_TRUE(same_cells(fed_whole.first, expected.first));
    EXPECT_TRUE(same_cells(fed_whole.second, expected.second));

    for (std::size_t cut = 1; cut < c.output.size(); ++cut) {
      Screen screen(12, 40, 500);
      screen.feed(std::string_view(c.output).substr(0, cut));
      screen.feed(std::string_view(c.output).substr(cut));
      const auto fed_cut = views(screen);
      EXPECT_TRUE(same_cells(fed_cut.first, expected.first) && same_cells(fed_cut.second, expected.second))
          << "cut at " << cut;
    }
  }
}

// The screen makes the common changes of colours and attributes itself, when one arrives whole in
// one write, and tells libvterm its pen before anything else that could use libvterm's own. Fed
// whole, cut anywhere in two, or one byte at a time (when libvterm makes every change), the same
// output must show the same cells, and save, restore and report the pen alike.
TEST(TerminalScreen, PenChangesShowAndAnswerAlikeHoweverTheOutputIsCut) {
  struct Case {
    const char* name;
    std::string output;
    bool valid = true;
  };
  const Case cases[] = {
      {"every attribute on and off", "\x1b[1;3;4;5;7;9mall on\x1b[22;23;24;25;27;29m all off\x1b[21mdouble\x1b[0m ."},
      {"colours by number and by components", "\x1b[31;42mx\x1b[91;102my\x1b[38;5;200;48;5;17mz"
                                              "\x1b[38;2;1;2;3;48;2;250;251;252mw\x1b[39;49mv\x1b[35;1;44;7mu"},
      {"missing parameters", "\x1b[1;31m\x1b[mreset\x1b[1;mreset too\x1b[;4munderlined\x1b[38;5;mkept"
                             "\x1b[38;2;1;;3mkept\x1b[38mkept\x1b[48;5mkept"},
      {"forms left to the emulator", "\x1b[4:3mcurly\x1b[11mfont\x1b[2mfaint\x1b[38:5:9mcolon\x1b[38;5;300mbig"
                                     "\x1b[38;7;1mno palette\x1b[>4;2mprivate\x1b[1 mintermediate\x1b[1;4:3;12m"
                                     "\x1b[6;53;73mothers\x1b[2;8;31mfaint and concealed are passed over"},
      {"saved with the cursor", "\x1b[1;31m\x1b" "7\x1b[0;32mgreen\x1b" "8restored\x1b[?1049h\x1b[44malt"
                                "\x1b[?1049lmain\x1b[s\x1b[7mrev\x1b[u after"},
      {"a curly underline and a font kept through changes", "\x1b[4:3;13m\x1b[1;32mx\x1b" "7\x1b[0mplain\x1b" "8y"},
      {"controls and escapes inside", "\x1b(0\x1b)0\x1b[3\x0e" "1mqq\x1b[0\x0fmqq\x1b[1\x1b[31mnested\x1b\x1b[4mtwo"},
      {"resets", "\x1b[1;31m\x1b" "cafter a full reset\x1b[7;44m\x1b[!pafter a soft reset\x1b[45mend"},
      {"combining mark after a change", "e\x1b[1m\xcc\x81 after it\x1b[0m"},
      {"wide character after a change", "\x1b[41m\xe4\xb8\x96\x1b[42m\xe7\x95\x8c\x1b[0m"},
      {"erased with the pen", "\x1b[44m\x1b[2J\x1b[H\x1b[43m\x1b[K\r\n\x1b[46m\x1b[Jcoloured"},
      {"changes within a stretch that wraps", std::string(30, 'a') + "\x1b[31m" + std::string(15, 'b') + "\x1b[1;44mc\x1b[0m" +
                                                   std::string(50, 'd') + "\x1b[7m" + std::string(38, 'e') + "\x1b[27mfg"},
      {"changes within a stretch in insert mode", "0123456789abcdefghij\r\x1b[4hins\x1b[32merted\x1b[0m text\x1b[4l"},
      {"changes within protected text", "\x1b[1\"qprot\x1b[33mected text\x1b[0m here\x1b[0\"q\r\x1b[?K"},
      {"a change just before a stretch's last character", "plain text before a change\x1b[35mX\x1b[0m"},
      {"cut character before a change", "ab\xe4\x1b[1mbold after a cut character\xe4\x1b[0m", false},
  };
  const std::string asks = "\x1bP$qm\x1b\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case asks for the pen at its end.
    const std::string output = c.output + asks;
    Screen whole(12, 40, 500);
    whole.feed(output);
    const auto fed_whole = views(whole);
    const std::string replies = whole.take_replies();
    vterm_reference::Screen reference(12, 40);
    reference.write(dec_saves(c.output));
    EXPECT_EQ(vterm_reference::own_rows(fed_whole.first), reference.rows());
    if (!c.valid) continue;

    Screen bytewise(12, 40, 500);
    for (char byte : output) bytewise.feed(std::string_view(&byte, 1));
    const auto expected = views(bytewise);
    EXPECT_TRUE(same_cells(fed_whole.first, expected.first));
    EXPECT_EQ(replies, bytewise.take_replies());
    for (std::size_t cut = 1; cut < output.size(); ++cut) {
      Screen screen(12, 40, 500);
      screen.feed(std::string_view(output).substr(0, cut));
      screen.feed(std::string_view(output).substr(cut));
      const auto fed_cut = views(screen);
      EXPECT_TRUE(same_cells(fed_cut.first, expected.first)) << "cut at " << cut;
      EXPECT_EQ(screen.take_replies(), replies) << "cut at " << cut;
    }
  }
}

// A program saves its cursor low or far right on a large screen, the screen gets smaller, and the
// program restores the cursor and writes: the restore lands within the screen, at the saved place
// held to its edges, with the pen and cursor modes that were saved; where nothing is restored, the
// live ones stay. Fed whole, one byte at a time, or cut anywhere between the resizes, the same
// output shows the same cells and answers alike.
TEST(TerminalScreen, ACursorSavedBeyondAShrunkScreenIsRestoredWithinIt) {
  struct Size {
    std::uint16_t rows, columns;
  };
  struct Case {
    const char* name;
    std::vector<std::string> outputs;  // the screen is resized to each size between two of them
    std::vector<Size> sizes;
    terminal::Cursor x;  // where the output writes its last "x"
    Color fg = {};
    std::string replies = "";
    bool hidden = false;
  };
  const std::string asks = "\x1bP$qm\x1b\\\x1bP$q q\x1b\\";
  const std::string saved_low = "\x1b[20;10H\x1b" "7";
  const std::string plain_pens = "\x1b[20;1Hplain text long enough\x1b[35mto be written directly\x1b" "7";
  const std::string origin = "\x1b[?69h\x1b[5;30s\x1b[10;20r\x1b[?6h\x1b[10;20H\x1b" "7\x1b[1;1H";
  const Case cases[] = {
      {"below the last row", {saved_low, "\x1b" "8x"}, {{3, 80}}, {2, 9}},
      {"saved through its mode", {"\x1b[20;10H\x1b[?1048h", "\x1b[?1048lx"}, {{3, 80}}, {2, 9}},
      {"saved as by ANSI.SYS", {"\x1b[20;10H\x1b[s", "\x1b[ux"}, {{3, 80}}, {2, 9}},
      {"right of the last column", {"\x1b[5;70H\x1b" "7", "\x1b" "8x"}, {{24, 40}}, {4, 39}},
      // A tab back from the saved column reads the tab stops of the columns that are left.
      {"right of the last column, then a tab back", {"\x1b[5;70H\x1b" "7", "\x1b" "8\x1b[Zx"}, {{24, 40}}, {4, 32}},
      {"beyond both", {"\x1b[20;70H\x1b" "7", "\x1b" "8x"}, {{3, 40}}, {2, 39}},
      {"smaller twice", {saved_low, "", "\x1b" "8x"}, {{10, 80}, {3, 80}}, {2, 9}},
      {"smaller, then larger again", {saved_low, "", "\x1b" "8x"}, {{3, 80}, {24, 80}}, {19, 9}},
      {"smaller, then larger but not enough", {"\x1b[20;70H\x1b" "7", "", "\x1b" "8x"}, {{3, 40}, {10, 60}}, {9, 59}},
      {"saved again while smaller", {saved_low, "\x1b[1;5H\x1b" "7", "\x1b" "8x"}, {{3, 80}, {24, 80}}, {0, 4}},
      {"leaving the alternate screen", {"\x1b[20;10H\x1b[?1049h\x1b[Hfull screen", "\x1b[?1049lx"}, {{3, 80}}, {2, 9}},
      {"saved on the alternate screen", {"\x1b[?1049h" + saved_low, "\x1b" "8x"}, {{3, 80}}, {2, 9}},
      {"restore cut by the resize", {saved_low + "\x1b", "8x"}, {{3, 80}}, {2, 9}},
      {"mode cut by the resize", {"\x1b[20;10H\x1b[?1048h\x1b[?10", "48lx"}, {{3, 80}}, {2, 9}},
      {"the saved pen and cursor modes",
       {"\x1b[20;10H\x1b[1;31m\x1b[4 q\x1b[?25l\x1b" "7\x1b[0;32m\x1b[6 q\x1b[?25h", "\x1b" "8x" + asks}, {{3, 80}},
       {2, 9}, Color::indexed(1), "\x1bP1$r1;31m\x1b\\\x1bP1$r4 q\x1b\\", true},
      // Told to libvterm before the save as one change of nineteen parameters.
      {"a pen of every attribute and two colours by components, saved",
       {"\x1b[20;10H\x1b[4:3;12m\x1b[1;3;5;7;9;38;2;1;2;3;48;2;4;5;6m\x1b" "7\x1b[0m", "\x1b" "8x" + asks}, {{3, 80}},
       {2, 9}, Color::rgb(1, 2, 3), "\x1bP1$r1;3;4:3;5;7;9;12;38:2:1:2:3;48:2:4:5:6m\x1b\\\x1bP1$r1 q\x1b\\"},
      {"the live pen and cursor modes", {"\x1b[20;10H\x1b[31m\x1b" "7\x1b[0;32m\x1b[6 q\x1b[?25l", "x" + asks},
       {{3, 80}}, {2, 9}, Color::indexed(2), "\x1bP1$r32m\x1b\\\x1bP1$r6 q\x1b\\", true},
      // The pens within stretches of plain text are made by the screen, not by libvterm.
      {"a pen the screen made itself, saved", {plain_pens + "\x1b[0m and more text \x1b[36mwritten directly",
       "\x1b" "8x" + asks}, {{3, 40}}, {2, 39}, Color::indexed(5), "\x1bP1$r35m\x1b\\\x1bP1$r1 q\x1b\\"},
      {"a pen the screen made itself, live", {plain_pens + "\x1b[0m and more text \x1b[36mwritten directly",
       "x" + asks}, {{3, 80}}, {2, 75}, Color::indexed(6), "\x1bP1$r36m\x1b\\\x1bP1$r1 q\x1b\\"},
      // Origin mode places the cursor within the margins, which the resize leaves.
      {"origin mode within margins, saved", {origin, "\x1b" "8x"}, {{3, 80}}, {2, 23}},
      {"origin mode within margins, live", {origin, "x"}, {{3, 80}}, {2, 4}},
      // Before any save, a restore goes home with the default pen and cursor modes.
      {"nothing saved", {"\x1b[20;10H\x1b[32m\x1b[?25l\x1b[3 q", "\x1b" "8x" + asks}, {{3, 80}}, {0, 0}, Color{},
       "\x1bP1$rm\x1b\\\x1bP1$r1 q\x1b\\"},
  };
  struct Fed {
    std::pair<terminal::Snapshot, terminal::Snapshot> views;
    std::string replies;
  };
  // The outputs fed whole, one byte at a time, or with the one at `cut_output` cut at `cut`.
  auto feed = [](const Case& c, bool bytewise, std::size_t cut_output = 0, std::size_t cut = 0) {
    Screen screen(24, 80, 100);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      const std::string_view output = c.outputs[i];
      if (bytewise) {
        for (char byte : output) screen.feed(std::string_view(&byte, 1));
      } else {
        const std::size_t at = i == cut_output ? cut : 0;
        screen.feed(output.substr(0, at));
        screen.feed(output.substr(at));
      }
      if (i < c.sizes.size()) screen.set_size(c.sizes[i].rows, c.sizes[i].columns);
    }
    return Fed{views(screen), screen.take_replies()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed(c, false);
    const terminal::Snapshot& shown = whole.views.first;
    const terminal::Cell* x = shown.cell(c.x.row, c.x.column);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->text(), "x");
    EXPECT_EQ(x->fg(), c.fg);
    // The "x" was the last character written: the cursor moved on from it, or stays at the edge.
    EXPECT_EQ(shown.cursor.row, c.x.row);
    EXPECT_EQ(shown.cursor.column, std::min<int>(c.x.column + 1, shown.columns - 1));
    EXPECT_EQ(shown.hide_cursor, c.hidden);
    EXPECT_EQ(whole.replies, c.replies);

    const Fed bytewise = feed(c, true);
    EXPECT_TRUE(same_cells(shown, bytewise.views.first));
    EXPECT_TRUE(same_cells(whole.views.second, bytewise.views.second));
    EXPECT_EQ(bytewise.replies, c.replies);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      for (std::size_t cut = 1; cut < c.outputs[i].size(); ++cut) {
        const Fed fed = feed(c, false, i, cut);
        EXPECT_TRUE(same_cells(fed.views.first, shown) && same_cells(fed.views.second, whole.views.second))
            << "output " << i << " cut at " << cut;
        EXPECT_EQ(fed.replies, c.replies) << "output " << i << " cut at " << cut;
      }
    }
  }
}

// Garbage, cut sequences, wide characters at the edges and resizes in between: the ring, the
// view offset and the copies must stay within their bounds whatever arrives.
TEST(TerminalScreen, SurvivesArbitraryOutputResizesAndScrolling) {
  static const char* const pieces[] = {
      "\x1b[", "\x1b[?", "1049h", "1049l", "\x1b[2J", "\x1b[K", "\r\n", "\n", "\x1b[99;999H", "\x1b[3;20r",
      "\xe4\xb8\x96", "\xe7\x95\x8c", "e\xcc\x81", "\xff\xfe", "\x1b[38;5;", "\x1b[48;2;1;2;3m", "\x1b[7m",
      "\x1b" "c", "\x1b[?1;1000;1006h", "\x1b[?2004l", "text ", "\x1b[M", "\x1b[L", "\x1b[5S", "\x1b[5T",
      "\t", "\x1b]0;title\x07", "\x1bP$q\x1b\\", "\x1b[6n", "\x1b[c"};
  for (std::uint32_t first_seed : {7u, 1u, 2024u, 99991u}) {
    SCOPED_TRACE(first_seed);
    std::uint32_t seed = first_seed;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    Screen screen(28, 90, 500);
    for (int step = 0; step < 8000; ++step) {
      screen.feed(pieces[next() % std::size(pieces)]);
      switch (next() % 64) {
        case 0: screen.set_size(static_cast<std::uint16_t>(next() % 100 + 1), static_cast<std::uint16_t>(next() % 240 + 1)); break;
        case 1: screen.set_scrollback(next() % 700); break;
        case 2: {
          const auto snap = screen.snapshot();
          ASSERT_EQ(snap.cells.size(), static_cast<std::size_t>(snap.rows) * snap.columns);
          ASSERT_LE(snap.scrollback, screen.scrollback_lines());
          ASSERT_LT(snap.cursor.row, snap.rows);
          ASSERT_LT(snap.cursor.column, snap.columns);
          Screen copy(snap.rows, snap.columns, 500);
          copy.feed(snap.formatted());
          ASSERT_EQ(copy.snapshot().text(), snap.text());
          break;
        }
        case 3: (void)screen.take_replies(); break;
        default: break;
      }
    }
    EXPECT_LE(screen.scrollback_lines(), 500u);
  }
}

// A screen whose output floods keeps the lines that leave it as their cells until the output
// pauses: whenever it is looked at, scrolled back, resized or not, it shows what a screen that
// never flooded shows, cell for cell.
TEST(TerminalScreen, AFloodingScreenShowsWhatOneThatNeverFloodedShows) {
  static const char* const pieces[] = {
      "a line of plain text that is long enough to be written directly\r\n", "\r\n", "\n",
      "\x1b[1;31mERROR\x1b[0m \xe5\xa4\xb1\xe8\xb4\xa5 e\xcc\x81\r\n", "\x1b[44m  \x1b[K\x1b[0m\r\n",
      "\x1b[38;2;1;2;3mwraps past the edge of a narrow screen, on and on and on and on\x1b[0m",
      "\xe4\xb8\x96\xe7\x95\x8c", "\x1b[?1049h", "\x1b[?1049l", "\x1b[3J", "\x1b[5S", "\x1b[2;5r", "\x1b[r"};
  for (std::uint32_t first_seed : {3u, 77u, 4096u}) {
    SCOPED_TRACE(first_seed);
    std::uint32_t seed = first_seed;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    Screen flooding(12, 40, 50);
    Screen steady(12, 40, 50);
    for (int step = 0; step < 6000; ++step) {
      const char* piece = pieces[next() % std::size(pieces)];
      flooding.feed(piece);
      steady.feed(piece);
      switch (next() % 32) {
        case 0: flooding.set_flooding(next() % 4 != 0); break;
        case 1: {
          const auto rows = static_cast<std::uint16_t>(next() % 30 + 4);
          const auto columns = static_cast<std::uint16_t>(next() % 80 + 20);
          flooding.set_size(rows, columns);
          steady.set_size(rows, columns);
          break;
        }
        case 2: {
          const std::size_t offset = next() % 60;
          flooding.set_scrollback(offset);
          steady.set_scrollback(offset);
          break;
        }
        case 3: {
          ASSERT_EQ(flooding.scrollback_lines(), steady.scrollback_lines()) << step;
          const auto a = flooding.snapshot();
          const auto b = steady.snapshot();
          ASSERT_EQ(a.scrollback, b.scrollback) << step;
          ASSERT_EQ(a.cells.size(), b.cells.size()) << step;
          ASSERT_EQ(std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(terminal::Cell)), 0) << step;
          ASSERT_EQ(a.formatted(), b.formatted()) << step;
          break;
        }
        default: break;
      }
    }
  }
}

}  // namespace

}  // namespace terminal_screen_test
