// Creating a workspace and changing its name and folder, as the workspace dialogs ask. Every
// change is made on the live settings and written at once; a write that fails puts the copy
// taken before back, so the settings are exactly as they were before the click.

#include <algorithm>

#include "base/text.hpp"
#include "deskloom.hpp"

namespace deskloom {

namespace {

// Compared with `std::string::size`, which counts bytes, not characters: a name of 60 two-byte
// letters measures 120 and is refused.
constexpr std::size_t workspace_name_limit = 100;

// Only ASCII case is ignored, so "Build" and "BUILD" clash. `except` is the position to leave out.
// An empty optional equals no index, so creation checks the whole list, while a rename skips its
// own entry and can keep its name or change only its case.
bool name_taken(const storage::Settings& settings, std::string_view name, std::optional<std::size_t> except) {
  for (std::size_t i = 0; i < settings.workspaces.size(); ++i) {
    if (i != except && base::text::equals_ignore_ascii_case(settings.workspaces[i].name, name)) return true;
  }
  return false;
}

}  // namespace

bool Deskloom::create_workspace_from_inputs() {
  // The trimmed copy is both checked and stored, so a name of spaces counts as empty and outer
  // blanks never reach the settings.
  const std::string name(base::text::trim(forms.workspace.new_name));
  if (name.empty() || name.size() > workspace_name_limit) {
    shell_state.status = "Enter a workspace name up to 100 bytes";
    return false;
  }
  if (name_taken(settings(), name, std::nullopt)) {
    shell_state.status = "A workspace with that name already exists";
    return false;
  }
  const std::string folder(base::text::trim(forms.workspace.new_folder));
  if (folder.empty()) {
    shell_state.status = "Choose a project folder";
    return false;
  }
  // A failed save takes the new workspace and the identifiers it consumed away again.
  auto created = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        storage::Workspace workspace;
        workspace.id = base::WorkspaceId(next.allocate_workspace_id());
        workspace.name = name;
        workspace.directory = folder;
        // `groups`, `group_ids` and `seats` are parallel: position i in each describes the same
        // room, so every pass appends to all three. A new workspace therefore has "Review" at
        // index 1 with its own identifier and 4 seats.
        for (auto [room, seats] : {std::pair{"Build", 4}, std::pair{"Review", 4}, std::pair{"Research", 6}}) {
          workspace.groups.emplace_back(room);
          workspace.group_ids.emplace_back(next.allocate_group_id());
          workspace.seats.push_back(static_cast<std::uint64_t>(seats));
        }
        next.workspaces.push_back(std::move(workspace));
        return true;
      },
      saved_outside_self_test("Could not create workspace: "));
  // Returning here leaves the selection and the form untouched, so the typed name and folder are
  // still there for another try.
  if (!created) {
    shell_state.status = created.error();
    return false;
  }
  // The new entry was appended, so it is the last one. The room, terminal and chat selections
  // referred to the previously selected workspace and are reset with it.
  shell_state.selected_workspace = settings().workspaces.size() - 1;
  shell_state.selected_room = 0;
  shell_state.selected_terminal.reset();
  shell_state.selected_chat.reset();
  shell_state.terminal_captured = false;
  forms.workspace.new_name.clear();
  forms.workspace.create_open = false;
  return true;
}

bool Deskloom::save_workspace_settings() {
  // The selected position indexes the list inside the commit below, so a stale one must be turned
  // away first.
  if (shell_state.selected_workspace >= settings().workspaces.size()) return false;
  const std::string name(base::text::trim(forms.workspace.name_input));
  const std::string folder(base::text::trim(forms.workspace.folder_input));
  if (name.empty() || name.size() > workspace_name_limit || folder.empty() ||
      name_taken(settings(), name, shell_state.selected_workspace)) {
    shell_state.status = "Choose a unique workspace name (1–100 bytes) and project folder";
    return false;
  }
  auto saved = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        storage::Workspace& workspace = next.workspaces[shell_state.selected_workspace];
        workspace.name = name;
        workspace.directory = folder;
        return true;
      },
      saved_outside_self_test("Could not save workspace: "));
  if (!saved) {
    shell_state.status = saved.error();
    return false;
  }
  forms.workspace.settings_open = false;
  forms.workspace.input_origin.reset();
  return true;
}

// A queued launch counts as well, because it will start in this workspace although no agent exists
// for it yet. With no agents, chats or launches the answer is false.
bool Deskloom::workspace_busy(std::size_t workspace) const {
  return std::any_of(fleet.agents.begin(), fleet.agents.end(),
                     [&](const Agent& a) { return a.workspace == workspace && a.running(); }) ||
         std::any_of(fleet.chat_agents.begin(), fleet.chat_agents.end(),
                     [&](const conversation_view::ChatAgent& a) { return a.workspace == workspace && !a.stopped; }) ||
         std::any_of(fleet.pending_launches.begin(), fleet.pending_launches.end(),
                     [&](const PendingLaunch& p) { return p.profile.workspace == workspace; });
}

std::size_t Deskloom::room_occupants(std::size_t workspace, std::size_t room) const {
  // The confirmation counts what `remove_room` checks.
  return occupied_desks(workspace, room);
}

// Counts saved profiles, whether or not anything runs from them: two launch profiles and one
// conversation in the room give 3.
std::size_t Deskloom::room_references(std::size_t workspace, std::size_t room) const {
  std::size_t count = 0;
  for (const storage::LaunchProfile& profile : settings().profiles) {
    count += profile.workspace == workspace && profile.group == room ? 1 : 0;
  }
  for (const storage::ConversationProfile& conversation : settings().conversations) {
    count += conversation.workspace == workspace && conversation.group == room ? 1 : 0;
  }
  return count;
}

void Deskloom::run_dialog_action(const shell::DialogAction& action) {
  if (std::holds_alternative<shell::CreateWorkspace>(action)) {
    create_workspace_from_inputs();
  } else if (std::holds_alternative<shell::SaveWorkspaceSettings>(action)) {
    save_workspace_settings();
  } else if (const auto* deletion = std::get_if<shell::DeleteWorkspace>(&action)) {
    // The page switch below recognises the refusal by how its message begins, so rewording that
    // message in `delete_workspace_at` means changing the prefix here too.
    if (auto deleted = delete_workspace_at(deletion->workspace); !deleted) {
      shell_state.status = deleted.error();
      // The blockers live on the managers' board: show it.
      if (deleted.error().starts_with("Remove manager roles/templates")) shell_state.current_page = page_manager_tasks;
    }
  } else if (const auto* room = std::get_if<shell::DeleteRoom>(&action)) {
    // The action carries positions, not identifiers; one that no longer fits the settings is
    // dropped without a message.
    if (room->workspace >= settings().workspaces.size() ||
        room->room >= settings().workspaces[room->workspace].group_ids.size()) {
      return;
    }
    // The identifier is read before the removal because positions shift. With identifiers 7, 8, 9,
    // removing index 1 leaves 7, 9: index 1 still exists, but looking for 8 shows that the room is
    // gone.
    const base::GroupId id = settings().workspaces[room->workspace].group_ids[room->room];
    remove_room(room->workspace, room->room);
    // The confirmation closes once the room is gone; a refusal keeps it open beside its reason.
    const auto& ids = settings().workspaces[room->workspace].group_ids;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) forms.pending.room_deletion.reset();
  } else if (std::holds_alternative<shell::LaunchTerminals>(action)) {
    // `launch` reads its input from the form, so the name is rewritten for each pass. Building
    // from this copy gives "shell 1", "shell 2"; building on the form's own text would give "shell
    // 1 2".
    const std::string base = forms.terminal.name;
    // A count of 0 launches one terminal and 50 launches 32.
    const int count = std::clamp(forms.terminal.terminal_count, 1, 32);
    for (int i = 1; i <= count; ++i) {
      forms.terminal.name = count == 1 ? base : base + " " + std::to_string(i);
      // Growth of the pending queue is the sign that a launch was accepted.
      const std::size_t before = fleet.pending_launches.size();
      launch();
      // A refusal stops the remaining launches; the reason is in the status line.
      if (fleet.pending_launches.size() <= before) break;
    }
  }
}

}  // namespace deskloom
