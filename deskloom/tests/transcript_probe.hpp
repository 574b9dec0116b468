#pragma once
// Where a structured console's transcript scrolls, as the toolkit keeps it: its scroll area's
// window and the middle of its scrollbar's thumb, found as the toolkit lays the thumb out.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <imgui.h>
#include <imgui_internal.h>

#include "structured_console/view_support.hpp"

namespace transcript_probe {

// The scroll area of the console `console_id` in the current context, or none before it drew.
inline ImGuiWindow* scroll_window(std::uint64_t console_id) {
  const ImGuiID child =
      ImHashStr("structured-transcript-scroll", 0, structured_console::view::console_scope(console_id));
  for (ImGuiWindow* window : GImGui->Windows) {
    if (window->ChildId == child && window->Active) return window;
  }
  return nullptr;
}

inline ImVec2 thumb_centre(const ImGuiWindow* window) {
  ImRect bar = ImGui::GetWindowScrollbarRect(const_cast<ImGuiWindow*>(window), ImGuiAxis_Y);
  bar.Expand(ImVec2(-std::clamp(std::floor((bar.GetWidth() - 2.0f) * 0.5f), 0.0f, 3.0f),
                    -std::clamp(std::floor((bar.GetHeight() - 2.0f) * 0.5f), 0.0f, 3.0f)));
  const float avail = window->InnerRect.GetHeight();
  const float content = std::max(window->ContentSize.y + window->WindowPadding.y * 2, avail);
  const float grab = std::clamp(bar.GetHeight() * avail / content, ImGui::GetStyle().GrabMinSize, bar.GetHeight());
  const float ratio = std::clamp(window->Scroll.y / std::max(content - avail, 1.0f), 0.0f, 1.0f);
  return ImVec2(bar.GetCenter().x, bar.Min.y + ratio * (bar.GetHeight() - grab) + grab / 2);
}

}  // namespace transcript_probe
