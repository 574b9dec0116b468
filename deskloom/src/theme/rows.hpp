#pragma once
// Flat rows of the sidebar: clickable labels, the row ground that fades to the right, and
// the workspace row's overflow menu.

#include <functional>
#include <optional>
#include <string_view>

#include "theme/kit.hpp"

namespace theme {

// Builds the title (and subtitle) text of a row label at wrap width `wrap`.
gui::TextLayout row_text(std::string_view title, std::optional<std::string_view> subtitle, bool selected, float wrap);

Response row_label(std::string_view title, std::optional<std::string_view> subtitle, float reserve, bool selected);

// The frame's response; `content` runs inside the row (items placed with ImGui::SameLine).
Response flat_row(bool selected, Color accent, const std::function<void()>& content);

Response nav_row(std::string_view title, std::optional<std::string_view> subtitle, bool selected, Color accent);

// Continues the current line so that an item `width` wide ends `margin` short of the right edge of
// the content area, whatever indent or group the line is in (a flat row's content has a margin of
// `flat_row_margin`). The item keeps to that edge even where what comes before it on the line runs
// on past its start.
void same_line_at_right(float width, float margin);
inline constexpr float flat_row_margin = 4;

// What a row label leaves at its right for the items that follow it on its line, placed with
// same_line_at_right(width, margin): their width, the margin and the spacing before them.
float reserve_at_right(float width, float margin);

// The width of items `first` and `second` wide side by side on one line.
float side_by_side(float first, float second);

// The width ImGui::SmallButton takes for `label`.
float small_button_width(const char* label);

inline constexpr float row_overflow_menu_width = 24;

// Returns true when the menu popup was shown this frame; a picked item is written to `slot`.
bool row_overflow_menu(std::optional<int>& slot);

inline constexpr const char* WORKSPACE_MENU_ITEMS[3] = {"Rename / workspace settings", "Project folder", "Delete…"};

}  // namespace theme
