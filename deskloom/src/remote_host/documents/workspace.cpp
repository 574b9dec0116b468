// The workspace summary document and its plain rows: saved conversations, launch profiles and
// provider sessions with the tokens that name their stored content, the terminals, the tab
// plugins, the discovered providers and the notifications' task rows.

#include <variant>

#include "accounts/accounts.hpp"
#include "base/json/codec.hpp"
#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "manager_runtime/managers.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "remote_host/revision_tokens.hpp"
#include "providers/provider_catalog.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/canonical.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents::detail {

namespace {

// A stored record always writes, so its token always exists; an empty text would match no
// revision a viewer quotes back.
template <class Record>
std::string token(const Record& record) {
  auto made = storage::revision_token(record);
  return made ? std::move(*made) : std::string();
}

// Whether room `room` has a desk left: terminals, structured agents other than the workspace's
// managers (who sit in their own slot) and launches in flight placed there, against its seats.
bool room_has_space(const Scope& scope, std::size_t room) {
  const deskloom::Fleet& fleet = scope.live.fleet;
  const manager::ManagerSnapshot& state = scope.live.managers.state();
  const auto workspace_manager = [&](base::AgentId agent) {
    for (const manager::ManagerRecord& record : state.managers) {
      if (record.agent_id == agent && std::holds_alternative<manager::WorkspaceScope>(record.scope)) return true;
    }
    return false;
  };
  std::uint64_t used = 0;
  for (const deskloom::Agent& agent : fleet.agents) used += agent.workspace == scope.position && agent.room == room;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    used += agent.workspace == scope.position && agent.room == room && !workspace_manager(agent.id);
  }
  for (const deskloom::PendingLaunch& launch : fleet.pending_launches) {
    used += launch.profile.workspace == scope.position && launch.profile.group == room;
  }
  const std::uint64_t seats = room < scope.copy.seats.size() ? scope.copy.seats[room] : 0;
  return used < seats;
}

std::uint64_t active_agents(const deskloom::Fleet& fleet) {
  std::uint64_t active = 0;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) active += !agent.stopped;
  for (const deskloom::Agent& agent : fleet.agents) active += agent.running();
  return active;
}

}  // namespace

Array kept_agent_rows(const Scope& scope) {
  Array rows;
  for (const storage::ConversationProfile& profile : scope.live.settings.conversations) {
    if (profile.workspace_id != scope.id) continue;
    Object row;
    row.emplace("profile", base::json::to_value(profile));
    row.emplace("revision", token(profile));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Array terminal_profile_rows(const Scope& scope) {
  Array rows;
  const auto& workspaces = scope.live.settings.workspaces;
  for (const storage::LaunchProfile& profile : scope.live.settings.profiles) {
    if (profile.workspace >= workspaces.size() || workspaces[profile.workspace].id != scope.id) continue;
    Object row;
    row.emplace("profile", base::json::to_value(profile));
    row.emplace("revision", token(profile));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Array history_rows(const Scope& scope) {
  Array rows;
  for (const storage::ProviderSessionRecord& record : scope.live.settings.session_history) {
    if (record.workspace_id != scope.id) continue;
    Object row;
    row.emplace("key", token(record));
    row.emplace("session", base::json::to_value(record));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Array terminal_rows(const Scope& scope) {
  Array rows;
  for (const deskloom::Agent& agent : scope.live.fleet.agents) {
    if (agent.workspace != scope.position) continue;
    Object row;
    const auto& exited = agent.terminal.exit_status();
    row.emplace("exited", exited ? Value(*exited) : Value(nullptr));
    row.emplace("id", agent.terminal.id());
    row.emplace("name", agent.name);
    row.emplace("room", room_at(scope.copy, agent.room));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Array plugin_rows(const storage::Workspace& workspace) {
  Array rows;
  for (const storage::WorkspacePlugin& plugin : workspace.plugins) {
    if (!plugin_tools::offers_tab(plugin)) continue;
    Object row;
    row.emplace("id", plugin.id);
    row.emplace("name", plugin.server.name);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Array provider_rows(const Scope& scope) {
  Array rows;
  for (const auto& [provider, command] : scope.live.discovery.providers) {
    Object row;
    if (command) {
      Array args;
      for (const std::string& arg : command->args) args.emplace_back(arg);
      row.emplace("args", std::move(args));
      row.emplace("executable", command->program);
    } else {
      row.emplace("args", nullptr);
      row.emplace("executable", nullptr);
    }
    row.emplace("available", command.has_value());
    row.emplace("name", provider_catalog::display_name(provider));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Array task_rows(const Scope& scope) {
  Array rows;
  for (const manager::ManagedTask& task : scope.live.managers.saved().tasks) {
    if (task.workspace_id != scope.id) continue;
    Object row;
    row.emplace("id", task.id.value);
    row.emplace("revision", task.revision);
    row.emplace("state", base::json::to_value(task.state));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Built workspace_summary(const Scope& scope) {
  const storage::Settings& settings = scope.live.settings;
  // Viewers see which programs a plugin runs, never its arguments or environment, which may
  // carry secrets; the revision still covers them, so a viewer quotes it back as received.
  storage::Workspace shown = scope.copy;
  for (storage::WorkspacePlugin& plugin : shown.plugins) {
    plugin.server.args.clear();
    plugin.server.env.clear();
  }
  Array accounts;
  for (const accounts::ProviderAccount& account : settings.accounts) {
    if (accounts::available_in(settings, account, scope.copy.directory)) accounts.push_back(base::json::to_value(account));
  }
  Array space;
  for (std::size_t room = 0; room < scope.copy.group_ids.size(); ++room) space.emplace_back(room_has_space(scope, room));

  Object value;
  value.emplace("accounts", std::move(accounts));
  value.emplace("active_agents", active_agents(scope.live.fleet));
  value.emplace("administration", settings.remote_administration);
  value.emplace("agent_capacity", agent_capacity);
  value.emplace("agent_placement", true);
  value.emplace("campus", campus_rows(scope));
  value.emplace("history", history_rows(scope));
  value.emplace("kept_agents", kept_agent_rows(scope));
  value.emplace("plugins", plugin_rows(scope.copy));
  value.emplace("providers", provider_rows(scope));
  value.emplace("revision", workspace_configuration_revision(scope.copy));
  value.emplace("room_has_space", std::move(space));
  value.emplace("terminal_profiles", terminal_profile_rows(scope));
  value.emplace("terminals", terminal_rows(scope));
  value.emplace("workspace", base::json::to_value(shown));
  return Value(std::move(value));
}

}  // namespace remote_host::documents::detail
