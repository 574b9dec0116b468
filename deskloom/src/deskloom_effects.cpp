// The host's executor of workspace actions: the collaboration graph's three actions (an agent's
// specialties, an agent's desk position, the whole graph), each checked against the workspace
// revision its sender read and saved whole or not at all.

#include <algorithm>

#include "deskloom.hpp"
#include "manager_tools/collaboration.hpp"

namespace deskloom {

namespace {

using workspace_commands::EffectFailure;
using workspace_commands::ExternalResult;
namespace graph = collaboration_graph;

constexpr std::string_view storage_unavailable = "Host settings storage is unavailable";
constexpr std::string_view workspace_gone = "Workspace no longer exists";
constexpr std::string_view no_dispatcher = "Operation does not have an external dispatcher";

// Membership is judged by the managers' snapshot, not by the saved settings. When a room is given,
// the agent must be in that room as well as in the workspace.
bool agent_in_workspace(const manager::ManagerSnapshot& state, base::WorkspaceId workspace, base::AgentId agent,
                        std::optional<base::GroupId> room = std::nullopt) {
  return std::any_of(state.agents.begin(), state.agents.end(), [&](const manager::AgentRecord& record) {
    return record.id == agent && record.workspace_id == workspace && (!room || record.group_id == *room);
  });
}

}  // namespace

// A presentation leaves at once, without the storage and revision checks. The other three share
// one path: pick the expected revision, check it, change a copy of the graph, commit. The result
// is a success sentence or an EffectFailure.
ExternalResult Deskloom::execute_remote_effect(base::WorkspaceId workspace, const workspace_commands::Action& action) {
  using namespace workspace_commands;
  if (const auto* presentation = std::get_if<AgentPresentation>(&action)) return present_agent(*presentation);

  // The text that refuses a stale revision, and the revision the sender read.
  std::string_view changed_text;
  // Points into the action, which outlives the call. It is set on each branch that continues, so
  // the comparison below can dereference it.
  const std::string* expected = nullptr;
  if (const auto* roles = std::get_if<AgentSpecialties>(&action)) {
    changed_text = "Workspace changed; refresh before changing roles";
    expected = &roles->expected_revision;
  } else if (const auto* placement = std::get_if<AgentPlacement>(&action)) {
    changed_text = "Workspace changed; refresh before placing the agent";
    expected = &placement->expected_revision;
  } else if (const auto* whole = std::get_if<Collaboration>(&action)) {
    changed_text = "Workspace changed; reload the collaboration graph before saving";
    expected = &whole->expected_revision;
  } else {
    return EffectFailure::refused(std::string(no_dispatcher));
  }

  // The common start: storage, the workspace, its revision.
  if (!persistence) return EffectFailure::refused(std::string(storage_unavailable));
  const auto& spaces = settings().workspaces;
  const auto found = std::find_if(spaces.begin(), spaces.end(),
                                  [&](const storage::Workspace& entry) { return entry.id == workspace; });
  if (found == spaces.end()) return EffectFailure::refused(std::string(workspace_gone));
  // The commit works on its own settings object, where the iterator would mean nothing, so the
  // position is carried over instead.
  const std::size_t index = static_cast<std::size_t>(found - spaces.begin());
  // Guards against overwriting newer work: if the sender read revision A and another save has
  // since made it B, the action is refused and the sender has to read again.
  if (manager_tools::workspace_configuration_revision(*found) != *expected)
    return EffectFailure::refused(std::string(changed_text));

  const manager::ManagerSnapshot& state = managers.state();
  // A copy, so a refusal further down leaves the stored graph as it was.
  graph::Graph next = found->collaboration;
  std::string success;
  if (const auto* roles = std::get_if<AgentSpecialties>(&action)) {
    const base::AgentId agent(roles->agent);
    if (auto set = next.set_specialties(agent, roles->roles, agent_in_workspace(state, workspace, agent)); !set)
      return EffectFailure::refused(set.error());
    success = "Agent roles saved; permissions unchanged";
  } else if (const auto* placement = std::get_if<AgentPlacement>(&action)) {
    const base::AgentId agent(placement->agent);
    const base::GroupId room(placement->group);
    const bool room_known = std::find(found->group_ids.begin(), found->group_ids.end(), room) != found->group_ids.end();
    // True only if the workspace lists the room and the snapshot has the agent in it; place
    // receives the answer as a flag and may refuse.
    const bool seated = room_known && agent_in_workspace(state, workspace, agent, room);
    if (auto placed = next.place(agent, graph::Placement{room, placement->x, placement->y}, seated); !placed)
      return EffectFailure::refused(placed.error());
    success = "Agent position saved";
  } else {
    const auto& whole = std::get<Collaboration>(action);
    const graph::Graph& current = found->collaboration;
    auto valid = whole.graph.validate_with(
        &current, [&](base::AgentId agent) { return agent_in_workspace(state, workspace, agent); });
    if (!valid) return EffectFailure::refused(valid.error());
    // A placement the stored graph already holds passes; any other names the agent's own room.
    for (const auto& [agent, placement] : whole.graph.positions) {
      // Say an agent moved from room 1 to room 2. Its stored placement in room 1, sent back
      // unchanged, passes, so an edit to links alone is not blocked. The same room with a
      // different x is compared as new and refused, because the agent is no longer there.
      const auto kept = current.positions.find(agent);
      if (kept != current.positions.end() && kept->second == placement) continue;
      if (!agent_in_workspace(state, workspace, agent, placement.group))
        return EffectFailure::refused("Agent moved to another room; refresh before placing it");
    }
    // Replaces the graph rather than merging, so whatever the sender left out is gone after the
    // save.
    next = whole.graph;
    success = "Specialties and collaboration links saved; permissions unchanged";
  }

  SavePolicy policy;
  policy.unloaded = SavePolicy::Unloaded::Refuse;
  policy.refusal = storage_unavailable;
  auto saved = commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        // Only the collaboration graph of this one workspace is written. Here settings is the
        // lambda's parameter, hiding the member function of that name, and next is moved from, so
        // it must not be used afterwards.
        settings.workspaces[index].collaboration = std::move(next);
        return true;
      },
      policy);
  // A failed save is reported as refused, the same kind as a failed check.
  if (!saved) return EffectFailure::refused(saved.error());
  return success;
}

}  // namespace deskloom
