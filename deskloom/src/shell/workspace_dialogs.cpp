// The workspace windows of the shell: "Create workspace", "Workspace settings", the confirmations
// "Delete workspace?", "Delete room?" and "Stop agents and exit?", and the folder chooser. They
// edit their forms in place and return what was confirmed; the changes themselves are the
// application object's operations, which check, save and put the settings back when the save
// fails.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "agent_fleet/fleet.hpp"
#include "base/text.hpp"
#include "folder_view/folder_view.hpp"
#include "shell/dialogs.hpp"
#include "theme/fitted_window.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

// Folder rows that folder_chooser reserves height for, each counted as one framed row with its
// spacing.
constexpr float chooser_rows = 12;
constexpr theme::Color blocker_colour = theme::rgb(0xFF8080);
// Shared by the two deletion confirmations. AlwaysAutoResize lets the height follow the text, so a
// room dialog grows with each blocker line it shows.
constexpr ImGuiWindowFlags confirmation_flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                                ImGuiWindowFlags_NoSavedSettings |
                                                ImGuiWindowFlags_AlwaysAutoResize;

// The pivot of 0.5 places the window's own middle, not its corner, on the display's middle: on a
// 1280 by 720 display that is 640, 360 whatever the window's size. With Appearing the user can
// drag the window afterwards; with Always it is put back every frame.
void centre_next_window(ImGuiCond condition) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), condition, ImVec2(0.5f, 0.5f));
}

// The text goes through "%s", so a percent sign in it is printed and not read as a format.
void dim_text(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  ImGui::TextWrapped("%s", text);
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

// Under a folder field: the path as the dialog will store it (trimmed) names no folder. Read each
// frame, so a folder made meanwhile is seen at once. Its room is kept while it is not shown, so
// that the buttons below stay where they are under the pointer as the path is typed.
void missing_folder(std::string_view folder) {
  const std::string_view trimmed = base::text::trim(folder);
  // An empty or blank field counts as not filled in yet, so it gets no warning and the disk is not
  // asked.
  const bool missing = !trimmed.empty() && !agent_fleet::project_folder_exists(trimmed);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  if (missing) {
    // The note is a string view, so its length is passed along instead of relying on a terminating
    // null.
    ImGui::TextWrapped("%.*s", static_cast<int>(missing_folder_note.size()), missing_folder_note.data());
  } else {
    // The height the wrapped note would take here.
    const float wrap = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    // The width is at least 1 because a wrap width of zero or less turns wrapping off, and the
    // note would then be measured as a single line. The same font must be pushed here as for the
    // visible note, or the two heights would differ.
    const ImVec2 size = ImGui::CalcTextSize(missing_folder_note.data(), missing_folder_note.data() + missing_folder_note.size(),
                                            false, wrap);
    ImGui::Dummy(ImVec2(0, size.y));
  }
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

// Shows one reason why a deletion is refused. The text may hold names typed by the user, so it is
// passed as an argument and never as the format.
void blocker(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(blocker_colour));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

}  // namespace

// CreateWorkspace carries no data: the name and folder stay in the form for whoever handles the
// action. Confirming does not close the form here, so the typed text is still there if the
// creation is refused. Cancelling clears the name and leaves the folder text as it was.
std::optional<DialogAction> create_workspace_dialog(Forms& forms) {
  bool open = true;
  bool create = false, cancel = false;
  centre_next_window(ImGuiCond_Appearing);
  // As tall as what it shows in every frame: the note under the folder comes and goes as it is typed.
  ImGui::SetNextWindowSize(ImVec2(460, 0), ImGuiCond_Always);
  if (ImGui::Begin("Create workspace", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextUnformatted("Name");
    ImGui::SetNextItemWidth(-1);
    // The name is what the user came to type.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    theme::input_text("##new-workspace-name", &forms.workspace.new_name);
    ImGui::TextUnformatted("Project folder");
    ImGui::SetNextItemWidth(-1);
    theme::input_text("##new-workspace-folder", &forms.workspace.new_folder);
    missing_folder(forms.workspace.new_folder);
    if (theme::button("Browse folders…")) {
      // Giving the picker a path is what opens it, since folder_chooser returns at once without
      // one. The target tells it which field receives the chosen folder.
      forms.folder_picker.path = forms.workspace.new_folder;
      forms.folder_picker.target = shell::FolderPicker::Target::NewWorkspace;
    }
    create = theme::button("Create");
    ImGui::SameLine();
    cancel = theme::button("Cancel");
  }
  // End is called whatever Begin returned, as Dear ImGui requires for windows.
  ImGui::End();
  if (create) return CreateWorkspace{};
  if (cancel || !open) {
    forms.workspace.create_open = false;
    forms.workspace.new_name.clear();
  }
  return std::nullopt;
}

// The form's inputs are a working copy of the workspace at `index`. Save only returns an action,
// and the copy and its origin are kept until Cancel or the close button drops them. An index past
// the list closes the dialog before anything is read from it.
std::optional<DialogAction> workspace_settings_dialog(Forms& forms, const std::vector<storage::Workspace>& workspaces,
                                                      std::size_t index, bool busy) {
  if (index >= workspaces.size()) {
    forms.workspace.settings_open = false;
    return std::nullopt;
  }
  std::optional<DialogAction> action;
  // The inputs are loaded once per workspace; loading them every frame would overwrite what is
  // being typed. Opened for workspace 2, the origin holds 2 and later frames skip this; if the
  // index becomes 3, the fields are filled again from workspace 3.
  if (!forms.workspace.input_origin || forms.workspace.input_origin->workspace != index) {
    const storage::Workspace& workspace = workspaces[index];
    forms.workspace.name_input = workspace.name;
    forms.workspace.folder_input = workspace.directory;
    forms.workspace.input_origin = shell::WorkspaceInputOrigin{workspace.name, index, workspace.directory};
  }
  theme::fit_next_window("Workspace settings", 620);
  bool open = true;
  if (ImGui::Begin("Workspace settings", &open, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
    // The heading shows the stored name, so it does not follow the edits in the field below.
    ImGui::TextUnformatted(workspaces[index].name.c_str());
    ImGui::PopFont();
    ImGui::TextUnformatted("Workspace name");
    ImGui::SetNextItemWidth(-1);
    theme::input_text("##workspace-name", &forms.workspace.name_input);
    ImGui::TextUnformatted("Project folder");
    ImGui::SetNextItemWidth(-1);
    theme::input_text("##workspace-folder", &forms.workspace.folder_input);
    missing_folder(forms.workspace.folder_input);
    if (theme::button("Browse folders…")) {
      forms.folder_picker.path = forms.workspace.folder_input;
      forms.folder_picker.target = shell::FolderPicker::Target::WorkspaceSettings;
    }
    if (theme::button("Save")) action = SaveWorkspaceSettings{};
    ImGui::SameLine();
    if (theme::button("Cancel")) {
      forms.workspace.settings_open = false;
      // Without an origin the next opening reloads the stored values, which is how the abandoned
      // edits are discarded.
      forms.workspace.input_origin.reset();
    }
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6));
    const bool single = workspaces.size() <= 1;
    ImGui::BeginDisabled(single || busy);
    // This only records which workspace is meant; workspace_deletion_dialog asks for the
    // confirmation and returns the action.
    if (theme::button("Delete this workspace…")) forms.pending.workspace_deletion = index;
    ImGui::EndDisabled();
    // The lone-workspace reason comes first: with one workspace that is also busy, stopping its
    // agents would still not enable the button.
    if (single) dim_text("Create another workspace before deleting this one.");
    else if (busy) dim_text("Stop all running or starting agents in this workspace before deleting it.");
  }
  ImGui::End();
  if (!open) {
    forms.workspace.settings_open = false;
    forms.workspace.input_origin.reset();
  }
  return action;
}

// Call this only while a workspace deletion is pending, because the optional is read unchecked.
// Confirming returns the index but leaves the request pending; here it is cleared on Cancel, on
// close, or when the index is past the list.
std::optional<DialogAction> workspace_deletion_dialog(Forms& forms, const std::vector<storage::Workspace>& workspaces) {
  const std::size_t index = *forms.pending.workspace_deletion;
  if (index >= workspaces.size()) {
    forms.pending.workspace_deletion.reset();
    return std::nullopt;
  }
  std::optional<DialogAction> action;
  centre_next_window(ImGuiCond_Always);
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Always);
  if (ImGui::Begin("Delete workspace?", &open, confirmation_flags)) {
    ImGui::TextWrapped("Delete “%s” from Morvane Loomhall?", workspaces[index].name.c_str());
    ImGui::TextWrapped("This removes its saved launch profiles, conversation references, tasks, and stopped/exited "
                       "desks from local Loomhall settings.");
    ImGui::TextWrapped("The project folder and provider-owned conversation histories are not deleted.");
    if (theme::button("Cancel")) open = false;
    ImGui::SameLine();
    if (theme::button("Delete workspace")) action = DeleteWorkspace{index};
  }
  ImGui::End();
  if (!open) forms.pending.workspace_deletion.reset();
  return action;
}

std::optional<DialogAction> room_deletion_dialog(Forms& forms, const std::vector<storage::Workspace>& workspaces,
                                                 const std::optional<RoomDeletionFacts>& facts) {
  // The pair is copied, so both indices stay usable whatever happens to the pending request. A
  // room deletion must be pending when this is called.
  const auto [workspace, room] = *forms.pending.room_deletion;
  // The order matters: the workspace index is checked before it is used to reach that workspace's
  // rooms. Missing facts also drop the request, since the blockers could not be judged without
  // them.
  if (!facts || workspace >= workspaces.size() || room >= workspaces[workspace].groups.size()) {
    forms.pending.room_deletion.reset();
    return std::nullopt;
  }
  std::optional<DialogAction> action;
  const storage::Workspace& target = workspaces[workspace];
  const std::size_t occupants = facts->occupants;
  const std::optional<std::string>& manager_blocker = facts->manager_blocker;
  const bool last_room = target.groups.size() == 1;
  centre_next_window(ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Always);
  bool open = true;
  if (ImGui::Begin("Delete room?", &open, confirmation_flags)) {
    ImGui::TextWrapped("Delete room “%s” from this workspace?", target.groups[room].c_str());
    // The formatted string is a temporary that lives until the end of this statement, long enough
    // for the call that reads it.
    ImGui::TextUnformatted(fmt::format("{} occupied/reserved agents · {} saved room references", occupants,
                                       facts->references)
                               .c_str());
    dim_text("Deleting a room never stops providers or deletes project files. Saved launch/conversation references "
             "for this empty room are removed.");
    // The reasons are tested independently, so several can show together: two agents in the only
    // room give this line and the final-room line.
    if (occupants != 0) blocker("Move or stop every agent in this room first.");
    if (manager_blocker) blocker(*manager_blocker);
    if (last_room) blocker("The final room must be retained.");
    if (theme::button("Cancel")) open = false;
    ImGui::SameLine();
    // Keep this condition in step with the blocker lines above, so that a disabled button always
    // has its reason on screen.
    ImGui::BeginDisabled(occupants != 0 || manager_blocker || last_room);
    if (theme::button("Delete room")) action = DeleteRoom{workspace, room};
    ImGui::EndDisabled();
  }
  ImGui::End();
  if (!open) forms.pending.room_deletion.reset();
  return action;
}

// Works on two flags: "Keep working" clears `confirmation`, and "Stop and exit" sets
// `shutting_down`, which nothing here clears again. There is no close button, so these two buttons
// are the ways to answer.
void exit_confirmation(ExitState& exit_state) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(440, 0));
  // Focus is requested every frame, which keeps this window in front of the others while it is
  // open.
  ImGui::SetNextWindowFocus();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  ImGui::Begin("Stop agents and exit?", nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove);
  // Begin has already taken the padding and rounding for this window, so they are popped before
  // the contents are drawn.
  ImGui::PopStyleVar(2);
  ImGui::TextWrapped(
      "Local processes and application sidecars will be stopped. Saved launch profiles, conversation references "
      "and disconnected application metadata remain.");
  ImGui::Dummy(ImVec2(0, 8));
  // Once the shutdown has begun it cannot be called back from here.
  ImGui::BeginDisabled(exit_state.shutting_down);
  if (ImGui::Button("Keep working")) exit_state.confirmation = false;
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (exit_state.shutting_down) {
    // The frame asks for repaints while the connections wind down, which keep the arc turning.
    theme::busy_arc(7.0f);
    ImGui::SameLine();
    ImGui::TextUnformatted("Stopping application connections…");
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, theme::col(theme::mix(theme::RAISED, theme::ROSE, 0.35f)));
    // The flag is set after the branch was chosen, so the arc and the disabled "Keep working"
    // appear from the next frame.
    if (ImGui::Button("Stop and exit")) exit_state.shutting_down = true;
    ImGui::PopStyleColor();
  }
  ImGui::End();
}

// Open exactly while `picker.path` holds a value. Entering a folder replaces the path and keeps
// the window; choosing one writes it to the field named by `target` and clears the path, which
// closes it.
void folder_chooser(gui::Context& context, FolderPicker& picker, WorkspaceDialogs& dialogs) {
  if (!picker.path) return;
  // An empty field starts at the home folder rather than at a path that lists nothing.
  if (picker.path->empty()) {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the root; the null test must come before the character
    // is read.
    picker.path = home && *home ? home : "/";
  }
  const folder_view::Listing listing = picker.browsing.listing(*picker.path, ImGui::GetTime());
  bool open = true;
  std::optional<folder_view::FolderPick> pick;
  // Tall enough for several folders whatever the first folder holds, and as tall whichever folder
  // it goes to; the list fills what the window has left below the buttons, up to its 350 points.
  const ImGuiStyle& style = ImGui::GetStyle();
  // Title bar, padding above and below, one text line, the rows, then a row of buttons with its
  // gap. With a frame height of 20, padding 8, a text line of 17 with spacing, and spacing 4, that
  // is 20 + 16 + 17 + 12 * 24 + 20 + 4 = 365.
  const float height = ImGui::GetFrameHeight() + 2 * style.WindowPadding.y + ImGui::GetTextLineHeightWithSpacing() +
                       chooser_rows * ImGui::GetFrameHeightWithSpacing() + ImGui::GetFrameHeight() +
                       style.ItemSpacing.y;
  theme::fit_next_window("Choose project folder", 560, 320, height);
  if (ImGui::Begin("Choose project folder", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings))
    pick = folder_view::show(context, listing, 0);
  ImGui::End();
  // Closing is handled before any pick, so a closed window leaves the form's field untouched.
  if (!open) {
    picker.path.reset();
    return;
  }
  if (!pick) return;
  if (const auto* next = std::get_if<folder_view::Navigate>(&*pick)) {
    picker.path = next->path;
    return;
  }
  // The reference points into `pick`, not into the picker's path, so clearing that path below does
  // not affect it.
  const std::string& chosen = std::get<folder_view::Choose>(*pick).path;
  // Only the form's text changes here; the workspace's stored folder waits for the form to be
  // confirmed.
  if (picker.target == FolderPicker::Target::NewWorkspace) dialogs.new_folder = chosen;
  else dialogs.folder_input = chosen;
  picker.path.reset();
}

}  // namespace shell
