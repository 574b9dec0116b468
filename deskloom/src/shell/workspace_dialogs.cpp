// The workspace windows of the shell: "Create workspace", "Workspace settings", and the
// confirmations "Delete workspace?" and "Delete room?". They edit the application's inputs in
// place; the changes themselves are the application object's operations, which check, save and
// put the settings back when the save fails.

#include <imgui.h>

#include <fmt/format.h>

#include "folder_view/folder_view.hpp"
#include "shell/shell.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

constexpr theme::Color blocker_colour = theme::rgb(0xFF8080);
constexpr ImGuiWindowFlags confirmation_flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                                ImGuiWindowFlags_NoSavedSettings |
                                                ImGuiWindowFlags_AlwaysAutoResize;

void centre_next_window(ImGuiCond condition) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), condition, ImVec2(0.5f, 0.5f));
}

void dim_text(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  ImGui::TextWrapped("%s", text);
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

void blocker(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(blocker_colour));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

}  // namespace

void create_workspace_dialog(Deskloom& app) {
  bool open = true;
  bool create = false, cancel = false;
  centre_next_window(ImGuiCond_Appearing);
  ImGui::SetNextWindowSize(ImVec2(460, 0), ImGuiCond_Appearing);
  if (ImGui::Begin("Create workspace", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextUnformatted("Name");
    ImGui::SetNextItemWidth(-1);
    // The name is what the user came to type.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    theme::input_text("##new-workspace-name", &app.forms.workspace.new_name);
    ImGui::TextUnformatted("Project folder");
    ImGui::SetNextItemWidth(-1);
    theme::input_text("##new-workspace-folder", &app.forms.workspace.new_folder);
    if (theme::button("Browse folders…")) {
      app.forms.folder_picker.path = app.forms.workspace.new_folder;
      app.forms.folder_picker.target = shell::FolderPicker::Target::NewWorkspace;
    }
    create = theme::button("Create");
    ImGui::SameLine();
    cancel = theme::button("Cancel");
  }
  ImGui::End();
  if (!create) {
    if (cancel || !open) {
      app.forms.workspace.create_open = false;
      app.forms.workspace.new_name.clear();
    }
    return;
  }
  app.create_workspace_from_inputs();
}

void workspace_settings_dialog(Deskloom& app) {
  if (app.selected_workspace >= app.settings().workspaces.size()) {
    app.forms.workspace.settings_open = false;
    return;
  }
  const std::size_t index = app.selected_workspace;
  if (!app.forms.workspace.input_origin || app.forms.workspace.input_origin->workspace != index) {
    const storage::Workspace& workspace = app.settings().workspaces[index];
    app.forms.workspace.name_input = workspace.name;
    app.forms.workspace.folder_input = workspace.directory;
    app.forms.workspace.input_origin = shell::WorkspaceInputOrigin{workspace.name, index, workspace.directory};
  }
  ImGui::SetNextWindowSize(ImVec2(620, 0), ImGuiCond_Appearing);
  centre_next_window(ImGuiCond_Appearing);
  bool open = true;
  if (ImGui::Begin("Workspace settings", &open, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
    ImGui::TextUnformatted(app.settings().workspaces[index].name.c_str());
    ImGui::PopFont();
    ImGui::TextUnformatted("Workspace name");
    ImGui::SetNextItemWidth(-1);
    theme::input_text("##workspace-name", &app.forms.workspace.name_input);
    ImGui::TextUnformatted("Project folder");
    ImGui::SetNextItemWidth(-1);
    theme::input_text("##workspace-folder", &app.forms.workspace.folder_input);
    if (theme::button("Browse folders…")) {
      app.forms.folder_picker.path = app.forms.workspace.folder_input;
      app.forms.folder_picker.target = shell::FolderPicker::Target::WorkspaceSettings;
    }
    if (theme::button("Save")) app.save_workspace_settings();
    ImGui::SameLine();
    if (theme::button("Cancel")) {
      app.forms.workspace.settings_open = false;
      app.forms.workspace.input_origin.reset();
    }
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6));
    const bool single = app.settings().workspaces.size() <= 1;
    const bool busy = app.workspace_busy(index);
    ImGui::BeginDisabled(single || busy);
    if (theme::button("Delete this workspace…")) app.forms.pending.workspace_deletion = index;
    ImGui::EndDisabled();
    if (single) dim_text("Create another workspace before deleting this one.");
    else if (busy) dim_text("Stop all running or starting agents in this workspace before deleting it.");
  }
  ImGui::End();
  if (!open) {
    app.forms.workspace.settings_open = false;
    app.forms.workspace.input_origin.reset();
  }
}

void workspace_deletion_dialog(Deskloom& app) {
  const std::size_t index = *app.forms.pending.workspace_deletion;
  if (index >= app.settings().workspaces.size()) {
    app.forms.pending.workspace_deletion.reset();
    return;
  }
  centre_next_window(ImGuiCond_Always);
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Always);
  if (ImGui::Begin("Delete workspace?", &open, confirmation_flags)) {
    ImGui::TextWrapped("Delete “%s” from Morvane Loomhall?", app.settings().workspaces[index].name.c_str());
    ImGui::TextWrapped("This removes its saved launch profiles, conversation references, tasks, and stopped/exited "
                       "desks from local Loomhall settings.");
    ImGui::TextWrapped("The project folder and provider-owned conversation histories are not deleted.");
    if (theme::button("Cancel")) open = false;
    ImGui::SameLine();
    if (theme::button("Delete workspace")) {
      if (auto deleted = app.delete_workspace_at(index); !deleted) {
        app.status = deleted.error();
        // The blockers live on the managers' board: show it.
        if (deleted.error().starts_with("Remove manager roles/templates")) app.current_page = deskloom::page_manager_tasks;
      }
    }
  }
  ImGui::End();
  if (!open) app.forms.pending.workspace_deletion.reset();
}

void room_deletion_dialog(Deskloom& app) {
  const auto [workspace, room] = *app.forms.pending.room_deletion;
  if (workspace >= app.settings().workspaces.size() || room >= app.settings().workspaces[workspace].groups.size()) {
    app.forms.pending.room_deletion.reset();
    return;
  }
  const storage::Workspace& target = app.settings().workspaces[workspace];
  const std::size_t occupants = app.room_occupants(workspace, room);
  const std::optional<std::string> manager_blocker = app.room_manager_blocker(workspace, room);
  const bool last_room = target.groups.size() == 1;
  centre_next_window(ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Always);
  bool open = true;
  if (ImGui::Begin("Delete room?", &open, confirmation_flags)) {
    ImGui::TextWrapped("Delete room “%s” from this workspace?", target.groups[room].c_str());
    ImGui::TextUnformatted(fmt::format("{} occupied/reserved agents · {} saved room references", occupants,
                                       app.room_references(workspace, room))
                               .c_str());
    dim_text("Deleting a room never stops providers or deletes project files. Saved launch/conversation references "
             "for this empty room are removed.");
    if (occupants != 0) blocker("Move or stop every agent in this room first.");
    if (manager_blocker) blocker(*manager_blocker);
    if (last_room) blocker("The final room must be retained.");
    if (theme::button("Cancel")) open = false;
    ImGui::SameLine();
    ImGui::BeginDisabled(occupants != 0 || manager_blocker || last_room);
    if (theme::button("Delete room")) {
      const base::GroupId id = target.group_ids[room];
      app.remove_room(workspace, room);
      const auto& ids = app.settings().workspaces[workspace].group_ids;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) open = false;
    }
    ImGui::EndDisabled();
  }
  ImGui::End();
  if (!open) app.forms.pending.room_deletion.reset();
}

void folder_chooser(gui::Context& context, FolderPicker& picker, WorkspaceDialogs& dialogs) {
  if (!picker.path) return;
  // An empty field starts at the home folder rather than at a path that lists nothing.
  if (picker.path->empty()) {
    const char* home = std::getenv("HOME");
    picker.path = home && *home ? home : "/";
  }
  const folder_view::Listing listing = picker.browsing.listing(*picker.path, ImGui::GetTime());
  bool open = true;
  std::optional<folder_view::FolderPick> pick;
  ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_Appearing);
  centre_next_window(ImGuiCond_Appearing);
  if (ImGui::Begin("Choose project folder", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings))
    pick = folder_view::show(context, listing);
  ImGui::End();
  if (!open) {
    picker.path.reset();
    return;
  }
  if (!pick) return;
  if (const auto* next = std::get_if<folder_view::Navigate>(&*pick)) {
    picker.path = next->path;
    return;
  }
  const std::string& chosen = std::get<folder_view::Choose>(*pick).path;
  if (picker.target == FolderPicker::Target::NewWorkspace) dialogs.new_folder = chosen;
  else dialogs.folder_input = chosen;
  picker.path.reset();
}

}  // namespace shell
