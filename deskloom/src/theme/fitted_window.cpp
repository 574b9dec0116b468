#include "theme/fitted_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace theme {

void fit_next_window(const char* name, float width, float min_width, float height) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ImVec2 room(std::max(display.x - 2 * fitted_margin, 1.0f), std::max(display.y - 2 * fitted_margin, 1.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::min(min_width, room.x), 0), room);
  const ImGuiWindow* window = ImGui::FindWindowByName(name);
  if (window == nullptr || !window->WasActive) {
    ImGui::SetNextWindowSize(ImVec2(std::min(width, room.x), std::min(height, room.y)), ImGuiCond_Always);
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    return;
  }
  // Open already: where the user put it, as long as all of it stays inside the window.
  const ImVec2 size(std::min(window->Size.x, room.x), std::min(window->Size.y, room.y));
  const ImVec2 inside(std::clamp(window->Pos.x, 0.0f, std::max(display.x - size.x, 0.0f)),
                      std::clamp(window->Pos.y, 0.0f, std::max(display.y - size.y, 0.0f)));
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
  // Below `top` the title bar stands in for the margin.
  const auto inside = [](float centre, float size, float start, float extent) {
    const float low = std::max(start, fitted_margin) + size / 2, high = extent - fitted_margin - size / 2;
    return low <= high ? std::clamp(centre, low, high) : (start + extent) / 2;
  };
  ImGui::SetNextWindowPos(ImVec2(inside(window->Pos.x + window->Size.x / 2, window->Size.x, 0, display.x),
                                 inside(window->Pos.y + window->Size.y / 2, window->Size.y, top, display.y)),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
}

}  // namespace theme
