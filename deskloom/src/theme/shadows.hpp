#pragma once
// The look's soft shadows under windows and popups, which the toolkit draws without any.

#include "gui/shadow.hpp"

struct ImGuiWindow;

namespace theme {

inline constexpr gui::Shadow WINDOW_SHADOW{0, 12, 32, 2, 190};
inline constexpr gui::Shadow POPUP_SHADOW{0, 6, 20, 1, 170};

// Paints the shadow of `window` in a layer directly beneath it. Call once per frame after the
// window has been ended.
void shadow_behind(ImGuiWindow* window, const gui::Shadow& shadow);

}  // namespace theme
