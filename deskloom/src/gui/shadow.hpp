#pragma once
// Soft shadows for windows and popups, which the toolkit draws without any.

#include <cstdint>

struct ImDrawList;

namespace gui {

struct Shadow {
  float offset_x = 0, offset_y = 0;
  float blur = 0;
  float spread = 0;
  std::uint8_t alpha = 0;
  // The shadow's colour, black unless a glow asks for another.
  std::uint8_t red = 0, green = 0, blue = 0;
};

// Paints the shadow of the rounded rectangle (x0, y0)-(x1, y1) as stacked translucent rings
// whose alpha falls off across the blur width.
void soft_shadow(ImDrawList* list, float x0, float y0, float x1, float y1, float rounding, const Shadow& shadow);

}  // namespace gui
