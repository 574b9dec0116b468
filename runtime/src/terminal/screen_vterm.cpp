// The screen under libvterm's state layer: the callbacks that keep the cells, the pen and the
// screens as the emulator changes them, and the emulator's making.

#include "terminal/screen.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include <vterm.h>

#include "terminal/screen_detail.hpp"

namespace terminal {

namespace {

Color from_vterm(const VTermColor& c, bool is_fg) {
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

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
    if (!screen.aligning_) screen.repeat_width_ = info->width;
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
    if (screen.replies_.size() + len <= screen_detail::max_pending_replies) screen.replies_.append(bytes, len);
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
  // repeat and leaves the screen as it was. Its saved cursor starts as zeros, which a restore
  // before any save takes as a hidden cursor and a black pen on black: the cursor is saved home
  // with the defaults, as xterm's starts.
  const std::string_view seed = " \r\x1b[K\x1b" "7";
  vterm_input_write(vt_, seed.data(), seed.size());
}

Screen::~Screen() { vterm_free(vt_); }

}  // namespace terminal
