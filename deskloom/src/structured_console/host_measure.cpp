/*
 * Answers width and wrapping questions from the loaded fonts, scaling glyph advances itself and
 * leaving rows to gui::measure_rows.
 */
#include "structured_console/host_measure.hpp"

#include <imgui.h>

#include "gui/text_layout.hpp"

namespace structured_console {

float HostMeasure::glyph_width(const BodyFont& font, char32_t glyph) {
  ImFont* baked = fonts_.font(font.family, font.size);
  if (!baked || baked->FontSize <= 0) return 1.0f;
  // Scales the baked advance to the asked size: 8 at size 16 gives 10 at size 20.
  return baked->GetCharAdvance(static_cast<ImWchar>(glyph)) * font.size / baked->FontSize;
}

LaidOut HostMeasure::lay_out(std::string_view line, float width, const BodyFont& font, bool anywhere) {
  gui::RowMeasure measured = gui::measure_rows(fonts_, line, font.family, font.size, width, anywhere);
  return LaidOut{std::move(measured.row_chars), measured.width};
}

}  // namespace structured_console
