// The copies of the screen for its readers: a cell's text, a snapshot at a scrollback offset, its
// plain text, and the bytes that rebuild it on another terminal.

#include "terminal/screen.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <vterm.h>

#include "base/text.hpp"
#include "terminal/screen_detail.hpp"

namespace terminal {

namespace {

using base::text::append_utf8;

// The decimal digits of a number, as a copy of the screen writes its parameters: straight into the
// text, since a full screen writes several per run of cells.
void append_number(std::string& out, int n) {
  char digits[12];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void append_parameter(std::string& out, int n) {
  out += ';';
  append_number(out, n);
}

void append_color(std::string& out, const Color& c, int base, int bright_base, int extended) {
  switch (c.kind) {
    case Color::Kind::Default: break;
    case Color::Kind::Indexed:
      if (c.index < 8) {
        append_parameter(out, base + c.index);
      } else if (c.index < 16) {
        append_parameter(out, bright_base + c.index - 8);
      } else {
        append_parameter(out, extended);
        out += ";5";
        append_parameter(out, c.index);
      }
      break;
    case Color::Kind::Rgb:
      append_parameter(out, extended);
      out += ";2";
      append_parameter(out, c.red);
      append_parameter(out, c.green);
      append_parameter(out, c.blue);
      break;
  }
}

}  // namespace

namespace screen_detail {

void append_sgr(std::string& out, const Cell& cell, bool curly, int font) {
  out += "\x1b[0";
  if (cell.bold) out += ";1";
  if (cell.italic) out += ";3";
  if (cell.underline == 1) out += ";4";
  if (cell.underline == 2) out += ";21";
  if (cell.underline == 3) out += curly ? ";4:3" : ";4";
  if (cell.blink) out += ";5";
  if (cell.inverse) out += ";7";
  if (cell.strike) out += ";9";
  if (font != 0) append_parameter(out, 10 + font);
  append_color(out, cell.fg(), 30, 90, 38);
  append_color(out, cell.bg(), 40, 100, 48);
  out += 'm';
}

}  // namespace screen_detail

namespace {

using screen_detail::append_sgr;

bool draws_something(const Cell& cell) {
  return cell.has_contents() || cell.bg().kind != Color::Kind::Default || cell.inverse;
}

// Draws row `r` of `columns` cells onto a cleared screen, starting from `pen` and leaving in it
// the pen its text ends with.
void append_cell_row(std::string& out, const Cell* row, std::uint16_t r, std::uint16_t columns, Cell& pen) {
  int last = -1;
  for (std::uint16_t c = 0; c < columns; ++c) {
    if (draws_something(row[c])) last = c;
  }
  if (last < 0) return;
  out += "\x1b[";
  append_number(out, r + 1);
  out += ";1H";
  for (int c = 0; c <= last;) {
    const Cell& cur = row[c];
    if (cur.is_wide_continuation()) {
      ++c;
      continue;
    }
    if (!cur.has_contents()) {
      // A run of empty cells is erased in its own colours and stepped over, so that
      // the copy holds empty cells too, not spaces.
      int run = 1;
      while (c + run <= last) {
        const Cell& next = row[c + run];
        if (next.has_contents() || !next.same_style(cur)) break;
        ++run;
      }
      if (draws_something(cur)) {
        if (!cur.same_style(pen)) {
          append_sgr(out, cur);
          pen = cur;
        }
        out += "\x1b[";
        append_number(out, run);
        out += 'X';
      }
      out += "\x1b[";
      append_number(out, run);
      out += 'C';
      c += run;
      continue;
    }
    if (!cur.same_style(pen)) {
      append_sgr(out, cur);
      pen = cur;
    }
    for (char32_t cp : cur.characters()) {
      if (cp == 0) break;
      append_utf8(out, cp);
    }
    c += cur.is_wide() ? 2 : 1;
  }
}

// Makes every wide character among the first `n` cells of a row whole. A wide character cut at
// the edge, or a half whose other half was overwritten, becomes an empty cell in its colours: drawn
// or sent to a viewer it would take two columns and push into the next row, or hide a column.
void mend_wide_halves(Cell* out, std::size_t n) {
  auto empty = [](Cell& cell) {
    const Cell styled = cell;
    cell = Cell{};
    cell.set_fg(styled.fg());
    cell.set_bg(styled.bg());
    cell.inverse = styled.inverse;
  };
  for (std::size_t c = 0; c < n; ++c) {
    if (out[c].is_wide()) {
      if (c + 1 < n && out[c + 1].is_wide_continuation()) {
        ++c;
      } else {
        empty(out[c]);
      }
    } else if (out[c].is_wide_continuation()) {
      empty(out[c]);
    }
  }
}

// A row as the cells of a screen `columns` wide: cut or filled with empty cells, and with every
// wide character whole.
void copy_row(const std::vector<Cell>& row, Cell* out, std::uint16_t columns) {
  const std::size_t n = std::min<std::size_t>(row.size(), columns);
  std::copy_n(row.begin(), n, out);
  std::fill(out + n, out + columns, Cell{});
  mend_wide_halves(out, n);
}

}  // namespace

void Cell::set_character(std::size_t i, char32_t c) {
  const std::uint64_t value = c <= 0x10FFFF ? c : 0xFFFD;
  if (i == 0) char0_ = value;
  else if (i == 1) char1_ = value;
  else if (i == 2) char2_ = value;
}

std::string Cell::text() const {
  std::string out;
  for (char32_t cp : characters()) {
    if (cp == 0) break;
    append_utf8(out, cp);
  }
  return out;
}

const Cell* Snapshot::cell(std::uint16_t row, std::uint16_t column) const {
  if (row >= rows || column >= columns) return nullptr;
  return &cells[static_cast<std::size_t>(row) * columns + column];
}

std::string Snapshot::text() const {
  std::string out;
  std::size_t kept = 0;  // length of `out` up to its last non-empty row
  for (std::uint16_t r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    const std::size_t row_start = out.size();
    for (std::uint16_t c = 0; c < columns; ++c) {
      const Cell& cell = *this->cell(r, c);
      if (cell.is_wide_continuation()) continue;
      if (!cell.has_contents()) {
        out += ' ';
        continue;
      }
      for (char32_t cp : cell.characters()) {
        if (cp == 0) break;
        append_utf8(out, cp);
      }
    }
    const std::size_t last = out.find_last_not_of(' ');
    out.resize(last == std::string::npos || last < row_start ? row_start : last + 1);
    if (out.size() > row_start) kept = out.size();
  }
  out.resize(kept);
  return out;
}

namespace {

// The bytes a formatted screen starts with: hide the cursor while drawing, start from a cleared
// screen and the default pen.
constexpr std::string_view formatted_start = "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";

// Room for a screen of coloured text, whose runs of colour cost about as much again as their
// characters, so that a full screen is written without moving its text.
std::size_t formatted_room(std::uint16_t rows, std::uint16_t columns) {
  return static_cast<std::size_t>(rows) * columns * 3 + 64;
}

}  // namespace

std::string Snapshot::formatted() const {
  std::string out;
  out.reserve(formatted_room(rows, columns));
  out += formatted_start;
  Cell pen;
  for (std::uint16_t r = 0; r < rows; ++r) {
    append_cell_row(out, cells.data() + static_cast<std::size_t>(r) * columns, r, columns, pen);
  }
  append_modes(out);
  return out;
}

std::string Snapshot::formatted(FormattedRows& kept) const {
  if (kept.columns_ != columns) {
    kept.rows_.clear();
    kept.columns_ = columns;
  }
  kept.rows_.resize(rows);
  std::size_t room = formatted_start.size() + 64;
  Cell pen;
  for (std::uint16_t r = 0; r < rows; ++r) {
    const Cell* row = cells.data() + static_cast<std::size_t>(r) * columns;
    FormattedRows::Row& held = kept.rows_[r];
    // The text depends only on the row's cells and on the style of the pen it starts from.
    const bool same = held.cells.size() == columns && held.pen_in.same_style(pen) &&
                      std::memcmp(held.cells.data(), row, sizeof(Cell) * columns) == 0;
    if (!same) {
      held.cells.assign(row, row + columns);
      held.pen_in = pen;
      held.text.clear();
      append_cell_row(held.text, row, r, columns, pen);
      held.pen_out = pen;
    }
    pen = held.pen_out;
    room += held.text.size();
  }
  std::string out;
  out.reserve(room);
  out += formatted_start;
  for (const FormattedRows::Row& held : kept.rows_) out += held.text;
  append_modes(out);
  return out;
}

void Snapshot::append_modes(std::string& out) const {
  out += "\x1b[0m";
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", std::min<int>(cursor.row, rows ? rows - 1 : 0) + 1,
                 std::min<int>(cursor.column, columns ? columns - 1 : 0) + 1);
  if (application_cursor) out += "\x1b[?1h";
  if (bracketed_paste) out += "\x1b[?2004h";
  switch (mouse_mode) {
    case MouseMode::None: break;
    case MouseMode::Press: out += "\x1b[?9h"; break;
    case MouseMode::PressRelease: out += "\x1b[?1000h"; break;
    case MouseMode::ButtonMotion: out += "\x1b[?1002h"; break;
    case MouseMode::AnyMotion: out += "\x1b[?1003h"; break;
  }
  switch (mouse_encoding) {
    case MouseEncoding::Default: break;
    case MouseEncoding::Utf8: out += "\x1b[?1005h"; break;
    case MouseEncoding::Sgr: out += "\x1b[?1006h"; break;
  }
  if (!hide_cursor) out += "\x1b[?25h";
}

void Screen::set_scrollback(std::size_t offset) {
  if (alternate_screen_) return;
  offset_ = std::min(offset, scrollback_.size());
}

std::size_t Screen::scrollback() const { return alternate_screen_ ? 0 : std::min(offset_, scrollback_.size()); }

void Screen::view_row(std::uint16_t row, std::size_t offset, Cell* out) const {
  if (row < offset) {
    const std::size_t index = scrollback_.size() - offset + row;
    scrollback_.copy(index, out, columns_);
    mend_wide_halves(out, std::min<std::size_t>(scrollback_.width(index), columns_));
    return;
  }
  const RowRing& rows = alternate_screen_ ? alternate_ : main_;
  const std::size_t at = row - offset;
  if (at < rows.size()) {
    copy_row(rows[at], out, columns_);
  } else {
    std::fill(out, out + columns_, Cell{});
  }
}

Snapshot Screen::snapshot() const {
  Snapshot snap;
  snapshot_into(snap);
  return snap;
}

void Screen::snapshot_into(Snapshot& snap) const {
  snap.rows = rows_;
  snap.columns = columns_;
  snap.scrollback = scrollback();
  // Every cell is written below, so the ones kept from the last copy need no clearing.
  snap.cells.resize(static_cast<std::size_t>(rows_) * columns_);
  for (std::uint16_t r = 0; r < rows_; ++r) {
    view_row(r, snap.scrollback, snap.cells.data() + static_cast<std::size_t>(r) * columns_);
  }
  VTermPos pos;
  vterm_state_get_cursorpos(vstate_, &pos);
  snap.cursor.row = static_cast<std::uint16_t>(std::clamp(pos.row, 0, rows_ - 1));
  snap.cursor.column = static_cast<std::uint16_t>(std::clamp(pos.col, 0, columns_ - 1));
  snap.hide_cursor = hide_cursor_;
  snap.alternate_screen = alternate_screen_;
  snap.application_cursor = modes_.application_cursor;
  snap.bracketed_paste = modes_.bracketed_paste;
  snap.mouse_mode = modes_.mouse_mode;
  snap.mouse_encoding = modes_.mouse_encoding;
}

Screen::EmulatorCursor Screen::emulator_cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate_, &pos);
  return {pos.row, pos.col};
}

std::string Screen::text() const { return snapshot().text(); }

}  // namespace terminal
