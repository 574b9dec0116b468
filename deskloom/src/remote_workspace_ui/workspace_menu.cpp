/*
 * Draws immediate-mode controls whose clicks are handled in the frame they occur. The menu edits
 * the navigation state it is given by reference, while the forms queue their request in
 * `frame.actions` and are greyed out while `frame.editing()` is false. Room creation and workspace
 * deletion carry the revision passed in by the caller; room deletion takes its own from
 * `pending_room_delete`, which also decides whether its confirmation is drawn at all.
 */
#include "remote_workspace_ui/workspace_menu.hpp"

#include <imgui.h>

#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;

struct Entry {
  const char* label;
  RemoteTab tab;
};
constexpr Entry entries[] = {{"Conversations", RemoteTab::Conversation},
                             {"Terminals", RemoteTab::Terminal},
                             {"Application connections", RemoteTab::Connections},
                             {"Workspace settings", RemoteTab::Settings}};

void warning_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
  // A string_view need not end in a null, so the length goes in as the precision; passing the text
  // as an argument also keeps a percent sign in it from being read as a format.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

}  // namespace

bool menu_entries(RemoteTab& tab, std::optional<double>& refresh_main) {
  for (const Entry& entry : entries) {
    if (!ImGui::MenuItem(entry.label)) continue;
    tab = entry.tab;
    refresh_main.reset();
    ImGui::CloseCurrentPopup();
    return true;
  }
  return false;
}

void room_creation_row(Frame& frame, const std::string& revision) {
  WorkspaceState& state = frame.state;
  ImGui::SetNextItemWidth(220);
  theme::input_text_with_hint("##remote-room-name", "Room name", &state.room_name);
  ImGui::SameLine();
  // The host checks the name and the room limit, and says why it refuses.
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Create room")) frame.actions.push_back(wc::Room{revision, wc::RoomCreate{state.room_name}});
  ImGui::EndDisabled();
}

void room_delete_confirmation(Frame& frame) {
  WorkspaceState& state = frame.state;
  if (!state.pending_room_delete) return;
  ImGui::PushID("room-delete");
  ImGui::BeginGroup();
  warning_text(delete_room_question);
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Confirm delete room")) {
    // The revision of the moment the deletion was asked for: a workspace changed since is refused.
    const auto [room, revision] = *state.pending_room_delete;
    frame.actions.push_back(wc::Room{revision, wc::RoomDelete{room}});
    // Reset only after the room and revision were copied out, so the question disappears and one
    // confirmation queues one deletion.
    state.pending_room_delete.reset();
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  // Outside the disabled block, so the question can be dismissed even while editing is off.
  if (theme::button("Keep room")) state.pending_room_delete.reset();
  ImGui::EndGroup();
  ImGui::PopID();
}

void delete_workspace_section(Frame& frame, const std::string& revision) {
  // Returns before PushID, so a collapsed section leaves the ID stack balanced.
  if (!ImGui::CollapsingHeader("Delete workspace")) return;
  ImGui::PushID("delete-workspace");
  warning_text(delete_workspace_warning);
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Confirm delete workspace on host")) frame.actions.push_back(wc::DeleteWorkspace{revision});
  ImGui::EndDisabled();
  ImGui::PopID();
}

}  // namespace remote_workspace_ui
