#include "terminal/screen.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <utf8proc.h>
#include <vterm.h>

#include "base/text.hpp"

namespace terminal {

namespace {

constexpr std::uint32_t continuation_mark = 0xFFFFFFFFu;
constexpr std::size_t feed_chunk = 4096;
// Replies pile up only when nobody takes them; a terminal answers a handful of bytes.
constexpr std::size_t max_pending_replies = 4096;

Color from_vterm(const VTermColor& c, bool is_fg) {
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

void convert_cell(const VTermScreenCell& in, Cell& out) {
  out = Cell{};
  if (in.chars[0] == continuation_mark) {
    out.width = 0;
  } else {
    for (std::size_t i = 0; i < Cell::max_chars && in.chars[i] != 0; ++i) out.chars[i] = in.chars[i];
    out.width = in.width == 2 ? 2 : 1;
  }
  out.fg = from_vterm(in.fg, true);
  out.bg = from_vterm(in.bg, false);
  out.bold = in.attrs.bold;
  out.italic = in.attrs.italic;
  out.inverse = in.attrs.reverse;
  out.blink = in.attrs.blink;
  out.strike = in.attrs.strike;
  out.underline = static_cast<std::uint8_t>(in.attrs.underline);
}

using base::text::append_utf8;

void append_color(std::string& out, const Color& c, int base, int bright_base, int extended) {
  switch (c.kind) {
    case Color::Kind::Default: break;
    case Color::Kind::Indexed:
      if (c.index < 8) {
        fmt::format_to(std::back_inserter(out), ";{}", base + c.index);
      } else if (c.index < 16) {
        fmt::format_to(std::back_inserter(out), ";{}", bright_base + c.index - 8);
      } else {
        fmt::format_to(std::back_inserter(out), ";{};5;{}", extended, c.index);
      }
      break;
    case Color::Kind::Rgb:
      fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", extended, c.red, c.green, c.blue);
      break;
  }
}

void append_sgr(std::string& out, const Cell& cell) {
  out += "\x1b[0";
  if (cell.bold) out += ";1";
  if (cell.italic) out += ";3";
  if (cell.underline == 1) out += ";4";
  if (cell.underline == 2) out += ";21";
  if (cell.underline == 3) out += ";4";
  if (cell.blink) out += ";5";
  if (cell.inverse) out += ";7";
  if (cell.strike) out += ";9";
  append_color(out, cell.fg, 30, 90, 38);
  append_color(out, cell.bg, 40, 100, 48);
  out += 'm';
}

bool draws_something(const Cell& cell) {
  return cell.has_contents() || cell.bg.kind != Color::Kind::Default || cell.inverse;
}

// Draws rows × columns cells onto a cleared screen whose pen is the default one; leaves a pen
// that may not be the default.
void append_cell_rows(std::string& out, const Cell* cells, std::uint16_t rows, std::uint16_t columns) {
  auto cell = [&](std::uint16_t r, std::uint16_t c) -> const Cell& {
    return cells[static_cast<std::size_t>(r) * columns + c];
  };
  Cell pen;
  for (std::uint16_t r = 0; r < rows; ++r) {
    int last = -1;
    for (std::uint16_t c = 0; c < columns; ++c) {
      if (draws_something(cell(r, c))) last = c;
    }
    if (last < 0) continue;
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H", r + 1);
    for (int c = 0; c <= last;) {
      const Cell& cur = cell(r, static_cast<std::uint16_t>(c));
      if (cur.is_wide_continuation()) {
        ++c;
        continue;
      }
      if (!cur.has_contents()) {
        // A run of empty cells is erased in its own colours and stepped over, so that
        // the copy holds empty cells too, not spaces.
        int run = 1;
        while (c + run <= last) {
          const Cell& next = cell(r, static_cast<std::uint16_t>(c + run));
          if (next.has_contents() || !next.same_style(cur)) break;
          ++run;
        }
        if (draws_something(cur)) {
          if (!cur.same_style(pen)) {
            append_sgr(out, cur);
            pen = cur;
          }
          fmt::format_to(std::back_inserter(out), "\x1b[{}X", run);
        }
        fmt::format_to(std::back_inserter(out), "\x1b[{}C", run);
        c += run;
        continue;
      }
      if (!cur.same_style(pen)) {
        append_sgr(out, cur);
        pen = cur;
      }
      for (char32_t cp : cur.chars) {
        if (cp == 0) break;
        append_utf8(out, cp);
      }
      c += cur.is_wide() ? 2 : 1;
    }
  }
}

// A scrollback line, kept at the width it had, as the cells of a screen `columns` wide.
void convert_line(const std::vector<VTermScreenCell>& line, Cell* out, std::uint16_t columns) {
  const std::size_t n = std::min<std::size_t>(line.size(), columns);
  for (std::size_t c = 0; c < n; ++c) convert_cell(line[c], out[c]);
  std::fill(out + n, out + columns, Cell{});
  // A line kept from a wider screen may end in the first half of a wide character.
  if (n > 0 && out[n - 1].is_wide()) out[n - 1] = Cell{};
}

}  // namespace

std::string Cell::text() const {
  std::string out;
  for (char32_t cp : chars) {
    if (cp == 0) break;
    append_utf8(out, cp);
  }
  return out;
}

bool Cell::same_style(const Cell& o) const {
  return fg == o.fg && bg == o.bg && bold == o.bold && italic == o.italic && inverse == o.inverse &&
         blink == o.blink && strike == o.strike && underline == o.underline;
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
      for (char32_t cp : cell.chars) {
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

std::string Snapshot::formatted() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(rows) * columns + 64);
  // Hide the cursor while drawing, start from a cleared screen and the default pen.
  out += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
  append_cell_rows(out, cells.data(), rows, columns);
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
  return out;
}

struct Screen::Lines {
  std::vector<std::vector<VTermScreenCell>> lines;
  const std::vector<VTermScreenCell>& at(const Screen& screen, std::size_t from_oldest) const {
    return lines[(screen.ring_start_ + from_oldest) % screen.ring_capacity_];
  }
};

struct Screen::MainScreen {
  std::vector<std::vector<VTermScreenCell>> rows;
  VTermPos cursor{0, 0};
  bool resized = false;
};

struct ScreenCallbacks {
  static void push(Screen& self, const VTermScreenCell* cells, int cols) {
    if (self.ring_capacity_ == 0) return;
    std::vector<VTermScreenCell>* line;
    if (self.ring_count_ < self.ring_capacity_) {
      line = &self.ring_->lines[(self.ring_start_ + self.ring_count_) % self.ring_capacity_];
      ++self.ring_count_;
    } else {
      line = &self.ring_->lines[self.ring_start_];
      self.ring_start_ = (self.ring_start_ + 1) % self.ring_capacity_;
    }
    line->assign(cells, cells + cols);
    // Keep a scrolled-back view on the same lines while new output arrives.
    if (self.offset_ > 0) self.offset_ = std::min(self.offset_ + 1, self.ring_count_);
  }

  static int push_line(int cols, const VTermScreenCell* cells, void* user) {
    auto& self = *static_cast<Screen*>(user);
    if (self.ring_capacity_ == 0) return 0;
    push(self, cells, cols);
    return 1;
  }

  static int pop_line(int cols, VTermScreenCell* cells, void* user) {
    auto& self = *static_cast<Screen*>(user);
    if (self.ring_count_ == 0) return 0;
    const std::vector<VTermScreenCell>& line = self.ring_->at(self, self.ring_count_ - 1);
    VTermScreenCell blank{};
    blank.width = 1;
    vterm_state_get_default_colors(self.vstate_, &blank.fg, &blank.bg);
    for (int c = 0; c < cols; ++c) {
      const auto at = static_cast<std::size_t>(c);
      cells[c] = at < line.size() ? line[at] : blank;
      // A line kept from a wider screen may be cut inside a wide character. libvterm writes
      // the second half of a wide cell into the next column, so one in the last column would
      // be written past the line; a lone second half would draw nothing and hide a column.
      const bool wide_cut = cells[c].width == 2 && c + 1 >= cols;
      const bool orphan_half =
          cells[c].chars[0] == continuation_mark && (c == 0 || cells[c - 1].width != 2);
      if (wide_cut || orphan_half) {
        const VTermScreenCell styled = cells[c];
        cells[c] = blank;
        cells[c].fg = styled.fg;
        cells[c].bg = styled.bg;
      }
    }
    --self.ring_count_;
    self.offset_ = std::min(self.offset_, self.ring_count_);
    return 1;
  }

  static int term_prop(VTermProp prop, VTermValue* value, void* user) {
    auto& self = *static_cast<Screen*>(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN: self.alternate_screen_ = value->boolean != 0; break;
      case VTERM_PROP_CURSORVISIBLE: self.hide_cursor_ = value->boolean == 0; break;
      default: break;
    }
    return 1;
  }

  static void output(const char* bytes, std::size_t len, void* user) {
    auto& self = *static_cast<Screen*>(user);
    if (self.replies_.size() + len <= max_pending_replies) self.replies_.append(bytes, len);
  }
};

namespace {
const VTermScreenCallbacks screen_callbacks = {
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = ScreenCallbacks::term_prop,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = ScreenCallbacks::push_line,
    .sb_popline = ScreenCallbacks::pop_line,
};
}  // namespace

Screen::Screen(std::uint16_t rows, std::uint16_t columns, std::size_t scrollback_lines)
    : rows_(std::max<std::uint16_t>(rows, 1)),
      columns_(std::max<std::uint16_t>(columns, 1)),
      ring_capacity_(scrollback_lines) {
  vt_ = vterm_new(rows_, columns_);
  if (vt_ == nullptr) throw std::bad_alloc();
  vterm_set_utf8(vt_, 1);
  vscreen_ = vterm_obtain_screen(vt_);
  vstate_ = vterm_obtain_state(vt_);
  vterm_screen_enable_altscreen(vscreen_, 1);
  vterm_screen_set_callbacks(vscreen_, &screen_callbacks, this);
  vterm_output_set_callback(vt_, ScreenCallbacks::output, this);
  vterm_screen_reset(vscreen_, 1);
  ring_ = std::make_unique<Lines>();
  ring_->lines.resize(ring_capacity_);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    Split split = Split::None;
    const std::size_t scanned = scan_modes(bytes, split);
    const bool was_alternate = alternate_screen_;
    if (split == Split::ScreenSwitch && !was_alternate) {
      // The main screen is kept as it is just before the switch's last byte.
      write_to_vterm(bytes.substr(0, scanned - 1));
      keep_main_screen();
      write_to_vterm(bytes.substr(scanned - 1, 1));
      if (!alternate_screen_) main_.reset();
    } else {
      write_to_vterm(bytes.substr(0, scanned));
      if (split == Split::ScreenSwitch && !alternate_screen_) restore_main_screen(scanner_.switch_keeps_cursor);
      if (split == Split::EraseSavedLines) clear_scrollback();
    }
    bytes.remove_prefix(scanned);
  }
}

void Screen::write_to_vterm(std::string_view bytes) {
  // libvterm keeps per-call work on its stack, so a large buffer in one call overflows it; its
  // parser carries cut sequences and characters over from one call to the next.
  for (std::size_t at = 0; at < bytes.size(); at += feed_chunk) {
    vterm_input_write(vt_, bytes.data() + at, std::min(feed_chunk, bytes.size() - at));
  }
}

void Screen::clear_scrollback() {
  ring_start_ = 0;
  ring_count_ = 0;
  offset_ = 0;
}

void Screen::keep_main_screen() {
  main_ = std::make_unique<MainScreen>();
  main_->rows.resize(rows_);
  VTermPos pos{0, 0};
  for (pos.row = 0; pos.row < rows_; ++pos.row) {
    std::vector<VTermScreenCell>& row = main_->rows[static_cast<std::size_t>(pos.row)];
    row.resize(columns_);
    for (pos.col = 0; pos.col < columns_; ++pos.col) {
      if (vterm_screen_get_cell(vscreen_, pos, &row[static_cast<std::size_t>(pos.col)]) == 0) {
        row[static_cast<std::size_t>(pos.col)] = VTermScreenCell{};
      }
    }
  }
  vterm_state_get_cursorpos(vstate_, &main_->cursor);
}

void Screen::resize_main_screen(std::uint16_t rows) {
  MainScreen& kept = *main_;
  kept.resized = true;
  auto blank = [](const std::vector<VTermScreenCell>& line) {
    return std::all_of(line.begin(), line.end(), [](const VTermScreenCell& c) { return c.chars[0] == 0; });
  };
  const int old_rows = static_cast<int>(kept.rows.size());
  if (rows < old_rows) {
    // As libvterm does for the screen shown: the blank rows below the cursor go first, then
    // the top rows move into the scrollback.
    int last = old_rows - 1;
    while (last >= rows && last != kept.cursor.row && blank(kept.rows[static_cast<std::size_t>(last)])) --last;
    const int scrolled = std::max(0, last + 1 - rows);
    for (int r = 0; r < scrolled; ++r) {
      const auto& line = kept.rows[static_cast<std::size_t>(r)];
      ScreenCallbacks::push(*this, line.data(), static_cast<int>(line.size()));
    }
    kept.rows.erase(kept.rows.begin(), kept.rows.begin() + scrolled);
    kept.rows.resize(rows);
    kept.cursor.row = std::max(0, kept.cursor.row - scrolled);
  }
  while (static_cast<int>(kept.rows.size()) < rows && ring_count_ > 0) {
    // The newest scrollback line comes back on top, as libvterm does when the screen shown grows.
    kept.rows.insert(kept.rows.begin(), ring_->at(*this, ring_count_ - 1));
    --ring_count_;
    offset_ = std::min(offset_, ring_count_);
    ++kept.cursor.row;
  }
  kept.rows.resize(rows);
  kept.cursor.row = std::min<int>(kept.cursor.row, rows - 1);
}

void Screen::restore_main_screen(bool with_cursor) {
  std::unique_ptr<MainScreen> kept = std::move(main_);
  if (!kept || !kept->resized) return;
  std::vector<Cell> cells(static_cast<std::size_t>(rows_) * columns_);
  for (std::size_t r = 0; r < kept->rows.size() && r < rows_; ++r) {
    convert_line(kept->rows[r], cells.data() + r * columns_, columns_);
  }
  // Drawn with the cursor and pen saved and restored around it, and outside origin mode, so that
  // what the program set stays; the cursor of a switch that saved it goes where it now stands.
  std::string out = "\x1b" "7\x1b[?6l\x1b[0m\x1b[H\x1b[2J";
  append_cell_rows(out, cells.data(), rows_, columns_);
  out += "\x1b" "8";
  if (with_cursor) {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", std::clamp(kept->cursor.row, 0, rows_ - 1) + 1,
                   std::clamp(kept->cursor.col, 0, columns_ - 1) + 1);
  }
  write_to_vterm(out);
}

void Screen::set_size(std::uint16_t rows, std::uint16_t columns) {
  rows = std::max<std::uint16_t>(rows, 1);
  columns = std::max<std::uint16_t>(columns, 1);
  if (rows == rows_ && columns == columns_) return;
  if (!alternate_screen_) main_.reset();
  if (main_) resize_main_screen(rows);
  // The callbacks that run during the resize read the new width.
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vt_, rows, columns);
  // libvterm keeps a scroll region that no longer fits, and when it keeps lines of a screen
  // that shrank it can move the cursor above the top; either makes later output write outside
  // its buffers. As xterm does on a resize, the region becomes the whole screen, and the cursor
  // stays where it was, within the screen.
  VTermPos pos;
  vterm_state_get_cursorpos(vstate_, &pos);
  const std::string settle = fmt::format("\x1b[r\x1b[{};{}H", std::clamp(pos.row, 0, rows - 1) + 1,
                                         std::clamp(pos.col, 0, columns - 1) + 1);
  vterm_input_write(vt_, settle.data(), settle.size());
}

void Screen::set_scrollback(std::size_t offset) {
  if (alternate_screen_) return;
  offset_ = std::min(offset, ring_count_);
}

std::size_t Screen::scrollback() const { return alternate_screen_ ? 0 : std::min(offset_, ring_count_); }

void Screen::view_row(std::uint16_t row, std::size_t offset, Cell* out) const {
  if (row < offset) {
    convert_line(ring_->at(*this, ring_count_ - offset + row), out, columns_);
    return;
  }
  VTermPos pos{static_cast<int>(row - offset), 0};
  VTermScreenCell cell;
  for (; pos.col < columns_; ++pos.col) {
    if (vterm_screen_get_cell(vscreen_, pos, &cell) == 0) {
      out[pos.col] = Cell{};
      continue;
    }
    convert_cell(cell, out[pos.col]);
  }
  // A screen made narrower keeps the first half of a wide character that no longer fits in its
  // last column; drawn or sent to a viewer it would take two columns and push into the next row.
  Cell& last = out[columns_ - 1];
  if (last.width == 1 && last.has_contents() && utf8proc_charwidth(static_cast<utf8proc_int32_t>(last.chars[0])) == 2) {
    const Cell cut = last;
    last = Cell{};
    last.fg = cut.fg;
    last.bg = cut.bg;
  }
}

Snapshot Screen::snapshot() const {
  Snapshot snap;
  snap.rows = rows_;
  snap.columns = columns_;
  snap.scrollback = scrollback();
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
  return snap;
}

std::string Screen::text() const { return snapshot().text(); }

std::string Screen::take_replies() {
  std::string out;
  out.swap(replies_);
  return out;
}

std::size_t Screen::scan_modes(std::string_view bytes, Split& split) {
  using State = ModeScanner::State;
  ModeScanner& s = scanner_;
  const char* const begin = bytes.data();
  const char* p = begin;
  const char* const end = p + bytes.size();
  split = Split::None;
  auto enter_escape = [&] {
    s.state = State::Escape;
    s.has_intermediate = false;
  };
  while (p < end) {
    if (s.state == State::Ground) {
      const void* esc = std::memchr(p, 0x1b, static_cast<std::size_t>(end - p));
      if (esc == nullptr) return bytes.size();
      p = static_cast<const char*>(esc) + 1;
      enter_escape();
      continue;
    }
    if (s.state == State::Escape) {
      const auto c = static_cast<unsigned char>(*p++);
      if (c == 0x1b) {
        enter_escape();
      } else if (c == 0x18 || c == 0x1a) {  // CAN and SUB abandon a sequence
        s.state = State::Ground;
      } else if (c < 0x20 || c == 0x7f) {
        // controls inside a sequence do not end it
      } else if (c <= 0x2f) {
        s.has_intermediate = true;
      } else if (c == '[' && !s.has_intermediate) {
        s.state = State::Csi;
        s.is_private = false;
        s.has_intermediate = false;
        s.bang = false;
        s.count = 0;
      } else {
        if (c == 'c' && !s.has_intermediate) modes_ = Modes{};  // full reset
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
        if (c <= '9') {
          if (s.count == 0) {
            s.count = 1;
            s.params[0] = 0;
          }
          std::uint32_t& v = s.params[s.count - 1];
          v = std::min<std::uint32_t>(v * 10 + (c - '0'), 100000);
        } else if (c == ';' || c == ':') {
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
      // other controls inside a sequence do not end it
    }
  }
  return bytes.size();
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
    modes_.application_cursor = false;  // soft reset returns cursor keys to normal
  } else if (!s.is_private && !s.has_intermediate && final == 'J' && s.count > 0 && s.params[0] == 3) {
    split = Split::EraseSavedLines;
  }
  return split;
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
