// Peer inbox batches: binding a busy agent's queued messages to one of its tool calls, the content
// that the call's answer carries, the handoff and the end of the turn.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json/json.hpp"
#include "manager_inbox/inbox.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_inbox {

namespace {

using manager::Delivery;
using manager::DeliveryKind;
using manager::DeliveryState;
using manager::ManagerSnapshot;

const PeerInboxBatch* find_batch(const ManagerSnapshot& s, AgentId agent, std::string_view session,
                                 std::string_view call_id) {
  // A linear scan on the full key of agent, session and call. The result points into the snapshot,
  // so callers here use it for reading only; code that must edit a batch asks batch_index for a
  // position instead.
  for (const PeerInboxBatch& batch : s.peer_inboxes)
    if (batch.actor == agent && batch.session == session && batch.call_id == call_id) return &batch;
  return nullptr;
}

std::optional<std::size_t> batch_index(const ManagerSnapshot& s, AgentId agent, std::string_view session,
                                       std::string_view call_id) {
  for (std::size_t i = 0; i < s.peer_inboxes.size(); ++i) {
    const PeerInboxBatch& batch = s.peer_inboxes[i];
    if (batch.actor == agent && batch.session == session && batch.call_id == call_id) return i;
  }
  return std::nullopt;
}

// The message identifiers that some batch carries. Batches are few and short: a flat list.
std::vector<std::uint64_t> carried_messages(const ManagerSnapshot& s) {
  std::vector<std::uint64_t> carried;
  // Batches of all agents and turns are merged, because a message bound anywhere must not be bound
  // a second time. The sort is what lets contains() search the result.
  for (const PeerInboxBatch& batch : s.peer_inboxes) carried.insert(carried.end(), batch.messages.begin(), batch.messages.end());
  std::sort(carried.begin(), carried.end());
  return carried;
}

// The list must be sorted ascending, since this is a binary search; callers sort a copy whenever
// the original order still matters.
bool contains(const std::vector<std::uint64_t>& sorted, std::uint64_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// Finds the delivery that the agent is working on now. The agent must be active and its current
// session must be the one asked for; the delivery must match the agent's generation, so one left
// from an earlier process is not taken for the turn.
const Delivery* find_turn(const ManagerSnapshot& s, AgentId agent, std::string_view session,
                          const std::vector<std::uint64_t>& carried) {
  const manager::AgentRecord* record = nullptr;
  for (const manager::AgentRecord& candidate : s.agents)
    if (candidate.id == agent) {
      record = &candidate;
      break;
    }
  if (!record || !record->is_active() || !record->session_id || *record->session_id != session) return nullptr;
  // A handed-off batch message is also Accepted, for the same agent, session and generation.
  // Leaving out the carried identifiers keeps such a message from being mistaken for the turn that
  // it was added to.
  for (const Delivery& d : s.deliveries)
    if (d.target_agent_id == agent && d.process_generation == record->generation && d.session_id &&
        *d.session_id == session && d.state == DeliveryState::Accepted && !contains(carried, d.id))
      return &d;
  return nullptr;
}

// The message deliveries that acknowledged manager events name, sorted.
std::vector<std::uint64_t> acknowledged_messages(const ManagerSnapshot& s) {
  std::vector<std::uint64_t> named;
  for (const manager::PendingManagerEvent& event : s.pending_events)
    if (event.acknowledged && event.delivery_id) named.push_back(*event.delivery_id);
  std::sort(named.begin(), named.end());
  return named;
}

// Calls `visit(index, delivery)` for each eligible message of the turn in stored order until it
// returns false.
template <class Visit>
void for_each_eligible(const ManagerSnapshot& s, const Delivery& turn, const std::vector<std::uint64_t>& carried,
                       Visit visit) {
  std::optional<std::vector<std::uint64_t>> acknowledged;  // built at the first candidate
  for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
    const Delivery& d = s.deliveries[i];
    // A message is eligible only while it is queued for the same agent, process generation,
    // workspace and session as the turn, and no batch holds it.
    if (d.kind != DeliveryKind::Message || d.state != DeliveryState::Queued || d.target_agent_id != turn.target_agent_id ||
        d.process_generation != turn.process_generation || d.workspace_id != turn.workspace_id || !d.session_id ||
        d.session_id != turn.session_id || contains(carried, d.id))
      continue;
    if (!acknowledged) acknowledged = acknowledged_messages(s);
    if (contains(*acknowledged, d.id)) continue;
    if (!visit(i, d)) return;
  }
}

// `known` tells a missing sender from one whose display name is empty: the first becomes a JSON
// null, the second an empty string. The returned view borrows the name from the snapshot's record.
std::string_view sender_name(const ManagerSnapshot& s, const Delivery& message, bool& known) {
  known = false;
  if (!message.sender_agent_id) return {};
  for (const manager::AgentRecord& record : s.agents)
    if (record.id == *message.sender_agent_id) {
      known = true;
      return record.display_name;
    }
  return {};
}

base::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? base::json::Value(*text) : base::json::Value(nullptr);
}

base::json::Value optional_number(const std::optional<std::uint64_t>& number) {
  return number ? base::json::Value(*number) : base::json::Value(nullptr);
}

}  // namespace

const Delivery* inbox_turn(const ManagerSnapshot& snapshot, AgentId agent, std::string_view session) {
  return find_turn(snapshot, agent, session, carried_messages(snapshot));
}

// Changes nothing and stops at the first eligible message. It ignores size, so a true here can
// still be followed by a false from prepare_peer_inbox when the first message is too large.
bool peer_inbox_ready(const ManagerSnapshot& snapshot, AgentId agent, std::string_view session,
                      std::string_view call_id) {
  // One call gets at most one batch; asking again for the same call finds it and answers false.
  if (find_batch(snapshot, agent, session, call_id)) return false;
  const std::vector<std::uint64_t> carried = carried_messages(snapshot);
  const Delivery* turn = find_turn(snapshot, agent, session, carried);
  if (!turn) return false;
  bool found = false;
  for_each_eligible(snapshot, *turn, carried, [&](std::size_t, const Delivery&) {
    found = true;
    return false;
  });
  return found;
}

// Binds in two passes: the first only measures and collects positions, the second edits the
// deliveries. When nothing is collected, the function returns with the snapshot untouched.
base::Result<bool> prepare_peer_inbox(ManagerSnapshot& snapshot, AgentId agent, std::string_view session,
                                      std::string_view call_id) {
  if (!peer_inbox_ready(snapshot, agent, session, call_id)) return false;
  const std::vector<std::uint64_t> carried = carried_messages(snapshot);
  const Delivery* found = find_turn(snapshot, agent, session, carried);
  if (!found) return base::fail("No active inbox turn");
  const Delivery turn = *found;  // the list changes below

  std::vector<std::size_t> collected;
  std::size_t total = 0;
  std::string record;
  for_each_eligible(snapshot, turn, carried, [&](std::size_t index, const Delivery& d) {
    record.clear();
    // A record that cannot be written cannot be stored either; it stays queued.
    if (!base::json::append_compact(record, d)) return false;
    // `total` never exceeds the limit, so the subtraction cannot wrap. Collection ends at the
    // first record that does not fit instead of trying smaller ones behind it, which keeps
    // messages in order. With a limit of 100 and records of 60, 30, 20 and 5 bytes, the first two
    // are taken (90) and the last two stay queued.
    if (record.size() > max_batch_record_bytes - total) return false;
    total += record.size();
    collected.push_back(index);
    return true;
  });
  // A first message too large to ride alone leaves nothing to bind: it waits for its own turn.
  if (collected.empty()) return false;

  PeerInboxBatch batch{agent, std::string(session), std::string(call_id), turn.id, {}, false};
  batch.messages.reserve(collected.size());
  const std::string request = "tool-inbox:" + std::string(call_id);
  for (std::size_t index : collected) {
    // Sent takes the message out of the eligible set and marks it as the state that
    // peer_inbox_handoff looks for. For a call "c7" the request identifier becomes
    // "tool-inbox:c7".
    Delivery& d = snapshot.deliveries.edit(index);
    d.state = DeliveryState::Sent;
    d.request_id = request;
    d.provider_turn_id = turn.provider_turn_id;
    batch.messages.push_back(d.id);
  }
  // A sorted copy serves the lookups; batch.messages keeps the stored order, which
  // peer_inbox_content later uses for its items. The copy is made before the batch is moved away.
  std::vector<std::uint64_t> bound = batch.messages;
  std::sort(bound.begin(), bound.end());
  for (std::size_t i = 0; i < snapshot.pending_events.size(); ++i) {
    const manager::PendingManagerEvent& event = snapshot.pending_events[i];
    // The event that announces a bound message is acknowledged too, as the message now reaches the
    // agent through the call's answer.
    if (!event.acknowledged && event.delivery_id && contains(bound, *event.delivery_id))
      snapshot.pending_events.edit(i).acknowledged = true;
  }
  snapshot.peer_inboxes.push_back(std::move(batch));
  return true;
}

std::optional<base::json::Object> peer_inbox_content(const ManagerSnapshot& snapshot, AgentId agent,
                                                     std::string_view session, std::string_view call_id) {
  const PeerInboxBatch* batch = find_batch(snapshot, agent, session, call_id);
  if (!batch) return std::nullopt;
  // One pass over the deliveries fills the map, and the loop over the batch then restores its
  // order. If an identifier occurs twice among the deliveries, the first one counts.
  std::unordered_map<std::uint64_t, const Delivery*> messages;
  for (std::uint64_t id : batch->messages) messages.emplace(id, nullptr);
  for (const Delivery& d : snapshot.deliveries) {
    auto slot = messages.find(d.id);
    if (slot != messages.end() && !slot->second) slot->second = &d;
  }
  base::json::Array items;
  for (std::uint64_t id : batch->messages) {
    const Delivery* d = messages[id];
    // An identifier without a stored delivery is left out, so the array can be shorter than the
    // batch, or empty.
    if (!d) continue;
    bool known = false;
    const std::string_view sender = sender_name(snapshot, *d, known);
    base::json::Object item;
    item["correlation_id"] = optional_text(d->correlation_id);
    item["delivery_id"] = d->id;
    item["reply_to_delivery_id"] = optional_number(d->reply_to_delivery_id);
    item["sender"] = known ? base::json::Value(boost::json::string_view(sender.data(), sender.size()))
                           : base::json::Value(nullptr);
    item["text"] = d->payload;
    items.emplace_back(std::move(item));
  }
  base::json::Object content;
  content["instruction"] = boost::json::string_view(inbox_instruction.data(), inbox_instruction.size());
  content["messages"] = std::move(items);
  return content;
}

void peer_inbox_handoff(ManagerSnapshot& snapshot, AgentId agent, std::string_view session, std::string_view call_id,
                        bool handed, const base::Clock& clock) {
  const std::optional<std::size_t> index = batch_index(snapshot, agent, session, call_id);
  // Without a batch, or after a successful handoff, nothing happens, so repeating the call does
  // not move the messages or their time again.
  if (!index || snapshot.peer_inboxes[*index].handed_off) return;
  // Set on the batch itself because finish_peer_inboxes decides by this flag. After a failed
  // handoff it stays false and the batch remains until its turn ends.
  if (handed) snapshot.peer_inboxes.edit(*index).handed_off = true;
  std::vector<std::uint64_t> bound = snapshot.peer_inboxes[*index].messages;
  std::sort(bound.begin(), bound.end());
  const std::uint64_t now = clock.now_ms();
  for (std::size_t i = 0; i < snapshot.deliveries.size(); ++i) {
    const Delivery& stored = snapshot.deliveries[i];
    // Only what the batch put on its way moves: a message settled meanwhile keeps its outcome.
    if (stored.state != DeliveryState::Sent || !contains(bound, stored.id)) continue;
    Delivery& d = snapshot.deliveries.edit(i);
    if (handed) {
      d.state = DeliveryState::Accepted;
      d.context_included_at_ms = now;
    } else {
      d.state = DeliveryState::Uncertain;
      d.last_error = std::string(handoff_failed_error);
    }
  }
}

// `turn` is the identifier of the turn's delivery, as prepare_peer_inbox stored it in the batch.
// Messages of a handed-off batch share the turn's final state; those of any other batch become
// Uncertain, since nothing shows that the agent saw them.
void finish_peer_inboxes(ManagerSnapshot& snapshot, std::uint64_t turn, DeliveryState state) {
  std::unordered_map<std::uint64_t, bool> outcome;  // message -> its batch was handed off
  bool any = false;
  for (const PeerInboxBatch& batch : snapshot.peer_inboxes)
    if (batch.turn == turn) {
      any = true;
      for (std::uint64_t id : batch.messages) outcome.emplace(id, batch.handed_off);
    }
  if (!any) return;
  for (std::size_t i = 0; i < snapshot.deliveries.size(); ++i) {
    const Delivery& stored = snapshot.deliveries[i];
    auto found = outcome.find(stored.id);
    // A message that already left the pending states keeps its outcome.
    if (found == outcome.end() || !manager::is_pending(stored.state)) continue;
    Delivery& d = snapshot.deliveries.edit(i);
    if (found->second) {
      d.state = state;
    } else {
      d.state = DeliveryState::Uncertain;
      d.last_error = std::string(turn_ended_error);
    }
  }
  // Erased last, after the outcomes were copied out. From here on the batch's messages no longer
  // count as carried.
  snapshot.peer_inboxes.erase_if([&](const PeerInboxBatch& batch) { return batch.turn == turn; });
}

}  // namespace manager_inbox
