/*
 * Breaks text into rows, either as positioned runs ready to paint or as bare measurements.
 * `layout_text` works in three passes: it fills rows with glyphs, cuts surplus rows off with an
 * ellipsis, then joins neighbouring glyphs of one look into runs. `measure_rows` repeats the first
 * pass for a single font without building runs. Both take their advances, character steps and
 * break points from the same helpers, so a change to the wrapping in one must be made in the other
 * too.
 */
#include "gui/text_layout.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

namespace gui {
namespace {

struct Glyph {
  std::size_t section;
  std::size_t begin, end;  // bytes in the section's text
  unsigned int code_point;
  float advance;
};

// Scales the font's own advance to the wanted size: 8 in a font of size 16 becomes 12 at size 24.
// Without a font the glyph takes no width.
float advance_of(ImFont* font, float size, unsigned int cp) {
  if (!font) return 0;
  return font->GetCharAdvance(static_cast<ImWchar>(cp)) * (size / font->FontSize);
}

// The code point at `p` and the bytes it takes; a byte that starts no character takes one.
int next_code_point(const char* p, const char* end, unsigned int& cp) {
  cp = 0;
  const int n = ImTextCharFromUtf8(&cp, p, end);
  // At least one byte is always consumed, so the callers' loops end on malformed text too.
  return n <= 0 ? 1 : n;
}

// Where a row of `count` glyphs that cannot take the next one breaks: after its last space when
// there is one, else before the new glyph.
template <class IsSpace>
std::size_t wrap_cut(std::size_t count, bool break_anywhere, IsSpace is_space) {
  if (!break_anywhere) {
    // Searches backwards: with four glyphs and a space at index 2 the cut is 3, so the space stays
    // on the old row and one glyph moves down.
    for (std::size_t i = count; i-- > 0;) {
      if (is_space(i)) return i + 1;
    }
  }
  return count;
}

// `width` includes trailing spaces. `ended_by_break` is set by a newline only, and stays false for
// a row that was wrapped.
struct Row {
  std::vector<Glyph> glyphs;
  float width = 0;
  bool ended_by_break = false;
};

}  // namespace

TextLayout layout_text(const Fonts& fonts, const std::vector<TextSection>& sections, const LayoutOptions& options) {
  std::vector<ImFont*> section_fonts;
  for (const auto& s : sections) section_fonts.push_back(fonts.font(s.family, s.size));

  std::vector<Row> rows(1);
  std::vector<float> row_heights;
  // The tallest section in the row sets its height; a row without glyphs takes the size of the
  // fallback section.
  auto row_height = [&](const Row& row, std::size_t fallback_section) {
    float h = 0;
    for (const auto& g : row.glyphs) h = std::max(h, sections[g.section].size);
    if (h == 0 && fallback_section < sections.size()) h = sections[fallback_section].size;
    return h;
  };
  // Runs parallel to `rows`: each new row pushes the section being read, which gives an empty row
  // its height.
  std::vector<std::size_t> row_section{0};
  const float wrap = options.wrap_width;

  for (std::size_t si = 0; si < sections.size(); ++si) {
    const std::string& text = sections[si].text;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      unsigned int cp = 0;
      const int n = next_code_point(p, end, cp);
      std::size_t begin = static_cast<std::size_t>(p - text.data());
      p += n;
      if (cp == '\n') {
        rows.back().ended_by_break = true;
        rows.emplace_back();
        row_section.push_back(si);
        continue;
      }
      Glyph g{si, begin, begin + static_cast<std::size_t>(n), cp, advance_of(section_fonts[si], sections[si].size, cp)};
      Row& row = rows.back();
      // A space never starts a wrapped row but may hang past the edge, and a glyph wider than the
      // wrap width still gets placed when its row is empty. With advances of 10 and a width of 40,
      // "ab cd" overflows at "d": the first row keeps "ab " and "c" moves down to be joined by
      // "d".
      if (!row.glyphs.empty() && row.width + g.advance > wrap && cp != ' ') {
        const std::size_t cut = wrap_cut(row.glyphs.size(), options.break_anywhere,
                                         [&](std::size_t i) { return row.glyphs[i].code_point == ' '; });
        Row next;
        next.glyphs.assign(row.glyphs.begin() + static_cast<std::ptrdiff_t>(cut), row.glyphs.end());
        row.glyphs.resize(cut);
        row.width = 0;
        // Summed afresh instead of subtracted, because float rounding would otherwise part these
        // widths from those of `measure_rows`.
        for (const auto& x : row.glyphs) row.width += x.advance;
        for (const auto& x : next.glyphs) next.width += x.advance;
        rows.push_back(std::move(next));
        row_section.push_back(si);
      }
      // Adding a row may have moved the vector's storage, so `row` must not be used from here on.
      rows.back().glyphs.push_back(g);
      rows.back().width += g.advance;
    }
  }

  TextLayout layout;
  // A `max_rows` of zero or less sets no limit.
  if (options.max_rows > 0 && static_cast<int>(rows.size()) > options.max_rows) {
    rows.resize(static_cast<std::size_t>(options.max_rows));
    Row& last = rows.back();
    layout.elided = true;
    std::size_t section = last.glyphs.empty() ? row_section[rows.size() - 1] : last.glyphs.back().section;
    float ellipsis = advance_of(section_fonts.empty() ? nullptr : section_fonts[section],
                                sections.empty() ? 0 : sections[section].size, 0x2026);
    // Makes room for the ellipsis: four glyphs of 10 in a width of 40 lose one. If nothing is
    // left, the ellipsis is still put in, however narrow the width.
    while (!last.glyphs.empty() && last.width + ellipsis > wrap) {
      last.width -= last.glyphs.back().advance;
      last.glyphs.pop_back();
    }
    // Spaces go too, so that the ellipsis follows a visible character directly.
    while (!last.glyphs.empty() && last.glyphs.back().code_point == ' ') {
      last.width -= last.glyphs.back().advance;
      last.glyphs.pop_back();
    }
    if (!sections.empty()) {
      std::size_t s = last.glyphs.empty() ? section : last.glyphs.back().section;
      // `npos` marks a glyph that has no bytes in the section's text; the passes below test for it
      // before counting or copying.
      last.glyphs.push_back(Glyph{s, std::string::npos, 0, 0x2026, ellipsis});
      last.width += ellipsis;
    }
  }

  float y = 0;
  layout.row_chars.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    std::size_t characters = 0;
    // Counts code points, not bytes, and leaves out the ellipsis and the newlines.
    for (const auto& g : row.glyphs) characters += g.begin == std::string::npos ? 0 : 1;
    layout.row_chars.push_back(characters);
    float height = row_height(row, row_section[r]);
    float x = 0;
    // Starting each row without a run keeps runs from spanning rows.
    TextRun* run = nullptr;
    for (const auto& g : row.glyphs) {
      const TextSection& s = sections[g.section];
      if (!run || run->font != section_fonts[g.section] || run->colour != s.colour || run->size != s.size) {
        // Smaller text is moved down to share the row's bottom edge: size 12 in a row of height 20
        // starts 8 lower.
        layout.runs.push_back(TextRun{x, y + (height - s.size), {}, section_fonts[g.section], s.size, s.colour});
        run = &layout.runs.back();
      }
      if (g.begin == std::string::npos) run->text += "\xE2\x80\xA6";
      else run->text.append(s.text, g.begin, g.end - g.begin);
      x += g.advance;
    }
    // Trailing spaces at a wrap do not count towards the width.
    float width = row.width;
    // The last row and rows ended by a newline keep their trailing spaces in the width.
    if (r + 1 < rows.size() && !row.ended_by_break) {
      for (auto g = row.glyphs.rbegin(); g != row.glyphs.rend() && g->code_point == ' '; ++g) width -= g->advance;
    }
    layout.width = std::max(layout.width, width);
    y += height;
  }
  layout.height = y;
  layout.rows = static_cast<int>(rows.size());
  return layout;
}

RowMeasure measure_rows(const Fonts& fonts, std::string_view text, Family family, float size, float wrap_width,
                        bool break_anywhere) {
  ImFont* font = fonts.font(family, size);
  RowMeasure measured;
  // The row being filled: each glyph's advance and whether it is a space. Widths are summed in
  // the order `layout_text` sums them, so that they match it exactly.
  std::vector<float> advances;
  std::vector<bool> spaces;
  float row_width = 0;
  auto finish_row = [&](std::size_t count, float width, bool trim_spaces) {
    measured.row_chars.push_back(count);
    if (trim_spaces) {
      for (std::size_t i = count; i-- > 0 && spaces[i];) width -= advances[i];
    }
    measured.width = std::max(measured.width, width);
  };
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int cp = 0;
    p += next_code_point(p, end, cp);
    if (cp == '\n') {
      finish_row(advances.size(), row_width, false);
      advances.clear();
      spaces.clear();
      row_width = 0;
      continue;
    }
    const float advance = advance_of(font, size, cp);
    if (!advances.empty() && row_width + advance > wrap_width && cp != ' ') {
      // When no space is found the cut equals the count, so the whole row is finished and the next
      // one starts empty.
      const std::size_t cut = wrap_cut(advances.size(), break_anywhere, [&](std::size_t i) { return spaces[i]; });
      float kept = 0;
      for (std::size_t i = 0; i < cut; ++i) kept += advances[i];
      // A row ended by a wrap is not the last, so its trailing spaces do not count.
      finish_row(cut, kept, true);
      advances.erase(advances.begin(), advances.begin() + static_cast<std::ptrdiff_t>(cut));
      spaces.erase(spaces.begin(), spaces.begin() + static_cast<std::ptrdiff_t>(cut));
      row_width = 0;
      for (const float a : advances) row_width += a;
    }
    advances.push_back(advance);
    spaces.push_back(cp == ' ');
    row_width += advance;
  }
  // The last row is recorded even when empty, so empty text measures as one row of zero
  // characters.
  finish_row(advances.size(), row_width, false);
  return measured;
}

TextLayout layout_line(const Fonts& fonts, std::string text, Family family, float size, std::uint32_t colour) {
  return layout_text(fonts, {TextSection{std::move(text), family, size, colour}}, LayoutOptions{});
}

// Run positions are relative to the layout's top left corner, so one layout can be painted at
// several places.
void TextLayout::paint(ImDrawList* list, float x, float y) const {
  for (const auto& run : runs) {
    if (run.text.empty() || !run.font) continue;
    list->AddText(run.font, run.size, ImVec2(x + run.x, y + run.y), run.colour, run.text.data(),
                  run.text.data() + run.text.size());
  }
}

std::string TextLayout::text() const {
  std::string out;
  float last_y = runs.empty() ? 0 : runs.front().y;
  bool first = true;
  for (const auto& run : runs) {
    // A new row shows as a run that starts at x 0 and lies lower than the one before; a smaller
    // run within a row is lower too, but further right. Wraps therefore also become newlines,
    // while empty rows leave no run and add none.
    if (!first && run.y > last_y + 0.01f && run.x == 0) out += '\n';
    out += run.text;
    last_y = run.y;
    first = false;
  }
  return out;
}

}  // namespace gui
