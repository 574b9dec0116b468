#pragma once
// libvterm's own screen layer as the reference picture for the terminal's cells: rows as text
// column by column, the cursor, and the lines it pushed into its scrollback. The second half of a
// wide character reads as an empty cell, and so does a half whose other half was overwritten,
// which libvterm keeps and the terminal's screen empties.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

#include "base/text.hpp"
#include "terminal/screen.hpp"

namespace vterm_reference {

inline void append_cell(std::string& out, const VTermScreenCell& cell) {
  if (cell.chars[0] == 0 || cell.chars[0] == 0xFFFFFFFFu) {
    out += ' ';
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) base::text::append_utf8(out, cell.chars[i]);
}

class Screen {
 public:
  Screen(int rows, int columns) : rows_(rows), columns_(columns), vt_(vterm_new(rows, columns)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    callbacks_.sb_pushline = &Screen::push_line;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Whole characters only: libvterm itself shows a character cut between two writes as U+FFFD.
  void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  std::string row(int row) const {
    std::string out;
    VTermScreenCell cell;
    for (int column = 0; column < columns_; ++column) {
      vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
      append_cell(out, cell);
    }
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(row(r));
    return out;
  }
  VTermPos cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  // Every line that scrolled off the top, oldest first.
  const std::vector<std::string>& scrolled() const { return scrolled_; }

 private:
  static int push_line(int columns, const VTermScreenCell* cells, void* user) {
    std::string line;
    for (int column = 0; column < columns; ++column) append_cell(line, cells[column]);
    static_cast<Screen*>(user)->scrolled_.push_back(std::move(line));
    return 1;
  }

  int rows_;
  int columns_;
  VTerm* vt_;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::vector<std::string> scrolled_;
};

// A row of the terminal's own copy, in the same form as `Screen::row`.
inline std::string own_row(const terminal::Snapshot& snap, std::uint16_t row) {
  std::string out;
  for (std::uint16_t column = 0; column < snap.columns; ++column) {
    const terminal::Cell& cell = *snap.cell(row, column);
    out += cell.has_contents() ? cell.text() : " ";
  }
  return out;
}

inline std::vector<std::string> own_rows(const terminal::Snapshot& snap) {
  std::vector<std::string> out;
  for (std::uint16_t r = 0; r < snap.rows; ++r) out.push_back(own_row(snap, r));
  return out;
}

}  // namespace vterm_reference
