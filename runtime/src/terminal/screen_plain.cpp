// The screen's own writing of the common output: changes of the pen made to its cells' words, and
// stretches of printable text written into the cells without the emulator writing each character.

#include "terminal/screen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <vterm.h>

#include "terminal/screen_detail.hpp"

namespace terminal {

namespace {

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

}  // namespace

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
  screen_detail::append_sgr(told, pen_, true, font_);
  write_to_vterm(told);
}

}  // namespace terminal
