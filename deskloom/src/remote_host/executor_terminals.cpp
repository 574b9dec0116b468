// Terminal, plugin tab and connection actions. Terminal input and output travel through the
// terminal's own queues, so a request that reached a terminal and then failed is uncertain; the
// outcome sentences say that output is observed separately.

#include <algorithm>
#include <chrono>

#include "application_desktop/applications.hpp"
#include "base/text.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "remote_host/executor_shared.hpp"

namespace remote_host::detail {

namespace {

constexpr std::string_view accepted = "Terminal operation accepted by the host; process output is observed separately";
// Given to hold_remote_size after each successful remote resize, so every further resize passes
// the full 120 seconds again.
constexpr auto remote_size_hold = std::chrono::seconds(120);

// Gives a position in fleet().agents, not an identifier. Both workspace and identifier must match,
// so a terminal in another workspace is not found. The position holds only while the agents keep
// their order.
std::optional<std::size_t> terminal_agent_at(const Workplace& app, std::size_t workspace, std::uint64_t terminal) {
  for (std::size_t i = 0; i < app.fleet().agents.size(); ++i) {
    const deskloom::Agent& agent = app.fleet().agents[i];
    if (agent.workspace == workspace && agent.terminal.id() == terminal) return i;
  }
  return std::nullopt;
}

// A failed stop had already been handed to the terminal, so it is reported as uncertain and not as
// refused.
ExternalResult terminal_written(const base::Status& done) {
  if (!done) return uncertain(done.error());
  return std::string(accepted);
}

// Beyond its bound the terminal takes none of the input, so the host knows nothing was written;
// any other failure of the write may have left part of it written.
ExternalResult write_input(terminal::Terminal& target, const wc::TerminalInput& input, std::string_view done) {
  // The view borrows the action's bytes without copying, and its explicit length keeps zero bytes
  // inside the input.
  const std::string_view bytes(reinterpret_cast<const char*>(input.bytes.data()), input.bytes.size());
  // Only input strictly longer than max_input_bytes is refused; a failure at exactly the bound, or
  // below it, is uncertain.
  if (auto written = target.write(bytes); !written)
    return bytes.size() > terminal::max_input_bytes ? refused(written.error()) : uncertain(written.error());
  return std::string(done);
}

// A plugin tab's terminal takes input only; its tab's view decides when it runs. It must belong to
// the admitted workspace: found by identifier alone, input could reach another workspace's tab.
ExternalResult plugin_terminal(Call& call, const wc::Terminal& action) {
  auto found = call.app.plugins().terminals().by_id(action.terminal);
  // An unknown identifier and one that belongs to another workspace get the same sentence.
  if (!found || found->first->workspace != call.workspace.value)
    return refused("Terminal is outside this workspace or no longer active");
  const auto* input = std::get_if<wc::TerminalInput>(&action.action);
  if (!input) return refused("Plugin terminals accept input only; the plugin's view decides when they run");
  return write_input(found->second->terminal, *input, "Input delivered to the plugin terminal");
}

// Edits the name and then the room, as two separate saves. Every check comes before the rename, so
// those refusals leave both untouched. `at` is the workspace's position and `index` the agent's.
ExternalResult terminal_metadata(Call& call, std::size_t at, std::size_t index, const wc::TerminalMetadata& meta) {
  if (!call.app.persistent()) return refused("Host settings storage is unavailable");
  const deskloom::Agent& agent = call.app.fleet().agents[index];
  const storage::Workspace& place = call.app.settings().workspaces[at];
  // The sender names rooms by group identifier while the agent holds a position. A position past
  // the end of group_ids reads as group 0, so the comparison never indexes out of range.
  const std::uint64_t current_group = agent.room < place.group_ids.size() ? place.group_ids[agent.room].value : 0;
  if (agent.name != meta.expected_name || current_group != meta.expected_group)
    return refused("Terminal name or room changed; refresh before editing");
  const auto destination = room_at(place, meta.group);
  if (!destination) return refused("Destination room no longer exists");
  const bool moves = *destination != agent.room;
  if (moves) {
    // A room without a seats entry counts as having none and refuses the move. With 4 seats, 3
    // occupied desks let the terminal in and 4 refuse it. An edit that keeps the room skips this,
    // so a terminal in a full room can still be renamed.
    const std::uint64_t seats = *destination < place.seats.size() ? place.seats[*destination] : 0;
    if (call.app.occupied_desks(at, *destination) >= seats) return refused("Add a desk before moving this terminal");
  }
  // The trimmed name is kept because the profile search below compares against it once the rename
  // is done.
  const std::string name(base::text::trim(meta.name));
  if (auto renamed = call.app.apply_agent_name(false, index, at, meta.expected_name, name); !renamed) {
    // The opening words of the error are what tell a failed save from a rejected name. The wording
    // in apply_agent_name must keep this prefix, or a failed save would be reported as a refusal.
    if (renamed.error().starts_with("Could not save")) return uncertain(renamed.error());
    return refused(renamed.error());
  }
  if (moves) {
    call.app.fleet().agents[index].room = *destination;
    auto saved = call.app.commit(
        [&](storage::Settings& settings) -> base::Result<bool> {
          // The saved terminal of this workspace with the agent's (new) name moves with it.
          for (storage::LaunchProfile& profile : settings.profiles) {
            // Only the first matching profile moves. When none matches, the change still succeeds
            // and the new room is held by the fleet's agent alone.
            if (profile.workspace == at && profile.name == name) {
              profile.group = *destination;
              break;
            }
          }
          return true;
        },
        "Host settings storage is unavailable");
    // The rename has already gone through here, so a refusal would wrongly tell the sender that
    // nothing changed.
    if (!saved) return uncertain(saved.error());
  }
  return std::string("Host updated terminal name and room");
}

}  // namespace

ExternalResult start_terminal(Call& call, const wc::StartTerminal& action) {
  const auto start = start_place(call, action.expected_revision, action.group);
  // start_place has already worded the failure, so it is passed on as it stands.
  if (!start) return start.error();
  const auto [at, room] = *start;
  if (auto launched = call.app.launch_terminal_at(at, room, action.name, action.executable, action.args, action.save);
      !launched)
    return refused(launched.error());
  return std::string("Host terminal launch queued; process creation and errors are observed separately");
}

// Looks for the identifier among the workspace's agents first and hands anything else, a vanished
// workspace included, to the plugin terminals, which accept or refuse it. For an agent's terminal,
// each kind of action is tested in turn.
ExternalResult terminal(Call& call, const wc::Terminal& action) {
  const auto at = workspace_at(call.app, call.workspace);
  const auto index = at ? terminal_agent_at(call.app, *at, action.terminal) : std::nullopt;
  if (!index) return plugin_terminal(call, action);
  deskloom::Agent& agent = call.app.fleet().agents[*index];
  if (const auto* activity = std::get_if<wc::TerminalActivity>(&action.action)) {
    // Works directly on the agent's activity and hands over the value the sender expected to find;
    // no settings are committed on this path.
    if (auto updated = workspace_commands::update_terminal_activity(agent.activity, activity->expected, activity->value);
        !updated)
      return refused(updated.error());
    return std::string(accepted);
  }
  if (const auto* meta = std::get_if<wc::TerminalMetadata>(&action.action))
    return terminal_metadata(call, *at, *index, *meta);
  if (std::holds_alternative<wc::TerminalRestart>(action.action)) {
    if (auto restarted = call.app.restart_terminal_at(*index); !restarted) return refused(restarted.error());
    return std::string("Host terminal restarted with its saved launch configuration");
  }
  if (std::holds_alternative<wc::TerminalRemove>(action.action)) {
    if (auto removed = call.app.remove_terminal_at(*index); !removed) return refused(removed.error());
    return std::string("Stopped terminal removed from host campus");
  }
  if (const auto* input = std::get_if<wc::TerminalInput>(&action.action))
    return write_input(agent.terminal, *input, accepted);
  if (const auto* size = std::get_if<wc::TerminalResize>(&action.action)) {
    // The hold follows only a resize that succeeded; a failed one returns before it.
    if (auto resized = agent.terminal.resize(size->rows, size->cols); !resized) return uncertain(resized.error());
    agent.terminal.hold_remote_size(remote_size_hold);
    return std::string(accepted);
  }
  // Stop is whatever remains after the tests above. A new kind of terminal action needs its own
  // branch before this line, or it would stop the terminal.
  return terminal_written(agent.terminal.stop());
}

// Opens the plugin's panel if needed, restarts it if it is dead, then turns the action into a
// prompt request and sends it. The panel is looked up by key after each call that could have
// replaced or closed it.
ExternalResult plugin_panel(Call& call, const wc::PluginPanel& action) {
  constexpr std::string_view gone = "Workspace is no longer available";
  constexpr std::string_view not_open = "Plugin panel is not open";
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused(gone);
  const auto& entries = call.app.settings().workspaces[*at].plugins;
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const storage::WorkspacePlugin& p) {
    // A plugin known only by its web address passes this test and is then refused below for having
    // no server command, which gives the sender a more exact reason.
    return p.id == action.plugin && p.enabled && (p.panel || !p.url.empty()) && !plugin_tools::lacks_panel_tool(p);
  });
  if (entry == entries.end()) return refused("This plugin has no workspace tab");
  if (entry->server.command.empty()) return refused("A web page tab takes no actions from a remote viewer");
  const plugin_panels::Key key{call.workspace.value, action.plugin};
  const std::string folder = call.app.settings().workspaces[*at].directory;
  plugin_panels::Panels& panels = call.app.plugins().panels();
  plugin_panels::Panel& opened = panels.open(key, entry->server, folder);
  // A stopped panel that is still busy is not counted as dead, but an ended worker is, busy or
  // not.
  const bool dead = (!opened.busy && opened.stopped()) || opened.worker_ended();
  if (dead) {
    panels.restart(key, folder);
    // On a dead panel an empty action means restart and nothing more. A named action carries on to
    // the restarted panel, and an empty one on a live panel is sent as a request with no action
    // set.
    if (action.action.empty()) return std::string("Plugin restarted");
  }
  // Looked up afresh, since `opened` may not outlive the restart.
  plugin_panels::Panel* panel = panels.get_mut(key);
  if (!panel) return refused(not_open);
  if (panel->busy) return refused("The plugin is still answering the previous request");
  plugin_panel::Request request;
  if (!action.action.empty()) request.action = action.action;
  request.form = action.form;
  if (!workspace_at(call.app, call.workspace)) return refused(gone);
  auto forwarded = call.app.plugin_prompt_request(call.workspace.value, request);
  // The pointer from before the prompt request may be stale, so it is fetched again before the
  // error or the request is stored through it.
  panel = panels.get_mut(key);
  if (!panel) return refused(not_open);
  if (!forwarded) {
    // A prompt that could not be sent is the panel's error, as on the desktop, for every viewer.
    panel->error = forwarded.error();
    ++panel->revision;
    return refused(forwarded.error());
  }
  panel->send(std::move(*forwarded));
  return std::string("Request sent to the plugin");
}

ExternalResult register_connection(Call& call, const wc::RegisterConnection& action) {
  auto config = base::json::from_value<application_desktop::ConnectionConfig>(action.config.value);
  if (!config) return refused("Invalid connection metadata");
  // The configuration comes from the sender and names its own workspace, which must be the one the
  // call was admitted for.
  if (config->workspace_id != call.workspace.value) return refused("Connection metadata is outside this workspace");
  // Grants are checked against the saved managers, whereas the workspace actions use the current
  // state.
  const manager::ManagerSnapshot& committed = call.app.managers().saved();
  for (const auto* list : {&config->allowed_agents, &config->denied_agents}) {
    for (std::uint64_t agent : *list) {
      // One unregistered agent in either list, allowed or denied, refuses the whole connection;
      // empty lists pass.
      if (!registered(committed, call.workspace, agent)) return refused("Connection agent grant is outside this workspace");
    }
  }
  application_desktop::Applications* owner = call.app.applications().owner();
  if (!owner) return refused("Application connections are unavailable");
  if (auto added = owner->add_connection(std::move(*config)); !added) return refused(added.error());
  return std::string(
      "Host registered disconnected connection metadata; persistence and lifecycle outcomes appear in the connection "
      "view");
}

}  // namespace remote_host::detail
