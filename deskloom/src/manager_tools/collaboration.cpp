// The collaboration tool: one graph edit on a copy, saved in the settings, then its receipt.

#include "manager_tools/collaboration.hpp"

#include <fmt/format.h>

#include "remote_host/revision_tokens.hpp"

namespace manager_tools {

using base::json::Object;
namespace graph = collaboration_graph;

inline auto json_record(base::json::tag<SetRoles>) {
  using base::json::field;
  return base::json::record<SetRoles>(field("agent", &SetRoles::agent), field("roles", &SetRoles::roles),
                                      field("expected_revision", &SetRoles::expected_revision))
      .named("SetRoles")
      .deny_unknown();
}

inline auto json_record(base::json::tag<AddLink>) {
  using base::json::field;
  return base::json::record<AddLink>(field("from_agent", &AddLink::from_agent), field("to_agent", &AddLink::to_agent),
                                     field("kind", &AddLink::kind),
                                     field("expected_revision", &AddLink::expected_revision),
                                     field("from_role", &AddLink::from_role), field("to_role", &AddLink::to_role),
                                     field("label", &AddLink::label))
      .named("AddLink")
      .deny_unknown();
}

inline auto json_record(base::json::tag<RemoveLink>) {
  using base::json::field;
  return base::json::record<RemoveLink>(
             field("from_agent", &RemoveLink::from_agent), field("to_agent", &RemoveLink::to_agent),
             field("kind", &RemoveLink::kind), field("expected_revision", &RemoveLink::expected_revision),
             field("from_role", &RemoveLink::from_role), field("to_role", &RemoveLink::to_role))
      .named("RemoveLink")
      .deny_unknown();
}

inline auto json_variant(base::json::tag<CollaborationRequest>) {
  // The names pair with the variant's alternatives by position: SetRoles, AddLink, RemoveLink.
  // Reordering one list without the other would read a request into the wrong type.
  return base::json::tagged<CollaborationRequest>("operation", {"set_roles", "add_link", "remove_link"})
      .named("CollaborationRequest");
}

base::Result<CollaborationRequest> read_collaboration_request(const Value& arguments) {
  return base::json::from_value<CollaborationRequest>(arguments);
}

// The inspection hands this same value to the manager, and the collaboration call compares it with
// the place's current revision, so both sides must derive it in one way.
std::string workspace_configuration_revision(const storage::Workspace& workspace) {
  return remote_host::workspace_configuration_revision(workspace);
}

base::Result<manager::AgentId> collaboration_agent(const manager::ManagerSnapshot& snapshot,
                                                   manager::WorkspaceId workspace,
                                                   const manager::ManagerScope& authority, std::string_view name) {
  // Null for a manager of the whole workspace, which turns the room test below off; a room's
  // manager sees only agents of its own room.
  const auto* room = std::get_if<manager::GroupScope>(&authority);
  std::optional<manager::AgentId> found;
  // Names need not be unique, so matches are counted instead of stopping at the first. With two
  // active agents called "Ada" in different rooms, a workspace manager counts 2 and is refused,
  // while the manager of one of those rooms counts 1 and gets that agent.
  std::size_t matches = 0;
  for (const manager::AgentRecord& record : snapshot.agents) {
    if (record.workspace_id != workspace || record.display_name != name || !record.is_active()) continue;
    if (room && record.group_id != room->group_id) continue;
    found = record.id;
    ++matches;
  }
  // No match and several matches get the same refusal. Past this line found holds a value, since
  // exactly one match has set it.
  if (matches != 1)
    return base::fail("Agent name must identify exactly one active agent in this manager's scope; call deskloom_inspect");
  return *found;
}

namespace {

const std::string& expected_revision(const CollaborationRequest& request) {
  // The generic lambda needs an expected_revision in each alternative, so a new kind of request
  // without one does not compile. The reference points into the request and lives no longer than
  // it.
  return std::visit([](const auto& r) -> const std::string& { return r.expected_revision; }, request);
}

ToolResult set_roles(const manager::ManagerSnapshot& snapshot, manager::WorkspaceId workspace,
                     const manager::ManagerScope& authority, graph::Graph& g, const SetRoles& request) {
  auto agent = collaboration_agent(snapshot, workspace, authority, request.agent);
  if (!agent) return base::fail(agent.error());
  // The set drops repeats: a request that lists one specialty twice stores it once, and the answer
  // shows the set, not the list as it was sent.
  std::set<graph::Specialty> roles(request.roles.begin(), request.roles.end());
  if (auto set = g.set_specialties(*agent, roles, true); !set) return base::fail(set.error());
  Object result;
  result.emplace("agent", request.agent);
  result.emplace("agent_id", agent->value);
  result.emplace("operation", "set_roles");
  result.emplace("roles", base::json::to_value(roles));
  return Value(std::move(result));
}

// The two agents a link request names, the source first.
template <typename LinkRequest>
base::Result<std::pair<manager::AgentId, manager::AgentId>> link_ends(const manager::ManagerSnapshot& snapshot,
                                                                      manager::WorkspaceId workspace,
                                                                      const manager::ManagerScope& authority,
                                                                      const LinkRequest& request) {
  // The source is resolved first, so when both names are bad the error is the one for the source.
  // Nothing here compares the two ends; a link from an agent to itself is left for the graph to
  // judge.
  auto from = collaboration_agent(snapshot, workspace, authority, request.from_agent);
  if (!from) return base::fail(from.error());
  auto to = collaboration_agent(snapshot, workspace, authority, request.to_agent);
  if (!to) return base::fail(to.error());
  return std::pair{*from, *to};
}

ToolResult add_link(const manager::ManagerSnapshot& snapshot, manager::WorkspaceId workspace,
                    const manager::ManagerScope& authority, graph::Graph& g, const AddLink& request) {
  auto ends = link_ends(snapshot, workspace, authority, request);
  if (!ends) return base::fail(ends.error());
  // The fields are filled by position and the label comes third, before the kind, unlike the order
  // in AddLink. A missing label becomes an empty one.
  graph::Link link{ends->first, ends->second, request.label.value_or(""), request.kind, request.from_role,
                   request.to_role};
  if (auto added = g.add_link(link, true, true); !added) return base::fail(added.error());
  Object result;
  result.emplace("from_agent", request.from_agent);
  result.emplace("link", base::json::to_value(link));
  result.emplace("operation", "add_link");
  result.emplace("to_agent", request.to_agent);
  return Value(std::move(result));
}

ToolResult remove_link(const manager::ManagerSnapshot& snapshot, manager::WorkspaceId workspace,
                       const manager::ManagerScope& authority, graph::Graph& g, const RemoveLink& request) {
  auto ends = link_ends(snapshot, workspace, authority, request);
  if (!ends) return base::fail(ends.error());
  // A removal request carries no label, so the link is looked up with an empty one. The answer
  // shows the link the graph returned and not this search key.
  auto removed =
      g.remove_link(graph::Link{ends->first, ends->second, "", request.kind, request.from_role, request.to_role});
  if (!removed) return base::fail(removed.error());
  Object result;
  result.emplace("from_agent", request.from_agent);
  result.emplace("link", base::json::to_value(*removed));
  result.emplace("operation", "remove_link");
  result.emplace("to_agent", request.to_agent);
  return Value(std::move(result));
}

constexpr std::size_t collaboration_outcome_limit = 2000;

}  // namespace

ToolResult apply_collaboration_request(const manager::ManagerSnapshot& snapshot, manager::WorkspaceId workspace,
                                       const manager::ManagerScope& authority, graph::Graph& g,
                                       const CollaborationRequest& request) {
  // The request's type picks the edit at compile time, and the last branch takes whatever is
  // neither SetRoles nor AddLink. A new alternative therefore needs its own branch here.
  return std::visit(
      [&](const auto& r) -> ToolResult {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SetRoles>) return set_roles(snapshot, workspace, authority, g, r);
        else if constexpr (std::is_same_v<R, AddLink>) return add_link(snapshot, workspace, authority, g, r);
        else return remove_link(snapshot, workspace, authority, g, r);
      },
      request);
}

// Runs the edit in a fixed order: check that both stores can be written, compare revisions, edit a
// copy, save the graph, then record the receipt. A return before the save leaves the settings as
// they were; after it the edit stands, whatever becomes of the receipt.
ToolResult collaboration_tool_call(manager_runtime::Managers& managers, Workplace& place, manager::AgentId caller,
                                   manager::WorkspaceId workspace, const manager::ManagerScope& authority,
                                   std::string_view name, const ToolCallRef& call, const std::string& canonical) {
  if (!place.settings_writable() || !managers.storage_healthy())
    return base::fail("Host settings and manager receipts must both be writable");
  auto request = read_collaboration_request(call.arguments);
  if (!request) return base::fail(request.error());
  // This guards against edits based on an old view. If two managers inspect at the same revision
  // and the first one's edit changes it, the second still sends the old value and is refused
  // instead of overwriting what it has not seen.
  if (expected_revision(*request) != place.configuration_revision())
    return base::fail(
        "Workspace changed; call deskloom_inspect and retry with its current workspace_configuration_revision");
  // A refused request can leave the graph half edited, so the work is done on a copy that is
  // simply dropped on failure.
  graph::Graph changed = place.graph();
  ToolResult result = apply_collaboration_request(managers.state(), workspace, authority, changed, *request);
  if (!result) return result;
  if (auto saved = place.save_graph(std::move(changed)); !saved) return base::fail(saved.error());

  Object answer;
  answer.emplace("detail", "Collaboration configuration saved; specialties and handoffs grant no manager authority");
  answer.emplace("result", std::move(*result));
  answer.emplace("status", "applied");
  // Read after the save, so the answer carries the new revision and the manager can send its next
  // edit with it.
  answer.emplace("workspace_configuration_revision", place.configuration_revision());
  Value value(std::move(answer));
  // The text is made before the receipt is written, so the stored outcome is the same answer the
  // caller gets.
  const std::string body = compact(value);
  auto kept = managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    remember_applied(engine.host_snapshot(), caller, name, call.call_id, canonical, body,
                     collaboration_outcome_limit);
    return {};
  });
  // The graph is already saved and is not rolled back here. The error therefore says that the
  // effect exists, so the caller does not take it for a plain refusal and repeat the edit.
  if (!kept)
    return base::fail(fmt::format(
        "uncertain, effect exists in host settings but its durable tool receipt could not be committed: {}",
        kept.error()));
  return value;
}

}  // namespace manager_tools
