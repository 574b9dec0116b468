// The collaboration views of local workspaces: the data a card or the office's route tools are
// drawn from, and the actions they return carried out through the one action executor.

#include <fmt/format.h>

#include "base/text.hpp"
#include "deskloom.hpp"
#include "manager_tools/collaboration.hpp"

namespace deskloom {

std::vector<collaboration_view::Participant> Deskloom::collaboration_participants(std::size_t workspace) const {
  std::vector<collaboration_view::Participant> people;
  if (workspace >= settings().workspaces.size()) return people;
  const storage::Workspace& place = settings().workspaces[workspace];
  for (std::size_t room = 0; room < place.groups.size(); ++room) {
    const base::GroupId group = room < place.group_ids.size() ? place.group_ids[room] : base::GroupId();
    for (std::size_t i = 0; i < fleet.chat_agents.size(); ++i) {
      const conversation_view::ChatAgent& agent = fleet.chat_agents[i];
      if (agent.workspace != workspace || agent.group != group) continue;
      people.push_back({agent.name, place.groups[room], agent.id, office::structured_key_base + i, group});
    }
    // Kept conversations that are not running sit at their desks too.
    for (std::size_t i = 0; i < settings().conversations.size(); ++i) {
      const storage::ConversationProfile& kept = settings().conversations[i];
      if (kept.workspace_id != place.id || kept.group_id != group) continue;
      if (chat_index(kept.agent_id.value)) continue;
      people.push_back({kept.name, place.groups[room], kept.agent_id, office::saved_key_base + i, group});
    }
  }
  return people;
}

collaboration_view::CardData Deskloom::collaboration_card(std::size_t workspace, base::AgentId agent) const {
  collaboration_view::CardData data;
  if (workspace >= settings().workspaces.size()) return data;
  const storage::Workspace& place = settings().workspaces[workspace];
  data.key = fmt::format("local:{}", place.id.value);
  data.graph = place.collaboration;
  data.revision = manager_tools::workspace_configuration_revision(place);
  data.participants = collaboration_participants(workspace);
  data.agent = agent;
  data.editable = persistence;
  return data;
}

void Deskloom::run_workspace_action(std::size_t workspace, const workspace_commands::Action& action) {
  if (workspace >= settings().workspaces.size()) return;
  const auto outcome = execute_remote_effect(settings().workspaces[workspace].id, action);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&outcome)) {
    const bool refused = failure->kind == workspace_commands::EffectFailure::Kind::Refused;
    shell_state.status = fmt::format("{}({})", refused ? "Refused" : "Uncertain", base::text::quoted(failure->sentence));
  }
}

campus::Topology Deskloom::office_collaboration() {
  const std::size_t workspace = shell_state.selected_workspace;
  collaboration_view::CardData page = collaboration_card(workspace, base::AgentId());
  campus::Topology topology = collaboration_view::topology(page.graph, page.participants);
  collaboration_view::prepare_pick(page, topology);
  std::optional<workspace_commands::Action> action = collaboration_view::link_rules(page);
  if (!action) action = collaboration_view::picked(page);
  if (action) run_workspace_action(workspace, *action);
  return topology;
}

void Deskloom::agent_collaboration_card(std::size_t chat) {
  if (chat >= fleet.chat_agents.size()) return;
  const std::size_t workspace = fleet.chat_agents[chat].workspace;
  const collaboration_view::CardData data = collaboration_card(workspace, fleet.chat_agents[chat].id);
  if (data.key.empty()) return;
  if (auto action = collaboration_view::card(data)) run_workspace_action(workspace, *action);
}

}  // namespace deskloom
