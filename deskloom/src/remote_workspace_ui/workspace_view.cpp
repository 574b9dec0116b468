// The remote workspace as the shell shows it: a conversation or terminal chosen in the navigation
// opens beside the main tab in the inspector panel instead of replacing it.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "remote_workspace_ui/page.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"

namespace remote_workspace_ui {

namespace {

constexpr float close_size = 22;

// The tabs that `route_tabs` diverts into the side panel; any other tab replaces the main one.
bool inspector_tab(RemoteTab tab) { return tab == RemoteTab::Conversation || tab == RemoteTab::Terminal; }

// The inspector's ground and its close control; true when the control was clicked.
bool inspector_panel(gui::Context& ui, Pages& pages, Network& network, RemoteTab tab) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::GetContentRegionAvail();
  // This is the enclosing window's list, fetched before the child begins, so the ground and the
  // close mark are not clipped to the child's narrower area.
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 top = theme::col(theme::Color{52, 52, 56, 255});
  const ImU32 bottom = theme::col(theme::Color{32, 32, 36, 255});
  list->AddRectFilledMultiColor(origin, ImVec2(origin.x + size.x, origin.y + size.y), top, top, bottom, bottom);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
  // The child stops 26 pixels short of the right edge (22 for the close control, 4 of gap), so
  // page content never lies under the cross. Without AlwaysUseWindowPadding a borderless child
  // would ignore the padding pushed above.
  ImGui::BeginChild("inspector-bounded-content", ImVec2(size.x - close_size - 4, size.y), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding);
  // Begin has already read the padding; popping it here keeps it from reaching child windows the
  // page opens.
  ImGui::PopStyleVar();
  page_inner(ui, pages, network, true, tab);
  ImGui::EndChild();
  const ImRect close(ImVec2(origin.x + size.x - close_size, origin.y),
                     ImVec2(origin.x + size.x, origin.y + close_size));
  ImGui::SetCursorScreenPos(close.Min);
  const bool clicked = ImGui::InvisibleButton("##close-inspector", close.GetSize());
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) list->AddRectFilled(close.Min, close.Max, theme::col(theme::HOVER), 4);
  const ImU32 mark = theme::col(hovered ? theme::TEXT : theme::TEXT_DIM);
  const float inset = 6;
  list->AddLine(ImVec2(close.Min.x + inset, close.Min.y + inset), ImVec2(close.Max.x - inset, close.Max.y - inset),
                mark, 1.5f);
  list->AddLine(ImVec2(close.Max.x - inset, close.Min.y + inset), ImVec2(close.Min.x + inset, close.Max.y - inset),
                mark, 1.5f);
  return clicked;
}

}  // namespace

// Must run before the tabs are drawn. With Team as the main tab, choosing Terminal sets
// `inspector` to Terminal and puts `tab` back to Team; the next frame then sees Team and merely
// records it as `previous_tab`. Clearing `refresh_inspector` drops the timing kept for what the
// panel showed before.
void route_tabs(WorkspaceState& state) {
  if (inspector_tab(state.tab)) {
    state.inspector = state.tab;
    state.refresh_inspector.reset();
    state.tab = state.previous_tab;
  } else {
    state.previous_tab = state.tab;
  }
}

void workspace_view(gui::Context& ui, Pages& pages, Network& network, const std::string& view_key) {
  WorkspaceState& state = pages.state(view_key);
  route_tabs(state);
  ImGui::PushID("remote-workspace");
  const ImVec2 area = ImGui::GetContentRegionAvail();
  // 42 percent of the width, at least 360 and leaving the main tab 360 where possible: 1000 gives
  // 420, 800 gives 360 instead of 336. The inner max keeps the upper bound from falling below the
  // lower one on areas narrower than 720, which std::clamp does not allow.
  const float side = state.inspector ? std::clamp(area.x * 0.42f, 360.0f, std::max(360.0f, area.x - 360.0f)) : 0.0f;
  // The floor takes the whole main area and pans itself; every other tab scrolls.
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoBackground;
  if (state.tab == RemoteTab::Team) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::BeginChild("remote-main", ImVec2(area.x - side, area.y), false, flags);
  page_inner(ui, pages, network, false, state.tab);
  ImGui::EndChild();
  if (state.inspector) {
    ImGui::SameLine(0, 0);
    ImGui::BeginGroup();
    ImGui::BeginChild("remote-inspector", ImVec2(side, area.y), false, ImGuiWindowFlags_NoBackground);
    const bool close = inspector_panel(ui, pages, network, *state.inspector);
    ImGui::EndChild();
    ImGui::EndGroup();
    // Applied once the panel's windows are closed, so the main tab regains the full width in the
    // next frame, when `side` is computed as 0.
    if (close) state.inspector.reset();
  }
  ImGui::PopID();
}

}  // namespace remote_workspace_ui
