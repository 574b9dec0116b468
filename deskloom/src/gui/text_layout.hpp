#pragma once
// Text laid out from several sections (each with its own font size and colour), wrapped at a
// width, limited to a number of rows, and cut with "…" where it does not fit.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "gui/fonts.hpp"

struct ImDrawList;
struct ImFont;

namespace gui {

struct TextSection {
  std::string text;
  Family family = Family::Proportional;
  float size = 14.5f;
  std::uint32_t colour = 0xFFFFFFFF;  // packed straight alpha
};

struct TextRun {
  float x = 0, y = 0;  // relative to the layout's top left
  std::string text;
  ImFont* font = nullptr;
  float size = 0;
  std::uint32_t colour = 0;
};

struct TextLayout {
  std::vector<TextRun> runs;
  float width = 0;
  float height = 0;
  int rows = 0;
  // Characters of the text in each row (the "…" of a cut row not counted); a row's trailing
  // space at a wrap stays in that row.
  std::vector<std::size_t> row_chars;
  bool elided = false;
  bool empty() const { return runs.empty(); }
  void paint(ImDrawList* list, float x, float y) const;
  // The layout's text with rows joined by line breaks, for tests and tooltips.
  std::string text() const;
};

struct LayoutOptions {
  float wrap_width = std::numeric_limits<float>::infinity();
  int max_rows = 0;  // 0: no limit
  bool break_anywhere = false;  // otherwise between words where possible
};

// Measures with the fonts baked in `fonts`.
TextLayout layout_text(const Fonts& fonts, const std::vector<TextSection>& sections, const LayoutOptions& options);

// How `layout_text` would wrap `text` in one font, without building its runs: the characters of
// each row and the widest row's width, the same to the bit. For callers that only measure, such
// as a long output wrapped anew at each width.
struct RowMeasure {
  std::vector<std::size_t> row_chars;
  float width = 0;
};
RowMeasure measure_rows(const Fonts& fonts, std::string_view text, Family family, float size, float wrap_width,
                        bool break_anywhere);

// One line in one font, never wrapped.
TextLayout layout_line(const Fonts& fonts, std::string text, Family family, float size, std::uint32_t colour);

}  // namespace gui
