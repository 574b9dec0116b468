#pragma once
// Thin scroll bars that float over a window's content instead of taking its width: 4 points
// wide at rest and 6 under the pointer or while dragged, faint until the pointer comes over
// the scrolled window. Every window and child window that scrolls gets them, so plain toolkit
// windows match the kit; a window made with ImGuiWindowFlags_NoScrollbar shows none.

#include "theme/palette.hpp"

struct ImGuiContext;

namespace theme {

inline constexpr float SCROLL_BAR_WIDTH = 6.0f;
inline constexpr float SCROLL_BAR_THIN_WIDTH = 4.0f;
inline constexpr float SCROLL_HANDLE_MIN_LENGTH = 24.0f;

enum class ScrollBarState { Dormant, OverArea, OnBar };

struct ScrollBarLook {
  float width;
  Color background;
  Color handle;
};
// The bar's look in a state; `held` is true while the handle is pressed or dragged.
ScrollBarLook scroll_bar_look(ScrollBarState state, bool held);

// Installs the bars on a context once; later calls change nothing.
void install_scroll_bars(ImGuiContext* context);

}  // namespace theme
