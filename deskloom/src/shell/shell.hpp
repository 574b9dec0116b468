#pragma once
// The shell drawn around every view: title bar and page header, sidebar, main area, inspectors,
// dialogs. Each page and inspector here takes the part it draws (or the values it shows) and returns
// what was asked; the shell's composition (app_shell/layout.cpp) carries that out in the same
// frame right after it was drawn. The title bar (title_bar.hpp), the dialogs (dialogs.hpp)
// and the room chooser (theme/room_combo.hpp) work the same way.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "agent_card/agent_card.hpp"
#include "campus/topology.hpp"
#include "conversation_view/account_picker.hpp"
#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "gui/context.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_view/manager_view.hpp"
#include "office/campus_action.hpp"
#include "office/layouts.hpp"
#include "plan_cache/plan_cache.hpp"
#include "plans_view/manager_host.hpp"
#include "plans_view/plans_ui.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"
#include "storage/settings.hpp"
#include "terminal_history/logins.hpp"
#include "shell/dialogs.hpp"
#include "shell/sidebar.hpp"
#include "shell/title_bar.hpp"

struct ImRect;

namespace shell {

inline constexpr float sidebar_width = 232.0f;
inline constexpr float inspector_min_width = 330.0f;
inline constexpr float structured_inspector_min_width = 340.0f;
// The width an open inspector leaves the main area while the window is wide enough for both: the
// campus's rooms and the task board stay readable beside it. To make that room the inspector
// narrows, but not below the width at which its identity card keeps its controls apart.
inline constexpr float main_area_least_width = 480.0f;
inline constexpr float inspector_narrowed_width = 400.0f;

// What the office draws the campus of the workspace at `workspace` from: the settings, the agents
// and kept conversations seated in its rooms, the located providers of the add wheel, and from its
// owner the manager role of a structured agent (by its place), the desks in use in a room of the
// workspace and the route tools drawn above the floor (the topology they hand the campus).
struct OfficeInputs {
  const storage::Settings& settings;
  std::size_t workspace = 0;
  std::span<const deskloom::Agent> terminals;
  std::span<const conversation_view::ChatAgent> structured;
  const manager_runtime::Managers& managers;
  std::span<const std::pair<deskloom::Provider, std::optional<providers::Command>>> providers;
  std::function<std::size_t(std::size_t)> occupied_desks;
  std::function<campus::Topology()> route_tools;
};
// What the office asked for: "Create room" of the new-room form, or what the campus or the desk
// row asked for.
struct OfficeAction {
  bool create_room = false;
  std::optional<office::CampusAction> campus;
};
// Page 0 of a local workspace: the new-room form and the rooms. Where it drew what a click is
// matched against goes to `shell`; the form's typing and "Cancel" go to `form`.
OfficeAction office(const OfficeInputs& in, ShellState& shell, RoomForm& form);

// Page 1 of a local workspace: the local task board of the workspace at `workspace`, drawn from
// `tasks`; the conversation tasks are sent to is chosen among `agents`. Where its cards and
// columns were drawn goes to `board`; what was pressed is returned.
struct TaskBoardAction {
  enum class Kind : std::uint8_t { Add, Send, Done, Remove };
  Kind kind = Kind::Add;
  // The task of a card's button; none for "Add task".
  std::uint64_t task = 0;
};
std::optional<TaskBoardAction> task_board(office::TaskBoardLayout& board, TaskForm& form,
                                          std::span<const storage::Task> tasks,
                                          std::span<const conversation_view::ChatAgent> agents, std::size_t workspace);

// The managers host as its two pages draw it: the engine and its store, the board's and the
// console's interface state, and the plan catalogue of the workspace the board shows.
struct ManagersView {
  manager_runtime::Managers& host;
  manager_view::ManagerUi& ui;
  plan_cache::PlanCatalog& plans;
};
// Where the manager pages stand: the selected workspace (none: no workspace is chosen), the
// board's room scope and the page shown.
struct ManagerPageInputs {
  const storage::Workspace* workspace = nullptr;
  std::optional<base::GroupId> scope;
  unsigned page = 0;
};
// What a manager page asked for in this frame.
struct ManagerPageAction {
  // A tab of the pages' header.
  std::optional<unsigned> page;
  // The plan file to show on the plans page.
  std::optional<std::string> open_plan;
  bool refresh_plans = false;
  // The structured agent (by identity) whose conversation is to be opened.
  std::optional<std::uint64_t> open_agent;
  // What the page's commands came to: the sentence to show (why one was refused, or what a move
  // between a task and a plan did) and whether one was carried out, each of the page's kind.
  Refusable commands = Refusable::manager_task_command;
  std::optional<std::string> status;
  bool command_succeeded = false;
};
// Page 3: the managers' task board, in the scope the board holds.
ManagerPageAction manager_task_board(ManagersView managers, const ManagerPageInputs& in);
// Page 5: the manager console of the workspace; its messages go to `agents`.
ManagerPageAction managers_page(ManagersView managers, const ManagerPageInputs& in,
                                std::span<const conversation_view::ChatAgent> agents);
// Page 4: the plans of the workspace (none: no workspace is chosen); the task whose "Open task"
// was pressed, to show on the managers' board.
std::optional<base::ManagedTaskId> plans(plans_view::PlansUi& ui, const storage::Workspace* workspace, bool writable,
                                         plans_view::ManagerHost& host);
// Shows the managers' task board with that task selected and its detail open; a settings page
// over the main area is closed.
void open_managed_task(ShellState& shell, manager_view::ManagerUi& ui, base::ManagedTaskId task);

// One request of the Plugins page, carried out after the page: the form saved, a card's switch
// set, a check started, an entry removed, the workspace's .mcp.json imported, "Rescan tab files",
// "Open tab" of the entry at that place, or a web page's address opened in the browser.
struct SavePluginForm {};
struct SetPluginFlag {
  std::uint64_t plugin = 0;
  plugin_tools::PluginFlag flag = plugin_tools::PluginFlag::enabled;
  bool value = false;
};
struct CheckPlugin {
  std::uint64_t plugin = 0;
};
struct RemovePlugin {
  std::uint64_t plugin = 0;
};
struct ImportMcpJson {};
struct RescanTabFiles {};
struct OpenPluginTab {
  std::size_t entry = 0;
};
struct OpenPluginAddress {
  std::string address;
};
using PluginPageAction = std::variant<SavePluginForm, SetPluginFlag, CheckPlugin, RemovePlugin, ImportMcpJson,
                                      RescanTabFiles, OpenPluginTab, OpenPluginAddress>;
// Page 6: the plugins of the workspace (none: no workspace is chosen), with the page's form and
// the answers it waits for from `part`.
std::vector<PluginPageAction> plugins(plugin_tools::PluginsPart& part, const storage::Workspace* workspace);
// What a plugin tab gives (`plugin_tab_view`, shell/plugin_tab.hpp): `shown` is false when the
// entry shows no tab (the main area then shows the campus). A press in the panel is `request`, for
// the application to prepare and send to the panel at `key`.
struct PluginTabOutcome {
  bool shown = false;
  plugin_panels::Key key{};
  std::optional<plugin_panel::Request> request;
};
// Who may build a described tab: a running structured agent of the workspace (by its place) or a
// new agent of a located provider.
struct TabBuilder {
  std::string label;
  std::variant<std::monostate, std::size_t, structured::ProviderKind> value;
  bool busy = false;
};
// The running structured agents of the workspace at `workspace`, then a new agent of each
// located provider.
std::vector<TabBuilder> tab_builders(std::span<const conversation_view::ChatAgent> agents, std::size_t workspace,
                                     std::span<const std::pair<deskloom::Provider, std::optional<providers::Command>>> providers);
// The "New tab" prompt while it is open: the trimmed description once "Build tab" was pressed,
// for the application to hand to the chosen builder.
std::optional<std::string> tab_prompt_dialog(plugin_tools::PluginsPart::TabPrompt& prompt,
                                             const std::vector<TabBuilder>& builders);
// What the left column draws: the settings (workspaces, kept conversations, saved terminals and
// the conversation history), the terminal agents, the launches in flight and the structured
// agents; from the owner the manager role of a structured agent (by its place) and the managers
// host for the roles of kept conversations; whether the connections page and the release notes
// are shown, whether the demonstration shows the file changes, whether an account is signed in
// (none: the product sign-in is not there), the other devices' workspaces and the one shown (empty
// while the local workspaces are).
struct SidebarInputs {
  const storage::Settings& settings;
  std::span<const deskloom::Agent> terminals;
  std::span<const deskloom::PendingLaunch> launches;
  std::span<const conversation_view::ChatAgent> structured;
  std::function<conversation_view::ManagerRole(std::size_t)> manager_role;
  const manager_runtime::Managers& managers;
  bool connections_open = false;
  bool release_notes_shown = false;
  bool file_changes_shown = false;
  std::optional<bool> signed_in;
  workspace_network_view::Directory remote = {};
  std::string remote_shown = {};
  // The sections of the remote workspace shown, drawn in place of the local team, saved terminals,
  // history and process note; none draws nothing there.
  std::function<void()> remote_sections = {};
};
// The left column. What is selected and shown, and where it drew its controls, go to `shell`;
// the workspace dialogs and the launch form it opens go to `forms`; the rest is returned.
std::vector<SidebarAction> sidebar(const SidebarInputs& in, ShellState& shell, Forms& forms);

// What the terminal inspector asked for in this frame.
struct TerminalInspectorOutcome {
  bool profile_changed = false;
  bool adoption_cancel = false;
  std::optional<std::size_t> adoption_request;
  std::optional<std::string> rename_start;
  std::optional<deskloom::RenameRequest> rename_finish;
  // "Restart" or "Remove desk occupant" of an exited process, to confirm.
  bool restart = false;
  bool removal = false;
  // What writing to the process (its typed line or an interrupt) or stopping it came to: the kind
  // of that action, and why it failed when it did.
  struct Answer {
    Refusable action;
    std::optional<std::string> refusal;
  };
  std::optional<Answer> answer;
};
// What the terminal inspector draws: the agent at `index`, the settings its account, history and
// rooms are read from, and which rooms of its workspace have a free desk.
struct TerminalInspectorInputs {
  deskloom::Agent& agent;
  std::size_t index = 0;
  const storage::Settings& settings;
  std::vector<bool> free_desks;
};
// The inspector body; its own edits (rename, capture, adoption, the terminal view's selection)
// go to `shell`, its requests to `outcome`.
void terminal_inspector(gui::Context& context, const TerminalInspectorInputs& in, ShellState& shell,
                        TerminalInspectorOutcome& outcome);
// What the structured agent's inspector draws: the agent, the settings its accounts and folder are
// read from, its rooms, its manager role, the state of its provider's tool, and the collaboration
// strip of its identity card.
struct StructuredInspectorInputs {
  conversation_view::ChatAgent& agent;
  const storage::Settings& settings;
  conversation_view::RoomChoice places;
  conversation_view::ManagerRole role;
  inspector_card::ProviderControls controls;
  std::function<void()> collaboration;
};
// What the structured agent's inspector asked for in this frame.
struct StructuredInspectorOutcome {
  // "Remove stopped agent from campus".
  bool remove = false;
  // The room picked, by its place in the workspace.
  std::optional<std::size_t> room;
  // The account picked in the identity card.
  std::optional<std::uint64_t> account;
  // The provider control the identity card set.
  std::optional<inspector_card::ProviderControls> controls;
  // A rename committed in the identity card: the name the agent had before it.
  std::optional<std::string> renamed_from;
};
StructuredInspectorOutcome structured_inspector(gui::Context& context, const StructuredInspectorInputs& in);

// The one-line label of a shared Claude Code conversation.
std::string conversation_label(const std::vector<std::pair<std::string, std::uint64_t>>& account_choices,
                               const terminal_history::SharedConversation& conversation);
inline constexpr const char* conversation_placeholder = "Choose a conversation";

// Running terminals and active structured agents, across the app or of one workspace.
std::size_t active_agents(std::span<const deskloom::Agent> terminals,
                          std::span<const conversation_view::ChatAgent> structured,
                          std::optional<std::size_t> workspace = std::nullopt);

}  // namespace shell
