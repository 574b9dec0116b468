// The collaboration views of local workspaces: the data a card or the office's route tools are
// drawn from, and the actions they return carried out through the one action executor.

#include <fmt/format.h>

#include "base/text.hpp"
#include "deskloom.hpp"
#include "collaboration_view/local.hpp"

namespace deskloom {

// Takes an index but hands the executor the workspace's id, which it looks up again. An index past
// the end is ignored. Only failures reach the status line; the success sentence is dropped here.
void Deskloom::run_workspace_action(std::size_t workspace, const workspace_commands::Action& action) {
  if (workspace >= settings().workspaces.size()) return;
  const auto outcome = execute_remote_effect(settings().workspaces[workspace].id, action);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&outcome)) {
    const bool refused = failure->kind == workspace_commands::EffectFailure::Kind::Refused;
    shell_state.status = fmt::format("{}({})", refused ? "Refused" : "Uncertain", base::text::quoted(failure->sentence));
  }
}

// Carries out at most one action per call: a pick is considered only when the link rules returned
// nothing. The topology is built before the action runs, so a saved change shows in the one
// returned by the next call.
campus::Topology Deskloom::office_collaboration() {
  const std::size_t workspace = shell_state.selected_workspace;
  collaboration_view::CardData page =
      collaboration_view::local_card(settings(), fleet.chat_agents, workspace, base::AgentId(), persistence);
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
  const collaboration_view::CardData data =
      collaboration_view::local_card(settings(), fleet.chat_agents, workspace, fleet.chat_agents[chat].id, persistence);
  // Without a key there is no card to draw, and no action can follow.
  if (data.key.empty()) return;
  if (auto action = collaboration_view::card(data)) run_workspace_action(workspace, *action);
}

}  // namespace deskloom
