/*
 * Draws a terminal screen as an ImGui widget and turns mouse and keyboard input into the bytes a
 * terminal program reads. In a frame, show takes a snapshot, draws the bar, fits the size, lets
 * the pointer change the selection, handles the wheel and then paints. It takes the snapshot anew
 * after the resize and before painting, since the frame's own steps may have outdated the earlier
 * one. Keyboard input takes a separate path: translate removes copy, paste, text and key events
 * from the queue and collects their bytes in order. The selection is kept as screen cells, not as
 * places in the history, so a size change or a turn of the wheel clears it.
 */
#include "terminal_view/terminal_view.hpp"

#include <SDL_keycode.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "terminal/terminal.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace terminal_view {

namespace {

constexpr char ESC = '\x1b';
constexpr ImU32 panel_rgb = IM_COL32(6, 6, 7, 255);
// Colours here are 0xRRGGBB. The default background equals the panel's fill (6, 6, 7), which lets
// paint_cells leave cells of that colour unfilled; change both together.
constexpr std::uint32_t default_fg = 0xF4F4F5;
constexpr std::uint32_t default_bg = 0x060607;

// Palette entries 0 to 15: the eight normal colours, then their bright forms in the same order.
const std::uint32_t base16[16] = {0x141921, 0xD95862, 0x53BE8C, 0xE7BB5B, 0x6D9EEC, 0xB087E6, 0x42C4C6, 0xD2DCE6,
                                  0x606D7E, 0xFF7E88, 0x82E4AE, 0xFFDD8A, 0x98BEFF, 0xD5B3FF, 0x7CE9E6, 0xFFFFFF};

// Drops whatever lies above the low 24 bits, so the selection sentinel 0xFFFFFFFF would come out
// as plain white; it has to be told apart before this call. 0xD95862 gives red 217, green 88, blue
// 98.
ImU32 opaque(std::uint32_t rgb) {
  return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 255);
}

// The fallback differs by use: a default colour means the light text colour as foreground and the
// panel colour as background.
std::uint32_t resolve(const terminal::Color& colour, std::uint32_t fallback) {
  switch (colour.kind) {
    case terminal::Color::Kind::Default: return fallback;
    case terminal::Color::Kind::Indexed: return palette_rgb(colour.index);
    case terminal::Color::Kind::Rgb:
      return (std::uint32_t(colour.red) << 16) | (std::uint32_t(colour.green) << 8) | colour.blue;
  }
  return fallback;
}

// Counts equal cells as in order, which makes both ends of a selection part of it.
bool reading_before(const CellPos& a, const CellPos& b) {
  return a.row < b.row || (a.row == b.row && a.column <= b.column);
}

std::uint16_t clamp16(float value) {
  // Written as a negation so that NaN gives 0 as well as negative values. The upper bound matters
  // too: converting a float beyond 65535 to 16 bits is undefined.
  if (!(value > 0)) return 0;
  return static_cast<std::uint16_t>(std::min(value, 65535.0f));
}

}  // namespace

// ---------------------------------------------------------------- the local surface

base::Result<std::shared_ptr<const terminal::Snapshot>> LocalSurface::snapshot() const {
  return terminal_.shared_snapshot();
}
bool LocalSurface::remote_size_held() const { return terminal_.remote_size_held(); }
base::Status LocalSurface::resize(std::uint16_t rows, std::uint16_t columns) {
  // show asks for a size in each frame where none is held remotely; an unchanged one stops here
  // without reaching the terminal.
  if (terminal_.size() == std::make_pair(rows, columns)) return base::ok();
  return terminal_.resize(rows, columns);
}
void LocalSurface::scroll(std::size_t offset) { terminal_.scroll(offset); }
base::Status LocalSurface::write(std::string_view bytes) { return terminal_.write(bytes); }
bool LocalSurface::exited() const { return terminal_.exit_status().has_value(); }

// ---------------------------------------------------------------- selection

void Selection::clear() {
  // The ends go along with the text, so a later Shift press finds no anchor and starts a new
  // selection.
  text.clear();
  pressed = false;
  moved = false;
  anchor.reset();
  head.reset();
}

// The selection follows reading order and is not a rectangle. With the anchor at row 2, column 5
// and the head at row 1, column 70, the ends are swapped; row 1, column 75 is then inside and row
// 2, column 6 is outside.
bool Selection::contains(std::uint16_t row, std::uint16_t column) const {
  if (!exists()) return false;
  CellPos a = *anchor, b = *head;
  if (!reading_before(a, b)) std::swap(a, b);
  const CellPos c{row, column};
  return reading_before(a, c) && reading_before(c, b);
}

// Rebuilds the copied text from the given screen, so it has to be called again whenever an end
// moves.
void Selection::update_text(const terminal::Snapshot& screen) {
  text.clear();
  // With zero columns, columns - 1u below would wrap to the largest 32-bit value and the column
  // loop would not end.
  if (!exists() || screen.columns == 0) return;
  CellPos a = *anchor, b = *head;
  if (!reading_before(a, b)) std::swap(a, b);
  // The counters are 32 bits wide because a 16-bit one could not pass an inclusive end of 65535.
  for (std::uint32_t row = a.row; row <= b.row; ++row) {
    const std::uint32_t first = row == a.row ? a.column : 0;
    // The first row runs from its start cell to the edge, middle rows are taken whole and the last
    // row stops at its end cell.
    const std::uint32_t last = row == b.row ? b.column : screen.columns - 1u;
    std::string line;
    for (std::uint32_t column = first; column <= last; ++column) {
      const terminal::Cell* cell = screen.cell(static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(column));
      // The second half of a wide character is skipped, as its first cell already supplies the
      // text.
      if (!cell || cell->is_wide_continuation()) continue;
      // An empty cell becomes a space to keep later words in their columns; the spaces left at the
      // end of the row are cut afterwards.
      line += cell->has_contents() ? cell->text() : " ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The break goes before each row but the first, so the text has no final newline of its own
    // while blank rows inside it remain as empty lines.
    if (row != a.row) text += '\n';
    text += line;
  }
}

std::optional<CellPos> cell_at_clamped(const gui::Rect& rect, std::uint16_t rows, std::uint16_t columns, float x,
                                       float y) {
  // An empty grid has no nearest cell, and rows - 1u would wrap. A rectangle thinner than 0.001
  // would give std::clamp an upper bound below the lower one, which is undefined.
  if (rows == 0 || columns == 0 || rect.x1 - rect.x0 < 0.001f || rect.y1 - rect.y0 < 0.001f) return std::nullopt;
  // The far edge is pulled in slightly so that a point exactly on it still falls inside the
  // rectangle.
  x = std::clamp(x, rect.x0, rect.x1 - 0.001f);
  y = std::clamp(y, rect.y0, rect.y1 - 0.001f);
  const auto row = static_cast<std::uint32_t>(std::floor((y - rect.y0) / cell_height));
  const auto column = static_cast<std::uint32_t>(std::floor((x - rect.x0) / cell_width));
  // The rectangle may be larger than the grid, as when the size leaves part of a cell over; points
  // in that remainder count as the last row or column.
  return CellPos{static_cast<std::uint16_t>(std::min<std::uint32_t>(row, rows - 1u)),
                 static_cast<std::uint16_t>(std::min<std::uint32_t>(column, columns - 1u))};
}

// Unlike cell_at_clamped, a point outside the rectangle gives no cell instead of the nearest one.
std::optional<CellPos> cell_at(const gui::Rect& rect, std::uint16_t rows, std::uint16_t columns, float x, float y) {
  if (!rect.contains(x, y)) return std::nullopt;
  return cell_at_clamped(rect, rows, columns, x, y);
}

// Advances the selection by one frame of pointer state. True means the pointer acted on the
// terminal, which show takes as the sign to capture the keyboard; this includes a plain click that
// selects nothing.
bool apply_pointer(Selection& selection, const PointerState& pointer, const gui::Rect& rect,
                   const terminal::Snapshot& screen) {
  if (pointer.pressed && pointer.position && rect.contains(pointer.position->first, pointer.position->second)) {
    auto cell = cell_at_clamped(rect, screen.rows, screen.columns, pointer.position->first, pointer.position->second);
    if (!cell) return false;
    // Shift with an earlier anchor extends from it. Marking the selection as moved keeps the
    // coming release from treating this press as a plain click and clearing it.
    if (pointer.shift && selection.anchor) {
      selection.moved = true;
    } else {
      selection.anchor = cell;
      selection.moved = false;
    }
    selection.head = cell;
    selection.pressed = true;
    selection.press_x = pointer.position->first;
    selection.press_y = pointer.position->second;
    selection.update_text(screen);
    return true;
  }
  // A press elsewhere ends any drag but leaves the selected cells and their text, so they can
  // still be copied.
  if (pointer.pressed) {
    selection.pressed = false;
    return false;
  }
  if (!selection.pressed) return false;
  // Without a position the drag cannot go on; the selection stays as it was last updated.
  if (!pointer.position) {
    selection.pressed = false;
    return false;
  }
  if (!pointer.down && !pointer.released) return false;
  const auto [x, y] = *pointer.position;
  // Movement up to 2 points still counts as a click. Once set, the mark stays for the whole drag,
  // so returning to the starting point keeps the selection.
  if (std::hypot(x - selection.press_x, y - selection.press_y) > 2.0f) selection.moved = true;
  // The clamped lookup lets a drag beyond the rectangle go on selecting up to the nearest edge
  // cell.
  if (auto cell = cell_at_clamped(rect, screen.rows, screen.columns, x, y)) selection.head = cell;
  if (pointer.released) {
    // A click without movement removes the selection that the press began.
    if (!selection.moved) {
      selection.clear();
      return true;
    }
    selection.pressed = false;
  }
  selection.update_text(screen);
  return true;
}

// ---------------------------------------------------------------- input bytes

std::string wheel_bytes(terminal::MouseEncoding encoding, bool up, std::uint16_t row, std::uint16_t column) {
  // In the xterm mouse protocol the wheel is reported as buttons: 64 for up and 65 for down. Row
  // and column arrive counted from 0 and are reported from 1.
  const unsigned b = up ? 64 : 65;
  std::string out{ESC, '[', };
  switch (encoding) {
    case terminal::MouseEncoding::Default:
      // Each value is one byte with 32 added, and the coordinates get one more to count from 1. A
      // byte ends at 255, so column 222 is the last exact one and those beyond are reported as it.
      out += 'M';
      out += static_cast<char>(b + 32);
      out += static_cast<char>(std::min<unsigned>(column + 33u, 255u));
      out += static_cast<char>(std::min<unsigned>(row + 33u, 255u));
      return out;
    case terminal::MouseEncoding::Utf8: {
      out += 'M';
      // Writes the same numbers as UTF-8 code points, which lifts the one-byte limit. Column 95
      // becomes 128 and is sent as the two bytes 0xC2 0x80.
      auto append = [&out](char32_t c) {
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (c < 0x800) {
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (c >> 12));
          out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
      };
      append(b + 32);
      append(column + 33u);
      append(row + 33u);
      return out;
    }
    case terminal::MouseEncoding::Sgr:
      // Decimal numbers need neither an offset of 32 nor a limit. A notch up at row 4, column 9 is
      // sent as ESC [<64;10;5M.
      out += '<' + std::to_string(b) + ';' + std::to_string(column + 1u) + ';' + std::to_string(row + 1u) + 'M';
      return out;
  }
  return out;
}

// Returns the bytes for a pressed key, or nothing when the key has none of its own. Printable
// characters are left out because they arrive as text events; sending them here too would double
// them. The copy flag is only ever raised, so a request from an earlier event survives.
std::string key_bytes(int key, std::uint16_t modifiers, bool selection_exists, bool& copy) {
  const bool ctrl = (modifiers & gui::kCtrl) != 0;
  const bool shift = (modifiers & gui::kShift) != 0;
  auto csi = [](std::string_view rest) { return std::string{ESC, '['} + std::string(rest); };
  switch (key) {
    // Arrows, Home and End are given in their normal form; apply_cursor_mode rewrites them for
    // programs that use application cursor keys.
    case SDLK_UP: return csi("A");
    case SDLK_DOWN: return csi("B");
    case SDLK_RIGHT: return csi("C");
    case SDLK_LEFT: return csi("D");
    case SDLK_HOME: return csi("H");
    case SDLK_END: return csi("F");
    case SDLK_ESCAPE: return std::string{ESC};
    case SDLK_TAB: return shift ? csi("Z") : std::string{'\t'};
    // Backspace sends DEL (0x7F), which keeps it distinct from Ctrl+H, sent below as 0x08.
    case SDLK_BACKSPACE: return std::string{'\x7f'};
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return std::string{'\r'};
    case SDLK_INSERT: return csi("2~");
    case SDLK_DELETE: return csi("3~");
    case SDLK_PAGEUP: return csi("5~");
    case SDLK_PAGEDOWN: return csi("6~");
    case SDLK_F1: return std::string{ESC, 'O', 'P'};
    case SDLK_F2: return std::string{ESC, 'O', 'Q'};
    case SDLK_F3: return std::string{ESC, 'O', 'R'};
    case SDLK_F4: return std::string{ESC, 'O', 'S'};
    case SDLK_F5: return csi("15~");
    case SDLK_F6: return csi("17~");
    case SDLK_F7: return csi("18~");
    case SDLK_F8: return csi("19~");
    case SDLK_F9: return csi("20~");
    case SDLK_F10: return csi("21~");
    case SDLK_F11: return csi("23~");
    case SDLK_F12: return csi("24~");
    default: break;
  }
  if (!ctrl || key < SDLK_a || key > SDLK_z) return {};
  // Ctrl+C copies while a selection exists and otherwise interrupts the program with byte 3. With
  // Shift it does not interrupt: without a selection it sends nothing.
  if (key == SDLK_c && (shift || selection_exists)) {
    copy = copy || selection_exists;
    return {};
  }
  // The pasted text comes through a paste event; byte 22 sent here would reach the program in
  // addition to it.
  if (key == SDLK_v) return {};
  // Control codes follow the alphabet: Ctrl+A is 1, Ctrl+D is 4 and Ctrl+Z is 26.
  return std::string{static_cast<char>(key - SDLK_a + 1)};
}

// Drops each ESC in either mode. Otherwise pasted text that holds ESC [201~ would end the bracket
// early and the rest would count as typed; here it arrives as the plain characters [201~.
std::string paste_bytes(std::string_view text, bool bracketed) {
  std::string clean;
  // The 12 extra bytes are the two bracket markers of 6 bytes each.
  clean.reserve(text.size() + 12);
  if (bracketed) clean += "\x1b[200~";
  for (char c : text) {
    if (c != ESC) clean += c;
  }
  if (bracketed) clean += "\x1b[201~";
  return clean;
}

// Splits the queue in two: bytes for this terminal go into the result, while events meant for
// others stay in the list in their old order. Bytes keep the order of their events, so text typed
// before a paste also arrives before it.
RoutedInput translate(std::vector<gui::InputEvent>& events, bool bracketed_paste, bool selection_exists,
                      std::uint64_t terminal) {
  RoutedInput routed;
  std::vector<gui::InputEvent> kept;
  kept.reserve(events.size());
  for (gui::InputEvent& event : events) {
    // An event already taken by something else stays in the list but gives no input, or it would
    // act twice.
    if (event.consumed) {
      kept.push_back(std::move(event));
      continue;
    }
    switch (event.kind) {
      case gui::EventKind::Copy:
      case gui::EventKind::Cut:
        // Copy and Cut do the same, since a terminal's text cannot be cut. Both leave the queue
        // even when nothing is selected.
        routed.copy = routed.copy || selection_exists;
        break;
      case gui::EventKind::Paste:
        // Its text comes in a paste of its own, once the clipboard's owner has sent it, for this
        // terminal alone.
        if (event.pending) {
          // Naming this terminal as the taker is what lets the later paste with the text pass the
          // check below; marking the event consumed keeps it from being handled again.
          event.taker = terminal;
          event.consumed = true;
          kept.push_back(std::move(event));
          break;
        }
        // The text of another place's paste, or of a field's.
        if (event.paste != 0 && (terminal == 0 || event.taker != terminal)) {
          kept.push_back(std::move(event));
          break;
        }
        // The first unreadable paste of the batch supplies the explanation; later ones do not
        // replace it.
        if (event.unreadable && !routed.unreadable_paste) {
          routed.no_text_paste = event.no_text;
          routed.paste_sentence = event.sentence;
        }
        // From here on the batch sends nothing more: later pastes, text and keys are dropped.
        // Otherwise an Enter queued behind the missing paste would reach the program without the
        // text it was meant for. Input gathered earlier is still sent.
        routed.unreadable_paste = routed.unreadable_paste || event.unreadable;
        if (!routed.unreadable_paste) routed.inputs.push_back(paste_bytes(event.text, bracketed_paste));
        break;
      case gui::EventKind::Text:
        if (!routed.unreadable_paste) routed.inputs.push_back(event.text);
        break;
      case gui::EventKind::Key:
        // Key releases are removed from the queue as well, but give no bytes.
        if (event.pressed && !routed.unreadable_paste) {
          std::string bytes = key_bytes(event.key, event.modifiers, selection_exists, routed.copy);
          if (!bytes.empty()) routed.inputs.push_back(std::move(bytes));
        }
        break;
      default:
        kept.push_back(std::move(event));
        break;
    }
  }
  events = std::move(kept);
  return routed;
}

// Application cursor mode expects ESC O in place of ESC [ for arrows, Home and End: ESC [A becomes
// ESC OA. The exact length of 3 leaves longer sequences such as ESC [5~ alone, and Shift+Tab's Z
// is not in the list.
std::string apply_cursor_mode(std::string bytes, bool application_cursor) {
  if (application_cursor && bytes.size() == 3 && bytes[0] == ESC && bytes[1] == '[' &&
      std::string_view("ABCDFH").find(bytes[2]) != std::string_view::npos) {
    bytes[1] = 'O';
  }
  return bytes;
}

std::uint32_t palette_rgb(std::uint8_t index) {
  if (index < 16) return base16[index];
  if (index < 232) {
    // Indexes 16 to 231 form a cube of 6 by 6 by 6, with red changing slowest. Index 208 gives i =
    // 192, hence steps 5, 2 and 0, levels 255, 135 and 0, and the colour 0xFF8700.
    const unsigned i = index - 16u;
    // The steps are uneven: 0, 95, 135, 175, 215 and 255.
    auto level = [](unsigned l) { return l == 0 ? 0u : 55u + 40u * l; };
    return (level(i / 36) << 16) | (level((i / 6) % 6) << 8) | level(i % 6);
  }
  // The last 24 entries are greys from 8 at index 232 to 238 at index 255.
  const unsigned grey = 8u + 10u * (index - 232u);
  return (grey << 16) | (grey << 8) | grey;
}

// ---------------------------------------------------------------- painting

void paint_cells(const terminal::Snapshot& screen, const Selection& selection, float left, float top,
                 bool show_cursor) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImFont* font = theme::font(gui::Family::Monospace, glyph_size);
  // Centres the glyph height in the cell and lifts it by one point; whole numbers keep the offset
  // the same on each row.
  const float glyph_offset = std::floor((cell_height - glyph_size) / 2.0f) - 1.0f;
  // A cell's colours after inverse video and the selection. The selection colour is translucent;
  // a sentinel keeps it apart from opaque colours.
  auto colours = [&](const terminal::Cell& cell, std::uint16_t row, std::uint16_t column) {
    std::uint32_t fg = resolve(cell.fg(), default_fg);
    std::uint32_t bg = resolve(cell.bg(), default_bg);
    // Swapped after the defaults are resolved, so that a cell with two default colours shows
    // inverted as well.
    if (cell.inverse) std::swap(fg, bg);
    if (selection.contains(row, column)) {
      fg = 0xFFFFFF;
      bg = 0xFFFFFFFFu;
    }
    return std::pair(fg, bg);
  };
  // Every background first, then every letter: a letter drawn before a later fill would vanish
  // under it, as inverse video and coloured backgrounds did.
  for (std::uint16_t row = 0; row < screen.rows; ++row) {
    const float y = top + row * cell_height;
    // Runs of one background colour are filled as one rectangle.
    std::uint32_t run_colour = default_bg;
    float run_start = left;
    auto flush = [&](float end) {
      // Runs of the default colour are skipped because the panel fill already shows it; the second
      // test drops empty runs.
      if (run_colour != default_bg && end > run_start) {
        list->AddRectFilled(ImVec2(run_start, y), ImVec2(end, y + cell_height),
                            run_colour == 0xFFFFFFFFu ? IM_COL32(100, 46, 140, 140) : opaque(run_colour));
      }
    };
    for (std::uint16_t column = 0; column < screen.columns; ++column) {
      const terminal::Cell* cell = screen.cell(row, column);
      // A skipped cell does not end the run, so the background of a wide character extends over
      // its second half.
      if (!cell || cell->is_wide_continuation()) continue;
      const std::uint32_t bg = colours(*cell, row, column).second;
      if (bg != run_colour) {
        const float x = left + column * cell_width;
        flush(x);
        run_colour = bg;
        run_start = x;
      }
    }
    // The last run has no colour change after it to close it, so it is closed at the grid's right
    // edge.
    flush(left + screen.columns * cell_width);
  }
  // The letters of a row go into the draw list in one reservation: a call per letter (the
  // toolkit's `RenderChar`) cost the frame more than the letters' quads. A row holds at most 240
  // cells of three characters, well within one draw command's 16-bit vertex indices.
  const float scale = glyph_size / font->FontSize;
  struct Letter {
    const ImFontGlyph* glyph;
    float x;
    ImU32 ink;
  };
  // The buffer outlives the call, and clear keeps its capacity, so later rows and frames rarely
  // allocate.
  static thread_local std::vector<Letter> letters;
  for (std::uint16_t row = 0; row < screen.rows; ++row) {
    const float y = std::floor(top + row * cell_height + glyph_offset);
    letters.clear();
    // Cells of one style share their colours: resolved once per run.
    const terminal::Cell* style = nullptr;
    bool style_selected = false;
    ImU32 ink = 0;
    for (std::uint16_t column = 0; column < screen.columns; ++column) {
      const terminal::Cell* cell = screen.cell(row, column);
      if (!cell || cell->is_wide_continuation() || !cell->has_contents()) continue;
      const bool selected = selection.contains(row, column);
      // Empty cells were skipped above and do not break a run. The selection is compared
      // separately because it changes the ink without changing the cell's style.
      if (!style || selected != style_selected || !cell->same_style(*style)) {
        ink = opaque(colours(*cell, row, column).first);
        style = cell;
        style_selected = selected;
      }
      const float x = std::floor(left + column * cell_width);
      // A cell can hold several characters, such as a letter with combining marks; they are drawn
      // over each other at the same x. A zero ends the list early.
      for (char32_t c : cell->characters()) {
        if (c == 0) break;
        if (c == U' ') continue;
        // Code points above 0xFFFF may not fit ImWchar and would be cut to an unrelated character,
        // so the replacement character's glyph is looked up for them.
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD));
        if (!glyph || !glyph->Visible) continue;
        // A coloured glyph brings its own colours: setting red, green and blue to full leaves them
        // untinted and keeps only the ink's alpha.
        letters.push_back({glyph, x, glyph->Colored ? ink | ~IM_COL32_A_MASK : ink});
      }
    }
    if (letters.empty()) continue;
    const int count = static_cast<int>(letters.size());
    // Each letter is a quad of 6 indices and 4 vertices. PrimRectUV writes into this reservation
    // without growing it, so the count must match the loop below exactly.
    list->PrimReserve(6 * count, 4 * count);
    for (const Letter& letter : letters) {
      const ImFontGlyph& g = *letter.glyph;
      list->PrimRectUV(ImVec2(letter.x + g.X0 * scale, y + g.Y0 * scale), ImVec2(letter.x + g.X1 * scale, y + g.Y1 * scale),
                       ImVec2(g.U0, g.V0), ImVec2(g.U1, g.V1), letter.ink);
    }
  }
  // The cursor is painted last, over the letters, as a thin bar near the foot of its cell.
  if (show_cursor && !screen.hide_cursor && screen.cursor.row < screen.rows) {
    const float cx = left + screen.cursor.column * cell_width;
    const float cy = top + screen.cursor.row * cell_height + 15.0f;
    list->AddRectFilled(ImVec2(cx, cy), ImVec2(cx + 8.0f, cy + 2.0f), IM_COL32(64, 219, 206, 255));
  }
}

namespace {

// Shared with show, which adds it on both sides of a label to judge whether the button still fits
// on the row.
constexpr float small_button_padding = 8;

bool small_button(const char* label) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(small_button_padding, 2));
  const bool clicked = ImGui::SmallButton(label);
  ImGui::PopStyleVar();
  return clicked;
}

// The notice in the bottom right corner of the part of the body in view, wrapped to its width, on
// a plate that keeps it legible over the program's text: there it leaves a shell's prompt and the
// start of its lines clear, and the top bar's hover texts do not cover it.
void paint_notice(ImDrawList* list, const ImRect& visible, std::string_view text) {
  constexpr float margin = 8, pad_x = 10, pad_y = 6;
  const float size = theme::SMALL_SIZE + 1;
  ImFont* font = theme::font(gui::Family::Proportional, size);
  // The lower bound of 40 keeps the wrap width positive in a very narrow view, where the margins
  // alone would use up the space.
  const float wrap = std::max(visible.GetWidth() - 2 * (margin + pad_x), 40.0f);
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  const ImVec2 max(visible.Max.x - margin, visible.Max.y - margin);
  // The plate grows up and left from the corner but stops at the opposite margins, so an overlong
  // notice keeps its beginning in view and loses its end to the clipping.
  const ImVec2 min(std::max(max.x - extent.x - 2 * pad_x, visible.Min.x + margin),
                   std::max(max.y - extent.y - 2 * pad_y, visible.Min.y + margin));
  list->AddRectFilled(min, max, theme::col(theme::mix(theme::RAISED, theme::ROSE, 0.18f)), 6.0f);
  list->AddRect(min, max, theme::col(theme::ROSE), 6.0f, 0, 1.0f);
  list->AddText(font, size, ImVec2(min.x + pad_x, min.y + pad_y), theme::col(theme::TEXT), text.data(),
                text.data() + text.size(), wrap);
}

}  // namespace

// What terminal programs draw beyond letters: arrows, operators, technical symbols (⏺ ⎿ ⏵),
// box drawing and blocks, shapes, symbols and dingbats (✻ ✶ ✓), braille spinners, powerline
// separators and U+FFFD. They are baked for the monospace font only, before the next frame.
constexpr gui::GlyphRange kTerminalGlyphs[] = {{0x2190, 0x23FF}, {0x2500, 0x27BF}, {0x2800, 0x28FF},
                                               {0xE0A0, 0xE0D4}, {0xFFFD, 0xFFFD}};

// Draws the whole widget for one frame. It changes the caller's capture flag and selection in
// place, and returns early with the error when a snapshot, resize or write fails.
base::Status show(gui::Context& context, Surface& surface, bool& captured, Selection& selection,
                  float available_height, std::string_view id, const InputNotice* notice) {
  context.fonts().add_ranges(gui::Family::Monospace, kTerminalGlyphs);
  auto taken = surface.snapshot();
  if (!taken) return base::fail(taken.error());
  std::shared_ptr<const terminal::Snapshot> screen = std::move(*taken);
  ImGui::PushID(id.data(), id.data() + id.size());
  // Pops the id on each way out, early error returns included. The viewport guard is declared
  // later and so is destroyed first, which ends the child window before the id is popped, as
  // ImGui's nesting requires.
  struct PopId {
    ~PopId() { ImGui::PopID(); }
  } pop_id;

  // Top bar.
  const float bar_top = ImGui::GetCursorPosY();
  if (small_button("Older output")) surface.scroll(std::min(screen->scrollback + 10, max_scrollback));
  ImGui::SameLine();
  // The offset is unsigned, so it is compared before subtracting: from 7 lines back the button
  // goes to 0 instead of wrapping round.
  if (small_button("Newer output")) surface.scroll(screen->scrollback > 10 ? screen->scrollback - 10 : 0);
  ImGui::SameLine();
  if (small_button("Live output")) surface.scroll(0);
  // A held size wider than the panel: the columns beyond its edge are a sideways scroll away,
  // which the faint bar at the screen's foot alone does not tell.
  if (surface.remote_size_held() &&
      screen->columns * cell_width + 2 * body_inset_x > ImGui::GetContentRegionAvail().x + 0.5f) {
    theme::same_line_if_fits(ImGui::CalcTextSize(sideways_hint.data(), sideways_hint.data() + sideways_hint.size()).x);
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextUnformatted(sideways_hint.data(), sideways_hint.data() + sideways_hint.size());
    ImGui::PopStyleColor();
  }
  // Remembers a click on the capture button, which lies outside the body; without it, the check
  // for outside presses below would undo a capture just switched on.
  bool toggled = false;
  if (surface.takes_keyboard()) {
    // On the row while it fits whole with either of its labels, else on a row of its own.
    const float label = std::max(ImGui::CalcTextSize("Keyboard captured").x, ImGui::CalcTextSize("Capture keyboard").x);
    theme::same_line_if_fits(label + 2 * small_button_padding);
    // ImGui takes the id from the part after ###, so the button stays the same widget while its
    // label changes.
    if (small_button(captured ? "Keyboard captured###capture" : "Capture keyboard###capture")) {
      captured = !captured;
      toggled = true;
    }
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("%s", captured ? "Click to release keyboard input from this terminal"
                                       : "Click to route keyboard input to this terminal");
    }
  } else {
    captured = false;
  }
  // Measured after drawing, so it includes any rows the hint or the button wrapped onto.
  const float bar_height = ImGui::GetCursorPosY() - bar_top;

  // Size.
  const float height = std::max(available_height - bar_height, min_body_height);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Taken before the resize; a difference afterwards shows that the selection's cells no longer
  // hold the same text.
  const std::pair<std::uint16_t, std::uint16_t> size_before(screen->rows, screen->columns);
  // A size held remotely is left alone; the panel adapts by scrolling instead.
  if (!surface.remote_size_held()) {
    const std::uint16_t rows = clamp16(std::floor((height - 2 * body_inset_y) / cell_height));
    const std::uint16_t columns = clamp16(std::floor((width - 2 * body_inset_x) / cell_width));
    if (auto resized = surface.resize(rows, columns); !resized) return resized;
  }
  // The first snapshot may predate the resize and the bar's scrolling; layout and pointer need the
  // grid as it is now.
  taken = surface.snapshot();
  if (!taken) return base::fail(taken.error());
  screen = std::move(*taken);
  // A new size moves the text under the selection's cells: keeping it would mark other text.
  if (size_before != std::pair(screen->rows, screen->columns)) selection.clear();

  // A size held elsewhere may not fit the panel: the body then keeps the whole screen, every row
  // and column of it, inside a viewport that scrolls.
  float body_width = width;
  float body_height = height;
  const float grid_width = screen->columns * cell_width + 2 * body_inset_x;
  const float grid_height = screen->rows * cell_height + 2 * body_inset_y;
  // Closes the child window only if it was opened, also when a failed write below returns early.
  struct Viewport {
    bool open = false;
    ~Viewport() {
      if (open) ImGui::EndChild();
    }
  } viewport;
  // The half point of slack keeps rounding from opening a scrolling viewport for a grid that
  // really fits.
  if (surface.remote_size_held() && (grid_width > width + 0.5f || grid_height > height + 0.5f)) {
    viewport.open = true;
    ImGui::BeginChild("terminal-viewport", ImVec2(width, height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground);
    // Read inside the child, since its scrollbars and padding reduce the space.
    const ImVec2 inside = ImGui::GetContentRegionAvail();
    body_width = std::max(inside.x, grid_width);
    body_height = std::max(inside.y, grid_height);
  }

  // Body.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImGuiID body_id = ImGui::GetID("terminal-body");
  const ImRect body(origin, ImVec2(origin.x + body_width, origin.y + body_height));
  ImGui::ItemSize(body);
  ImGui::ItemAdd(body, body_id);
  const bool hovered = ImGui::ItemHoverable(body, body_id);
  // The wheel over the screen is the terminal's, not the panel's.
  if (hovered) ImGui::SetItemUsingMouseWheel();
  // Where the cells are: the pointer is read against this, and a press in the margin around it takes
  // the nearest cell.
  const gui::Rect rect{body.Min.x + body_inset_x, body.Min.y + body_inset_y,
                       std::max(body.Max.x - body_inset_x, body.Min.x + body_inset_x + 1.0f),
                       std::max(body.Max.y - body_inset_y, body.Min.y + body_inset_y + 1.0f)};
  const ImGuiIO& io = ImGui::GetIO();

  // A press anywhere outside the body releases the keyboard.
  if (!toggled && ImGui::IsMouseClicked(0) && !hovered) captured = false;

  PointerState pointer;
  pointer.pressed = ImGui::IsMouseClicked(0);
  pointer.down = io.MouseDown[0];
  pointer.released = ImGui::IsMouseReleased(0);
  pointer.shift = io.KeyShift;
  // A press on a window above the body counts as a press outside it.
  if (ImGui::IsMousePosValid() && !(pointer.pressed && !hovered)) {
    // Over the body, a point in the margin counts as the nearest cell's.
    pointer.position = hovered ? std::make_pair(std::clamp(io.MousePos.x, rect.x0, rect.x1 - 0.001f),
                                                std::clamp(io.MousePos.y, rect.y0, rect.y1 - 0.001f))
                               : std::make_pair(io.MousePos.x, io.MousePos.y);
  }
  // Comes after the release for outside presses, so a press in the body ends the frame with the
  // keyboard captured, provided the surface takes one.
  if (apply_pointer(selection, pointer, rect, *screen)) captured = surface.takes_keyboard();
  // Holding ImGui's active id during a drag keeps other widgets from reacting to the pointer as it
  // passes over them. It is given up only if it is still the body's.
  if (selection.pressed) ImGui::SetActiveID(body_id, ImGui::GetCurrentWindow());
  else if (ImGui::GetActiveID() == body_id) ImGui::ClearActiveID();

  // Wheel.
  // One notch of the wheel counts as 50 points of scrolling. Inside a viewport, a sideways wheel
  // and Shift with the wheel move it across the columns, as in any scrolled area.
  const float delta = io.MouseWheel * 50.0f;
  const float sideways = io.MouseWheelH != 0.0f ? io.MouseWheelH : io.KeyShift ? io.MouseWheel : 0.0f;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (hovered && viewport.open && window->ScrollMax.x > 0 && std::fabs(sideways) > 0.01f) {
    ImGui::SetScrollX(window, std::clamp(window->Scroll.x - sideways * sideways_step, 0.0f, window->ScrollMax.x));
    // Clearing the wheel values keeps whatever reads them later in the frame from scrolling a
    // second time.
    ImGui::GetIO().MouseWheel = 0;
    ImGui::GetIO().MouseWheelH = 0;
    context.request_repaint();
  } else if (hovered && std::fabs(delta) > 0.1f) {
    // One notch is 50 points, and 50 / 40 rounds up to 2 lines. Small touchpad movements still
    // give 1 line, and a fast spin stops at 10.
    const int lines = std::clamp(static_cast<int>(std::ceil(std::fabs(delta) / 40.0f)), 1, 10);
    const bool up = delta > 0;
    ImGui::GetIO().MouseWheel = 0;
    // A program that asked for mouse events gets the wheel as reports. Shift bypasses it and
    // scrolls the history, as does a program that has exited.
    if (screen->mouse_mode != terminal::MouseMode::None && !surface.exited() && !io.KeyShift) {
      const auto cell =
          cell_at_clamped(rect, screen->rows, screen->columns, io.MousePos.x, io.MousePos.y).value_or(CellPos{});
      const std::string report = wheel_bytes(screen->mouse_encoding, up, cell.row, cell.column);
      // One report per line, so a single notch sends two.
      for (int i = 0; i < lines; ++i) {
        if (auto written = surface.write(report); !written) return written;
      }
    } else {
      const std::size_t offset = screen->scrollback;
      surface.scroll(up ? std::min(offset + lines, max_scrollback) : (offset > std::size_t(lines) ? offset - lines : 0));
    }
    // The text under the selected cells has probably moved, and the highlight would now mark
    // something else.
    selection.clear();
    context.request_repaint();
  }

  // Frame.
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Has to come before paint_cells, which relies on this fill for default backgrounds and would
  // otherwise be covered by it.
  list->AddRectFilled(body.Min, body.Max, panel_rgb, 8.0f);
  if (captured) {
    list->AddRect(ImVec2(body.Min.x - 3, body.Min.y - 3), ImVec2(body.Max.x + 3, body.Max.y + 3),
                  IM_COL32(0, 237, 255, 41), 10.0f, 0, 2.0f);
    list->AddRect(body.Min, body.Max, IM_COL32(0, 237, 255, 255), 8.0f, 0, 1.8f);
  } else {
    list->AddRect(body.Min, body.Max, IM_COL32(32, 32, 36, 255), 8.0f, 0, 1.0f);
  }

  // Taken again so that scrolling by the wheel shows in this frame and not only in the next.
  taken = surface.snapshot();
  if (!taken) return base::fail(taken.error());
  screen = std::move(*taken);
  list->PushClipRect(body.Min, body.Max, true);
  // The cursor shows only while typing would reach the program at the place in view: keyboard
  // captured, no scrolling back and the program still running.
  paint_cells(*screen, selection, rect.x0, rect.y0, captured && screen->scrollback == 0 && !surface.exited());
  if (notice && notice->shown(context.now())) {
    // An idle window draws no frame of its own: the one at the end takes the notice away.
    paint_notice(list, ImRect(list->GetClipRectMin(), list->GetClipRectMax()), notice->text);
    context.request_repaint_after(notice->until - context.now());
  }
  list->PopClipRect();
  return base::ok();
}

// Edits the text in place and returns true in the frame the field becomes active, not when the
// text changes.
bool activity_editor(std::string& activity) {
  // Room for 120 characters of up to 4 UTF-8 bytes each and the closing zero: 481 bytes.
  char buffer[4 * 120 + 1];
  // A longer text is cut only in the buffer; the caller's string stays whole until the user edits
  // the field.
  const std::size_t n = std::min(activity.size(), sizeof buffer - 1);
  std::copy_n(activity.data(), n, buffer);
  buffer[n] = 0;
  ImGui::SetNextItemWidth(-1);
  const bool changed =
      ImGui::InputTextWithHint("##activity", "Current activity / task shown on this desk", buffer, sizeof buffer);
  const bool focused = ImGui::IsItemActivated();
  if (changed) {
    std::string text(buffer);
    // At most 120 characters, cut at a character boundary.
    std::size_t chars = 0, at = 0;
    while (at < text.size() && chars < 120) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      // The first byte of a UTF-8 character tells its length: 0xE2 is below 0xF0, so it steps 3
      // bytes.
      at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++chars;
    }
    // A character cut short at the end can carry the position past the text, hence the bound.
    activity = text.substr(0, std::min(at, text.size()));
  }
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
  ImGui::TextUnformatted("Optional session status; Loomhall does not infer activity from terminal output.");
  ImGui::PopFont();
  ImGui::PopStyleColor();
  return focused;
}

}  // namespace terminal_view
