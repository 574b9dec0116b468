#pragma once
// The application object, owned by the user-interface thread. It holds the settings, every live
// agent and the state of every page of the shell; no lock guards it: worker threads never touch
// it and report over channels that the frame drains without waiting.
//
// Members are listed in the order in which the destructor releases them (the reverse of what
// C++ would do on its own): launches in flight go before the settings and the terminal agents,
// so a launch worker that finishes late finds its channel closed and drops its terminal.

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account_cards/account_cards.hpp"
#include "app_updates/app_updates.hpp"
#include "app_hosts/demo_host.hpp"
#include "app_hosts/dispatch_host.hpp"
#include "app_hosts/maintenance_host.hpp"
#include "app_hosts/plugin_host.hpp"
#include "application_view/connections_part.hpp"
#include "application_view/view.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "base/worker.hpp"
#include "collaboration_view/collaboration_view.hpp"
#include "conversation_view/account_picker.hpp"
#include "conversation_view/chat_agent.hpp"
#include "dictation/model.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "folder_view/folder_view.hpp"
#include "gui/context.hpp"
#include "agent_card/agent_card.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_view/manager_view.hpp"
#include "native_demo/native_demo.hpp"
#include "plan_cache/plan_cache.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "manager_tools/dispatch.hpp"
#include "manager_tools/tool_call.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "office/campus_action.hpp"
#include "office/layouts.hpp"
#include "plans_view/plans_ui.hpp"
#include "product_login_view/login_part.hpp"
#include "profile/child_environment.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"
#include "release_notes/release_notes.hpp"
#include "remote_host/executor.hpp"
#include "remote_host/application_parts.hpp"
#include "remote_host/request_loop.hpp"
#include "shell/dialogs.hpp"
#include "shell/forms.hpp"
#include "shell/settings_page.hpp"
#include "shell/shell_state.hpp"
#include "shell/sidebar.hpp"
#include "storage/settings.hpp"
#include "storage/settings_writer.hpp"
#include "terminal/terminal.hpp"
#include "terminal_history/logins.hpp"
#include "terminal_view/terminal_view.hpp"
#include "workspace_discovery_view/discovery_part.hpp"
#include "workspace_network_view/network_part.hpp"
#include "fleet.hpp"
#include "agent_fleet/environment.hpp"
#include "agent_fleet/structured.hpp"
#include "agent_fleet/terminals.hpp"
#include "local_tasks/tasks.hpp"
#include "settings_store/store.hpp"
#include "workspace_rooms/rooms.hpp"

namespace workspace_document {
struct Document;
}

namespace deskloom {

// What the accounts' upkeep keeps for this run only, and the clock of its checks.
struct AccountUpkeep {
  // API keys of saved API-key accounts, typed in for this run only.
  std::map<std::uint64_t, base::SecretText> session_api_keys;
  // Session-only API keys for Codex, Claude Code and Cursor when no account is chosen.
  base::SecretText api_key_inputs[3];
  // The clock of the account checks (tests move it by hand).
  const base::Clock* clock = &base::system_clock();
};

// The shell's pages and its edits in progress, as the application's own code names them.
using shell::page_office;
using shell::page_tasks;
using shell::page_diagnostics;
using shell::page_manager_tasks;
using shell::page_plans;
using shell::page_managers;
using shell::page_plugins;
using shell::page_plugin_tabs;
using shell::PendingProfileMove;
using shell::RenameEdit;
using shell::TerminalAdopt;

// The running program's version, as the self-update compares it.
using app_updates::program_version;

// Where the settings live and whether this is a self-test; the program passes its arguments,
// tests may also name the settings file.
struct StartOptions {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> settings_file;
  // Where the self-update looks for releases: the built-in source unless a test program names a
  // loopback one (nothing on the command line or in the environment can).
  std::optional<app_updates::Source> update_source;
  // Where provider version checks read published versions: the public registries unless a test
  // program names loopback ones.
  std::optional<provider_updates::Sources> provider_sources;
  // The identity service of the product sign-in: the one this build names unless a test program
  // names a loopback one.
  std::optional<product_login_view::IdentitySource> identity_source = product_login_view::built_in_identity_source();
  // Where speech models are downloaded from: the released catalogue unless a test program names a
  // loopback host with its own models.
  std::optional<dictation::model::Source> speech_source;
  // Where the command ledger's key is kept: the native vault unless a test program names its own.
  remote_host::LedgerKeyLoader ledger_key;
  // How the application connections owner starts: the profile's metadata file and the native
  // vault unless a test program names its own.
  std::optional<application_desktop::LoadOptions> application_connections;
  // The offline demonstration's clock and the provider script its agents run: the system clock
  // and the promo provider unless a test program names its own.
  const base::Clock* demo_clock = nullptr;
  std::optional<std::string> demo_provider;
  // The workspace network and the directory it reads: the product's unless a test program names
  // its own threads and directory.
  workspace_network_view::NetworkStart workspace_network;
  // Each change of the settings waits until its save is on disk, so that its caller learns the
  // outcome at once. The program hands saves to the writer and carries on; tests that look at the
  // file or at a failed save right after a change wait.
  bool saves_awaited = false;
};

class Deskloom final : public gui::App, public settings_store::Store {
 public:
  Deskloom(gui::Context& context, StartOptions options);
  ~Deskloom() override;
  Deskloom(const Deskloom&) = delete;
  Deskloom& operator=(const Deskloom&) = delete;

  // --- the frame ---
  // One named step of the frame and the part it belongs to ("part: step").
  struct FrameStep {
    std::string_view name;
    void (*run)(Deskloom& app);
  };
  // The frame's steps in the order they run, each once a frame. A subsystem that is not built
  // yet has no step; it takes its place in the table when it comes.
  static std::span<const FrameStep> frame_steps();
  void update(gui::Context& context) override;
  // The desktop asked to close: the next frame decides (it may ask "Stop agents and exit?").
  bool close_requested(gui::Context& context) override;
  // A terminal process, a launch, a structured agent, an installer or a connection is at work.
  bool busy() const;

  // --- the settings ---
  using SavePolicy = settings_store::SavePolicy;

  // The settings part's work, as settings_store::Store says; a failed save of `record` says
  // "Could not save workspace: " and why in the status line.
  base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                      const SavePolicy& policy) override;
  void record(const std::function<bool(storage::Settings&)>& change) override;
  const storage::Settings& settings() const override { return settings_; }
  // Tests arrange the settings a case starts from without saving them.
  storage::Settings& settings_for_tests() { return settings_; }

  // --- lifecycle of the object ---
  void save() override;
  // Waits until every save handed over is on disk (or has failed) and takes its outcome.
  void settle_saves();
  // Saves handed to the writer whose outcome has not been taken yet.
  std::size_t saves_pending() const { return pending_saves.size(); }
  // "Got it" or the close button of "What's new": the window closes and the settings remember
  // this version, saved once; a failed save keeps the version seen before and says why.
  void dismiss_release_notes();
  void rescan();

  // --- account switching ---
  // Replaces the structured agent at `agent` by one started under the account (none: the
  // provider's own login) that resumes the provider's saved conversation; `restart` keeps the
  // account. A refusal is one sentence for the user and changes nothing.
  base::Status resume_agent_account(std::size_t agent, std::optional<std::uint64_t> account, bool restart);
  base::Status switch_agent_account(std::size_t agent, std::uint64_t account);
  // The restart after a provider update, on the agent's own account.
  base::Status restart_agent_and_resume(std::size_t agent);

  // --- the agents' room moves (deskloom_remote_host.cpp; the work is the executor's) ---
  // Moves the structured agent at `index` to the room at position `room` of its workspace, keeping
  // its name, through the checked presentation change the agents' move tool uses; a refusal (a
  // full room, a changed agent, a failed save) becomes the status line and changes nothing.
  void move_structured_agent(std::size_t index, std::size_t room);
  // The room move (and rename) of a live structured agent, named by identifier and generation,
  // after checking its current name and room: applied, or refused with nothing changed, or
  // uncertain when the settings could not be told.
  workspace_commands::ExternalResult present_agent(const workspace_commands::AgentPresentation& action);
  // Carries out one workspace action on a local workspace, for a viewer's command and for the
  // local views alike: the outcome sentence, or how it failed (refused: nothing changed).
  workspace_commands::ExternalResult execute_remote_effect(base::WorkspaceId workspace,
                                                           const workspace_commands::Action& action);
  // The plugin tab in the main area, as (workspace id, plugin entry id).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shown_plugin_tab() const;

 private:
  // The application as the plugins part sees it; made before the part and gone after it.
  ApplicationPluginHost plugin_host_{*this};

 public:
  // The shared plugin processes, the answers that wait for them or for plugin checks, the Plugins
  // page and the "New tab" prompt.
  plugin_tools::PluginsPart plugins{plugin_host_};

  // The agents' own work, each part given the narrow views of the others it needs: the provider
  // processes' environment, the rooms (whose desks the launches reserve), the terminal and the
  // structured agents' launches, and the local task board.
  agent_fleet::Environment environment{*this,   discovery, {account_upkeep.session_api_keys, account_upkeep.api_key_inputs},
                                       plugins, context,   shell_state.status};
  workspace_rooms::Rooms rooms{*this, fleet, managers, {forms, shell_state, manager_ui}};
  agent_fleet::Terminals terminals{
      *this,
      fleet,
      discovery,
      rooms,
      environment,
      {shell_state.status, shell_state.selected_terminal, shell_state.selected_chat, installer, context},
      workers};
  agent_fleet::Structured structured_agents{
      *this,    fleet, discovery, rooms, environment, managers,
      [this](conversation_view::ChatAgent& agent) { tool_dispatch.arm_tool_bridge(agent); }, installer};
  local_tasks::Tasks tasks{*this, forms.task, shell_state, fleet.chat_agents};

  // The shell's entries into the agents' parts (deskloom.cpp): each reads the shell's form and
  // selection, asks the part, and shows the outcome on the status line and the selection.
  // "Launch" of the launch form, at the selected room.
  void launch();
  // A structured agent started at the selected room, which selects it.
  void start_structured(structured::ProviderKind provider);
  // A saved conversation attached, paused, and selected.
  void resume_conversation(const storage::ConversationProfile& profile);
  // The removal of an ended terminal, which the selection follows.
  base::Status remove_terminal_at(std::size_t index);
  // The agent rows of the Diagnostics page; a row clicked selects its agent.
  void processes_page();

  // The shell's composition (deskloom_shell.cpp, deskloom_sidebar.cpp) still calls these on the
  // application; they go once the shell's composition takes the parts.
  base::Status restart_terminal_at(std::size_t index) { return terminals.restart_terminal_at(index); }
  void remember_session(std::size_t index) { terminals.remember_session(index); }
  base::Result<std::uint64_t> resume_provider_session_at(const storage::ProviderSessionRecord& record) {
    return structured_agents.resume_provider_session_at(record);
  }
  std::optional<std::size_t> chat_index(std::uint64_t id) const { return structured_agents.chat_index(id); }
  std::size_t occupied_desks(std::size_t workspace, std::size_t room) const {
    return rooms.occupied_desks(workspace, room);
  }
  std::optional<std::string> room_manager_blocker(std::size_t workspace, std::size_t room) const {
    return rooms.room_manager_blocker(workspace, room);
  }
  conversation_view::RoomChoice room_choice(std::size_t chat) const { return rooms.room_choice(chat); }
  conversation_view::ManagerRole manager_role(std::size_t chat) const { return rooms.manager_role(chat); }
  std::size_t room_occupants(std::size_t workspace, std::size_t room) const {
    return rooms.room_occupants(workspace, room);
  }
  std::size_t room_references(std::size_t workspace, std::size_t room) const {
    return rooms.room_references(workspace, room);
  }
  bool workspace_busy(std::size_t workspace) const { return rooms.workspace_busy(workspace); }
  void finish_rename(const RenameRequest& request) { rooms.finish_rename(request); }
  bool add_task_from_inputs() { return tasks.add_task_from_inputs(); }
  bool send_task_to_agent(std::uint64_t task) { return tasks.send_task_to_agent(task); }
  void mark_task_done(std::uint64_t task) { tasks.mark_task_done(task); }
  void remove_task(std::uint64_t task) { tasks.remove_task(task); }

  // --- the office and the workspace menu ---
  // "Create room" of the new-room form: on success the room becomes current and the form closes;
  // a refusal goes to the status line and the form stays.
  bool create_room_from_form();
  // Carries out what the campus asked for in this frame.
  void office_action(const office::CampusAction& action);
  // --- collaboration views of local workspaces (deskloom_collaboration.cpp) ---
  // Carries out an action of the collaboration views; a failure goes to the status line as
  // Refused("…") or Uncertain("…").
  void run_workspace_action(std::size_t workspace, const workspace_commands::Action& action);
  // The office's route tools for one frame (pick banner, link details, destination picking):
  // the topology the campus is to draw.
  campus::Topology office_collaboration();
  // The collaboration strip of a structured agent's identity card.
  void agent_collaboration_card(std::size_t chat);
  // "Reset arrangement": forgets the workspace's room frames and refits the campus.
  void reset_arrangement();
  // Asks the campus of the current workspace to fit its camera to all rooms.
  void request_campus_fit();
  // Shows the managers' task board with that task selected and its detail open.
  void open_managed_task(base::ManagedTaskId task);

  // --- workspace dialogs ---
  // Carries out what a dialog confirmed, right after it was drawn; a refusal goes to the status line
  // and leaves the dialog open.
  void run_dialog_action(const shell::DialogAction& action);

  // --- notification strip ---
  // The strip for one frame, as the panel at `area` (the window's bottom band or a page's area):
  // collects the cards, draws them and carries out what was clicked.
  void notification_strip_in(const gui::Rect& area);
  // The cards of the current workspace before the cut, remembering task notices on the way.
  std::vector<notification_strip::NotificationCard> collect_strip_cards();
  notification_strip::Counts strip_counts(std::size_t need_input) const;
  // Re-validates and carries out one action; a refusal or failure replaces the status line.
  void run_strip_action(const notification_strip::StripAction& action);

  // --- application settings and provider accounts ---
  void application_settings_page();
  void show_account_cards();
  // Carries out what the settings page asked for; a refusal or failure goes to the status line or
  // the providers' maintenance message.
  void run_settings_action(const shell::SettingsAction& action);
  // Carries out what the left column asked for; a refusal or failed save goes to the status line.
  void run_sidebar_action(const shell::SidebarAction& action);
  // Opens the provider's own sign-in in a temporary terminal with the account's environment; a
  // refusal goes to the status line and starts nothing.
  void start_account_login_mode(Provider provider, providers::Command command, std::optional<std::uint64_t> account,
                                bool device_code);
  // The cards of the current folder in their order: located providers' existing logins, then the
  // saved accounts that may serve the folder.
  std::vector<account_cards::CardKey> account_card_keys() const;
  // Saved accounts bound to no environment that serve no other folder and nothing names.
  std::vector<accounts::ProviderAccount> older_profiles() const;
  // The probe upkeep of one frame, in two halves around the "Refresh accounts" button: the folder
  // check with a finished probe, then the refill and the next start.
  void account_probe_step_collect();
  void account_probe_step_schedule(bool refresh_requested);
  bool accounts_busy() const;
  // A sign-in method of the add-account form; false (status line set, settings as before) when
  // the account was not added.
  bool add_provider_account(Provider provider, bool api_key);
  // "Use {} in this environment" of an older profile.
  void bind_older_profile(std::uint64_t account);
  // A structured agent still running, a terminal agent or a launch names the account.
  bool account_in_use(std::uint64_t account) const;

  // --- viewers' requests (deskloom_remote_host.cpp; the work is remote_host's) ---
  // Serves what the viewer sessions handed over, once a frame.
  void poll_remote_commands();
  // The parts the viewers' requests read and the executor they run actions through, lent for
  // one call.
  remote_host::Parts remote_parts();
  // A document's value for a viewer device, built from live state now, or the sentence why not.
  base::Result<base::json::Value> remote_document_value(base::WorkspaceId workspace,
                                                        const workspace_document::Document& document);
  // The same as compact JSON text.
  base::Result<std::string> remote_document(base::WorkspaceId workspace, const workspace_document::Document& document);

  // --- the parts (the user-interface thread's; each view takes the part it draws) ---
  // The frame being drawn; set by the first frame.
  gui::Context* context = nullptr;
  Fleet fleet;
  Discovery discovery;
  AccountUpkeep account_upkeep;
  manager_runtime::Managers managers;
 private:
  // The application as the tool dispatcher sees it; made before the dispatcher and gone after it.
  ApplicationDispatchHost dispatch_host_{*this};

 public:
  // The agents' tool calls: held answers, inspections and the rotation.
  manager_tools::ToolDispatch tool_dispatch{dispatch_host_};
  // The shell's forms and dialogs, the confirmations they wait for and the exit's flags.
  shell::Forms forms;
  // What the shell shows and remembers between frames: selection and page, the status line,
  // inspectors, the notification strip, the task boards and the account cards.
  shell::ShellState shell_state;
  provider_maintenance::Installer installer;

 private:
  // The application as the maintenance part sees it; made before the part and gone after it.
  ApplicationMaintenanceHost maintenance_host_{*this};

 public:
  provider_maintenance::Maintenance maintenance{maintenance_host_, installer};
  // The managers' board and console: one interface state for every workspace, and the plan
  // catalogue of the workspace the board shows.
  manager_view::ManagerUi manager_ui;
  plan_cache::PlanCatalog manager_plans;
  // The program's own update: the hourly check, the download and the approved installer.
  app_updates::Updates updates;
  // The plans page of the current workspace.
  plans_view::PlansUi plans_ui;
  // The "What's new" window: open at start while releases are unseen, and from the sidebar.
  release_notes::Notes release_notes;
  // The application connections owner, its tool calls waiting by ticket and its page.
  application_view::ConnectionsPart applications;
  // The one executor of workspace actions, for viewers' commands, local views and the move tool.
  remote_host::Executor remote_actions;
  // The viewers' requests: pending requests, document sources, the read cache and the host
  // operations of commands between frames.
  remote_host::RequestLoop remote_host;
  // The sign-in to the user's own account; released first of all members.
  std::optional<product_login_view::LoginPart> login;
  // Workspace discovery: this computer as a device of the signed-in account and the account's
  // other devices; released right after the sign-in.
  std::optional<workspace_discovery_view::DiscoveryPart> workspace_discovery;
  // Remote workspace sessions: this computer's host and its viewers of the other devices'
  // workspaces; released right after discovery.
  std::optional<workspace_network_view::NetworkPart> workspace_network;

  // The settings were loaded, so changes are saved (a self-test and a failed load keep them in
  // memory); tests turn saving off to see a change refused or kept unsaved.
  bool persistent() const override { return persistence; }
  void set_persistent_for_tests(bool on) { persistence = on; }
  // The program runs one of its self-tests, whose changes are never written.
  bool in_self_test() const override { return self_test_started.has_value(); }

  // The offline demonstration; `on()` keeps every write of the run away.
  native_demo::Part& demo() { return demo_; }
  const native_demo::Part& demo() const { return demo_; }

 private:
  // The program's arguments and the settings file a test named.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> settings_file;
  // The settings were loaded and changes are written.
  bool persistence = false;
  // The dictation guard of the frame being drawn: made first, dropped last.
  std::optional<dictation_ui::Frame> dictation_frame;
  // The self-test's run: when it started, the marks its checks look for, whether the window's
  // picture was asked for and whether the outcome was reported.
  std::optional<Clock::time_point> self_test_started;
  std::map<std::string, std::uint64_t> frame_marks;
  bool screenshot_requested = false;
  bool self_test_reported = false;
  // The demonstration's clock, flags and script; it reaches the application only through its
  // host.
  native_demo::Part demo_;
  ApplicationDemoHost demo_host_{*this};

  // The workspace and room the window opened on.
  std::pair<std::optional<base::WorkspaceId>, std::optional<base::GroupId>> view_at_start;
  void construct(gui::Context& context);
  void prepare_self_test_fixtures();
  void release_members();

  // The steps of the frame; `frame_steps` holds them in their order.
  void step_save_results();
  void step_dictation_targets();
  void step_route_keys();
  void step_provider_discovery();
  void step_startup_restore();
  void step_close_request();
  // The workspace and room shown at the last exit, reopened at start; the shown ones, written to
  // the settings at exit when they changed.
  void reopen_view();
  std::pair<std::optional<base::WorkspaceId>, std::optional<base::GroupId>> shown_view() const;
  void save_view_at_exit();
  void step_structured_polls();
  void step_approved_exit();
  void step_manager_host();
  void step_workspace_network();
  // The "--manager-smoke" fixture: two managers and one task, held read-only.
  void prepare_manager_smoke();
  // Page 5 lists both roles and the task stands in "todo".
  bool manager_smoke_passed() const;
  void step_save_conversations();
  void step_retire_structured();
  void step_account_upkeep();
  void step_structured_repaint();
  void step_self_test();
  void step_draw_shell();
  // The shell's panels in their order, each view's request carried out right after it drew
  // (deskloom_shell.cpp).
  void draw_shell();
  void step_release_notes();

  bool self_test_check() const;
  // The deliveries the host released after their save: each sent to its agent's conversation
  // with the delivery as correlation, or recorded as not sent.
  void send_manager_deliveries(std::uint64_t now);
  // A message a person sent from another device appears in its agent's console once.
  void show_remote_prompts();
  // Starts the worker of a launch the host reserved: its new agent id, or why not.
  base::Result<manager::AgentId> launch_worker(std::uint64_t launch_id, const manager::CommandEffect& effect);
  void send_outgoing(conversation_view::ChatAgent& agent);

  storage::Settings settings_;
  // A save handed to the writer: the settings to put back when it fails (none: a failure keeps
  // the change) and the start of the sentence that says so.
  struct PendingSave {
    std::uint64_t sequence = 0;
    std::optional<storage::Settings> before;
    std::string failed;
  };
  // Hands the settings to the writer; awaited, the outcome of this save, otherwise ok once queued.
  base::Status queue_save(std::optional<storage::Settings> before, std::string_view failed);
  // Takes one acknowledgement; a failure puts the settings back or keeps them, and says so unless
  // its caller hears of it itself (`reported`).
  void take_save_ack(const storage::SaveAck& ack, std::optional<std::uint64_t> reported);
  bool saves_awaited = false;
  storage::SettingsWriter settings_writer;
  std::deque<PendingSave> pending_saves;
  // The saves of one round are written on top of each other; a failure that puts the settings
  // back starts the next.
  std::uint64_t save_round = 0;
  std::optional<product_login_view::IdentitySource> identity_source_;
  std::optional<application_desktop::LoadOptions> application_options_;

  // The hosts through which the parts reach the application's private state.
  friend class ApplicationDemoHost;
  friend class ApplicationDispatchHost;

  // The object's own workers (provider discovery, terminal starts, account probes, the agents'
  // image reads): each reports over a channel, and all are joined at the end of the teardown.
  base::WorkerGroup workers;
};

using shell::format_form_args;
using shell::parse_form_args;

// The interpreter of the program's own provider scripts: the system's when there is one, since a
// version manager's "python3" on PATH can take seconds to start on a busy machine.
std::string script_interpreter();

// The shell command of the "--smoke-check" fixture.
inline constexpr std::string_view smoke_script =
    "printf 'Morvane PTY smoke ready\\n'; IFS= read -r line; printf '\\nreceived:%s\\n' \"$line\"";

// A test hook told the name of each member group as the destructor releases it.
void set_teardown_observer(std::function<void(std::string_view)> observer);

}  // namespace deskloom
