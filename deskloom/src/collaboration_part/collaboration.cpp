/*
 * Connects the collaboration views to the workspace store: a card is built from the current
 * settings, the action it yields runs through execute_, and the result goes to the shell. The
 * office's links and an agent's card both end in run_workspace_action, so success and failure are
 * reported in one place.
 */
#include "collaboration_part/collaboration.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collaboration_view/local.hpp"

namespace collaboration_part {

void Collaboration::run_workspace_action(std::size_t workspace, const workspace_commands::Action& action) {
  if (workspace >= store_.settings().workspaces.size()) return;
  const auto outcome = execute_(store_.settings().workspaces[workspace].id, action);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&outcome)) {
    const bool refused = failure->kind == workspace_commands::EffectFailure::Kind::Refused;
    shell_.refuse(shell::Refusable::change_collaboration,
                  fmt::format("{}({})", refused ? "Refused" : "Uncertain", base::text::quoted(failure->sentence)));
  } else {
    shell_.succeeded(shell::Refusable::change_collaboration);
  }
}

campus::Topology Collaboration::office_topology() {
  const std::size_t workspace = shell_.selected_workspace;
  collaboration_view::CardData page =
      collaboration_view::local_card(store_.settings(), agents_, workspace, base::AgentId(), store_.persistent());
  campus::Topology topology = collaboration_view::topology(page.graph, page.participants);
  collaboration_view::prepare_pick(page, topology);
  std::optional<workspace_commands::Action> action = collaboration_view::link_rules(page);
  // A pick is read only when link_rules returned nothing, so at most one action runs per call. The
  // topology returned was built before that action ran.
  if (!action) action = collaboration_view::picked(page);
  if (action) run_workspace_action(workspace, *action);
  return topology;
}

void Collaboration::agent_card(std::size_t chat) {
  if (chat >= agents_.size()) return;
  const std::size_t workspace = agents_[chat].workspace;
  const collaboration_view::CardData data =
      collaboration_view::local_card(store_.settings(), agents_, workspace, agents_[chat].id, store_.persistent());
  if (data.key.empty()) return;
  // Read before card() runs, because that call can begin the pick; the page switches only on the
  // change from not picking to picking.
  const bool was_picking = collaboration_view::picking(data.key);
  if (auto action = collaboration_view::card(data)) run_workspace_action(workspace, *action);
  // A destination is picked on the campus: a pick begun beside another page shows it.
  if (!was_picking && collaboration_view::picking(data.key) && workspace == shell_.selected_workspace) {
    shell_.settings_page_open = false;
    shell_.current_page = shell::page_office;
  }
}

}  // namespace collaboration_part
