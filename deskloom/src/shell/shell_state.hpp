#pragma once
// What the shell remembers between frames beside its forms: which workspace, room, agent and page
// are shown, the inspectors' edits in progress, the notification strip, the task boards, the
// account cards and where the last frame drew the things a click is matched against. Plain state
// of the user-interface thread: the shell's views fill it, and the application reads it when it
// carries out what they asked for. Nothing here is saved; the view shown at exit is written by the
// application.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_cards/account_cards.hpp"
#include "base/ids.hpp"
#include "gui/context.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "office/layouts.hpp"
#include "providers/provider_catalog.hpp"
#include "storage/settings.hpp"
#include "terminal_history/logins.hpp"
#include "terminal_view/terminal_view.hpp"

namespace shell {

// Pages of the main area.
inline constexpr unsigned page_office = 0;
inline constexpr unsigned page_tasks = 1;
inline constexpr unsigned page_diagnostics = 2;
inline constexpr unsigned page_manager_tasks = 3;
inline constexpr unsigned page_plans = 4;
inline constexpr unsigned page_managers = 5;
inline constexpr unsigned page_plugins = 6;
// A plugin tab is this plus the entry's place in the workspace's plugin list.
inline constexpr unsigned page_plugin_tabs = 100;

// An agent name being edited in place; the live name field holds the text being edited.
struct RenameEdit {
  bool structured = false;
  std::size_t index = 0;
  std::string before;
};

// The terminal inspector's pending choice of a conversation to move into a terminal.
struct TerminalAdopt {
  std::size_t agent = 0;
  std::vector<terminal_history::SharedConversation> conversations;
  std::optional<std::size_t> selected;
};

// A terminal agent's room change chosen in its inspector, carried out after the panel: the live
// terminal moves, and its saved launch profile with it.
struct PendingRoomMove {
  std::string name;
  std::size_t workspace = 0;
  std::size_t room = 0;
};

// The selected terminal's view state; reset whenever the selected terminal changes.
struct TerminalViewState {
  terminal_view::Selection selection;
  // A refusal of the input typed or pasted into it.
  terminal_view::InputNotice notice;
  std::optional<std::size_t> owner;
};

// The managers' task board: its selected task and the task whose detail is open.
struct TaskBoardSelection {
  std::optional<base::ManagedTaskId> selected;
  std::optional<base::ManagedTaskId> opened;
};

// The kinds of action whose refusal stays in the status line until an action of the same kind
// succeeds: the user tried again and it worked, so the refusal no longer holds. A success of
// another kind leaves it, for it does not answer it.
enum class Refusable {
  launch,
  start_conversation,
  resume_conversation,
  add_task,
  send_task,
  create_workspace,
  save_workspace,
  delete_workspace,
  create_room,
  rename_room,
  delete_room,
  set_desk_count,
  // What was typed or pasted into a terminal.
  terminal_input,
  // A paste into a text field whose clipboard gave no text.
  paste,
  // A terminal's restart, removal, move to another room and the conversation moved into it.
  restart_terminal,
  remove_terminal,
  move_terminal,
  move_conversation,
  // A terminal's new name.
  rename_agent,
  // A structured agent's switch to another provider account, the update of its provider's tool
  // and its cancellation, and its restart to use the updated tool.
  switch_account,
  update_provider,
  cancel_provider_update,
  restart_conversation,
  // A provider's sign-in terminal, a saved account added or an older profile bound, and a
  // session key saved in the vault.
  sign_in,
  add_account,
  bind_account,
  save_session_key,
  // The notification strip's answers to an approval and to a permission request, and its opening
  // of the conversation or the task a notice is about.
  answer_approval,
  answer_permission,
  open_notice_conversation,
  open_notice_task,
  // The campus's room frames moved or resized, its arrangement reset and a desk placed.
  arrange_rooms,
  reset_arrangement,
  place_desk,
  // A kept conversation's start with the application switched on or off.
  toggle_startup,
  // A terminal's process stopped from its inspector.
  stop_terminal,
  // A launch's settings kept under Saved terminals.
  save_launch_settings,
  // An answer to an agent's tool call handed back to it, a plugin's tools saved once a tab listed
  // them and a plugin's check saved.
  answer_tool_call,
  save_plugin_tools,
  check_plugin,
  // A change of the workspace's collaboration made on the campus, and a structured agent's move to
  // another room.
  change_collaboration,
  move_structured_agent,
  // A command of the managers' task board (a task created, changed, cancelled, linked or archived)
  // and of their console (a role, a template, a message or a launch).
  manager_task_command,
  manager_console_command,
  // An address opened in the desktop's browser, and the release notes closed as seen.
  open_address,
  dismiss_release_notes,
};

// The refusal the status line was last given, and what it refused.
struct StatusRefusal {
  Refusable action;
  std::string sentence;
};

enum class SettingsSection { none, product_account, providers };

struct ShellState {
  // --- what is shown ---
  std::size_t selected_workspace = 0;
  std::size_t selected_room = 0;
  std::optional<std::size_t> selected_chat;
  std::optional<std::size_t> selected_terminal;
  unsigned current_page = page_office;
  bool settings_page_open = false;
  // The section the settings page brings into view at its next frame: the product account (asked
  // for by the sidebar's account row) or "Providers and installations" (by "Install / find CLIs"),
  // each of which opens the page for that section.
  SettingsSection reveal = SettingsSection::none;
  // The status line under the main area: the last refusal, failure or notice, in one sentence.
  std::string status;
  // What the status line's refusal refused, for the next success of that kind to take it back.
  std::optional<StatusRefusal> status_refusal;

  // --- the selected terminal ---
  // The terminal agent whose screen the frame drew, if any: the only one whose output wakes the
  // window.
  std::optional<std::size_t> terminal_drawn;
  // Keys go to the selected terminal while set; every navigation click clears it.
  bool terminal_captured = false;
  TerminalViewState terminal_view_state;

  // --- the inspectors ---
  // The widths the user gave the terminal inspector and the structured agent inspector; each is
  // kept while the window narrows the panel as shown. The conversation's header line (its activity
  // beside the layout, find, copy and live controls) needs the same 510 points to stay whole.
  float inspector_width = 510;
  float structured_inspector_width = 510;
  std::optional<RenameEdit> rename;
  std::optional<TerminalAdopt> terminal_adopt;
  std::optional<PendingRoomMove> pending_room_move;

  // --- the notification strip ---
  notification_strip::NoticeLog notices;
  notification_strip::TaskStateMemory task_states;
  bool strip_expanded = false;
  std::optional<std::string> error_details;
  // Where the strip's parts were drawn in the last frame.
  notification_strip::StripLayout strip_layout;

  // --- the task boards and the office ---
  TaskBoardSelection task_board;
  // The managers' task board shows this room, or the whole workspace when none.
  std::optional<base::GroupId> task_board_scope;
  office::OfficeLayout office_layout;
  office::TaskBoardLayout task_board_layout;
  // Where the title bar's menus and the main area's page were drawn in the last frame.
  office::ShellLayout shell_layout;

  // --- the settings page's accounts and providers ---
  account_cards::Cards cards;
  // Where the account cards were drawn in the last frame.
  std::vector<std::pair<account_cards::CardKey, gui::Rect>> card_rects;
  // The session-key field of each API-key account's card.
  std::map<std::uint64_t, gui::Rect> session_key_fields;
  // Where the provider section's buttons were drawn in the last frame, by "{provider}:{label}".
  std::map<std::string, gui::Rect> provider_buttons;
  // The settings page's line about sign-ins and installations, and the provider it is about: its
  // row shows the line, where its button was pressed. About none, it is shown below the providers.
  std::string maintenance_message;
  std::optional<provider_catalog::Provider> maintenance_provider;
  // A sign-in the add-account form asked for in this frame.
  std::optional<std::pair<provider_catalog::Provider, std::uint64_t>> pending_sign_in;

  // Shows why `action` was refused in the status line.
  void refuse(Refusable action, std::string sentence);
  // `action` succeeded: the status line no longer shows the refusal of its kind, unless something
  // else was said since.
  void succeeded(Refusable action);

  // The selection stays inside the settings' workspaces and rooms (after settings were put back).
  void keep_selection_in(const std::vector<storage::Workspace>& workspaces);
  // The terminal agent at `index` is gone: whatever named it forgets it, later places move down.
  void terminal_removed(std::size_t index);
  // The structured agent at `index` is gone: its selection moves with the list, and an edit of
  // its name or a later one's ends.
  void structured_removed(std::size_t index);
};

}  // namespace shell
