#pragma once
// The viewer's page state of remote workspaces: one `WorkspaceState` per view key, created empty
// the first time anything draws or routes for that key and kept while the user switches between
// workspaces, until the workspace network is stopped with a view open (then every record goes,
// since the commands, drafts and consoles they hold belong to sessions that no longer exist).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "application_view/view.hpp"
#include "manager_view/manager_view.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "remote_workspace_ui/agent_drafts.hpp"
#include "remote_workspace_ui/manager_tabs.hpp"
#include "remote_workspace_ui/plans_tab.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "remote_workspace_ui/remote_terminal.hpp"
#include "remote_workspace_ui/sent_commands.hpp"
#include "storage/account_switch.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"

namespace remote_workspace_ui {

// The tabs of the page, in the order of their numbers.
enum class RemoteTab : std::uint8_t {
  Team,
  Tasks,
  Managers,
  Plans,
  Conversation,
  Connections,
  Settings,
  Terminal,
  Plugin
};

std::string_view tab_name(RemoteTab tab);

// The workspace settings as the draft was opened: the revision it was opened against, then the
// edited name and project folder.
struct SettingsDraft {
  std::string revision;
  std::string name;
  std::string directory;
};

// The console of one remote agent, rebuilt from the host's conversation document, with the view
// state that draws it.
struct RemoteConsole {
  structured_console::Console console;
  structured_console::ConsoleView view;
  // How tall the block under the transcript was last frame, so the transcript leaves it room.
  float bottom_height = 200;
};

// An edit of an agent's account-switch policy and the host revision it was taken from.
struct AccountDraft {
  std::string revision;
  storage::AccountSwitch policy;
  bool reset_attempts = false;
};

// A message sent to an agent whose receipt has not settled.
struct PendingMessage {
  std::string agent_key;
  std::string text;
};

struct WorkspaceState {
  static constexpr std::size_t max_pending_messages = 64;

  // navigation
  RemoteTab tab = RemoteTab::Team;
  RemoteTab previous_tab = RemoteTab::Team;
  std::optional<RemoteTab> inspector;
  // selections
  std::optional<std::uint64_t> selected_agent;
  std::optional<std::uint64_t> selected_terminal;
  std::optional<std::uint64_t> selected_plugin;
  // The board's and the manager console's own state, and the projection they draw.
  manager_view::ManagerUi manager_ui;
  StreamedManagerProjection manager_projection;
  // The manager chosen on the managers' board (0: none) and the board's chosen room (none: the
  // workspace level).
  std::uint64_t selected_manager = 0;
  std::optional<std::uint64_t> manager_room;
  bool show_diagnostics = false;
  // hand-over requests between tabs
  std::optional<std::string> pending_plan;
  std::optional<std::string> pending_session;
  // drafts
  std::optional<SettingsDraft> settings_draft;
  std::optional<std::string> folder_path;
  // The room of the terminal launch form, by room identifier.
  std::optional<std::uint64_t> terminal_room;
  // The campus occupant the user last clicked.
  std::optional<std::uint64_t> highlighted;
  // The host account new agents started from the floor use; none is the host's default.
  std::optional<std::uint64_t> host_account;
  // The text of the room-creation field.
  std::string room_name;
  // A room deletion waiting for confirmation: the room and the revision it was asked against.
  std::optional<std::pair<std::uint64_t, std::string>> pending_room_delete;
  // The conversation panel should show its composer.
  bool focus_composer = false;
  // The Plans tab's page.
  RemotePlans plans;
  // The agent card's presentation and session drafts and its retire confirmation.
  AgentCardDrafts card_drafts;
  // Account-switch policy drafts, by agent.
  std::map<std::uint64_t, AccountDraft> account_drafts;
  // Partial answers of approval question forms, by the request's binding.
  std::map<std::string, std::string> question_drafts;
  // conversations, by agent key
  std::map<std::string, std::unique_ptr<RemoteConsole>> consoles;
  std::map<std::string, SharedValue> applied_conversations;
  std::map<std::string, PendingMessage> pending_messages;  // by command identifier
  // The board's last task creation whose receipt has not settled: (command identifier, title sent).
  std::optional<std::pair<std::string, std::string>> pending_task;
  // feedback: the commands sent from the page, for the lines that answer them
  SentCommands sent;
  std::string notice;
  std::map<std::uint64_t, std::string> agent_notices;
  // Open the agent panel's "Provider state" section at its next frame.
  bool open_provider_state = false;
  // refresh: the page's clock at the last document request of each area
  std::optional<double> refresh_main;
  std::optional<double> refresh_inspector;
  // terminals: the replicas by agent key, the rename drafts by terminal, the launch form
  std::map<std::string, RemoteTerminal> terminals;
  std::map<std::uint64_t, TerminalMetadataDraft> terminal_metadata;
  TerminalDraft terminal_draft;
  // the plugin tab's form values, the document revision they were seeded from, and whether the
  // next new revision replaces every value (after the panel sent an action)
  plugin_panels::FormValues plugin_values;
  std::uint64_t plugin_revision = 0;
  bool reseed_plugin_values = false;
  // the connections page's own drafts
  application_view::State connections_ui;

  RemoteConsole& console(const std::string& agent_key);
};

// The agent key of a remote agent or terminal: the view key, a colon and the identifier.
std::string agent_key(std::string_view view_key, std::uint64_t agent);

// The page records of every remote workspace the user has looked at.
class Pages {
 public:
  WorkspaceState& state(const std::string& view_key) { return states_[view_key]; }
  const std::map<std::string, WorkspaceState>& states() const { return states_; }

  // Called once a frame with the network's stop count: a change discards every record.
  void observe_stop_count(std::uint64_t stops);

 private:
  std::map<std::string, WorkspaceState> states_;
  std::uint64_t stops_ = 0;
};

}  // namespace remote_workspace_ui
