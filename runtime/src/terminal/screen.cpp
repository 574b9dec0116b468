#include "terminal/screen.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <vterm.h>

#include "terminal/screen_detail.hpp"

namespace terminal {

namespace {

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

}  // namespace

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
    if (split == Split::SaveCursor || split == Split::RestoreCursor) {
      // libvterm 0.1.4 reads "CSI s" as setting the left and right margins, which moves the cursor
      // home, and passes "CSI u" over. As xterm does while no such margins are kept, they save and
      // restore the cursor as DECSC and DECRC do: the parser gets the sequence up to its final
      // byte, a cancel drops it, and the escape that saves or restores follows.
      write_scanned(bytes.substr(0, scanned - 1));
      write_to_vterm("\x18");
      write_scanned(split == Split::SaveCursor ? "\x1b" "7" : "\x1b" "8");
      bytes.remove_prefix(scanned);
      continue;
    }
    if (split == Split::Repeat) {
      // libvterm 0.1.4 repeats the last character it wrote, stepping by that character's width:
      // after one of no width (a combining mark on its own, a zero-width space, a control that
      // came as text and counts -1) it never steps on and the output never ends. As xterm does,
      // such a repeat is ignored: the parser gets the sequence up to its final byte, with the
      // text before it, and a cancel drops it.
      write_scanned(bytes.substr(0, scanned - 1));
      write_to_vterm(repeat_width_ < 1 ? std::string_view("\x18") : bytes.substr(scanned - 1, 1));
      bytes.remove_prefix(scanned);
      continue;
    }
    if (split == Split::Alignment) {
      // The screen alignment test fills the screen with E's, which a repeat does not write again.
      write_scanned(bytes.substr(0, scanned - 1));
      aligning_ = true;
      write_scanned(bytes.substr(scanned - 1, 1));
      aligning_ = false;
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
      std::string cursor;
      append_cursor_move(cursor, main_cursor_row_, main_cursor_column_);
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
    if (whole == 0) continue;
    vterm_input_write(vt_, piece.data(), whole);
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
  // stays where it was, within the screen. (A cursor saved beyond the new edges stays saved
  // there: a restore brings it back within the screen, and on a screen grown again to where
  // it was saved.)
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
  settle += "\x1b[r";
  append_cursor_move(settle, pos.row, pos.col);
  if (inside) {
    // The start of a cut character is still held here and reaches the parser later.
    std::string_view open = scanner_.opened();
    if (open.ends_with(held_)) open.remove_suffix(held_.size());
    settle += open;
  }
  vterm_input_write(vt_, settle.data(), settle.size());
}

void Screen::append_cursor_move(std::string& out, int row, int column) const {
  // With both on, origin mode counts columns from the left margin: left and right margins off for
  // the move, it counts them from the screen's edge, and the margins stay as they were. It counts
  // rows from the top of the scroll region, which a resize makes the whole screen.
  const bool within_margins = text_.origin && text_.margins;
  if (within_margins) out += "\x1b[?69l";
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", std::clamp(row, 0, rows_ - 1) + 1,
                 std::clamp(column, 0, columns_ - 1) + 1);
  if (within_margins) out += "\x1b[?69h";
}

std::string Screen::take_replies() {
  std::string out;
  out.swap(replies_);
  return out;
}

}  // namespace terminal
