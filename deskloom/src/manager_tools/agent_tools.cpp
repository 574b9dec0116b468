// Moving a worker between rooms and interrupting or stopping an agent, each acted on live state
// first and then recorded by its receipt.

#include "manager_tools/agent_tools.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "coordination/requests.hpp"

namespace manager_tools {

using base::json::Object;

// Ties the JSON keys to the request's members, so renaming a key here changes what a call must
// supply.
inline auto json_record(base::json::tag<AgentControlRequest>) {
  using base::json::field;
  return base::json::record<AgentControlRequest>(field("operation", &AgentControlRequest::operation),
                                                 field("agent", &AgentControlRequest::agent),
                                                 field("reason", &AgentControlRequest::reason))
      .named("AgentControlRequest");
}

base::Result<AgentControlRequest> AgentControlRequest::read(const Value& arguments) {
  return base::json::from_value<AgentControlRequest>(arguments);
}

namespace {

constexpr std::size_t control_outcome_limit = 256;

// Any operation other than Stop reads as "interrupt".
std::string_view operation_word(AgentControlOperation operation) {
  return operation == AgentControlOperation::Stop ? "stop" : "interrupt";
}

// Returns null when the id has no record. The pointer refers into the snapshot, so it must not be
// kept across changes to it.
const manager::AgentRecord* agent_record(const manager::ManagerSnapshot& snapshot, manager::AgentId id) {
  for (const manager::AgentRecord& record : snapshot.agents) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

}  // namespace

// Checks first, then moves the live agent, then tidies its placement, and records the result last.
// An error from before place.present() means the move was not attempted; later ones say
// "uncertain" where the room may already have changed.
ToolResult move_agent_tool_call(manager_runtime::Managers& managers, Workplace& place, manager::AgentId caller,
                                manager::WorkspaceId workspace, std::string_view name, const ToolCallRef& call,
                                const std::string& canonical) {
  if (!place.settings_writable() || !managers.storage_healthy())
    return base::fail("Settings and command receipts must be writable");
  auto request = coordination::MoveAgent::read(call.arguments);
  if (!request) return base::fail(request.error());
  auto target = request->resolve(managers.state(), caller, workspace);
  if (!target) return base::fail(target.error());

  std::optional<LiveAgent> worker;
  for (LiveAgent& live : place.live_agents()) {
    if (live.id == target->agent) worker = std::move(live);
  }
  if (!worker) return base::fail("Live agent session is unavailable");

  workspace_commands::AgentPresentation action;
  action.agent = worker->id.value;
  action.generation = worker->generation;
  // The name is sent unchanged, so the room is the only difference requested. The generation and
  // the expected values describe the agent as it was found above.
  action.expected_name = request->agent;
  action.name = request->agent;
  action.expected_group = target->from_room.value;
  action.group = target->to_room.value;
  const workspace_commands::ExternalResult presented = place.present(action);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&presented)) {
    // Only a refusal is passed on as it stands. Other failures leave open whether the room
    // changed, and the answer has to say so.
    if (failure->kind == workspace_commands::EffectFailure::Kind::Refused) return base::fail(failure->sentence);
    return base::fail("uncertain, room change may exist: " + failure->sentence);
  }

  // A saved position is dropped only when the room really changes; a move to the same room keeps
  // it. The edit is made on a copy, which save_graph() then takes over.
  if (target->to_room != target->from_room && place.graph().positions.contains(worker->id)) {
    collaboration_graph::Graph graph = place.graph();
    graph.positions.erase(worker->id);
    if (auto saved = place.save_graph(std::move(graph)); !saved)
      return base::fail("uncertain, room moved but placement cleanup could not be saved: " + saved.error());
  }

  Object answer;
  answer.emplace("agent", request->agent);
  answer.emplace("from_room", request->from_room);
  answer.emplace("reason", request->reason);
  answer.emplace("room", request->room);
  answer.emplace("session_preserved", true);
  answer.emplace("status", "applied");
  answer.emplace("tasks_unchanged", true);
  Value value(std::move(answer));
  const std::string body = compact(value);
  // The new group and the receipt go into the same edit, so the record of the move and the proof
  // of the call are kept together.
  auto kept = managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    manager::ManagerSnapshot& snapshot = engine.host_snapshot();
    bool found = false;
    for (std::size_t i = 0; i < snapshot.agents.size(); ++i) {
      if (snapshot.agents[i].id != target->agent) continue;
      snapshot.agents.edit(i).group_id = target->to_room;
      found = true;
      break;
    }
    // The live move has already happened by now, so this error reaches the caller inside the
    // "uncertain" message below.
    if (!found) return base::fail("Agent disappeared after move");
    remember_receipt(snapshot, caller, name, call.call_id, canonical, manager::ReceiptClass::Applied, body);
    return {};
  });
  if (!kept) return base::fail("uncertain, room moved but command receipt could not be committed: " + kept.error());
  return value;
}

// Asks the provider to stop or interrupt one agent by name, within the caller's scope. It reports
// "requested" rather than "applied", because the provider's acceptance does not show that the work
// ended.
ToolResult agent_control_tool_call(manager_runtime::Managers& managers, Workplace& place, manager::AgentId caller,
                                   manager::WorkspaceId workspace, std::string_view name,
                                   const manager::ManagerScope& authority, const ToolCallRef& call) {
  auto request = AgentControlRequest::read(call.arguments);
  if (!request) return base::fail(request.error());
  if (base::text::is_blank(request->reason))
    return base::fail("Supply a durable reason for stopping or interrupting an agent; no effect");
  if (std::visit([](const auto& s) { return s.workspace_id; }, authority) != workspace)
    return base::fail("Manager scope does not cover this workspace; no effect");

  std::optional<LiveAgent> target;
  // Names need not be unique among live agents. Two matches are refused, since target would
  // otherwise silently be the last one found.
  std::size_t matches = 0;
  for (LiveAgent& live : place.live_agents()) {
    if (live.name != request->agent) continue;
    ++matches;
    target = std::move(live);
  }
  if (matches > 1) return base::fail("That name matches more than one live agent in this workspace; no effect");
  if (!target) return base::fail("No live agent of that name in this workspace; it may already be stopped");
  if (target->id == caller) return base::fail("A manager cannot stop or interrupt its own running turn; no effect");
  if (const auto* room = std::get_if<manager::GroupScope>(&authority)) {
    // A room manager reaches only agents recorded in its own group, and an agent without a record
    // is refused. A workspace manager skips this test.
    const manager::AgentRecord* record = agent_record(managers.state(), target->id);
    if (!record || record->group_id != room->group_id)
      return base::fail("Room manager scope does not cover that agent's room; no effect");
  }

  // The effect starts here, which is why the checks that promise "no effect" all come earlier.
  auto detail = place.control(*target, request->operation);
  if (!detail) return base::fail(detail.error());

  Object answer;
  answer.emplace("agent", request->agent);
  answer.emplace("completion",
                 "Requested on the provider. This is not a review outcome, it does not change task state, and it is "
                 "not proof the provider discarded work it had already performed.");
  answer.emplace("detail", *detail);
  answer.emplace("operation", operation_word(request->operation));
  answer.emplace("reason", request->reason);
  answer.emplace("status", "requested");
  Value value(std::move(answer));
  const std::string body = compact(value);
  const std::string canonical = canonical_text(call);
  // This edit adds only the receipt; the agent's own record is left as it is. If it fails, the
  // request to the provider still stands, so the error is worded as uncertain.
  auto kept = managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    remember_applied(engine.host_snapshot(), caller, name, call.call_id, canonical, body, control_outcome_limit);
    return {};
  });
  if (!kept)
    return base::fail(fmt::format(
        "uncertain, effect may exist: the agent was asked to {} but the durable receipt was not admitted: {}",
        operation_word(request->operation), kept.error()));
  return value;
}

}  // namespace manager_tools
