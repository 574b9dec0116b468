#pragma once
// Soft shadows for windows and popups, which the toolkit draws without any, and coloured glows
// around cards.

#include <cstdint>

struct ImDrawList;

namespace gui {

struct Shadow {
  float offset_x = 0, offset_y = 0;
  float blur = 0;
  float spread = 0;
  std::uint8_t alpha = 0;
  std::uint32_t rgb = 0x000000;  // the colour, 0xRRGGBB; black unless a glow names another
};

// Paints the shadow of the rounded rectangle (x0, y0)-(x1, y1) as stacked translucent rings
// whose alpha falls off across the blur width.
void soft_shadow(ImDrawList* list, float x0, float y0, float x1, float y1, float rounding, const Shadow& shadow);

}  // namespace gui
