// Workers' messages to their linked collaborators and to whoever owns their work.

#include "manager_tools/worker_message.hpp"

#include <fmt/format.h>

#include <set>

#include "base/text.hpp"
#include "coordination/requests.hpp"
#include "manager/operations.hpp"

namespace manager_tools {

using base::json::Object;

namespace {

// Checks a message call, answers a repeat of it from the stored outcome, picks the recipient from
// one snapshot and sends inside a single host edit. The receipt identity ties these steps
// together: a replay is looked up by it, and it stands in for a missing correlation ID. The new
// delivery is then found again by sender, recipient and correlation, and the answer built from it
// is remembered with the canonical text that a later replay is compared with.
constexpr std::size_t message_outcome_limit = 256;

// At status revision 0 the plain active flag decides. From any other revision the phase alone
// decides, so a record with active false, revision 3 and a phase other than Stopped or SessionLost
// still counts as active.
bool counts_active(const manager::AgentRecord& record) {
  if (record.status.status_revision == 0) return record.active;
  return record.status.phase != agent_status::AgentPhase::Stopped &&
         record.status.phase != agent_status::AgentPhase::SessionLost;
}

// The cast is needed where char is signed: byte 0xC3 would be negative there and pass as below
// 0x80. Empty text passes, so callers test for that themselves.
bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::vector<manager::AgentId> worker_message_recipients(const manager::ManagerSnapshot& snapshot,
                                                        manager::WorkspaceId workspace, manager::AgentId caller,
                                                        const collaboration_graph::Graph* graph) {
  // A caller that is not in this workspace, or is no longer active, gets an empty list whatever
  // its links are.
  const manager::AgentRecord* own = nullptr;
  for (const manager::AgentRecord& record : snapshot.agents) {
    if (record.id == caller && record.workspace_id == workspace) {
      own = &record;
      break;
    }
  }
  if (!own || !counts_active(*own)) return {};
  // Being a set, it holds an agent that is both an owning manager and a graph peer once.
  std::set<std::uint64_t> candidates;
  for (manager::AgentId id : manager::reportable_managers(snapshot, caller)) candidates.insert(id.value);
  if (graph) {
    for (manager::AgentId id : graph->peers(caller)) candidates.insert(id.value);
  }
  std::vector<manager::AgentId> allowed;
  std::set<std::uint64_t> listed;
  for (const manager::AgentRecord& record : snapshot.agents) {
    // Being linked is not enough: a candidate must also be active and in the caller's workspace.
    // Walking the snapshot instead of the set gives the result its agent order.
    if (record.id == caller || record.workspace_id != workspace || !counts_active(record)) continue;
    if (!candidates.contains(record.id.value) || !listed.insert(record.id.value).second) continue;
    allowed.push_back(record.id);
  }
  return allowed;
}

Value append_inbox(Value result, base::json::Object content) {
  if (result.is_object()) {
    // An entry the tool result already has under this key is replaced.
    result.get_object().insert_or_assign("incoming_peer_messages", std::move(content));
    return result;
  }
  Object wrapped;
  wrapped.emplace("incoming_peer_messages", std::move(content));
  wrapped.emplace("tool_result", std::move(result));
  return Value(std::move(wrapped));
}

base::Result<Value> sent_message_answer(const manager::ManagerSnapshot& after, manager::AgentId sender,
                                        manager::AgentId recipient, const std::string& correlation,
                                        const std::string& detail) {
  const manager::Delivery* delivery = nullptr;
  // Searches from the end because a correlation can be reused by earlier messages. The test runs
  // before the decrement, so size 3 visits 2, 1, 0 and an empty list visits nothing.
  for (std::size_t i = after.deliveries.size(); i-- > 0;) {
    const manager::Delivery& d = after.deliveries[i];
    if (d.kind == manager::DeliveryKind::Message && d.target_agent_id == recipient && d.sender_agent_id == sender &&
        d.correlation_id == correlation) {
      delivery = &d;
      break;
    }
  }
  if (!delivery) return base::fail("Structured message Delivery was not retained");
  const manager::PendingManagerEvent* event = nullptr;
  for (const manager::PendingManagerEvent& e : after.pending_events) {
    if (e.delivery_id == delivery->id) {
      event = &e;
      break;
    }
  }
  // A null wake_blocked_reason has two meanings, no event or an event that was not blocked;
  // "recorded" tells them apart.
  Object trigger;
  trigger.emplace("recorded", event != nullptr);
  if (event && event->wake_blocked_reason) trigger.emplace("wake_blocked_reason", *event->wake_blocked_reason);
  else trigger.emplace("wake_blocked_reason", nullptr);
  Object answer;
  answer.emplace("context_included", nullptr);
  answer.emplace("correlation_id", correlation);
  answer.emplace("delivery_id", delivery->id);
  answer.emplace("delivery_state", base::json::to_value(delivery->state));
  answer.emplace("detail", detail);
  answer.emplace("duplicate", false);
  answer.emplace("handled", nullptr);
  answer.emplace("provider_turn_started", false);
  answer.emplace("receipt_class", "applied");
  answer.emplace("trigger", std::move(trigger));
  return Value(std::move(answer));
}

ToolResult worker_message(manager_runtime::Managers& managers, manager::AgentId caller, manager::WorkspaceId workspace,
                          std::string_view name, const ToolCallRef& call, const collaboration_graph::Graph* graph) {
  auto message = coordination::Message::read(call.arguments);
  if (!message) return base::fail(message.error());
  const std::string_view agent_name = base::text::trim(message->agent);
  const std::string_view text = base::text::trim(message->text);
  // A missing correlation ID is fine, but a supplied one must be 1 to 128 ASCII bytes, so an empty
  // string is refused and not taken as missing.
  const bool correlation_ok = !message->correlation_id ||
                              (!message->correlation_id->empty() && message->correlation_id->size() <= 128 &&
                               ascii(*message->correlation_id));
  if (agent_name.empty() || agent_name.size() > 100 || text.empty() || message->text.size() > 16384 || !correlation_ok)
    return base::fail("Supply an agent, message up to 16 KiB, and optional correlation ID up to 128 bytes");
  const std::string canonical = canonical_text(call);
  const std::string identity = receipt_identity(name, call.call_id);
  const manager::ManagerSnapshot& snapshot = managers.state();
  // Comes before the workspace and recipient checks, so a repeated call still gets its first
  // answer after the recipient has stopped or been renamed. The same call ID with other arguments
  // is refused.
  for (const manager::CommandOutcome& outcome : snapshot.outcomes) {
    if (outcome.manager_id != caller || outcome.decision_id != identity) continue;
    if (outcome.canonical_payload != canonical) return base::fail("Conflicting replay of a Deskloom tool call");
    auto read = base::json::parse(outcome.message);
    if (!read) return base::fail(read.error());
    return std::move(*read);
  }
  // An agent whose workspace was removed has none (identity 0).
  if (workspace == manager::WorkspaceId{}) return base::fail("Workspace unavailable");
  const std::vector<manager::AgentId> allowed = worker_message_recipients(snapshot, workspace, caller, graph);
  if (allowed.empty())
    return base::fail(
        "No active linked partner or owning manager/reviewer is available; answer in this conversation instead.");
  // Names are not unique, so all matches are collected. Two active agents called "Builder" give
  // two matches and a refusal, never a pick by order.
  std::vector<manager::AgentId> matches;
  std::vector<std::string> names;
  for (manager::AgentId id : allowed) {
    const manager::AgentRecord* record = snapshot.find_agent(id);
    if (!record) continue;
    names.push_back(record->display_name);
    if (record->display_name == message->agent) matches.push_back(id);
  }
  if (matches.empty())
    return base::fail(
        "You can message linked collaborators and the manager/reviewer that owns your work. Available recipients: " +
        fmt::format("{}", fmt::join(names, ", ")));
  if (matches.size() > 1)
    return base::fail(fmt::format("More than one active recipient is named {}; ask the user to rename one", message->agent));
  const manager::AgentId recipient = matches.front();
  const std::string correlation = message->correlation_id.value_or(identity);
  // The send and its receipt share one edit, so a refusal at any step keeps neither.
  return managers.edit([&](manager::ManagerEngine& engine) -> ToolResult {
    manager::ManagerCommand::SendMessage send;
    send.target_agent_id = recipient;
    send.text = message->text;
    send.causal_chain_id = correlation;
    send.reply_to_delivery_id = message->reply_to_delivery_id;
    auto applied = engine.apply(manager::Actor::of(caller), manager::ManagerCommand(std::move(send)));
    if (!applied) return base::fail(applied.error());
    // Must follow the apply, since the delivery it looks for is made there.
    auto answer = sent_message_answer(engine.snapshot(), caller, recipient, correlation, applied->message);
    if (!answer) return base::fail(answer.error());
    Value value(std::move(*answer));
    const std::string body = compact(value);
    // Stores the same JSON that is returned, which is why the replay branch can parse an outcome's
    // message back into an answer.
    remember_applied(engine.host_snapshot(), caller, name, call.call_id, canonical, body, message_outcome_limit);
    return value;
  });
}

}  // namespace manager_tools
