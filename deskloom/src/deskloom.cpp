// The application object: construction in its fixed order, the explicit teardown, saving and
// provider discovery.

#include "deskloom.hpp"
#include "manager_host/smoke.hpp"
#include "base/build_paths.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/json/json.hpp"
#include "conversation_view/processes_list.hpp"
#include "providers/discovery.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"
#include "workspace_network/workspace_network.hpp"

namespace deskloom {

namespace {

std::function<void(std::string_view)>& teardown_observer() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [wanted](const std::string& a) { return a == wanted; });
}

// Any argument that merely contains "smoke", a folder name included.
bool mentions_smoke(const std::vector<std::string>& args) {
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [](const std::string& a) { return a.find("smoke") != std::string::npos; });
}

std::string current_folder() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

}  // namespace

void set_teardown_observer(std::function<void(std::string_view)> observer) {
  teardown_observer() = std::move(observer);
}

std::string script_interpreter() {
  std::error_code missing;
  return std::filesystem::exists("/usr/bin/python3", missing) ? "/usr/bin/python3" : "python3";
}

Deskloom::Deskloom(gui::Context& gui_context, StartOptions options)
    : context(&gui_context),
      updates(options.update_source ? std::move(*options.update_source) : app_updates::built_in_source()),
      args(std::move(options.args)),
      settings_file(std::move(options.settings_file)),
      demo_(native_demo::enabled(args), options.demo_clock, options.demo_provider.value_or(std::string())) {
  if (options.provider_sources) maintenance.sources = std::move(*options.provider_sources);
  identity_source_ = std::move(options.identity_source);
  if (options.speech_source) dictation::model::set_source(std::move(*options.speech_source));
  application_options_ = std::move(options.application_connections);
  saves_awaited = options.saves_awaited;
  construct(gui_context);
  // After sign-in and discovery: the network reads both every frame, and the host's request loop
  // drains the requests its sessions hand over. The gateway is trusted as the sign-in is.
  workspace_network.emplace(std::move(options.workspace_network),
                            identity_source_ ? identity_source_->trust_anchors : std::nullopt);
  remote_host.attach_network(&workspace_network->network());
  remote_host.set_builders(remote_host::document_builders([this] { return remote_parts().live; }));
  remote_actions.set_provider_document([this](base::WorkspaceId workspace, std::uint64_t agent) {
    return remote_document(workspace, {workspace_document::surface::Provider{agent}});
  });
  // Only a host whose manager state is written admits commands, and only it needs the key.
  if (persistence && !in_self_test() && !demo_.on())
    remote_host.load_ledger_key(options.ledger_key ? std::move(options.ledger_key) : remote_host::native_ledger_key());
}

void Deskloom::construct(gui::Context& gui_context) {
  // 1. The look.
  theme::apply(gui_context.imgui());

  // 2. The settings; a document that cannot be read is never written in this run.
  auto loaded = settings_file ? storage::Settings::load_with_migration_from(*settings_file)
                              : storage::Settings::load_with_migration();
  if (!loaded) {
    settings_ = storage::Settings::default_settings();
    persistence = false;
    shell_state.status = "Settings were not loaded: " + loaded.error() +
             ". Saving and manager actions are disabled to preserve the original file.";
  } else {
    settings_ = std::move(loaded->settings);
    persistence = true;
    if (loaded->migrated) {
      auto saved = settings_file ? settings_.save_to(*settings_file) : settings_.save();
      if (!saved) {
        persistence = false;
        shell_state.status = "Identity migration could not be committed: " + saved.error() +
                 ". Manager actions and saving are disabled.";
      }
    }
  }

  // The writer of every later save. Without its thread the saves are written on the frame.
  if (persistence) {
    if (auto writer = storage::SettingsWriter::start(); writer) {
      settings_writer = std::move(*writer);
      settings_writer.set_on_ack([waker = gui_context.waker()] { waker.wake(); });
    } else {
      std::fprintf(stderr, "%s\n", writer.error().c_str());
    }
  }

  // 3. Application connections: every problem becomes a notice on the connections page. Nothing
  // is written while the settings could not be loaded.
  {
    std::vector<std::uint64_t> workspace_ids;
    for (const storage::Workspace& workspace : settings_.workspaces) workspace_ids.push_back(workspace.id.value);
    application_desktop::LoadOptions load = application_options_ ? std::move(*application_options_)
                                                                  : application_desktop::LoadOptions{};
    application_options_.reset();
    load.saving = load.saving && persistence && !demo_.on();
    // Their workers' answers ask for a frame soon: most are the connections' polls, twice a second
    // for each workspace while frames run, which mostly change nothing on screen.
    applications.load(workspace_ids, std::move(load), [waker = gui_context.waker()] { waker.wake_soon(); });
  }
  // 4–5. Workspace discovery is decided before the sign-in, which asks for the discovery and
  // transport scopes only when discovery is configured. A test build's identity service and its
  // discovery service are trusted through the same authorities.
  {
    auto start = workspace_discovery_view::discovery_start(
        settings_file, persistence, mentions_smoke(args),
        identity_source_ ? identity_source_->trust_anchors : std::nullopt);
    login.emplace(identity_source_, start.config.has_value());
    workspace_discovery.emplace(std::move(start.config), std::move(start.journal_path));
  }

  // 6. Initial values of the remaining members.
  forms.terminal.folder = current_folder();
  for (Provider provider : provider_catalog::all) discovery.providers.emplace_back(provider, std::nullopt);

  // 7. The manager host writes only for a persistent run that is not a self-test.
  managers = manager_runtime::Managers::load(persistence && !mentions_smoke(args));

  // 8. The plan catalogue comes with its subsystem.

  // 9. Plan files left by task-field moves that were never recorded, offered on the task board.
  {
    std::vector<std::pair<base::WorkspaceId, std::string>> folders;
    for (const storage::Workspace& workspace : settings_.workspaces) folders.emplace_back(workspace.id, workspace.directory);
    managers.detect_field_move_orphans(folders);
  }

  // 10. Provider discovery.
  rescan();

  // 11. Tab manifests.
  plugins.sync_tab_manifests_at_start(mentions_smoke(args));

  // 12. Self-test fixtures.
  prepare_self_test_fixtures();

  // 13. The offline demonstration replaces what was loaded by its seed.
  if (demo_.on()) demo_.setup(demo_host_);

  // 14. Unseen release notes: never in a run that does not save, nor in a self-test.
  release_notes.open_at_start(settings().release_notes_seen, persistence, self_test_started.has_value());

  // 15. The workspace and room shown when the window last closed, or the first.
  reopen_view();
}

void Deskloom::reopen_view() {
  const std::vector<storage::Workspace>& workspaces = settings().workspaces;
  for (std::size_t w = 0; settings().selected_workspace && w < workspaces.size(); ++w) {
    if (workspaces[w].id != *settings().selected_workspace) continue;
    shell_state.selected_workspace = w;
    shell_state.selected_room = 0;
    const std::vector<base::GroupId>& rooms = workspaces[w].group_ids;
    for (std::size_t r = 0; settings().selected_room && r < rooms.size(); ++r) {
      if (rooms[r] == *settings().selected_room) shell_state.selected_room = r;
    }
    break;
  }
  view_at_start = shown_view();
}

std::pair<std::optional<base::WorkspaceId>, std::optional<base::GroupId>> Deskloom::shown_view() const {
  const std::vector<storage::Workspace>& workspaces = settings().workspaces;
  if (shell_state.selected_workspace >= workspaces.size()) return {};
  const storage::Workspace& shown = workspaces[shell_state.selected_workspace];
  if (shell_state.selected_room >= shown.group_ids.size()) return {shown.id, std::nullopt};
  return {shown.id, shown.group_ids[shell_state.selected_room]};
}

void Deskloom::save_view_at_exit() {
  // The view the window opened on, unchanged, needs no write: the next start finds it again.
  const auto now = shown_view();
  if (!persistence || self_test_started || !now.first || now == view_at_start) return;
  settings_.selected_workspace = now.first;
  settings_.selected_room = now.second;
  save();
}

void Deskloom::prepare_self_test_fixtures() {
  const std::string fixtures = std::string(build_paths::source_dir()) + "/runtime";
  // A fixture agent speaks its provider's real protocol from a script, with no model behind it.
  auto fixture_agent = [&](structured::ProviderKind provider, std::string name, std::vector<std::string> script,
                           std::string prompt) {
    self_test_started = Clock::now();
    forms.terminal.save_profile = false;
    const providers::Command command{script_interpreter(), std::move(script)};
    const base::GroupId room = settings().workspaces.empty() || settings().workspaces[0].group_ids.empty()
                                   ? base::GroupId{}
                                   : settings().workspaces[0].group_ids[0];
    conversation_view::ChatAgent agent =
        conversation_view::ChatAgent::start(provider, std::move(name), 0, room, command, fixtures, {});
    agent.open_session = true;
    tool_dispatch.arm_tool_bridge(agent);
    agent.queued_prompt = std::move(prompt);
    fleet.chat_agents.push_back(std::move(agent));
    shell_state.selected_chat = 0;
  };
  if (has_argument(args, "--smoke-check")) {
    self_test_started = Clock::now();
    forms.terminal.save_profile = false;
    forms.terminal.command = "/bin/sh";
    forms.terminal.args = format_form_args({"-c", std::string(smoke_script)});
    launch();
    if (!fleet.agents.empty()) {
      if (auto written = fleet.agents.back().terminal.write("deskloom\n"); !written) shell_state.status = written.error();
    }
  }
  if (has_argument(args, "--provider-library-smoke")) {
    self_test_started = Clock::now();
    shell_state.settings_page_open = true;
    discovery.providers = {{Provider::Kiro, std::nullopt}, {Provider::Cursor, std::nullopt}};
    discovery.rescan_results.reset();
  }
  if (has_argument(args, "--manager-smoke")) {
    // Two managers and one task, held read-only.
    self_test_started = Clock::now();
    shell_state.current_page = page_managers;
    shell_state.selected_workspace = 0;
    auto fixture = manager_host::smoke_fixture(settings().workspaces.empty() ? nullptr : &settings().workspaces[0]);
    if (fixture) {
      managers.adopt(std::move(*fixture));
      managers.hold_read_only("Read-only GUI fixture: no settings or manager-state writes, no model calls");
    } else {
      shell_state.status = "Manager fixture failed: " + fixture.error();
    }
  }
  const bool coordination_smoke = has_argument(args, "--coordination-smoke");
  if (has_argument(args, "--conversation-smoke") || coordination_smoke) {
    fixture_agent(structured::ProviderKind::Codex, "Protocol fixture · no model",
                  {fixtures + "/tests/fixture_app_server.py"}, coordination_smoke ? "coordinate" : "hello");
  }
  if (coordination_smoke) {
    // The agent calls the first tool it was offered, answered by the coordination tools.
    fleet.chat_agents.back().coordination = true;
    discovery.providers = {{Provider::Codex, providers::Command{script_interpreter(), {fixtures + "/tests/fixture_app_server.py"}}}};
    discovery.rescan_results.reset();
  }
  if (has_argument(args, "--acp-conversation-smoke")) {
    fixture_agent(structured::ProviderKind::Kiro, "Kiro ACP fixture · no model",
                  {fixtures + "/tests/fixture_acp_server.py", "--mode", "kiro"}, "hello");
  }
  if (has_argument(args, "--plugin-smoke") && !settings().workspaces.empty()) {
    // The fixture agent's workspace (the first, shown until the view is reopened) works in the
    // fixture folder with none of its plugins; the agent registers the panel fixture there.
    self_test_started = Clock::now();
    base::ignore(commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          next.workspaces[0].directory = fixtures;
          next.workspaces[0].plugins.clear();
          return true;
        },
        SavePolicy{.unsaved = true}));
    fixture_agent(structured::ProviderKind::Codex, "Plugin fixture · no model",
                  {fixtures + "/tests/fixture_app_server.py"}, "plugin");
  }
}

Deskloom::~Deskloom() { release_members(); }

void Deskloom::release_members() {
  auto released = [](std::string_view name) {
    if (teardown_observer()) teardown_observer()(name);
  };
  // The sign-in first: every authority it issued turns stale before anything else goes.
  login.reset();
  released("login");
  // Moves the generation on and offers the worker its stop; the worker is never waited for.
  workspace_discovery.reset();
  released("workspace_discovery");
  // Stops hosting and viewing and waits for the session threads to end (see the part). The
  // request loop keeps the requests it holds but asks the network nothing more.
  remote_host.attach_network(nullptr);
  workspace_network.reset();
  released("workspace_network");
  frame_marks.clear();
  released("frame_marks");
  account_upkeep.session_api_keys.clear();
  for (base::SecretText& input : account_upkeep.api_key_inputs) input.clear();
  // A key field still being edited keeps its text in the toolkit's edit state.
  if (context) theme::forget_secret_edit(context->imgui());
  released("session_api_keys");
  shell_state.terminal_adopt.reset();
  released("terminal_adopt");
  managers = manager_runtime::Managers{};
  released("managers");
  // A worker still starting a process finds its channel closed and drops the terminal it made.
  fleet.pending_launches.clear();
  released("pending_launches");
  // Every change was saved when it was made; only the view shown at exit is written here.
  save_view_at_exit();
  // The last save lands before the settings go.
  settings_writer.finish();
  pending_saves.clear();
  settings_ = storage::Settings{};
  released("settings");
  // Each agent's terminal kills its process group.
  fleet.agents.clear();
  released("agents");
  // Each structured agent ends its provider process; a Codex start still running drops its own.
  fleet.chat_agents.clear();
  released("chat_agents");
  fleet.restore_queue.reset();
  shell_state.rename.reset();
  discovery.providers.clear();
  discovery.rescan_results.reset();
  released("rescan_results");
  shell_state.pending_room_move.reset();
  released("pending_room_move");
  // Every worker the object started has lost its receiver by now; each ends with its current
  // step (a scan, a probe, a process start) and is waited for, so none outlives the object.
  workers.join_all();
}

void Deskloom::save() {
  // The demonstration's settings are its seed, never the profile's: nothing of it is written.
  if (!persistence || demo_.on()) return;
  if (auto saved = queue_save(std::nullopt, "Could not save workspace: "); !saved) shell_state.status = saved.error();
}

base::Status Deskloom::queue_save(std::optional<storage::Settings> before, std::string_view failed, bool awaited) {
  std::filesystem::path path;
  if (settings_file) {
    path = *settings_file;
  } else if (auto located = storage::settings_path(); located) {
    path = std::move(*located);
  } else {
    if (before) settings_ = std::move(*before);
    return base::fail(std::string(failed) + located.error());
  }
  const bool puts_back = before.has_value();
  storage::SaveRequest request{
      .round = save_round, .puts_back_on_failure = puts_back, .path = std::move(path), .settings = settings_};
  auto queued = settings_writer.queue(std::move(request));
  if (!queued) {
    // No writer: the save runs here, as it did before the writer existed.
    auto saved = settings_file ? settings_.save_to(*settings_file) : settings_.save();
    if (saved) return base::ok();
    if (before) settings_ = std::move(*before);
    return base::fail(std::string(failed) + saved.error());
  }
  pending_saves.push_back({*queued, std::move(before), std::string(failed)});
  if (!saves_awaited && !awaited) return base::ok();
  const std::uint64_t sequence = *queued;
  base::Status outcome = base::ok();
  for (const storage::SaveAck& ack : settings_writer.wait_for(sequence)) {
    if (ack.sequence == sequence && !ack.outcome) outcome = base::fail(std::string(failed) + ack.outcome.error());
    take_save_ack(ack, sequence);
  }
  return outcome;
}

void Deskloom::take_save_ack(const storage::SaveAck& ack, std::optional<std::uint64_t> reported) {
  // An acknowledgement of a save dropped with the failure before it finds nothing to take.
  if (pending_saves.empty() || pending_saves.front().sequence != ack.sequence) return;
  PendingSave save = std::move(pending_saves.front());
  pending_saves.pop_front();
  if (ack.outcome) return;
  if (reported != ack.sequence) shell_state.status = save.failed + ack.outcome.error();
  if (!save.before) return;
  // The change is put back, with every later one made on top of it: the writer drops those.
  settings_ = std::move(*save.before);
  pending_saves.clear();
  ++save_round;
  shell_state.keep_selection_in(settings_.workspaces);
}

void Deskloom::settle_saves() {
  if (pending_saves.empty()) return;
  for (const storage::SaveAck& ack : settings_writer.wait_for(pending_saves.back().sequence))
    take_save_ack(ack, std::nullopt);
}

void Deskloom::step_save_results() {
  for (const storage::SaveAck& ack : settings_writer.poll()) take_save_ack(ack, std::nullopt);
}

base::Status Deskloom::commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                              const SavePolicy& policy) {
  storage::Settings before = settings_;
  auto changed = change(settings_);
  if (!changed) {
    settings_ = std::move(before);
    return base::fail(changed.error());
  }
  if (!*changed) return base::ok();
  if (policy.unsaved || (policy.unsaved_in_self_test && self_test_started)) return base::ok();
  if (!persistence) {
    switch (policy.unloaded) {
      case SavePolicy::Unloaded::KeepUnsaved: return base::ok();
      case SavePolicy::Unloaded::Refuse:
        settings_ = std::move(before);
        return base::fail(std::string(policy.refusal));
      case SavePolicy::Unloaded::Write: break;
    }
  }
  if (demo_.on()) return base::ok();
  return queue_save(std::move(before), policy.failed, policy.awaited);
}

void Deskloom::record(const std::function<bool(storage::Settings&)>& change) {
  // No copy to put back: a failed save keeps the change, which the next save carries.
  if (change(settings_)) save();
}

void Deskloom::rescan() {
  if (discovery.rescan_results) return;
  using List = std::vector<std::pair<Provider, std::optional<providers::Command>>>;
  auto [sender, receiver] = base::unbounded<List>();
  auto started = workers.start("discovery", [sender = std::move(sender)]() mutable {
    List list;
    for (Provider provider : provider_catalog::all) list.emplace_back(provider, providers::discover(provider));
    // A window that no longer waits for the scan has dropped its receiver: nothing to tell.
    base::ignore(sender.send(std::move(list)));
  });
  // Without a worker the receiver reports the scan as gone and the next frame may ask again.
  if (!started) shell_state.status = "Provider discovery could not start: " + started.error();
  discovery.rescan_results = std::move(receiver);
}

// The shell's entries into the agents' parts: each reads the shell's form and selection, asks the
// part, and shows the outcome.
void Deskloom::launch() {
  // A refusal is shown in the dialog beside "Launch" and in the status line.
  const auto refuse = [&](std::string sentence) {
    forms.terminal.refusal = sentence;
    shell_state.refuse(shell::Refusable::launch, std::move(sentence));
  };
  auto arguments = parse_form_args(forms.terminal.args);
  if (!arguments) {
    refuse("Arguments must be a JSON array of strings: " + arguments.error());
    return;
  }
  auto launched = terminals.launch_terminal_at(
      shell_state.selected_workspace, shell_state.selected_room, forms.terminal.name, forms.terminal.command,
      std::move(*arguments), forms.terminal.save_profile, forms.terminal.save_profile && forms.terminal.start_with_app,
      forms.terminal.account, forms.terminal.own_history);
  if (!launched) {
    refuse(launched.error());
    return;
  }
  shell_state.succeeded(shell::Refusable::launch);
  forms.terminal.refusal.clear();
  forms.terminal.open = false;
  forms.terminal.name = terminals.suggested_name();
}

void Deskloom::processes_page() {
  std::vector<conversation_view::TerminalProcess> terminals;
  terminals.reserve(fleet.agents.size());
  for (const Agent& agent : fleet.agents) terminals.push_back({agent.name, agent.workspace, agent.running()});
  const auto picked = conversation_view::processes_list(shell_state.selected_workspace, terminals, fleet.chat_agents,
                                                        shell_state.shell_layout.process_rows);
  if (!picked) return;
  if (const auto* terminal = std::get_if<conversation_view::PickTerminal>(&*picked)) {
    shell_state.selected_terminal = terminal->index;
    shell_state.selected_chat.reset();
  } else {
    shell_state.selected_chat = std::get<conversation_view::PickConversation>(*picked).index;
    shell_state.selected_terminal.reset();
  }
  shell_state.terminal_captured = false;
}

void Deskloom::start_structured(structured::ProviderKind provider) {
  auto started =
      structured_agents.start_structured_at(provider, shell_state.selected_workspace, shell_state.selected_room,
                                            forms.terminal.account);
  if (!started) {
    shell_state.refuse(shell::Refusable::start_conversation, started.error());
    // The settings page, where tools are installed and located, comes with its own subsystem.
    return;
  }
  shell_state.succeeded(shell::Refusable::start_conversation);
  shell_state.selected_chat = structured_agents.chat_index(*started);
  shell_state.selected_terminal.reset();
  shell_state.terminal_captured = false;
}

void Deskloom::resume_conversation(const storage::ConversationProfile& profile) {
  auto attached = structured_agents.attach_conversation_at(profile, true);
  if (!attached) {
    shell_state.refuse(shell::Refusable::resume_conversation, attached.error());
    return;
  }
  shell_state.succeeded(shell::Refusable::resume_conversation);
  shell_state.selected_chat = structured_agents.chat_index(*attached);
  shell_state.selected_terminal.reset();
}

base::Status Deskloom::remove_terminal_at(std::size_t index) {
  auto removed = terminals.remove_terminal_at(index);
  if (removed) shell_state.terminal_removed(index);
  return removed;
}

// The workspace dialogs' confirmations cross parts: the rooms and workspaces, and the launches
// of "Launch local agent process".
void Deskloom::run_dialog_action(const shell::DialogAction& action) {
  if (std::holds_alternative<shell::CreateWorkspace>(action)) {
    rooms.create_workspace_from_inputs();
  } else if (std::holds_alternative<shell::SaveWorkspaceSettings>(action)) {
    rooms.save_workspace_settings();
  } else if (const auto* deletion = std::get_if<shell::DeleteWorkspace>(&action)) {
    if (auto deleted = rooms.delete_workspace_at(deletion->workspace); !deleted) {
      shell_state.refuse(shell::Refusable::delete_workspace, deleted.error());
      // The blockers live on the managers' board: show it.
      if (deleted.error().starts_with("Remove manager roles/templates")) shell_state.current_page = page_manager_tasks;
    } else {
      shell_state.succeeded(shell::Refusable::delete_workspace);
    }
  } else if (const auto* room = std::get_if<shell::DeleteRoom>(&action)) {
    if (room->workspace >= settings().workspaces.size() ||
        room->room >= settings().workspaces[room->workspace].group_ids.size()) {
      return;
    }
    const base::GroupId id = settings().workspaces[room->workspace].group_ids[room->room];
    rooms.remove_room(room->workspace, room->room);
    // The confirmation closes once the room is gone; a refusal keeps it open beside its reason.
    const auto& ids = settings().workspaces[room->workspace].group_ids;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) forms.pending.room_deletion.reset();
  } else if (std::holds_alternative<shell::LaunchTerminals>(action)) {
    const std::string base = forms.terminal.name;
    const int count = std::clamp(forms.terminal.terminal_count, 1, 32);
    for (int i = 1; i <= count; ++i) {
      forms.terminal.name = count == 1 ? base : base + " " + std::to_string(i);
      const std::size_t before = fleet.pending_launches.size();
      launch();
      // A refusal stops the remaining launches; the reason is in the status line.
      if (fleet.pending_launches.size() <= before) break;
    }
  }
}

}  // namespace deskloom
