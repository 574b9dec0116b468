/*
 * Paints soft shadows around windows and glows around rectangles, both through gui::soft_shadow. A
 * window's shadow needs a layer window of its own, since it lies outside the window it belongs to;
 * a glow goes straight into the list it is given.
 */
#include "theme/shadows.hpp"

#include <string>

#include <imgui.h>
#include <imgui_internal.h>

namespace theme {

void shadow_behind(ImGuiWindow* window, const gui::Shadow& shadow) {
  // A window that was not active in the last frame gets no shadow in this one.
  if (!window || !window->WasActive) return;
  // The layer must hold the whole blur: blur 16, spread 4 and offset_y 6 reach 14 points above the
  // window and 26 below.
  const float reach = shadow.blur + shadow.spread;
  const ImVec2 min(window->Pos.x + shadow.offset_x - reach, window->Pos.y + shadow.offset_y - reach);
  const ImVec2 max(window->Pos.x + window->Size.x + shadow.offset_x + reach,
                   window->Pos.y + window->Size.y + shadow.offset_y + reach);
  const std::string name = std::string("##shadow-") + window->Name;
  ImGui::SetNextWindowPos(min);
  ImGui::SetNextWindowSize(ImVec2(max.x - min.x, max.y - min.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin(name.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(2);
  ImGuiWindow* layer = ImGui::GetCurrentWindow();
  gui::soft_shadow(layer->DrawList, window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x,
                   window->Pos.y + window->Size.y, ImGui::GetStyle().WindowRounding, shadow);
  ImGui::End();
  // Repeated on each call, so the layer follows its window when the stacking order changes.
  ImGui::BringWindowToDisplayBehind(layer, window);
}

void glow(ImDrawList* list, const ImRect& rect, float rounding, Color accent) {
  accent.a = 255;  // the glow's own alpha is its strength; only the accent's hue is taken
  const ImU32 packed = to_im(accent);
  // Repacks the colour as 0xRRGGBB whatever order ImGui packs in: 16, 32, 48 becomes 0x102030.
  const std::uint32_t rgb = ((packed >> IM_COL32_R_SHIFT) & 0xFF) << 16 | ((packed >> IM_COL32_G_SHIFT) & 0xFF) << 8 |
                            ((packed >> IM_COL32_B_SHIFT) & 0xFF);
  gui::soft_shadow(list, rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y, rounding,
                   gui::Shadow{0, 0, GLOW_BLUR, GLOW_SPREAD, GLOW_ALPHA, rgb});
}

}  // namespace theme
