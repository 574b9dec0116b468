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
#include "manager_host/host.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_view/manager_view.hpp"
#include "native_demo/native_demo.hpp"
#include "plan_cache/plan_cache.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "provider_accounts/accounts.hpp"
#include "manager_tools/dispatch.hpp"
#include "manager_tools/tool_call.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "notifications/strip.hpp"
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
#include "agent_fleet/fleet.hpp"
#include "agent_accounts/switcher.hpp"
#include "agent_fleet/environment.hpp"
#include "agent_fleet/structured.hpp"
#include "agent_fleet/terminals.hpp"
#include "local_tasks/tasks.hpp"
#include "office_part/office.hpp"
#include "collaboration_part/collaboration.hpp"
#include "settings_store/store.hpp"
#include "workspace_rooms/rooms.hpp"

namespace workspace_document {
struct Document;
}

namespace deskloom {
class Deskloom;
}

// The shell's composition (app_shell/): where the views are wired to the parts they draw and
// what they asked for is carried out right after them. Of all folders it alone takes the
// application whole.
namespace app_shell {
// The whole shell for one frame: the frame's "shell: draw" row.
void draw(deskloom::Deskloom& app);
// The application settings page in the main area: the sign-in, devices and campus choices, the
// account cards and the providers, each press carried out after its section.
void settings_page(deskloom::Deskloom& app);
// Carries out what the left column asked for; a refusal or failed save goes to the status line.
void run_sidebar_action(deskloom::Deskloom& app, const shell::SidebarAction& action);
}  // namespace app_shell

namespace deskloom {

// What the accounts' upkeep keeps for this run only, and the clock of its checks.
using provider_accounts::AccountUpkeep;

// The shell's pages and its edits in progress, as the application's own code names them.
using shell::page_office;
using shell::page_tasks;
using shell::page_diagnostics;
using shell::page_manager_tasks;
using shell::page_plans;
using shell::page_managers;
using shell::page_plugins;
using shell::page_plugin_tabs;
using shell::PendingRoomMove;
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
  // Between frames: the viewers' document samples and reads, which draw nothing.
  void serve(gui::Context& context) override;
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
      {shell_state.status,
       [this](std::string sentence) { shell_state.refuse(shell::Refusable::launch, std::move(sentence)); },
       [this] { shell_state.succeeded(shell::Refusable::launch); },
       [this](std::string sentence) { shell_state.refuse(shell::Refusable::save_launch_settings, std::move(sentence)); },
       [this] { shell_state.succeeded(shell::Refusable::save_launch_settings); }, shell_state.selected_terminal,
       shell_state.selected_chat, installer, context},
      workers};
  agent_fleet::Structured structured_agents{
      *this,    fleet, discovery, rooms, environment, managers,
      [this](conversation_view::ChatAgent& agent) { tool_dispatch.arm_tool_bridge(agent); }, installer};
  local_tasks::Tasks tasks{*this, forms.task, shell_state, fleet.chat_agents};
  // The provider accounts of the settings page: the cards and their checks, saved accounts and
  // the provider's own sign-in.
  provider_accounts::Accounts accounts{*this,       fleet,     discovery, account_upkeep, {shell_state, forms},
                                       environment, terminals, rooms,     installer,      workers};
  // The office's side of the campus and the collaboration views of local workspaces; what they
  // start or carry out goes through the shell's entries and the one action executor.
  office_part::Office office{*this,
                             fleet,
                             rooms,
                             {forms, shell_state, manager_ui},
                             context,
                             {[this](const storage::ConversationProfile& profile) { resume_conversation(profile); },
                              [this](structured::ProviderKind provider) { start_structured(provider); }}};
  collaboration_part::Collaboration collaboration{
      *this, fleet.chat_agents, shell_state,
      [this](base::WorkspaceId workspace, const workspace_commands::Action& action) {
        return execute_remote_effect(workspace, action);
      }};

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

  // --- workspace dialogs ---
  // Carries out what a dialog confirmed, right after it was drawn; a refusal goes to the status line
  // and leaves the dialog open.
  void run_dialog_action(const shell::DialogAction& action);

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
  // The managers' frame: the agents' events into the engine, and its notices, deliveries,
  // interrupts and worker launches carried out.
  manager_host::Host manager_host{*this, fleet, discovery, managers, structured_agents, terminals,
                                  forms.terminal.account};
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
  // The account switch of structured agents, by hand and when an account hits its usage limit.
  agent_accounts::Switcher switcher{*this,
                                    fleet,
                                    discovery,
                                    environment,
                                    managers,
                                    [this](conversation_view::ChatAgent& agent) { tool_dispatch.arm_tool_bridge(agent); },
                                    maintenance,
                                    installer};
  // The managers' board and console: one interface state for every workspace, and the plan
  // catalogue of the workspace the board shows.
  manager_view::ManagerUi manager_ui;
  plan_cache::PlanCatalog manager_plans;
  // The notification strip: the cards of the current workspace and the answers clicked on them.
  notifications::Strip notifications{*this, shell_state, fleet, managers, manager_ui, [this] {
                                       return workspace_network && !workspace_network->shown_remote().empty();
                                     }};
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
  void step_route_keys();
  void step_provider_discovery();
  void step_startup_restore();
  void step_close_request();
  // The workspace and room shown at the last exit, reopened at start; the shown ones, written to
  // the settings at exit when they changed.
  void reopen_view();
  std::pair<std::optional<base::WorkspaceId>, std::optional<base::GroupId>> shown_view() const;
  void save_view_at_exit();
  void step_approved_exit();
  void step_workspace_network();
  void step_self_test();
  void step_release_notes();

  bool self_test_check() const;

  storage::Settings settings_;
  // A save handed to the writer: the settings to put back when it fails (none: a failure keeps
  // the change) and the start of the sentence that says so.
  struct PendingSave {
    std::uint64_t sequence = 0;
    std::optional<storage::Settings> before;
    std::string failed;
  };
  // Hands the settings to the writer; awaited, the outcome of this save, otherwise ok once queued.
  base::Status queue_save(std::optional<storage::Settings> before, std::string_view failed, bool awaited = false);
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
  // The settings page counts its frames for the self-test.
  friend void app_shell::settings_page(Deskloom& app);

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
