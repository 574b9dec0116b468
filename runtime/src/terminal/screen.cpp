#include "terminal/screen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <vterm.h>

#include "base/text.hpp"

namespace terminal {

namespace {

constexpr std::uint32_t continuation_mark = 0xFFFFFFFFu;

// How many bytes at the end of `bytes` start a character that is not complete yet, as libvterm's
// decoder counts them: a lead byte announces 2 to 6 bytes, continuation bytes follow it.
std::size_t unfinished_character(std::string_view bytes) {
  constexpr std::size_t longest = 6;
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= std::min(size, longest - 1); ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if (c >= 0x80 && c < 0xc0) continue;
    const std::size_t length = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf8 ? 4 : c < 0xfc ? 5 : c < 0xfe ? 6 : 1;
    return length > back ? back : 0;
  }
  return 0;
}
constexpr std::size_t feed_chunk = 4096;

bool printable(char c) { return static_cast<unsigned char>(c) - 0x20u < 0x5fu; }

// Past the printable ASCII from `p` on, eight bytes at a time while all eight are.
const char* skip_printable(const char* p, const char* end) {
  constexpr std::uint64_t ones = ~std::uint64_t{0} / 255;
  constexpr std::uint64_t highs = ones * 0x80;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // A byte below 0x20 borrows into its high bit; one above 0x7e, or past ASCII, has it set
    // once 1 is added.
    const std::uint64_t below = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t above = (((w & ~highs) + ones) | w) & highs;
    if ((below | above) != 0) break;
    p += 8;
  }
  while (p < end && printable(*p)) ++p;
  return p;
}

// Where a cell's fields lie in its two words, found from cells themselves: a change of the pen is
// made to the second word in one go, and plain text is written as the two words of each cell.
struct CellBits {
  using Words = std::array<std::uint64_t, 2>;
  std::uint64_t bold, italic, blink, inverse, strike, underline, underline_single, underline_double;
  std::uint64_t fg, bg;  // the colour fields, kind and value
  int fg_kind_at, fg_value_at, bg_kind_at, bg_value_at;
  int character_at;  // the first character, in the first word

  static std::uint64_t word(const Cell& cell) { return std::bit_cast<Words>(cell)[1]; }
  template <class Set>
  static std::uint64_t bits(Set set) {
    Cell cell;
    const std::uint64_t before = word(cell);
    set(cell);
    return word(cell) ^ before;
  }
  CellBits() {
    bold = bits([](Cell& c) { c.bold = 1; });
    italic = bits([](Cell& c) { c.italic = 1; });
    blink = bits([](Cell& c) { c.blink = 1; });
    inverse = bits([](Cell& c) { c.inverse = 1; });
    strike = bits([](Cell& c) { c.strike = 1; });
    underline = bits([](Cell& c) { c.underline = 3; });
    underline_single = bits([](Cell& c) { c.underline = 1; });
    underline_double = bits([](Cell& c) { c.underline = 2; });
    // The colour fields: every bit of the value with an rgb colour, and both bits of the kind.
    auto fg_with = [](Color colour) { return bits([&](Cell& c) { c.set_fg(colour); }); };
    auto bg_with = [](Color colour) { return bits([&](Cell& c) { c.set_bg(colour); }); };
    fg = fg_with(Color::rgb(255, 255, 255)) | fg_with(Color::indexed(0));
    bg = bg_with(Color::rgb(255, 255, 255)) | bg_with(Color::indexed(0));
    fg_kind_at = std::countr_zero(fg_with(Color::indexed(0)));
    fg_value_at = std::countr_zero(fg_with(Color::indexed(1)) & ~(std::uint64_t{1} << fg_kind_at));
    bg_kind_at = std::countr_zero(bg_with(Color::indexed(0)));
    bg_value_at = std::countr_zero(bg_with(Color::indexed(1)) & ~(std::uint64_t{1} << bg_kind_at));
    Cell cell;
    const std::uint64_t before = std::bit_cast<Words>(cell)[0];
    cell.set_character(0, 1);
    character_at = std::countr_zero(std::bit_cast<Words>(cell)[0] ^ before);
  }
  std::uint64_t attributes() const { return bold | italic | blink | inverse | strike | underline | fg | bg; }
};

const CellBits cell_bits;

// Replies pile up only when nobody takes them; a terminal answers a handful of bytes.
constexpr std::size_t max_pending_replies = 4096;

Color from_vterm(const VTermColor& c, bool is_fg) {
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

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

// The colours and attributes of `cell` as one change from the defaults. A curly underline is
// written as a single one unless `curly`; `font` is the font past the first that is selected.
void append_sgr(std::string& out, const Cell& cell, bool curly = false, int font = 0) {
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

// Inline: the emulator asks for a cell for every character of the output.
inline Cell* Screen::cell_at(int row, int column) {
  RowRing& rows = shown();
  if (row < 0 || column < 0 || row >= static_cast<int>(rows.size())) return nullptr;
  Row& cells = rows[static_cast<std::size_t>(row)];
  if (column >= static_cast<int>(cells.size())) return nullptr;
  return &cells[static_cast<std::size_t>(column)];
}

struct ScreenCallbacks {
  static Screen& self(void* user) { return *static_cast<Screen*>(user); }

  // Called for every character of the output. The pen holds no characters, a width of 1 and no
  // protection, so a narrow unprotected character changes its characters alone.
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Screen& screen = self(user);
    Cell* cell = screen.cell_at(pos.row, pos.col);
    if (cell == nullptr) {
      screen.glyph_plain_ = false;
      return 0;
    }
    screen.glyph_row_ = pos.row;
    screen.glyph_column_ = pos.col;
    screen.glyph_plain_ = info->width == 1 && info->chars[1] == 0 && !info->dwl && !info->dhl;
    *cell = screen.pen_;
    for (std::size_t i = 0; i < Cell::max_chars && i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) {
      cell->set_character(i, static_cast<char32_t>(info->chars[i]));
    }
    if (info->protected_cell) cell->protected_cell = 1;
    if (info->width == 2) {
      cell->width = 2;
      if (Cell* half = screen.cell_at(pos.row, pos.col + 1)) {
        *half = screen.pen_;
        half->width = 0;
        half->protected_cell = cell->protected_cell;
      }
    }
    return 1;
  }

  static int movecursor(VTermPos, VTermPos, int, void*) { return 1; }

  static int scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    Screen& screen = self(user);
    if (rightward != 0) ++screen.sideways_scrolls_;
    Screen::RowRing& rows = screen.shown();
    rect.start_row = std::max(rect.start_row, 0);
    rect.end_row = std::min<int>(rect.end_row, static_cast<int>(rows.size()));
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_col = std::min<int>(rect.end_col, screen.columns_);
    const int height = rect.end_row - rect.start_row;
    const int width = rect.end_col - rect.start_col;
    if (height <= 0 || width <= 0) return 1;
    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
      screen.erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col);
      return 1;
    }
    if (rightward == 0 && rect.start_col == 0 && rect.end_col == screen.columns_) {
      // Whole rows move: the rows themselves change places, and the ones that come in at the
      // other end are erased.
      const auto first = static_cast<std::size_t>(rect.start_row);
      const auto last = static_cast<std::size_t>(rect.end_row);
      if (downward > 0) {
        if (rect.start_row == 0 && !screen.alternate_screen_) {
          for (int r = 0; r < downward; ++r) screen.push_scrollback(rows[static_cast<std::size_t>(r)]);
        }
        rows.rotate(first, last, downward);
        screen.erase(rect.end_row - downward, rect.end_row, 0, screen.columns_);
      } else if (downward < 0) {
        rows.rotate(first, last, downward);
        screen.erase(rect.start_row, rect.start_row - downward, 0, screen.columns_);
      }
      return 1;
    }
    // Part of the width: cells are copied row by row, in the order that reads each before it is
    // overwritten.
    const int cols = width - std::abs(rightward);
    const int dest_col = rect.start_col + std::max(0, -rightward);
    const int src_col = rect.start_col + std::max(0, rightward);
    auto move_row = [&](int dest, int src) {
      Screen::Row& to = rows[static_cast<std::size_t>(dest)];
      const Screen::Row& from = rows[static_cast<std::size_t>(src)];
      if (dest == src && dest_col > src_col) {
        std::copy_backward(from.begin() + src_col, from.begin() + src_col + cols, to.begin() + dest_col + cols);
      } else {
        std::copy(from.begin() + src_col, from.begin() + src_col + cols, to.begin() + dest_col);
      }
    };
    if (downward >= 0) {
      for (int r = rect.start_row; r < rect.end_row - downward; ++r) move_row(r, r + downward);
    } else {
      for (int r = rect.end_row - 1; r >= rect.start_row - downward; --r) move_row(r, r + downward);
    }
    if (downward > 0) screen.erase(rect.end_row - downward, rect.end_row, rect.start_col, rect.end_col);
    if (downward < 0) screen.erase(rect.start_row, rect.start_row - downward, rect.start_col, rect.end_col);
    if (rightward > 0) screen.erase(rect.start_row, rect.end_row, rect.end_col - rightward, rect.end_col);
    if (rightward < 0) screen.erase(rect.start_row, rect.end_row, rect.start_col, rect.start_col - rightward);
    return 1;
  }

  static int erase(VTermRect rect, int selective, void* user) {
    self(user).erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col, selective != 0);
    return 1;
  }

  static int initpen(void* user) {
    self(user).pen_ = Cell{};
    self(user).font_ = 0;
    return 1;
  }

  static int setpenattr(VTermAttr attr, VTermValue* value, void* user) {
    Cell& pen = self(user).pen_;
    switch (attr) {
      case VTERM_ATTR_BOLD: pen.bold = value->boolean != 0; break;
      case VTERM_ATTR_UNDERLINE: pen.underline = static_cast<std::uint8_t>(std::clamp(value->number, 0, 3)); break;
      case VTERM_ATTR_ITALIC: pen.italic = value->boolean != 0; break;
      case VTERM_ATTR_BLINK: pen.blink = value->boolean != 0; break;
      case VTERM_ATTR_REVERSE: pen.inverse = value->boolean != 0; break;
      case VTERM_ATTR_STRIKE: pen.strike = value->boolean != 0; break;
      case VTERM_ATTR_FOREGROUND: pen.set_fg(from_vterm(value->color, true)); break;
      case VTERM_ATTR_BACKGROUND: pen.set_bg(from_vterm(value->color, false)); break;
      case VTERM_ATTR_FONT: self(user).font_ = static_cast<std::uint8_t>(std::clamp(value->number, 0, 9)); break;
      default: break;
    }
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    Screen& screen = self(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN: {
        const bool on = value->boolean != 0;
        if (on && !screen.alternate_screen_) {
          VTermPos pos;
          vterm_state_get_cursorpos(screen.vstate_, &pos);
          screen.main_cursor_row_ = pos.row;
          screen.main_cursor_column_ = pos.col;
          screen.main_moved_under_alternate_ = false;
          // libvterm erases the screen it switches to.
          std::vector<Screen::Row>& rows = screen.alternate_.straight();
          rows.resize(screen.rows_);
          for (Screen::Row& row : rows) row.resize(screen.columns_);
        }
        screen.alternate_screen_ = on;
        break;
      }
      case VTERM_PROP_CURSORVISIBLE: screen.hide_cursor_ = value->boolean == 0; break;
      default: break;
    }
    return 1;
  }

  static int bell(void*) { return 1; }

  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    Screen& screen = self(user);
    VTermPos pos;
    vterm_state_get_cursorpos(screen.vstate_, &pos);
    const auto new_rows = static_cast<std::uint16_t>(rows);
    const auto new_cols = static_cast<std::uint16_t>(cols);
    if (screen.alternate_screen_) {
      screen.main_cursor_row_ += screen.resize_main(new_rows, new_cols, screen.main_cursor_row_);
      screen.main_moved_under_alternate_ = true;
      // The alternate screen keeps its top rows, as libvterm keeps them.
      std::vector<Screen::Row>& rows = screen.alternate_.straight();
      rows.resize(new_rows);
      for (Screen::Row& row : rows) row.resize(new_cols);
    } else {
      delta->row += screen.resize_main(new_rows, new_cols, pos.row);
      if (!screen.alternate_.empty()) {
        std::vector<Screen::Row>& rows = screen.alternate_.straight();
        rows.resize(new_rows);
        for (Screen::Row& row : rows) row.resize(new_cols);
      }
    }
    return 1;
  }

  static int setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

  static void output(const char* bytes, std::size_t len, void* user) {
    Screen& screen = self(user);
    if (screen.replies_.size() + len <= max_pending_replies) screen.replies_.append(bytes, len);
  }
};

namespace {
const VTermStateCallbacks state_callbacks = {
    .putglyph = ScreenCallbacks::putglyph,
    .movecursor = ScreenCallbacks::movecursor,
    .scrollrect = ScreenCallbacks::scrollrect,
    .moverect = nullptr,
    .erase = ScreenCallbacks::erase,
    .initpen = ScreenCallbacks::initpen,
    .setpenattr = ScreenCallbacks::setpenattr,
    .settermprop = ScreenCallbacks::settermprop,
    .bell = ScreenCallbacks::bell,
    .resize = ScreenCallbacks::resize,
    .setlineinfo = ScreenCallbacks::setlineinfo,
};
}  // namespace

Screen::Screen(std::uint16_t rows, std::uint16_t columns, std::size_t scrollback_lines)
    : rows_(std::max<std::uint16_t>(rows, 1)),
      columns_(std::max<std::uint16_t>(columns, 1)),
      scrollback_(scrollback_lines) {
  main_.rows.assign(rows_, Row(columns_));
  vt_ = vterm_new(rows_, columns_);
  if (vt_ == nullptr) throw std::bad_alloc();
  vterm_set_utf8(vt_, 1);
  vstate_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(vstate_, &state_callbacks, this);
  vterm_output_set_callback(vt_, ScreenCallbacks::output, this);
  vterm_state_reset(vstate_, 1);
  // libvterm 0.1.4 repeats the last character it printed for a repeat request (REP) and loops
  // for ever when it has printed none yet. One space, erased at once, gives it a character to
  // repeat and leaves the screen as it was.
  const std::string_view seed = " \r\x1b[K";
  vterm_input_write(vt_, seed.data(), seed.size());
}

Screen::~Screen() { vterm_free(vt_); }

Cell Screen::blank() const {
  Cell cell = pen_;
  cell.width = 1;
  return cell;
}

void Screen::RowRing::rotate(std::size_t start, std::size_t end, int by) {
  const std::size_t n = rows.size();
  if (n == 0 || start >= end) return;
  if (start == 0 && end == n) {
    const std::size_t step = static_cast<std::size_t>(by < 0 ? -by : by) % n;
    top = by > 0 ? (top + step) % n : (top + n - step) % n;
    return;
  }
  std::vector<Row>& in_order = straight();
  const auto first = in_order.begin() + static_cast<std::ptrdiff_t>(start);
  const auto last = in_order.begin() + static_cast<std::ptrdiff_t>(end);
  std::rotate(first, by > 0 ? first + by : last + by, last);
}

std::vector<Screen::Row>& Screen::RowRing::straight() {
  if (top != 0) {
    std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(top), rows.end());
    top = 0;
  }
  return rows;
}

void Screen::erase(int start_row, int end_row, int start_column, int end_column, bool selective) {
  RowRing& rows = shown();
  const Cell empty = blank();
  start_row = std::max(start_row, 0);
  end_row = std::min<int>(end_row, static_cast<int>(rows.size()));
  for (int r = start_row; r < end_row; ++r) {
    Row& row = rows[static_cast<std::size_t>(r)];
    row.resize(columns_);
    const int from = std::clamp(start_column, 0, static_cast<int>(columns_));
    const int to = std::clamp(end_column, from, static_cast<int>(columns_));
    if (selective) {
      for (auto cell = row.begin() + from; cell != row.begin() + to; ++cell) {
        if (!cell->protected_cell) *cell = empty;
      }
    } else {
      std::fill(row.begin() + from, row.begin() + to, empty);
    }
  }
}

void Screen::push_scrollback(const Row& line) {
  if (scrollback_.capacity() == 0) return;
  scrollback_.push(line);
  // Keep a scrolled-back view on the same lines while new output arrives.
  if (offset_ > 0) offset_ = std::min(offset_ + 1, scrollback_.size());
}

void Screen::clear_scrollback() {
  scrollback_.clear();
  offset_ = 0;
}

int Screen::resize_main(std::uint16_t rows, std::uint16_t columns, int cursor_row) {
  auto blank_row = [](const Row& row) {
    return std::all_of(row.begin(), row.end(), [](const Cell& c) { return !c.has_contents(); });
  };
  std::vector<Row>& main = main_.straight();
  int moved = 0;
  const int old_rows = static_cast<int>(main.size());
  if (rows < old_rows) {
    int last = old_rows - 1;
    while (last >= rows && last != cursor_row && blank_row(main[static_cast<std::size_t>(last)])) --last;
    const int scrolled = std::max(0, last + 1 - rows);
    for (int r = 0; r < scrolled; ++r) push_scrollback(main[static_cast<std::size_t>(r)]);
    main.erase(main.begin(), main.begin() + scrolled);
    moved = -scrolled;
  }
  while (static_cast<int>(main.size()) < rows && scrollback_.size() > 0) {
    // The newest scrollback line comes back on top.
    main.insert(main.begin(), scrollback_.pop_newest());
    offset_ = std::min(offset_, scrollback_.size());
    ++moved;
  }
  main.resize(rows);
  for (Row& row : main) {
    row.resize(columns);
    // A wide character cut at the new edge leaves no half behind.
    if (!row.empty() && row.back().is_wide()) row.back() = Cell{};
  }
  return moved;
}

void Screen::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (scanner_.state == ModeScanner::State::String || scanner_.state == ModeScanner::State::StringEscape) {
      bytes.remove_prefix(take_string(bytes));
      continue;
    }
    if (scanner_.state == ModeScanner::State::CsiDropped) {
      bytes.remove_prefix(skip_dropped_csi(bytes));
      continue;
    }
    Split split = Split::None;
    std::size_t plain_from = 0;
    const std::size_t scanned = scan_modes(bytes, split, plain_from);
    if (split == Split::Pen) {
      const std::string_view before = bytes.substr(0, plain_from);
      bool cut = false;
      if (before.empty()) {
        cut = !held_.empty();
      } else if (static_cast<unsigned char>(before.back()) >= 0x80) {
        std::string_view tail = before;
        if (before.size() < 8) {
          joined_.assign(held_);
          joined_.append(before);
          tail = joined_;
        }
        cut = unfinished_character(tail) != 0;
      }
      if (!cut) {
        write_scanned(before);
        apply(pen_change_);
      } else {
        // The escape ends a cut character, as libvterm reads the two when they come together:
        // the sequence goes to it with the text before.
        write_scanned(bytes.substr(0, scanned));
      }
      bytes.remove_prefix(scanned);
      continue;
    }
    if (split == Split::PlainText) {
      write_scanned(bytes.substr(0, plain_from));
      // The stretch's last character reaches the emulator with what follows it.
      write_plain(bytes.substr(plain_from, scanned - 1 - plain_from));
      bytes.remove_prefix(scanned - 1);
      continue;
    }
    if (split == Split::CsiOverflows) {
      // The parser gets the sequence up to the separator that would overflow it; a cancel then
      // drops it with no effect, and the rest of it never reaches the parser.
      write_scanned(bytes.substr(0, scanned));
      write_to_vterm("\x18");
      bytes.remove_prefix(scanned);
      continue;
    }
    if (split == Split::StringOpens) {
      // The parser gets the escape up to the byte that would open the string; a cancel then
      // returns it to text with no other effect.
      write_scanned(bytes.substr(0, scanned - 1));
      write_to_vterm("\x18");
      bytes.remove_prefix(scanned);
      continue;
    }
    const bool was_alternate = alternate_screen_;
    write_scanned(bytes.substr(0, scanned));
    if (split == Split::ScreenSwitch && was_alternate && !alternate_screen_ && main_moved_under_alternate_ &&
        scanner_.switch_keeps_cursor) {
      // libvterm puts back the cursor it saved; the main screen's rows have moved since.
      const std::string cursor = fmt::format("\x1b[{};{}H", std::clamp(main_cursor_row_, 0, rows_ - 1) + 1,
                                             std::clamp(main_cursor_column_, 0, columns_ - 1) + 1);
      vterm_input_write(vt_, cursor.data(), cursor.size());
    }
    if (split == Split::EraseSavedLines) clear_scrollback();
    bytes.remove_prefix(scanned);
  }
}

void Screen::write_to_vterm(std::string_view bytes) {
  // libvterm keeps per-call work on its stack, so a large buffer in one call overflows it. Its
  // parser carries cut sequences over from one call to the next, but a character cut between two
  // calls comes out as U+FFFD: each call gets whole characters only, and the start of a cut one
  // waits for the rest, in front of the next call's bytes.
  while (!bytes.empty()) {
    std::string_view piece;
    if (held_.empty()) {
      piece = bytes.substr(0, feed_chunk);
      bytes.remove_prefix(piece.size());
    } else {
      const std::size_t taken = std::min(bytes.size(), feed_chunk - held_.size());
      joined_.assign(held_);
      joined_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      held_.clear();
      piece = joined_;
    }
    const std::size_t whole = piece.size() - unfinished_character(piece);
    if (whole == piece.size()) {
      held_.clear();
    } else {
      held_.assign(piece.substr(whole));
    }
    if (whole > 0) vterm_input_write(vt_, piece.data(), whole);
  }
}

void Screen::write_plain(std::string_view text) {
  const std::vector<PenChangeAt>& pens = stretch_pens_;
  std::size_t next_pen = 0;
  std::size_t at = 0;  // where in `text` the characters written so far end
  std::size_t left = text.size();
  for (const PenChangeAt& pen : pens) left -= pen.to - pen.from;
  // The changes of the pen that stand where the written characters end.
  auto take_pens = [&] {
    while (next_pen < pens.size() && pens[next_pen].from == at) {
      apply(pens[next_pen].change);
      at = pens[next_pen].to;
      ++next_pen;
    }
  };
  // The characters from `at` up to the next change of the pen.
  auto run = [&] { return (next_pen < pens.size() ? pens[next_pen].from : text.size()) - at; };
  // The emulator writes the next `n` characters, with the pen changed where it changes.
  auto emulate = [&](std::size_t n) {
    while (n > 0) {
      take_pens();
      const std::size_t k = std::min(n, run());
      write_to_vterm(text.substr(at, k));
      at += k;
      left -= k;
      n -= k;
    }
    take_pens();
  };
  std::size_t through = 1;  // characters that the emulator writes next
  while (left > 0) {
    through = std::min(through, left);
    const std::uint64_t sideways = sideways_scrolls_;
    glyph_plain_ = false;
    emulate(through);
    through = 1;
    if (left == 0) return;
    // The emulator did not write the last of them as a plain character where the cursor moved
    // on from it (inside a sequence, on a row of double width, in insert mode): it writes the
    // rest too.
    if (!glyph_plain_ || sideways_scrolls_ != sideways) {
      emulate(left);
      return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vstate_, &pos);
    // Written in the last column, the cursor stays there and the next character wraps.
    if (pos.row != glyph_row_ || pos.col != glyph_column_ + 1) continue;
    // Never the last column: the emulator writes that one, and its pending wrap is its own.
    const std::size_t direct = std::min<std::size_t>(static_cast<std::size_t>(columns_ - 1 - pos.col), left);
    Row& row = shown()[static_cast<std::size_t>(pos.row)];
    if (direct < min_plain_text || static_cast<std::size_t>(pos.col) + direct > row.size()) {
      through = direct + 1;
      continue;
    }
    // Each cell is the pen as it stands there, with the protection of the last character the
    // emulator wrote.
    Cell model = pen_;
    model.protected_cell = row[static_cast<std::size_t>(glyph_column_)].protected_cell;
    Cell* out = row.data() + pos.col;
    for (std::size_t written = 0; written < direct;) {
      if (run() == 0) {
        take_pens();
        const auto kept = model.protected_cell;
        model = pen_;
        model.protected_cell = kept;
      }
      const std::size_t k = std::min(direct - written, run());
      // The model holds no character: each cell is its two words with the character added.
      const CellBits::Words words = std::bit_cast<CellBits::Words>(model);
      const int character_at = cell_bits.character_at;
      for (std::size_t i = 0; i < k; ++i) {
        const std::uint64_t c = static_cast<unsigned char>(text[at + i]);
        out[written + i] = std::bit_cast<Cell>(CellBits::Words{words[0] | c << character_at, words[1]});
      }
      at += k;
      written += k;
      left -= k;
    }
    take_pens();
    char move[24] = "\x1b[";
    char* const digits = move + 2;
    char* const last = std::to_chars(digits, move + sizeof move - 1, direct).ptr;
    *last = 'C';
    vterm_input_write(vt_, move, static_cast<std::size_t>(last + 1 - move));
  }
}

void Screen::set_size(std::uint16_t rows, std::uint16_t columns) {
  rows = std::max<std::uint16_t>(rows, 1);
  columns = std::max<std::uint16_t>(columns, 1);
  if (rows == rows_ && columns == columns_) return;
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vt_, rows, columns);
  // libvterm keeps a scroll region that no longer fits, and when it keeps lines of a screen
  // that shrank it can move the cursor above the top; either makes later output write outside
  // the screen. As xterm does on a resize, the region becomes the whole screen, and the cursor
  // stays where it was, within the screen.
  //
  // The output may have stopped inside a sequence, which the parser holds: written then, the
  // settling sequence would end it early and leave its rest to be shown as text. So the held
  // sequence is cancelled first and given to the parser again afterwards, where the rest of it
  // completes it as if nothing had come between.
  VTermPos pos;
  vterm_state_get_cursorpos(vstate_, &pos);
  // A string never reaches the parser, so only an escape or control sequence can be held there.
  const bool inside = scanner_.state == ModeScanner::State::Escape || scanner_.state == ModeScanner::State::Csi;
  std::string settle = inside ? "\x18" : "";
  fmt::format_to(std::back_inserter(settle), "\x1b[r\x1b[{};{}H", std::clamp(pos.row, 0, rows - 1) + 1,
                 std::clamp(pos.col, 0, columns - 1) + 1);
  if (inside) {
    // The start of a cut character is still held here and reaches the parser later.
    std::string_view open = scanner_.opened();
    if (open.ends_with(held_)) open.remove_suffix(held_.size());
    settle += open;
  }
  vterm_input_write(vt_, settle.data(), settle.size());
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

std::string Screen::text() const { return snapshot().text(); }

std::string Screen::take_replies() {
  std::string out;
  out.swap(replies_);
  return out;
}

std::size_t Screen::scan_modes(std::string_view bytes, Split& split, std::size_t& plain_from) {
  using State = ModeScanner::State;
  ModeScanner& s = scanner_;
  const char* const begin = bytes.data();
  const char* p = begin;
  const char* const end = p + bytes.size();
  split = Split::None;
  auto enter_escape = [&] {
    s.state = State::Escape;
    s.has_intermediate = false;
    s.intermediates = 0;
    s.text = ModeScanner::Text::None;
    s.open_escape();
  };
  auto keep = [&](char c) { s.keep(c); };
  while (p < end) {
    if (s.state == State::Ground) {
      const void* found = std::memchr(p, 0x1b, static_cast<std::size_t>(end - p));
      const char* const esc = found != nullptr ? static_cast<const char*>(found) : end;
      // Text and controls up to the next escape: the shifts take effect, and a long enough
      // stretch of printable ASCII shown as itself splits the output.
      while (p < esc) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
          if (s.text == ModeScanner::Text::None) s.text = ModeScanner::Text::Ascii;
          const char* const from = p;
          p = skip_printable(p + 1, esc);
          if (s.text != ModeScanner::Text::Ascii || !text_.plain()) continue;
          // Changes of the pen between runs of it, whole in this write, belong to the stretch.
          std::size_t characters = static_cast<std::size_t>(p - from);
          const char* stretch_end = p;
          stretch_pens_.clear();
          for (const char* at = p; at == esc || (at < end && *at == '\x1b');) {
            PenChange change;
            const char* const after = read_pen_change(at, end, change);
            if (after == nullptr || after == end || !printable(*after)) break;
            stretch_pens_.push_back(
                {static_cast<std::size_t>(at - from), static_cast<std::size_t>(after - from), change});
            at = skip_printable(after + 1, end);
            characters += static_cast<std::size_t>(at - after);
            stretch_end = at;
          }
          // Its first and last characters go through the emulator.
          if (characters >= min_plain_text + 2) {
            split = Split::PlainText;
            plain_from = static_cast<std::size_t>(from - begin);
            return static_cast<std::size_t>(stretch_end - begin);
          }
          stretch_pens_.clear();
          continue;
        }
        if (c < 0x20 || c == 0x7f) {
          control(c);
          s.text = ModeScanner::Text::None;
        } else if (s.text == ModeScanner::Text::None) {
          s.text = ModeScanner::Text::Other;
        }
        ++p;
      }
      if (esc == end) return bytes.size();
      // A change of the pen whole in this write is made here (see `read_pen_change`).
      if (const char* after = read_pen_change(esc, end, pen_change_)) {
        s.text = ModeScanner::Text::None;
        split = Split::Pen;
        plain_from = static_cast<std::size_t>(esc - begin);
        return static_cast<std::size_t>(after - begin);
      }
      p = esc + 1;
      enter_escape();
      continue;
    }
    if (s.state == State::Escape) {
      // As libvterm 0.1.4 reads an escape: "[", "]" and "P" open their sequence whatever
      // intermediates came before; a byte past ASCII is ignored and the escape goes on.
      const auto c = static_cast<unsigned char>(*p++);
      if (c == 0x1b) {
        enter_escape();
      } else if (c == 0x18 || c == 0x1a) {  // CAN and SUB abandon a sequence
        s.state = State::Ground;
      } else if (c < 0x20 || c == 0x7f) {
        // controls inside a sequence take effect and do not end it
        control(c);
      } else if (c <= 0x2f) {
        s.has_intermediate = true;
        if (s.intermediates == 0) s.intermediate = static_cast<char>(c);
        if (s.intermediates < 2) ++s.intermediates;
        keep(static_cast<char>(c));
      } else if (c > 0x7f) {
      } else if (c == '[') {
        s.state = State::Csi;
        s.is_private = false;
        s.has_intermediate = false;
        s.bang = false;
        s.count = 0;
        s.separators = 0;
        keep(static_cast<char>(c));
      } else if (c == ']' || c == 'P') {
        s.state = State::String;
        s.device_control = c == 'P';
        s.content.clear();
        s.content_cut = false;
        split = Split::StringOpens;
        return static_cast<std::size_t>(p - begin);
      } else {
        escape_final(static_cast<char>(c));
        s.state = State::Ground;
      }
      continue;
    }
    // Inside a control sequence: only private mode switches, the soft reset and the erasure of
    // the saved lines matter here.
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p++);
      if (c >= 0x40 && c <= 0x7e) {
        s.state = State::Ground;
        split = finish_csi(static_cast<char>(c));
        if (split != Split::None) return static_cast<std::size_t>(p - begin);
        break;
      }
      if (c >= 0x30 && c <= 0x3f) {
        keep(static_cast<char>(c));
        if (c <= '9') {
          if (s.count == 0) {
            s.count = 1;
            s.params[0] = 0;
          }
          std::uint32_t& v = s.params[s.count - 1];
          v = std::min<std::uint32_t>(v * 10 + (c - '0'), 100000);
        } else if (c == ';' || c == ':') {
          if (s.separators == max_csi_separators) {
            s.state = State::CsiDropped;
            split = Split::CsiOverflows;
            return static_cast<std::size_t>(p - 1 - begin);
          }
          ++s.separators;
          if (s.count == 0) {
            s.count = 1;
            s.params[0] = 0;
          }
          if (s.count < std::size(s.params)) s.params[s.count++] = 0;
        } else if (c == '?') {
          s.is_private = true;
        } else {
          s.has_intermediate = true;  // another private marker: none of the sequences followed here
        }
        continue;
      }
      if (c >= 0x20 && c <= 0x2f) {
        keep(static_cast<char>(c));
        s.has_intermediate = true;
        if (c == '!') s.bang = true;
        continue;
      }
      if (c == 0x1b) {
        enter_escape();
        break;
      }
      if (c == 0x18 || c == 0x1a || c > 0x7f) {
        s.state = State::Ground;
        break;
      }
      // other controls inside a sequence take effect and do not end it
      control(c);
    }
  }
  return bytes.size();
}

std::size_t Screen::take_string(std::string_view bytes) {
  using State = ModeScanner::State;
  ModeScanner& s = scanner_;
  auto escape_of_its_own = [&] {
    write_to_vterm("\x1b");
    s.state = State::Escape;
    s.has_intermediate = false;
    s.intermediates = 0;
    s.text = ModeScanner::Text::None;
    s.open_escape();
  };
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[taken]);
    if (c == 0x18 || c == 0x1a) {  // CAN and SUB abandon the string
      s.state = State::Ground;
      return taken + 1;
    }
    if (s.state == State::StringEscape) {
      if (c == '\\') {
        finish_string();
        return taken + 1;
      }
      if (c >= 0x20 && c != 0x7f) {
        // Not the terminator: the string is dropped and the escape is one of its own, which the
        // parser reads from this byte on.
        escape_of_its_own();
        return taken;
      }
      if (c == 0x1b) {
        // A second escape begins a fresh one; the first has left nothing behind.
        escape_of_its_own();
        return taken + 1;
      }
    } else if (c == 0x07) {
      finish_string();
      return taken + 1;
    } else if (c == 0x1b) {
      s.state = State::StringEscape;
      ++taken;
      continue;
    } else if (c >= 0x20 && c != 0x7f) {
      if (s.content.size() < max_string_content) s.content += static_cast<char>(c);
      else s.content_cut = true;
      ++taken;
      continue;
    }
    // A control inside the string takes effect where it stands, as in the parser; NUL and DEL do
    // nothing.
    if (c != 0 && c != 0x7f) {
      control(c);
      write_to_vterm(bytes.substr(taken, 1));
    }
    ++taken;
  }
  return taken;
}

std::size_t Screen::skip_dropped_csi(std::string_view bytes) {
  ModeScanner& s = scanner_;
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[taken]);
    if (c >= 0x40 && c <= 0x7e) {
      s.state = ModeScanner::State::Ground;
      return taken + 1;
    }
    if (c == 0x18 || c == 0x1a) {
      s.state = ModeScanner::State::Ground;
      return taken + 1;
    }
    if (c == 0x1b || c > 0x7f) {
      // A new escape, or a byte that ends the sequence, is read from here on as in ground state.
      s.state = ModeScanner::State::Ground;
      return taken;
    }
    if (c < 0x20 || c == 0x7f) {
      if (c != 0 && c != 0x7f) {
        control(c);
        write_to_vterm(bytes.substr(taken, 1));
      }
    }
    ++taken;
  }
  return taken;
}

void Screen::finish_string() {
  ModeScanner& s = scanner_;
  s.state = ModeScanner::State::Ground;
  if (!s.device_control || !s.content.starts_with("$q")) return;
  const std::string_view request = std::string_view(s.content).substr(2);
  if (!s.content_cut && (request == "m" || request == "r" || request == "s" || request == " q" || request == "\"q")) {
    const std::string whole = "\x1bP" + s.content + "\x1b\\";
    write_to_vterm(whole);
    return;
  }
  // "Not recognised", as libvterm answers, without the request: nothing the program sent comes
  // back to it as input.
  const std::string_view answer = eight_bit_replies_ ? std::string_view("\x90" "0$r\x9c") : std::string_view("\x1bP0$r\x1b\\");
  if (replies_.size() + answer.size() <= max_pending_replies) replies_ += answer;
}

Screen::Split Screen::finish_csi(char final) {
  ModeScanner& s = scanner_;
  Split split = Split::None;
  if (s.is_private && !s.has_intermediate && (final == 'h' || final == 'l')) {
    for (std::uint8_t i = 0; i < s.count; ++i) {
      set_private_mode(s.params[i], final == 'h');
      if (s.params[i] == 1047 || s.params[i] == 1049) {
        split = Split::ScreenSwitch;
        s.switch_keeps_cursor = s.params[i] == 1049;
      }
    }
  } else if (!s.is_private && s.bang && final == 'p') {
    // A soft reset returns cursor keys to normal, and the character sets, cursor modes and the
    // replies' controls too.
    modes_.application_cursor = false;
    text_ = TextModes{};
    eight_bit_replies_ = false;
  } else if (!s.is_private && !s.has_intermediate && final == 'J' && s.count > 0 && s.params[0] == 3) {
    split = Split::EraseSavedLines;
  }
  return split;
}

bool Screen::pen_change_of(const std::uint32_t* params, unsigned count, std::uint16_t given_bits, PenChange& out) {
  const CellBits& b = cell_bits;
  PenChange change;
  auto op = [&](std::uint64_t clear, std::uint64_t set) {
    change.clear |= clear;
    change.set = (change.set & ~clear) | set;
  };
  auto given = [&](unsigned i) { return i < count && (given_bits >> i & 1u) != 0; };
  auto indexed = [](std::uint64_t index, int kind_at, int value_at) {
    return std::uint64_t{static_cast<std::uint8_t>(Color::Kind::Indexed)} << kind_at | index << value_at;
  };
  // A colour by number (5) or by its components (2), from parameter `i` on, as the bits of the
  // colour's fields; `i` moves past it. 0 when the form is not one of those.
  auto colour = [&](unsigned& i, int kind_at, int value_at) -> std::uint64_t {
    if (!given(i)) return 0;
    if (params[i] == 5) {
      if (!given(i + 1) || params[i + 1] > 255) return 0;
      i += 2;
      return indexed(params[i - 1], kind_at, value_at);
    }
    if (params[i] != 2) return 0;
    for (unsigned k = 1; k <= 3; ++k) {
      if (!given(i + k) || params[i + k] > 255) return 0;
    }
    const std::uint64_t value = std::uint64_t{params[i + 1]} << 16 | std::uint64_t{params[i + 2]} << 8 | params[i + 3];
    i += 4;
    return std::uint64_t{static_cast<std::uint8_t>(Color::Kind::Rgb)} << kind_at | value << value_at;
  };
  // No parameter at all resets, as a missing one does.
  const unsigned n = std::max<unsigned>(count, 1);
  for (unsigned i = 0; i < n;) {
    const std::uint32_t v = i < count ? params[i] : 0;
    ++i;
    switch (v) {
      case 0:
        op(b.attributes(), 0);
        change.resets_font = true;
        break;
      case 1: op(0, b.bold); break;
      case 3: op(0, b.italic); break;
      case 4: op(b.underline, b.underline_single); break;
      case 5: op(0, b.blink); break;
      case 7: op(0, b.inverse); break;
      case 9: op(0, b.strike); break;
      case 21: op(b.underline, b.underline_double); break;
      case 22: op(b.bold, 0); break;
      case 23: op(b.italic, 0); break;
      case 24: op(b.underline, 0); break;
      case 25: op(b.blink, 0); break;
      case 27: op(b.inverse, 0); break;
      case 29: op(b.strike, 0); break;
      case 2:  // faint and concealed, which libvterm 0.1.4 passes over
      case 8: break;
      case 39: op(b.fg, 0); break;
      case 49: op(b.bg, 0); break;
      case 38:
      case 48: {
        const bool fg = v == 38;
        const std::uint64_t c = colour(i, fg ? b.fg_kind_at : b.bg_kind_at, fg ? b.fg_value_at : b.bg_value_at);
        if (c == 0) return false;
        op(fg ? b.fg : b.bg, c);
        break;
      }
      default:
        if (v >= 30 && v <= 37) op(b.fg, indexed(v - 30, b.fg_kind_at, b.fg_value_at));
        else if (v >= 90 && v <= 97) op(b.fg, indexed(v - 90 + 8, b.fg_kind_at, b.fg_value_at));
        else if (v >= 40 && v <= 47) op(b.bg, indexed(v - 40, b.bg_kind_at, b.bg_value_at));
        else if (v >= 100 && v <= 107) op(b.bg, indexed(v - 100 + 8, b.bg_kind_at, b.bg_value_at));
        else return false;
        break;
    }
  }
  out = change;
  return true;
}

const char* Screen::read_pen_change(const char* p, const char* end, PenChange& out) {
  if (end - p < 3 || p[0] != '\x1b' || p[1] != '[') return nullptr;
  std::uint32_t params[16] = {};
  unsigned count = 0;
  std::uint16_t given = 0;
  for (p += 2; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      std::uint32_t& v = params[count - 1];
      v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
      given = static_cast<std::uint16_t>(given | (1u << (count - 1)));
    } else if (c == ';') {
      if (count == 0) count = 1;
      if (count == std::size(params)) return nullptr;
      ++count;
    } else if (c == 'm') {
      return pen_change_of(params, count, given, out) ? p + 1 : nullptr;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

void Screen::apply(const PenChange& change) {
  CellBits::Words words = std::bit_cast<CellBits::Words>(pen_);
  words[1] = (words[1] & ~change.clear) | change.set;
  pen_ = std::bit_cast<Cell>(words);
  if (change.resets_font) font_ = 0;
  pen_untold_ = true;
}

void Screen::tell_pen(std::string_view next) {
  if (!pen_untold_ || std::memchr(next.data(), 0x1b, next.size()) == nullptr) return;
  pen_untold_ = false;
  // Reset, then each attribute and colour that the pen holds; libvterm calls back with each,
  // which leaves the pen as it is.
  std::string told;
  append_sgr(told, pen_, true, font_);
  write_to_vterm(told);
}

void Screen::control(unsigned char c) {
  if (c == 0x0e) text_.shift = 1;  // shift out
  if (c == 0x0f) text_.shift = 0;  // shift in
}

void Screen::escape_final(char final) {
  const ModeScanner& s = scanner_;
  if (s.intermediates == 0) {
    switch (final) {
      case 'c':  // full reset
        modes_ = Modes{};
        text_ = TextModes{};
        eight_bit_replies_ = false;
        break;
      case 'n': text_.shift = 2; break;
      case 'o': text_.shift = 3; break;
      default: break;
    }
    return;
  }
  if (s.intermediates == 1 && s.intermediate == ' ' && (final == 'F' || final == 'G')) {
    eight_bit_replies_ = final == 'G';
    return;
  }
  // A set designated for one of the four slots: the line-drawing and British sets show some
  // ASCII as other characters, ASCII as itself; the emulator knows no other sets.
  if (s.intermediates == 1 && s.intermediate >= '(' && s.intermediate <= '+') {
    const auto bit = static_cast<std::uint8_t>(1u << (s.intermediate - '('));
    if (final == '0' || final == 'A') text_.translated |= bit;
    if (final == 'B') text_.translated &= static_cast<std::uint8_t>(~bit);
  }
}

void Screen::set_private_mode(std::uint32_t mode, bool on) {
  auto mouse = [&](MouseMode m) {
    if (on) {
      modes_.mouse_mode = m;
    } else if (modes_.mouse_mode == m) {
      modes_.mouse_mode = MouseMode::None;
    }
  };
  auto encoding = [&](MouseEncoding e) {
    if (on) {
      modes_.mouse_encoding = e;
    } else if (modes_.mouse_encoding == e) {
      modes_.mouse_encoding = MouseEncoding::Default;
    }
  };
  switch (mode) {
    case 1: modes_.application_cursor = on; break;
    case 6: text_.origin = on; break;
    case 69: text_.margins = on; break;
    case 2004: modes_.bracketed_paste = on; break;
    case 9: mouse(MouseMode::Press); break;
    case 1000: mouse(MouseMode::PressRelease); break;
    case 1002: mouse(MouseMode::ButtonMotion); break;
    case 1003: mouse(MouseMode::AnyMotion); break;
    case 1005: encoding(MouseEncoding::Utf8); break;
    case 1006: encoding(MouseEncoding::Sgr); break;
    default: break;
  }
}

}  // namespace terminal
