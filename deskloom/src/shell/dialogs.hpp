#pragma once
// The shell's windows that change nothing until the user confirms: "Create workspace",
// "Workspace settings", "Delete workspace?", "Delete room?", "Launch local agent process" and
// "Stop agents and exit?". Each draws from its form and what it is told of the application, edits
// only the form, and returns what the user confirmed; the application carries that out right
// after the window, in the same frame (`Deskloom::run_dialog_action`).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "gui/context.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"
#include "storage/settings.hpp"

namespace shell {

// Under the folder field of "Create workspace" and "Workspace settings" while the folder named
// does not exist: the workspace may still be created or saved, but no agent starts there.
inline constexpr std::string_view missing_folder_note =
    "No folder exists at this path. Agents start only in an existing folder.";
// Under "Folder: …" of "Launch local agent process" for the same folder.
inline constexpr std::string_view missing_launch_folder_note =
    "No folder exists at this path; change it under Workspace settings.";

// "Create" of "Create workspace": the form's name and folder.
struct CreateWorkspace {};
// "Save" of "Workspace settings" for the selected workspace.
struct SaveWorkspaceSettings {};
// "Delete workspace" of "Delete workspace?".
struct DeleteWorkspace {
  std::size_t workspace = 0;
};
// "Delete room" of "Delete room?".
struct DeleteRoom {
  std::size_t workspace = 0;
  std::size_t room = 0;
};
// "Launch": as many terminals as the form asks for.
struct LaunchTerminals {};

using DialogAction = std::variant<CreateWorkspace, SaveWorkspaceSettings, DeleteWorkspace, DeleteRoom, LaunchTerminals>;

// What "Delete room?" lists about the room it would delete.
struct RoomDeletionFacts {
  std::size_t occupants = 0;
  std::size_t references = 0;
  std::optional<std::string> manager_blocker;
};

// Every provider with its located tool, as discovery last reported them.
using LocatedProviders = std::vector<std::pair<provider_catalog::Provider, std::optional<providers::Command>>>;

std::optional<DialogAction> create_workspace_dialog(Forms& forms);
// For the workspace at `index`; `busy` while any of its agents runs or starts.
std::optional<DialogAction> workspace_settings_dialog(Forms& forms, const std::vector<storage::Workspace>& workspaces,
                                                      std::size_t index, bool busy);
std::optional<DialogAction> workspace_deletion_dialog(Forms& forms, const std::vector<storage::Workspace>& workspaces);
// `facts` is none when the room asked about no longer exists: the confirmation then closes.
std::optional<DialogAction> room_deletion_dialog(Forms& forms, const std::vector<storage::Workspace>& workspaces,
                                                 const std::optional<RoomDeletionFacts>& facts);
// The arguments of the launch form (`TerminalForm::args`): a JSON array of strings.
base::Result<std::vector<std::string>> parse_form_args(std::string_view text);
std::string format_form_args(const std::vector<std::string>& arguments);
// "Launch local agent process" for the selected workspace and room; "Install / find CLIs" opens
// the settings page, and the room chosen becomes the selected one.
std::optional<DialogAction> launch_dialog(Forms& forms, ShellState& shell, const storage::Settings& settings,
                                          const LocatedProviders& providers);
// The body of "Stop agents and exit?": its buttons set the exit's flags.
void exit_confirmation(ExitState& exit_state);
// "Choose project folder": browses one level at a time and fills the field that opened it.
void folder_chooser(gui::Context& context, FolderPicker& picker, WorkspaceDialogs& dialogs);

}  // namespace shell
