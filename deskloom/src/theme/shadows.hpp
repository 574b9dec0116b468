#pragma once
// The look's soft shadows under windows and popups, which the toolkit draws without any.

#include "gui/shadow.hpp"
#include "theme/palette.hpp"

struct ImDrawList;
struct ImGuiWindow;
struct ImRect;

namespace theme {

inline constexpr gui::Shadow WINDOW_SHADOW{0, 12, 32, 2, 190};
inline constexpr gui::Shadow POPUP_SHADOW{0, 6, 20, 1, 170};

// Paints the shadow of `window` in a layer directly beneath it. Call once per frame after the
// window has been ended.
void shadow_behind(ImGuiWindow* window, const gui::Shadow& shadow);

// The glow of a tinted card (a request waiting for the user, a confirmation): a soft halo of the
// card's accent all round it, blur 18, spread 1, alpha 41 and no offset, painted before its fill.
inline constexpr float GLOW_BLUR = 18.0f;
inline constexpr float GLOW_SPREAD = 1.0f;
inline constexpr std::uint8_t GLOW_ALPHA = 41;
void glow(ImDrawList* list, const ImRect& rect, float rounding, Color accent);

}  // namespace theme
