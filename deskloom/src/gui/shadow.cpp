#include "gui/shadow.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

namespace gui {

void soft_shadow(ImDrawList* list, float x0, float y0, float x1, float y1, float rounding, const Shadow& shadow) {
  if (shadow.alpha == 0) return;
  const ImVec2 a(x0 + shadow.offset_x - shadow.spread, y0 + shadow.offset_y - shadow.spread);
  const ImVec2 b(x1 + shadow.offset_x + shadow.spread, y1 + shadow.offset_y + shadow.spread);
  const auto red = static_cast<int>((shadow.rgb >> 16) & 0xFF);
  const auto green = static_cast<int>((shadow.rgb >> 8) & 0xFF);
  const auto blue = static_cast<int>(shadow.rgb & 0xFF);
  const int steps = std::clamp(static_cast<int>(std::ceil(shadow.blur / 2.0f)), 1, 16);
  const float step = shadow.blur / static_cast<float>(steps);
  // Each ring is drawn over the previous ones, so its alpha is the increment of a smooth
  // (smoothstep) fall-off from the inner edge to the outer edge of the blur.
  for (int i = steps; i >= 1; --i) {
    float grow = step * (static_cast<float>(i) - 0.5f) - shadow.blur / 2.0f;
    float t = 1.0f - static_cast<float>(i - 1) / static_cast<float>(steps);
    float weight = t * t * (3 - 2 * t) / static_cast<float>(steps) * 1.6f;
    auto alpha = static_cast<int>(std::round(shadow.alpha * std::min(weight, 1.0f)));
    if (alpha <= 0) continue;
    list->AddRectFilled(ImVec2(a.x - grow, a.y - grow), ImVec2(b.x + grow, b.y + grow), IM_COL32(red, green, blue, alpha),
                        std::max(rounding + grow, 0.0f));
  }
}

}  // namespace gui
