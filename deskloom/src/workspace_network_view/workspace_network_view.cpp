/*
 * Turns discovery's directory into row models and draws them with ImGui. The sidebar and the panel
 * both collect their rows through each_remote_workspace, so they skip this computer and keep the
 * same order. Each draw call builds its rows afresh and returns a press as a value, so nothing
 * here changes the directory or opens a view. The row key, not the visible label, identifies a
 * workspace from the model through to the returned request.
 */
#include "workspace_network_view/workspace_network_view.hpp"

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/rows.hpp"
#include "theme/widgets.hpp"

namespace workspace_network_view {

namespace wd = workspace_discovery;

// panel_rows asks this function, while sidebar_row spells out the same three conditions itself; a
// new condition has to go into both, or the two views will disagree about what opens.
bool can_open(const Directory& directory, DiscoveryPresence presence) {
  return directory.hosting && directory.phase == DiscoveryPhase::Ready && presence == DiscoveryPresence::Online;
}

namespace {

// Every workspace of the other devices, in directory order, with its device.
template <class Visit>
void each_remote_workspace(const Directory& directory, Visit&& visit) {
  for (const DiscoveryDevice& device : directory.devices) {
    if (device.is_this_computer) continue;
    for (const wd::DiscoveryWorkspace& workspace : device.workspaces) visit(device, workspace);
  }
}

Row sidebar_row(const Directory& directory, const DiscoveryDevice& device, const wd::DiscoveryWorkspace& workspace,
                std::string_view current) {
  Row row;
  row.remote_workspace = workspace.row_key;
  row.name = workspace.display_name;
  row.label = fmt::format("{} · {}", workspace.display_name, device.display_name);
  row.presence = workspace.presence;
  // The test for an empty current keeps a workspace whose key is empty from being marked as shown
  // when no remote workspace is.
  row.selected = !current.empty() && workspace.row_key == current;
  // Only online rows can be enabled at all: the rows of the offline section stay disabled
  // whatever the network and the directory say.
  row.enabled = workspace.presence == DiscoveryPresence::Online && directory.hosting &&
                directory.phase == DiscoveryPhase::Ready;
  if (row.enabled) row.hover = fmt::format("Remote device registration · {}", wd::presence_name(workspace.presence));
  return row;
}

}  // namespace

SidebarRows sidebar_rows(const Directory& directory, std::string_view current) {
  SidebarRows rows;
  each_remote_workspace(directory, [&](const DiscoveryDevice& device, const wd::DiscoveryWorkspace& workspace) {
    Row row = sidebar_row(directory, device, workspace, current);
    if (workspace.presence == DiscoveryPresence::Online) {
      rows.online.push_back(std::move(row));
    } else {
      // sidebar_row already yields a disabled row without hover text for this presence; setting
      // both again keeps the offline list's promise even if the rule there is loosened.
      row.enabled = false;
      row.hover.reset();
      rows.offline.push_back(std::move(row));
    }
  });
  return rows;
}

std::vector<Row> panel_rows(const Directory& directory) {
  std::vector<Row> rows;
  each_remote_workspace(directory, [&](const DiscoveryDevice& device, const wd::DiscoveryWorkspace& workspace) {
    Row row;
    row.remote_workspace = workspace.row_key;
    row.name = workspace.display_name;
    // The device comes first here and the workspace first in the sidebar, so the two labels are
    // not interchangeable; code that needs the plain workspace name takes row.name.
    row.label = fmt::format("{} · {}", device.display_name, workspace.display_name);
    row.presence = workspace.presence;
    row.enabled = can_open(directory, workspace.presence);
    rows.push_back(std::move(row));
  });
  return rows;
}

namespace {

constexpr theme::Color remote_accent = theme::CYAN;

// One row of the sidebar; true when it was pressed.
bool draw_sidebar_row(const Row& row) {
  // ImGui tells items apart by ID, and two devices can yield the same label, so the row key scopes
  // the widgets. Each PushID needs the PopID at the end, which is why neither branch returns
  // early.
  ImGui::PushID(row.remote_workspace.c_str());
  bool pressed = false;
  if (row.enabled) {
    theme::flat_row(row.selected, remote_accent, [&] {
      pressed = theme::row_label(row.label, std::nullopt, 0, row.selected).clicked;
      if (row.hover && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.hover->c_str());
    });
  } else {
    // A disabled row reads dimmer and takes no press; it has no hover text.
    ImGui::BeginDisabled();
    theme::flat_row(row.selected, remote_accent, [&] {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
      // The label goes in as an argument to "%s", since a percent sign in a workspace name would
      // otherwise be read as a format directive.
      ImGui::TextWrapped("%s", row.label.c_str());
      ImGui::PopStyleColor();
    });
    ImGui::EndDisabled();
  }
  ImGui::PopID();
  return pressed;
}

void remote_small_text(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  // A string_view need not end in a null character, so its length is passed as the precision,
  // which printf-style formatting expects as an int.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

RowsClick workspace_rows(const Directory& directory, std::string_view current) {
  const SidebarRows rows = sidebar_rows(directory, current);
  RowsClick click;
  ImGui::PushID("remote-workspace-rows");
  for (const Row& row : rows.online) {
    // The row is drawn before click.clicked is looked at. With the operands swapped, the rows
    // after a pressed one would vanish for that frame. The first press wins.
    if (!draw_sidebar_row(row) || click.clicked) continue;
    click.clicked = true;
    // Pressing the row already shown sets clicked but leaves open empty, so the caller can leave
    // its local page without opening the same view again.
    if (!row.selected) click.open = OpenRequest{row.remote_workspace, row.name};
  }
  if (!rows.offline.empty() && theme::section_header(std::string(offline_title).c_str())) {
    remote_small_text(offline_note);
    for (const Row& row : rows.offline) draw_sidebar_row(row);
  }
  ImGui::PopID();
  return click;
}

std::optional<std::string_view> panel_status(const Directory& directory) {
  const std::vector<Row> rows = panel_rows(directory);
  // One row that can open silences the status line, even if the others are offline.
  if (std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.enabled; })) return std::nullopt;
  switch (directory.phase) {
    case DiscoveryPhase::SignedOut: return panel_signed_out;
    case DiscoveryPhase::NotConfigured: return panel_not_configured;
    case DiscoveryPhase::Preparing:
    case DiscoveryPhase::Loading: return panel_looking;
    case DiscoveryPhase::Stale: return rows.empty() ? panel_none : panel_stale;
    // The order picks the most basic reason first. With the phase Ready, rows present and hosting
    // on, can_open could only have failed on presence, so the last answer is that nothing is
    // online. Two offline rows without hosting therefore give panel_not_hosting, and with hosting
    // panel_offline.
    case DiscoveryPhase::Ready:
      if (rows.empty()) return panel_none;
      if (!directory.hosting) return panel_not_hosting;
      return panel_offline;
    // Rows that are still listed in these phases stay disabled, and no line explains them here;
    // only an empty list gets a text.
    case DiscoveryPhase::Revoked:
    case DiscoveryPhase::Error: return rows.empty() ? std::optional(panel_none) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<OpenRequest> open_workspace_panel(const Directory& directory) {
  std::optional<OpenRequest> opened;
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted(panel_heading.data(), panel_heading.data() + panel_heading.size());
  ImGui::PopFont();
  remote_small_text(panel_note);
  if (const std::optional<std::string_view> status = panel_status(directory)) {
    ImGui::TextWrapped("%.*s", static_cast<int>(status->size()), status->data());
  }
  ImGui::PushID("open-workspace-panel");
  for (const Row& row : panel_rows(directory)) {
    // The buttons all carry the same label, so without the row key in the ID stack ImGui could not
    // tell which one was pressed.
    ImGui::PushID(row.remote_workspace.c_str());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(row.label.c_str());
    // The button follows its label while the line has room, and wraps below it otherwise.
    const float button = ImGui::CalcTextSize(open_label.data(), open_label.data() + open_label.size()).x +
                         ImGui::GetStyle().FramePadding.x * 2;
    // After the label the cursor is on the next line, so the available width is that of a whole
    // line and the label's width has to come off. With 300 available, a label of 180, spacing of 8
    // and a button of 90, 112 remains and the button stays beside the label.
    if (ImGui::GetContentRegionAvail().x - ImGui::GetItemRectSize().x - ImGui::GetStyle().ItemSpacing.x >= button)
      ImGui::SameLine();
    ImGui::BeginDisabled(!row.enabled);
    const bool pressed = theme::button(std::string(open_label).c_str());
    ImGui::EndDisabled();
    if (pressed && row.enabled && !opened) opened = OpenRequest{row.remote_workspace, row.name};
    ImGui::PopID();
  }
  ImGui::PopID();
  return opened;
}

}  // namespace workspace_network_view
