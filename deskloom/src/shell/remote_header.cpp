// The page header of a remote workspace: the same navigation strip as a local workspace's, over
// the page record's tab, with a "⋯" menu of the remote page and a drag region for the window.

#include <imgui.h>

#include <algorithm>

#include "gui/context.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "remote_workspace_ui/workspace_menu.hpp"
#include "shell/remote_shell.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "workspace_document/document.hpp"

namespace shell {

namespace rw = remote_workspace_ui;
using rw::RemoteTab;

namespace {

// Plugin tabs take the views from 100 on, as a local workspace's page tabs do.
constexpr int plugin_views = 100;

// The rectangle is handed to the shell on every call, and the mouse is then tested here as well.
// IsWindowHovered keeps a popup or another window lying over the strip from passing its clicks
// through to the window move.
void drag_region(gui::Context& context, const gui::Rect& drag) {
  context.shell().add_drag_region(drag);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool over = drag.contains(mouse.x, mouse.y) && ImGui::IsWindowHovered();
  // The double click is tested first, so one that also moves a little toggles the window instead
  // of starting a move. A drag counts only after two pixels, when its press began between the
  // region's left and right edges and no item is active, so pulling from a button onto the strip
  // moves nothing.
  if (over && ImGui::IsMouseDoubleClicked(0)) {
    context.shell().toggle_maximise();
  } else if (over && ImGui::IsMouseDragging(0, 2.0f) && ImGui::GetIO().MouseClickedPos[0].x >= drag.x0 &&
             ImGui::GetIO().MouseClickedPos[0].x <= drag.x1 && !ImGui::IsAnyItemActive()) {
    context.shell().begin_drag();
  }
}

}  // namespace

// An entry without a readable id or name is skipped and leaves no gap, so a tab's index can differ
// from its place in the document: if the second of three entries has no name, the third becomes
// index 1 and view 101.
std::vector<RemotePageTab> remote_page_tabs(const rw::SharedValue& document) {
  std::vector<RemotePageTab> tabs;
  const auto* plugins = rw::member(document, "plugins").if_array();
  if (!plugins) return tabs;
  for (const rw::Value& entry : *plugins) {
    auto id = rw::count(rw::member(entry, "id"));
    auto name = rw::text(rw::member(entry, "name"));
    if (id && name) tabs.push_back({*id, std::move(*name)});
  }
  return tabs;
}

// The reverse of choose_remote_view. Empty means that no entry of the strip stands for the current
// tab.
std::optional<int> remote_view_value(const rw::WorkspaceState& state, const std::vector<RemotePageTab>& tabs) {
  switch (state.tab) {
    case RemoteTab::Team: return theme::VIEW_CAMPUS;
    case RemoteTab::Tasks: return theme::VIEW_TASKS;
    case RemoteTab::Managers: return theme::VIEW_MANAGERS;
    case RemoteTab::Plans: return theme::VIEW_PLANS;
    case RemoteTab::Plugin:
      // The selection is kept as a plugin id and looked up afresh, so it survives a reordered
      // list. With ids 7 and 9 listed and 9 selected, the view is 101; once 9 leaves the list, the
      // result is empty.
      for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (state.selected_plugin == tabs[i].plugin) return plugin_views + static_cast<int>(i);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A view below 100 that matches none of the named ones falls back to Team.
void choose_remote_view(rw::WorkspaceState& state, int view, const std::vector<RemotePageTab>& tabs) {
  RemoteTab tab = RemoteTab::Team;
  if (view == theme::VIEW_TASKS) tab = RemoteTab::Tasks;
  else if (view == theme::VIEW_MANAGERS) tab = RemoteTab::Managers;
  else if (view == theme::VIEW_PLANS) tab = RemoteTab::Plans;
  if (view >= plugin_views) {
    tab = RemoteTab::Plugin;
    const auto at = static_cast<std::size_t>(view - plugin_views);
    // An index past the list clears the selection: view 102 with two tabs gives index 2, which
    // names no plugin.
    state.selected_plugin = at < tabs.size() ? std::optional(tabs[at].plugin) : std::nullopt;
  }
  state.tab = tab;
  state.previous_tab = tab;
  state.refresh_main.reset();
}

void remote_navigation_strip(std::string_view name, const rw::SharedValue& document, rw::WorkspaceState& state) {
  const std::vector<RemotePageTab> tabs = remote_page_tabs(document);
  std::vector<theme::PageTabItem> items;
  for (std::size_t i = 0; i < tabs.size(); ++i) items.push_back({plugin_views + static_cast<int>(i), tabs[i].name});
  const std::optional<int> current = remote_view_value(state, tabs);
  // Taken before the navigation is drawn, because drawing moves the cursor and the menu button
  // below is placed from this height.
  const float top = ImGui::GetCursorScreenPos().y;
  const theme::NavigationChoice choice = theme::workspace_navigation(name, current.has_value(), current.value_or(-1), items);
  if (choice.activated) choose_remote_view(state, choice.view, tabs);

  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + 4, top + 8));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  // Colour 0 is fully transparent, so the button has no background until it is hovered or pressed.
  ImGui::PushStyleColor(ImGuiCol_Button, 0);
  ImGui::PushFont(theme::font(gui::Family::Proportional, 15.0f));
  if (ImGui::Button("⋯##remote-workspace-menu")) ImGui::OpenPopup("##remote-workspace-actions");
  ImGui::PopFont();
  ImGui::PopStyleColor(2);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Workspace actions");
  if (ImGui::BeginPopup("##remote-workspace-actions")) {
    if (rw::menu_entries(state.tab, state.refresh_main)) state.previous_tab = state.tab;
    ImGui::EndPopup();
  }
}

void remote_page_header(gui::Context& context, const workspace_network::RemoteView& view, rw::WorkspaceState& state,
                        const ImRect& rect) {
  const rw::SharedValue* found = nullptr;
  if (auto it = view.documents.find(rw::key_of(workspace_document::surface::Workspace{})); it != view.documents.end()) {
    found = &it->second;
  }
  const rw::SharedValue document = found ? *found : nullptr;
  const std::string name =
      rw::text(rw::member(rw::member(document, "workspace"), "name")).value_or(view.display_name);
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + 12, rect.Min.y));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(9, 0));
  // The group makes the whole strip one item, so GetItemRectMax below yields the right edge of
  // everything in it, the menu button included.
  ImGui::BeginGroup();
  remote_navigation_strip(name, document, state);
  ImGui::EndGroup();
  const float free_left = ImGui::GetItemRectMax().x;
  ImGui::PopStyleVar();
  const float drag_left = std::max(free_left, rect.Min.x + 12) + 1;
  const float drag_right = rect.Max.x - 12 - 1;
  // For a header from x 0 to 800 whose strip ends at 500, the region runs from 501 to 787. When
  // fewer than 12 pixels remain, none is registered.
  if (drag_right - drag_left >= 12) drag_region(context, gui::Rect{drag_left, rect.Min.y, drag_right, rect.Min.y + 40});
}

}  // namespace shell
