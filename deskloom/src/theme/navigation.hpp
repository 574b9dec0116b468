#pragma once
// Slanted navigation tabs and the workspace strip built from them.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "theme/kit.hpp"

namespace theme {

// `None` is a tab of words alone (the menu of the tabs a short strip has no room for).
enum class NavIcon : std::uint8_t { Campus = 0, Tasks = 1, Managers = 2, Plans = 3, Page = 4, None = 255 };

struct NavButtonResult {
  Response response;
  bool activated = false;
};

// True when the point lies in the slanted tab whose allocated rectangle is `rect`.
bool nav_button_contains(const ImRect& rect, ImVec2 point);

// A compact tab shows its icon alone and its label on hover, for a strip too short for the labels.
// A tab given less than its whole width (`max_width`) shows its label cut with "…", and whole on
// hover.
NavButtonResult nav_button(std::string_view label, NavIcon icon, Color accent, bool selected, bool compact = false,
                           float max_width = std::numeric_limits<float>::infinity());

struct PageTabItem {
  int view = 0;
  std::string label;
};

// Fixed views of every workspace page; page tabs carry their own values.
inline constexpr int VIEW_CAMPUS = 0;
inline constexpr int VIEW_TASKS = 1;
inline constexpr int VIEW_MANAGERS = 2;
inline constexpr int VIEW_PLANS = 3;

struct NavigationChoice {
  bool activated = false;
  int view = 0;
};

// The width of a `nav_button` with that label, and what a labelled one takes besides its label
// (with its icon, and without).
float nav_button_width(std::string_view label, bool compact = false, NavIcon icon = NavIcon::Campus);
inline constexpr float NAV_BUTTON_FURNITURE = 51;
inline constexpr float NAV_WORDS_FURNITURE = 18;

// The workspace's name on its slanted plate, the first item of the navigation strip. A plate
// given less than its whole width shows the name cut with "…", and whole on hover.
void workspace_plate(std::string_view name, float max_width = std::numeric_limits<float>::infinity());
float workspace_plate_width(std::string_view name);

NavigationChoice workspace_navigation(std::string_view workspace_name, bool active, int current_view,
                                      const std::vector<PageTabItem>& page_tabs);

}  // namespace theme
