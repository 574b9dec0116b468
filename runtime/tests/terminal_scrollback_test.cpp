#include "terminal/scrollback.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "terminal/screen.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_scrollback_test {

namespace {

using terminal::Cell;
using terminal::Color;
using terminal::Scrollback;
using Row = std::vector<Cell>;

std::string describe(const Cell& c) {
  auto color = [](Color k) { return fmt::format("{}:{}:{}{}{}", static_cast<int>(k.kind), k.index, k.red, k.green, k.blue); };
  return fmt::format("[{:x} {:x} {:x} w{} b{}i{}v{}k{}s{}u{}p{} fg{} bg{}]", static_cast<std::uint32_t>(c.character(0)),
                     static_cast<std::uint32_t>(c.character(1)), static_cast<std::uint32_t>(c.character(2)),
                     static_cast<int>(c.width), static_cast<int>(c.bold), static_cast<int>(c.italic),
                     static_cast<int>(c.inverse), static_cast<int>(c.blink), static_cast<int>(c.strike),
                     static_cast<int>(c.underline), static_cast<int>(c.protected_cell), color(c.fg()), color(c.bg()));
}

std::string describe(const Cell* cells, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += describe(cells[i]);
  return out;
}

std::string describe(const Row& row) { return describe(row.data(), row.size()); }

Cell narrow(char32_t c) {
  Cell cell;
  cell.set_character(0, c);
  return cell;
}

Cell styled(Cell cell, Color fg, Color bg = {}, bool bold = false) {
  cell.set_fg(fg);
  cell.set_bg(bg);
  cell.bold = bold;
  return cell;
}

Row text(const std::u32string& characters, std::size_t width) {
  Row row(width);
  for (std::size_t i = 0; i < characters.size() && i < width; ++i) row[i] = narrow(characters[i]);
  return row;
}

// A wide character and its spacer at `at`, as the emulator writes them.
void put_wide(Row& row, std::size_t at, char32_t c, Cell style = {}) {
  row[at] = style;
  row[at].set_character(0, c);
  row[at].width = 2;
  row[at + 1] = style;
  row[at + 1].width = 0;
}

struct RowCase {
  const char* name;
  Row row;
};

std::vector<RowCase> row_cases() {
  std::vector<RowCase> cases;
  cases.push_back({"empty", Row(90)});
  cases.push_back({"plain text with trailing blanks", text(U"$ ls -la /tmp", 90)});
  {
    Row row = text(U"one style to the end of the row", 40);
    for (Cell& cell : row) cell = styled(cell, Color::indexed(2), Color::rgb(10, 20, 30), true);
    cases.push_back({"one style, styled blanks kept", row});
  }
  {
    Row row = text(U"INFO request served", 60);
    for (std::size_t i = 0; i < 4; ++i) row[i] = styled(row[i], Color::indexed(32));
    row[10].italic = 1;
    row[11].underline = 3;
    row[12].inverse = 1;
    row[13].strike = 1;
    row[14].blink = 1;
    row[15].protected_cell = 1;
    row[16] = styled(row[16], Color::rgb(255, 128, 0), Color::indexed(255));
    cases.push_back({"runs of several styles", row});
  }
  {
    Row row = text(U"ab", 12);
    put_wide(row, 2, U'处');
    put_wide(row, 4, U'理', styled(Cell{}, Color::indexed(1)));
    put_wide(row, 6, U'\U0001F600');
    row[8] = narrow(U'z');
    put_wide(row, 10, U'失');
    cases.push_back({"wide characters, one in the last columns", row});
  }
  {
    Row row = text(U"x", 8);
    row[2] = narrow(U'界');
    row[2].width = 2;  // its spacer was overwritten
    row[3] = narrow(U'y');
    row[5].width = 0;  // a spacer without its character
    row[7] = narrow(U'宽');
    row[7].width = 2;  // cut at the edge
    cases.push_back({"halves without their other half", row});
  }
  {
    Row row = text(U"e", 6);
    row[0].set_character(1, 0x301);
    row[0].set_character(2, 0x323);
    put_wide(row, 2, U'한');
    row[2].set_character(1, 0x302);
    cases.push_back({"combining marks", row});
  }
  {
    Row row = text(U"", 10);
    const char32_t limits[] = {0x7e, 0x7f, 0x80, 0x7ff, 0x800, 0xd800, 0xfffd, 0xffff, 0x10000, 0x10ffff};
    for (std::size_t i = 0; i < std::size(limits); ++i) row[i] = narrow(limits[i]);
    cases.push_back({"code points at the edges of their lengths", row});
  }
  {
    Row row = text(U"blank cells with a background, then default ones", 70);
    for (std::size_t i = 49; i < 60; ++i) row[i] = styled(Cell{}, {}, Color::indexed(4));
    cases.push_back({"styled blanks before default ones", row});
  }
  return cases;
}

TEST(TerminalScrollback, RowsReadBackExactlyAtTheirWidthCutOrFilled) {
  for (const RowCase& c : row_cases()) for (bool held : {false, true}) {
    SCOPED_TRACE(fmt::format("{}{}", c.name, held ? ", held as cells" : ""));
    Scrollback scrollback(4);
    scrollback.hold_raw(held);
    scrollback.push(c.row);
    ASSERT_EQ(scrollback.size(), 1u);
    EXPECT_EQ(scrollback.width(0), c.row.size());
    // At its own width, cut, and wider with empty cells after it.
    for (std::size_t columns : {c.row.size(), c.row.size() / 2, c.row.size() + 7}) {
      std::vector<Cell> out(columns, narrow(U'#'));
      scrollback.copy(0, out.data(), columns);
      Row expected(c.row.begin(), c.row.begin() + static_cast<std::ptrdiff_t>(std::min(columns, c.row.size())));
      expected.resize(columns);
      EXPECT_EQ(describe(out), describe(expected)) << columns << " columns";
    }
    EXPECT_EQ(describe(scrollback.pop_newest()), describe(c.row));
    EXPECT_EQ(scrollback.size(), 0u);
  }
}

TEST(TerminalScrollback, KeepsTheNewestLinesInOrderAndGivesBackTheNewest) {
  Scrollback scrollback(500);
  auto line = [](int i) {
    Row row = text(std::u32string(U"line ") + static_cast<char32_t>(U'0' + i % 10), 80);
    row[0] = styled(row[0], Color::indexed(static_cast<std::uint8_t>(i % 256)));
    return row;
  };
  for (int i = 0; i < 5000; ++i) scrollback.push(line(i));
  ASSERT_EQ(scrollback.size(), 500u);
  for (std::size_t i = 0; i < 500; i += 37) {
    Row out(80);
    scrollback.copy(i, out.data(), out.size());
    EXPECT_EQ(describe(out), describe(line(4500 + static_cast<int>(i)))) << i;
  }
  // Taken back and pushed again, as a screen that grows and shrinks does.
  EXPECT_EQ(describe(scrollback.pop_newest()), describe(line(4999)));
  EXPECT_EQ(describe(scrollback.pop_newest()), describe(line(4998)));
  scrollback.push(line(7));
  EXPECT_EQ(scrollback.size(), 499u);
  Row out(80);
  scrollback.copy(497, out.data(), out.size());
  EXPECT_EQ(describe(out), describe(line(4997)));
  scrollback.copy(498, out.data(), out.size());
  EXPECT_EQ(describe(out), describe(line(7)));
  // Every line out again: nothing stays mapped.
  while (scrollback.size() > 0) scrollback.pop_newest();
  EXPECT_EQ(scrollback.mapped_bytes(), 0u);
}

// A full scrollback of log lines holds a small part of what their cells take, and lets go of the
// memory of the lines that left it.
TEST(TerminalScrollback, AFullScrollbackOfLogLinesIsCompact) {
  Scrollback scrollback(500);
  for (int i = 0; i < 20000; ++i) {
    Row row = text(U"2026-12-16T08:00:00Z INFO request served in a few milliseconds, no errors", 90);
    for (std::size_t c = 21; c < 25; ++c) row[c] = styled(row[c], Color::indexed(2));
    scrollback.push(row);
  }
  EXPECT_LT(scrollback.mapped_bytes(), 500 * 90 * sizeof(Cell) / 4);
  scrollback.clear();
  EXPECT_EQ(scrollback.size(), 0u);
  EXPECT_EQ(scrollback.mapped_bytes(), 0u);
}

// While lines keep coming, the block that the oldest lines emptied is kept for the next ones
// instead of being unmapped and another mapped; asked to, the scrollback lets it go, and the
// lines read back as they were either way.
TEST(TerminalScrollback, KeepsAnEmptiedBlockForTheNextLinesUntilToldToLetItGo) {
  Scrollback scrollback(50);
  auto line = [](int i) {
    Row row = text(U"a line of a log that keeps coming, long enough to fill blocks quickly " +
                       std::u32string(1, static_cast<char32_t>(U'a' + i % 26)),
                   90);
    row[0] = styled(row[0], Color::indexed(static_cast<std::uint8_t>(i % 256)));
    return row;
  };
  bool kept = false;
  for (int i = 0; i < 3000; ++i) {
    scrollback.push(line(i));
    const std::size_t before = scrollback.mapped_bytes();
    if (i % 7 != 0) continue;
    scrollback.release_spare();
    // Nothing but the spare goes.
    if (scrollback.mapped_bytes() < before) kept = true;
    Row out(90);
    scrollback.copy(scrollback.size() - 1, out.data(), out.size());
    ASSERT_EQ(describe(out), describe(line(i))) << i;
  }
  EXPECT_TRUE(kept);
  for (std::size_t i = 0; i < scrollback.size(); ++i) {
    Row out(90);
    scrollback.copy(i, out.data(), out.size());
    EXPECT_EQ(describe(out), describe(line(2950 + static_cast<int>(i)))) << i;
  }
  // With every line gone, nothing stays mapped, the spare neither.
  while (scrollback.size() > 0) scrollback.pop_newest();
  EXPECT_EQ(scrollback.mapped_bytes(), 0u);
}

// Lines held as their cells while output floods come after the stored ones, leave in turn when
// the scrollback is full, and keep their places when the hold ends and they are stored.
TEST(TerminalScrollback, HeldLinesKeepTheirOrderThroughTheHoldAndAfterIt) {
  auto line = [](int i, std::size_t width = 30) {
    Row row = text(std::u32string(U"line ") + static_cast<char32_t>(U'A' + i % 26), width);
    row[0] = styled(row[0], Color::indexed(static_cast<std::uint8_t>(i)));
    return row;
  };
  Scrollback scrollback(6);
  std::vector<Row> expected;
  auto push = [&](Row row) {
    scrollback.push(row);
    expected.push_back(std::move(row));
    if (expected.size() > 6) expected.erase(expected.begin());
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(scrollback.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(scrollback.width(i), expected[i].size()) << i;
      Row out(40, narrow(U'#'));
      scrollback.copy(i, out.data(), out.size());
      Row want = expected[i];
      want.resize(40);
      EXPECT_EQ(describe(out), describe(want)) << i;
    }
  };
  for (int i = 0; i < 4; ++i) push(line(i));
  scrollback.hold_raw(true);
  for (int i = 4; i < 7; ++i) push(line(i));
  check("stored lines leave first");
  // A wider line than those held: the held ones are stored first, so the order stays.
  push(line(7, 36));
  push(line(8));
  check("a wider line while held");
  EXPECT_EQ(describe(scrollback.pop_newest()), describe(line(8)));
  expected.pop_back();
  check("the newest taken back");
  for (int i = 9; i < 30; ++i) push(line(i));
  check("every stored line gone, held ones leaving in turn");
  scrollback.hold_raw(false);
  check("stored once the hold ends");
  push(line(30));
  check("a line after the hold");
  while (scrollback.size() > 0) scrollback.pop_newest();
  EXPECT_EQ(scrollback.mapped_bytes(), 0u);
}

// The screen shows scrollback lines as they were written, whether scrolled back or returned to the
// screen by a resize.
TEST(TerminalScrollback, TheScreensScrollbackShowsWhatWasWritten) {
  terminal::Screen screen(4, 30, 500);
  screen.feed("\x1b[1;31mred\x1b[0m plain \xe5\xa4\x84\xe7\x90\x86 e\xcc\x81\x1b[44m  \x1b[0m\r\n");
  const auto before = screen.snapshot();
  screen.feed("a\r\nb\r\nc\r\nd\r\n");
  ASSERT_EQ(screen.scrollback_lines(), 2u);
  screen.set_scrollback(2);
  const auto scrolled = screen.snapshot();
  EXPECT_EQ(describe(scrolled.cells.data(), 30), describe(before.cells.data(), 30));
  screen.set_scrollback(0);
  screen.set_size(6, 30);
  const auto grown = screen.snapshot();
  EXPECT_EQ(describe(grown.cells.data(), 30), describe(before.cells.data(), 30));
  EXPECT_EQ(screen.scrollback_lines(), 0u);
}

}  // namespace

}  // namespace terminal_scrollback_test
