#pragma once
// The shell's forms and dialogs between frames: what the user has typed into the new-terminal
// form, the workspace dialogs, the task board's form and the add-account form, the folder
// chooser, the new-room form, the removals waiting for their confirmation and the exit's flags.
// Plain state: the views fill it, and the application reads it when it carries out what was
// asked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "folder_view/folder_view.hpp"

namespace shell {

// The new-terminal form.
struct TerminalForm {
  std::string folder;
  std::string name = "Agent 1";
  std::string command;
  // A JSON array of strings.
  std::string args = "[]";
  bool open = false;
  bool save_profile = true;
  bool start_with_app = false;
  std::optional<std::uint64_t> account;
  bool own_history = true;
  int terminal_count = 1;
  // Why the last "Launch" was refused, shown beside the button until a launch is accepted or the
  // dialog opens again.
  std::string refusal;
};

// The workspace for which the "Workspace settings" inputs were filled.
struct WorkspaceInputOrigin {
  std::string name;
  std::size_t workspace = 0;
  std::string folder;
};

// "Create workspace" and "Workspace settings".
struct WorkspaceDialogs {
  bool create_open = false;
  std::string new_name;
  std::string new_folder;
  bool settings_open = false;
  std::string name_input;
  std::string folder_input;
  std::optional<WorkspaceInputOrigin> input_origin;
};

// The folder chooser. Its choice replaces the folder input of the dialog that opened it.
struct FolderPicker {
  enum class Target { NewWorkspace, WorkspaceSettings };
  // The folder being browsed; present while the chooser is open.
  std::optional<std::string> path;
  Target target = Target::WorkspaceSettings;
  folder_view::Browsing browsing;
};

// The new-room form.
struct RoomForm {
  bool open = false;
  std::string name;
};

// The local task board's add form and its "Send tasks to" choice (a structured agent's place).
struct TaskForm {
  std::string title;
  std::string description;
  std::optional<std::size_t> conversation;
  // Why a card's "Send to agent" was refused, shown on that card, where the user pressed it, for as
  // long as the workspace it was pressed in stays shown.
  struct SendRefusal {
    std::uint64_t task = 0;
    std::size_t workspace = 0;
    std::string sentence;
  };
  std::optional<SendRefusal> send_refusal;
};

// The add-account form of the application settings.
struct AccountForm {
  std::string name;
};

// Removals and restarts that wait for the user's confirmation.
struct PendingConfirmations {
  std::optional<std::size_t> restart;
  std::optional<std::size_t> removal;
  std::optional<std::size_t> workspace_deletion;
  std::optional<std::pair<std::size_t, std::size_t>> room_deletion;
};

// Closing the window.
struct ExitState {
  bool confirmation = false;
  bool approved = false;
  // "Stop and exit" was chosen; the approved exit follows once nothing is left to wind down.
  bool shutting_down = false;
  bool close_request = false;
};

struct Forms {
  TerminalForm terminal;
  WorkspaceDialogs workspace;
  FolderPicker folder_picker;
  RoomForm room;
  TaskForm task;
  AccountForm account;
  PendingConfirmations pending;
  ExitState exit;
};

}  // namespace shell
