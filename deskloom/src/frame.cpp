// The frame: every component that owns state advances here once per frame, in a fixed order and
// without waiting; the shell is drawn last. The frame also decides when the next one is due, and
// turns a request to close the window into "Stop agents and exit?" while work is running.

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "deskloom.hpp"
#include "manager_host/smoke.hpp"
#include "gui/png.hpp"
#include "plugin_panel_view/panel_images.hpp"
#include "gui/self_test.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "shell/shell.hpp"
#include "shell/terminal_routing.hpp"
#include "clipboard_events/clipboard_events.hpp"
#include "theme/chrome.hpp"

namespace deskloom {

namespace {

constexpr double self_test_screenshot_after = 1.0;
constexpr double self_test_min_seconds = 2.0;
constexpr double self_test_limit_seconds = 8.0;
constexpr double plugin_self_test_limit_seconds = 25.0;
constexpr std::string_view plugin_fixture_name = "panel-fixture";

bool flag_given(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The tab of the plugin the plugin fixture registered: its entry's place in the first workspace,
// once the entry is there with its tab.
std::optional<std::size_t> plugin_fixture_tab(const Deskloom& app) {
  if (app.settings().workspaces.empty()) return std::nullopt;
  const std::vector<storage::WorkspacePlugin>& entries = app.settings().workspaces[0].plugins;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].server.name == plugin_fixture_name && plugin_tools::offers_tab(entries[k])) return k;
  }
  return std::nullopt;
}

// The fixture plugin's tab is the page shown and holds the plugin's view, without an error.
bool plugin_fixture_view_shown(const Deskloom& app) {
  const auto tab = plugin_fixture_tab(app);
  if (!tab || app.shell_state.selected_workspace != 0 || app.shell_state.current_page != page_plugin_tabs + *tab) return false;
  const storage::Workspace& workspace = app.settings().workspaces[0];
  const plugin_panels::Panel* panel = app.plugins.panels().get({workspace.id.value, workspace.plugins[*tab].id});
  return panel && panel->view && panel->error.empty();
}

// The file a self-test's screenshot is written to, chosen by its flags.
std::string_view screenshot_path(const std::vector<std::string>& args) {
  auto given = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (given("--manager-smoke")) return "target/deskloom-manager-smoke.png";
  if (given("--provider-library-smoke")) return "target/deskloom-provider-library-smoke.png";
  if (given("--acp-conversation-smoke")) return "target/deskloom-acp-conversation-smoke.png";
  if (given("--coordination-smoke")) return "target/deskloom-coordination-smoke.png";
  if (given("--conversation-smoke")) return "target/deskloom-conversation-smoke.png";
  return "target/deskloom-smoke.png";
}

// A structured fixture agent answered: its reply reached its transcript.
bool answered(const conversation_view::ChatAgent& agent) {
  if (!agent.latest_reply()) return false;
  for (const auto& row : agent.console.rows()) {
    if (row.author == structured_console::Author::Agent && row.panel == structured_console::Panel::Text &&
        !row.body.empty()) {
      return true;
    }
  }
  return false;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::span<const Deskloom::FrameStep> Deskloom::frame_steps() {
  // The order is the frame's contract: a subsystem that is added takes its step at its own place
  // in this table and moves no other step. Each step belongs to the part named before its colon
  // and calls into that part; the few that cross parts are the application's own.
  static constexpr FrameStep steps[] = {
      {"dictation: frame guard", [](Deskloom& app) { app.dictation_frame.emplace(*app.context); }},
      {"demonstration: script", [](Deskloom& app) { app.demo_.step_script(app.demo_host_, app.context); }},
      {"settings: save results", [](Deskloom& app) { app.step_save_results(); }},
      {"updates: self-update poll",
       [](Deskloom& app) {
         if (!app.in_self_test()) app.updates.poll(*app.context);
       }},
      {"dictation: composer targets", [](Deskloom& app) { app.structured_agents.step_dictation_targets(); }},
      {"shell: resize handles",
       [](Deskloom& app) {
         if (!app.context->shell().is_maximised()) theme::window_resize_handles();
       }},
      {"shell: keyboard routing", [](Deskloom& app) { app.step_route_keys(); }},
      {"shell: paste outcomes",
       [](Deskloom& app) {
         if (auto said = shell::unrouted_paste_sentence(app.context->events().all()))
           app.shell_state.refuse(shell::Refusable::paste, std::move(*said));
       }},
      {"plugins: shared plugin processes",
       [](Deskloom& app) {
         app.plugins.step_processes(app.shell_state.selected_workspace);
         // Pictures of tabs no longer shown give their textures back after a while.
         plugin_panel_view::window_images(*app.context).trim(app.context->now());
       }},
      {"agents: provider discovery result", [](Deskloom& app) { app.step_provider_discovery(); }},
      {"agents: start-up restore", [](Deskloom& app) { app.step_startup_restore(); }},
      {"shell: close request", [](Deskloom& app) { app.step_close_request(); }},
      {"shell: exit confirmation",
       [](Deskloom& app) {
         if (app.forms.exit.confirmation) shell::exit_confirmation(app.forms.exit);
       }},
      {"agents: structured polls", [](Deskloom& app) { app.structured_agents.step_polls(); }},
      {"sign-in: poll and restore",
       [](Deskloom& app) {
         if (app.login) app.login->frame_step(*app.context);
       }},
      {"workspace discovery: account and poll",
       [](Deskloom& app) {
         if (!app.workspace_discovery) return;
         app.workspace_discovery->frame_step(app.login ? app.login->authority() : std::nullopt, app.settings(),
                                             *app.context);
       }},
      {"applications: connections and tool replies",
       [](Deskloom& app) {
         app.applications.frame_step(app.settings(), app.fleet.chat_agents, [&app](const base::Status& finished) {
           if (finished) app.shell_state.succeeded(shell::Refusable::answer_tool_call);
           else app.shell_state.refuse(shell::Refusable::answer_tool_call, finished.error());
         }, *app.context);
       }},
      {"plugins: deferred answers", [](Deskloom& app) { app.plugins.step_jobs(); }},
      {"updates: approved exit", [](Deskloom& app) { app.step_approved_exit(); }},
      {"managers: manager host", [](Deskloom& app) { app.manager_host.step(*app.context, app.shell_state.status); }},
      {"remote host: viewers' requests", [](Deskloom& app) { app.poll_remote_commands(); }},
      {"workspace network: poll and readiness", [](Deskloom& app) { app.step_workspace_network(); }},
      {"tools: tool calls", [](Deskloom& app) { app.tool_dispatch.coordinate(); }},
      {"agents: conversation saving",
       [](Deskloom& app) { app.structured_agents.step_save_conversations(app.shell_state.status); }},
      {"agents: retired structured agents",
       [](Deskloom& app) {
         app.structured_agents.step_retire([&app](std::size_t removed) { app.shell_state.structured_removed(removed); });
       }},
      {"accounts: account upkeep", [](Deskloom& app) { app.switcher.step_upkeep(app.shell_state.status); }},
      {"agents: structured repaint", [](Deskloom& app) { app.structured_agents.step_repaint(*app.context); }},
      {"agents: terminal launch results", [](Deskloom& app) { app.terminals.step_launch_results(); }},
      {"agents: terminal polls", [](Deskloom& app) { app.terminals.step_poll(); }},
      {"maintenance: provider installer", [](Deskloom& app) { app.maintenance.step_installer(); }},
      {"shell: self-test", [](Deskloom& app) { app.step_self_test(); }},
      {"agents: terminal repaint", [](Deskloom& app) { app.terminals.step_repaint(); }},
      {"tasks: a refusal left in another workspace", [](Deskloom& app) { app.tasks.step_workspace(); }},
      {"shell: draw", [](Deskloom& app) { app_shell::draw(app); }},
      {"release notes: window", [](Deskloom& app) { app.step_release_notes(); }},
      {"dictation: end of frame", [](Deskloom& app) { app.dictation_frame.reset(); }},
  };
  return steps;
}

void Deskloom::update(gui::Context& gui_context) {
  context = &gui_context;
  for (const FrameStep& step : frame_steps()) step.run(*this);
  // Keyboard navigation moves focus between widgets; while a terminal holds the keyboard its
  // Tab, arrows and Escape are the terminal's.
  ImGuiIO& io = ImGui::GetIO();
  const bool captured = shell_state.terminal_captured || plugins.terminals().any_focused();
  if (captured) io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  else io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // A captured terminal takes every key of a frame from the input events, in order; the toolkit's
  // fields, which see only each frame's key state, need a frame per key tap.
  gui_context.set_keys_whole(captured && !forms.exit.confirmation && !forms.terminal.open);
}

bool Deskloom::close_requested(gui::Context& gui_context) {
  forms.exit.close_request = true;
  gui_context.request_repaint();
  return false;
}

bool Deskloom::busy() const {
  for (const Agent& agent : fleet.agents) {
    if (agent.running()) return true;
  }
  if (!fleet.pending_launches.empty()) return true;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (!agent.stopped) return true;
  }
  // Connection polls come and go every half second; they alone hold nothing back.
  if (applications.busy()) return true;
  return installer.provider.has_value() || installer.running();
}

// The plugin tab in the main area: (workspace id, plugin entry id).
std::optional<std::pair<std::uint64_t, std::uint64_t>> Deskloom::shown_plugin_tab() const {
  if (shell_state.current_page < page_plugin_tabs || shell_state.selected_workspace >= settings().workspaces.size()) return std::nullopt;
  const storage::Workspace& workspace = settings().workspaces[shell_state.selected_workspace];
  const std::size_t index = shell_state.current_page - page_plugin_tabs;
  if (index >= workspace.plugins.size()) return std::nullopt;
  return std::pair(workspace.id.value, workspace.plugins[index].id);
}

void Deskloom::step_route_keys() {
  if (forms.exit.confirmation || forms.terminal.open) return;
  plugin_terminals::PluginTerminals& tab_terminals = plugins.terminals();
  // A page or dialog over the terminals takes the keys itself: no terminal types them, and Ctrl+C
  // there copies the field's text, not a terminal's selection.
  if (applications.page_open() || shell_state.settings_page_open || forms.workspace.settings_open ||
      forms.folder_picker.path) {
    shell_state.terminal_captured = false;
    tab_terminals.keep_focus_in(std::nullopt);
    return;
  }
  // A plugin tab's terminal that holds the keyboard takes the frame's keys first.
  tab_terminals.keep_focus_in(shown_plugin_tab());
  // A refusal of what was typed or pasted stays in the status line until input reaches a terminal.
  const auto route = [&](terminal::Terminal& terminal, terminal_view::Selection& selection,
                         terminal_view::InputNotice& notice, bool& focus) {
    std::string refusal;
    const bool written = shell::route_terminal_keys(*context, terminal, selection, notice, focus, refusal);
    if (!refusal.empty()) shell_state.refuse(shell::Refusable::terminal_input, std::move(refusal));
    else if (written) shell_state.succeeded(shell::Refusable::terminal_input);
  };
  if (plugin_terminals::Slot* slot = tab_terminals.focused())
    route(slot->terminal, slot->selection, slot->notice, slot->focused);
  if (!shell_state.selected_terminal || *shell_state.selected_terminal >= fleet.agents.size()) {
    shell_state.terminal_captured = false;
    return;
  }
  Agent& agent = fleet.agents[*shell_state.selected_terminal];
  if (shell_state.terminal_view_state.owner != shell_state.selected_terminal) {
    shell_state.terminal_view_state = {};
    shell_state.terminal_view_state.owner = shell_state.selected_terminal;
  }
  if (shell_state.terminal_captured) {
    route(agent.terminal, shell_state.terminal_view_state.selection, shell_state.terminal_view_state.notice,
          shell_state.terminal_captured);
    return;
  }
  terminal_view::Selection& selection = shell_state.terminal_view_state.selection;
  if (!selection.exists()) return;
  if (!clipboard_events::take_copy_request(context->events().all())) return;
  if (!selection.text.empty()) context->shell().copy_text(selection.text);
  else selection.clear();
}

void Deskloom::step_provider_discovery() {
  if (!discovery.rescan_results) return;
  auto received = discovery.rescan_results->try_recv();
  if (received) {
    discovery.providers = std::move(*received);
    discovery.rescan_results.reset();
    return;
  }
  if (received.error() == base::TryRecvError::Closed) {
    discovery.rescan_results.reset();
    shell_state.status = "Provider discovery worker disconnected";
    return;
  }
  context->request_repaint_after(0.100);
}

void Deskloom::step_startup_restore() {
  if (discovery.rescan_results || !persistence || self_test_started) return;
  if (!fleet.restore_queue) {
    // Built once: a saved conversation not marked for restore is forgotten, one whose start-up is
    // disabled stays saved and waits for the user.
    record([](storage::Settings& next) {
      return std::erase_if(next.conversations,
                           [](const storage::ConversationProfile& c) { return !c.runtime.restore; }) > 0;
    });
    fleet.restore_queue.emplace();
    for (const storage::ConversationProfile& profile : settings().conversations) {
      if (!profile.runtime.startup_disabled) fleet.restore_queue->push_back(profile);
    }
  }
  terminals.start_with_app();
  if (fleet.restore_queue->empty()) return;
  // One conversation a frame, and none while an agent is still opening its provider session.
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (!agent.stopped && agent.open_session) return;
  }
  storage::ConversationProfile next = std::move(fleet.restore_queue->front());
  fleet.restore_queue->pop_front();
  const std::optional<std::size_t> selected = shell_state.selected_chat;
  resume_conversation(next);
  shell_state.selected_chat = selected;
  context->request_repaint();
}

void Deskloom::step_close_request() {
  if (!forms.exit.close_request) return;
  forms.exit.close_request = false;
  if (busy() && !forms.exit.approved && !self_test_started) {
    forms.exit.confirmation = true;
    return;
  }
  context->shell().close();
}

void Deskloom::step_workspace_network() {
  if (!workspace_network) return;
  const workspace_network_view::StepInputs inputs{
      .login = login ? &login->controller().state() : nullptr,
      .discovery = workspace_discovery ? &workspace_discovery->controller() : nullptr,
      .revision = managers.revision(),
      .records = managers.state(),
      .local_workspaces = settings().workspaces.size()};
  // A stopped host or viewer takes its sessions' document sources and read snapshots with it (the
  // part's step drops the remote pages' records itself).
  if (workspace_network->step(context->waker(), inputs)) remote_host.forget_sessions();
}

void Deskloom::step_approved_exit() {
  // Application connections wind down first: every connection is disconnected at its host and
  // the window closes once no owner work runs or waits; then an approved update's installer starts.
  if (!forms.exit.confirmation || !forms.exit.shutting_down || forms.exit.approved) return;
  if (applications.winding_down()) {
    context->request_repaint_after(0.05);
    return;
  }
  if (auto launched = updates.launch_approved(); !launched) {
    // The window stays: the update window shows why, and the user may choose again.
    forms.exit.confirmation = false;
    updates.withdraw_approval(launched.error());
    return;
  }
  forms.exit.approved = true;
  forms.exit.close_request = true;
  context->request_repaint();
}

void Deskloom::step_self_test() {
  if (!self_test_started) return;
  if (demo_.on()) return demo_.step_screenshots(*context);
  const double elapsed = seconds_since(*self_test_started);
  const bool plugin_smoke = flag_given(args, "--plugin-smoke");
  if (plugin_smoke) {
    // The registered plugin's tab is shown, and the picture waits for its view.
    if (const auto tab = plugin_fixture_tab(*this)) {
      shell_state.selected_workspace = 0;
      shell_state.current_page = page_plugin_tabs + static_cast<unsigned>(*tab);
    }
  }
  if (!screenshot_requested && elapsed >= self_test_screenshot_after &&
      (!plugin_smoke || plugin_fixture_view_shown(*this))) {
    context->request_screenshot();
    screenshot_requested = true;
  }
  if (auto image = context->take_screenshot()) gui::save_screenshot(screenshot_path(args), *image);
  context->request_repaint_after(0.100);
  if (self_test_reported) return;
  if (elapsed >= self_test_min_seconds && self_test_check()) {
    self_test_reported = true;
    std::string line = "Smoke check passed:";
    if (std::find(args.begin(), args.end(), "--smoke-check") != args.end()) line += " terminal=received:deskloom";
    if (flag_given(args, "--provider-library-smoke")) line += " settings=providers-listed";
    if (flag_given(args, "--manager-smoke")) line += " managers=listed task=todo";
    for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
      line += fmt::format(" {}=replied", conversation_view::provider_label(agent.provider));
    }
    if (plugin_smoke) line += " plugin=tab";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    gui::set_self_test_passed();
    context->shell().close();
  } else if (elapsed >= (plugin_smoke ? plugin_self_test_limit_seconds : self_test_limit_seconds)) {
    self_test_reported = true;
    std::string reason = shell_state.status;
    for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
      if (reason.empty() && !answered(agent)) {
        reason = agent.name + " never answered" + (agent.error.empty() ? "" : ": " + agent.error);
      }
    }
    if (reason.empty()) reason = "terminal never answered";
    std::fprintf(stderr, "Smoke check failed: %s\n", reason.c_str());
    context->shell().close();
  }
}

bool Deskloom::self_test_check() const {
  // The screenshot must be on disk before the window closes.
  if (!screenshot_requested || context->screenshot_requested()) return false;
  if (std::find(args.begin(), args.end(), "--smoke-check") != args.end()) {
    if (fleet.agents.empty()) return false;
    if (fleet.agents.front().terminal.screen().find("received:deskloom") == std::string::npos) return false;
  }
  // The settings page was drawn with the fixture's two providers, neither located, and every
  // account card inside the main area.
  const bool library = flag_given(args, "--provider-library-smoke");
  if (library) {
    if (!frame_marks.contains("application-settings") || !shell_state.settings_page_open || discovery.providers.size() != 2) return false;
    for (const auto& [provider, command] : discovery.providers) {
      if (command) return false;
    }
    const float width = ImGui::GetIO().DisplaySize.x;
    for (const auto& [key, rect] : shell_state.card_rects) {
      if (rect.x1 > width) return false;
    }
  }
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (!answered(agent)) return false;
  }
  const bool managers_listed = flag_given(args, "--manager-smoke");
  // Page 5 lists both roles and the task stands in "todo".
  if (managers_listed && (shell_state.current_page != page_managers || !manager_host::smoke_passed(settings(), managers)))
    return false;
  // The coordination fixture's tool call was answered with the light inspection of its workspace.
  if (std::find(args.begin(), args.end(), "--coordination-smoke") != args.end()) {
    if (fleet.chat_agents.empty()) return false;
    const std::optional<std::string> reply = fleet.chat_agents.front().latest_reply();
    if (!reply || reply->find("Tool deskloom_inspect answered: ") == std::string::npos ||
        reply->find("\"workspace\":") == std::string::npos)
      return false;
  }
  // The plugin fixture's registration answered with a checked panel and its tab, which is shown
  // with the plugin's view.
  if (flag_given(args, "--plugin-smoke")) {
    if (fleet.chat_agents.empty()) return false;
    const std::optional<std::string> reply = fleet.chat_agents.front().latest_reply();
    if (!reply || reply->find(R"("panel":true)") == std::string::npos || reply->find(R"("tab":true)") == std::string::npos)
      return false;
    if (!plugin_fixture_view_shown(*this)) return false;
  }
  return library || managers_listed || !fleet.agents.empty() || !fleet.chat_agents.empty();
}

void Deskloom::step_release_notes() {
  // A workspace of another device takes the whole shell; the notes wait until the local one is back.
  if (workspace_network && !workspace_network->shown_remote().empty()) return;
  const release_notes::Outcome outcome =
      release_notes::window(release_notes, settings().release_notes_seen, ImGui::GetIO().DisplaySize.y,
                            shell::title_bar_height);
  if (outcome.show_all) release_notes.show_all();
  if (outcome.dismissed) dismiss_release_notes();
}

void Deskloom::dismiss_release_notes() {
  release_notes.close();
  auto saved = commit(
      [](storage::Settings& next) -> base::Result<bool> {
        if (next.release_notes_seen == program_version) return false;
        next.release_notes_seen = std::string(program_version);
        return true;
      },
      saved_outside_self_test("Could not save workspace: "));
  if (saved) shell_state.succeeded(shell::Refusable::dismiss_release_notes);
  else shell_state.refuse(shell::Refusable::dismiss_release_notes, saved.error());
}

}  // namespace deskloom
