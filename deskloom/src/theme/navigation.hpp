#pragma once
// Slanted navigation tabs and the workspace strip built from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "theme/kit.hpp"

namespace theme {

enum class NavIcon : std::uint8_t { Campus = 0, Tasks = 1, Managers = 2, Plans = 3, Page = 4 };

struct NavButtonResult {
  Response response;
  bool activated = false;
};

// True when the point lies in the slanted tab whose allocated rectangle is `rect`.
bool nav_button_contains(const ImRect& rect, ImVec2 point);

NavButtonResult nav_button(std::string_view label, NavIcon icon, Color accent, bool selected);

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

// The workspace's name on its slanted plate, the first item of the navigation strip.
void workspace_plate(std::string_view name);

NavigationChoice workspace_navigation(std::string_view workspace_name, bool active, int current_view,
                                      const std::vector<PageTabItem>& page_tabs);

}  // namespace theme
