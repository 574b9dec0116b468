#include "theme/fitted_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/context.hpp"
#include "theme/chrome.hpp"

namespace theme {

ImVec2 fitted_room() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // A whole even height: a window of the room's height centred on the window's middle stands on
  // whole pixels, the same when it opens at that height as when it grows to it.
  const float height = 2 * std::floor((display.y - title_bar_height - 2 * fitted_margin) / 2);
  return ImVec2(std::max(display.x - 2 * fitted_margin, 1.0f), std::max(height, 1.0f));
}

void fit_next_window(const char* name, float width, float min_width, float height, std::string_view size_key) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Centred on the whole window, a window no taller than the room stays clear of the title bar.
  const ImVec2 room = fitted_room();
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::min(min_width, room.x), 0), room);
  const ImGuiWindow* window = ImGui::FindWindowByName(name);
  // The size the user gave a window of this key, kept for the session: what the room allowed
  // while the application's window was smaller is not taken for it.
  ImVec2* kept = nullptr;
  if (!size_key.empty()) {
    gui::Memory& memory = gui::current().memory();
    const std::uint32_t id = ImHashStr(size_key.data(), size_key.size(), ImHashStr("fitted-window-size"));
    kept = &memory.get_or<ImVec2>(id, ImVec2(width, height));
    if (window != nullptr && window->WasActive) {
      if (window->SizeFull.x < room.x - 0.5f) kept->x = window->SizeFull.x;
      if (window->SizeFull.y < room.y - 0.5f) kept->y = window->SizeFull.y;
    }
  }
  if (window == nullptr || !window->WasActive) {
    const ImVec2 size = kept ? *kept : ImVec2(width, height);
    ImGui::SetNextWindowSize(ImVec2(std::min(size.x, room.x), std::min(size.y, room.y)), ImGuiCond_Always);
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    return;
  }
  // Open already: where the user put it, as long as all of it stays inside the window.
  keep_next_window_inside(name);
}

void keep_next_window_inside(const char* name) {
  const ImGuiWindow* window = ImGui::FindWindowByName(name);
  if (window == nullptr || !window->WasActive) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ImVec2 room = fitted_room();
  const ImVec2 size(std::min(window->Size.x, room.x), std::min(window->Size.y, room.y));
  const ImVec2 inside(std::clamp(window->Pos.x, 0.0f, std::max(display.x - size.x, 0.0f)),
                      std::clamp(window->Pos.y, title_bar_height, std::max(display.y - size.y, title_bar_height)));
  if (inside.x != window->Pos.x || inside.y != window->Pos.y) ImGui::SetNextWindowPos(inside, ImGuiCond_Always);
}

void keep_next_window_centred(const char* name, float top) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ImGuiWindow* window = ImGui::FindWindowByName(name);
  // A window's first frame is hidden while it measures itself, at the toolkit's first place.
  if (window == nullptr || !window->WasActive || window->Hidden) {
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    return;
  }
  // The toolkit applies the centre once it knows this frame's size.
  // Its top stays below the title bar, and below `top`: a window no taller than the room, centred,
  // already does.
  const auto inside = [](float centre, float size, float start, float extent) {
    const float low = std::max(start, fitted_margin) + size / 2, high = extent - fitted_margin - size / 2;
    return low <= high ? std::clamp(centre, low, high) : (start + extent) / 2;
  };
  const float below = std::max(top, title_bar_height);
  ImGui::SetNextWindowPos(ImVec2(inside(window->Pos.x + window->Size.x / 2, window->Size.x, 0, display.x),
                                 inside(window->Pos.y + window->Size.y / 2, window->Size.y, below, display.y)),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
}

}  // namespace theme
