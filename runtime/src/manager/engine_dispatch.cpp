// The delivery queue: queueing within the payload, history and workspace bounds, choosing the
// next delivery of an agent by rank with at most one in flight, recording the outcome of a send,
// and explicit retries of uncertain deliveries within the retry allowance.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "manager/engine.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

// A delivery starts as Queued, next_dispatch turns it into Dispatching, and mark_sent or
// mark_dispatch_failure closes that dispatch as Sent, Failed or Uncertain, refusing any other
// starting state. The records live in snapshot_.deliveries, which is in queue order because
// queue_delivery appends. A failure is also carried over to the task, to the manager role and,
// through trigger_delivery_failure, to a manager's event queue. retry_uncertain does not revive
// the old record: it queues a new one that links back through retry_of.
constexpr std::string_view delivery_not_found = "Delivery not found";

// Uncertain is not in this set, so a delivery with an unknown outcome does not hold up the agent's
// next dispatch.
bool is_in_flight(DeliveryState state) {
  return state == DeliveryState::Dispatching || state == DeliveryState::Sent || state == DeliveryState::Accepted ||
         state == DeliveryState::Cancelling;
}

// Uncertain is left out on purpose of the set that may be erased: retry_uncertain still needs the
// record and its payload.
bool is_removable(DeliveryState state) {
  return state == DeliveryState::Finished || state == DeliveryState::Failed || state == DeliveryState::Cancelled;
}

// Lower goes first: a user instruction, then a message that answers an earlier delivery, then
// everything else. A message without reply_to_delivery_id ranks 2, level with assignments and
// reviews.
int dispatch_rank(const Delivery& delivery) {
  if (delivery.kind == DeliveryKind::UserInstruction) return 0;
  if (delivery.kind == DeliveryKind::Message && delivery.reply_to_delivery_id) return 1;
  return 2;
}

// The position of the agent's next queued delivery: lowest rank, then oldest, leaving out the
// deliveries that pending manager events name (those wait for the manager's control turn).
std::optional<std::size_t> next_queued_index(const ManagerSnapshot& s, AgentId agent) {
  std::optional<std::size_t> best;
  // One above the highest rank, so the first eligible delivery is taken whatever its rank.
  int best_rank = 3;
  std::optional<std::unordered_set<std::uint64_t>> held;  // collected once, on first need
  for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
    const Delivery& delivery = s.deliveries[i];
    if (delivery.target_agent_id != agent || delivery.state != DeliveryState::Queued) continue;
    const int rank = dispatch_rank(delivery);
    // Not strictly better means skip, which keeps the older of two equals. With queued ranks 2, 1,
    // 2, 1 in list order, the second entry wins: it beats the first, and the fourth only ties with
    // it. Testing this before the held set also avoids building the set for a delivery that could
    // not win.
    if (rank >= best_rank) continue;
    if (!held) {
      held.emplace();
      for (const PendingManagerEvent& event : s.pending_events)
        if (event.delivery_id) held->insert(*event.delivery_id);
    }
    if (held->contains(delivery.id)) continue;
    best = i;
    best_rank = rank;
    // No rank is below 0, so nothing later in the list can replace this one.
    if (rank == 0) break;
  }
  return best;
}

// The retry allowance of the agent's room: its room manager's policy, else its workspace
// manager's, else 2.
std::uint32_t retry_allowance(const ManagerSnapshot& s, const AgentRecord& agent) {
  // Two separate passes, so that a room manager's policy wins even when the workspace manager
  // stands earlier in the list.
  for (const ManagerRecord& role : s.managers) {
    const auto* room = std::get_if<GroupScope>(&role.scope);
    if (room && room->workspace_id == agent.workspace_id && room->group_id == agent.group_id)
      return role.policy.retry_attempts;
  }
  for (const ManagerRecord& role : s.managers) {
    const auto* whole = std::get_if<WorkspaceScope>(&role.scope);
    if (whole && whole->workspace_id == agent.workspace_id) return role.policy.retry_attempts;
  }
  return 2;
}

// How many explicit retries lead to this delivery: one per "retry_of" link, following the chain
// back while the linked delivery is still in the history.
// Whether the task is still the one the assignment delivery left behind: same assignee and attempt,
// and in the state a failed or uncertain send put it in.
bool waits_on(const ManagedTask& task, const Delivery& delivery) {
  // For example, a delivery sent for attempt 2 no longer matches once the task is at attempt 3,
  // even if the assignee is the same and the task is Uncertain again.
  return task.assignee_id == delivery.target_agent_id && task.attempt == delivery.task_attempt &&
         (task.state == ManagedTaskState::Uncertain || task.state == ManagedTaskState::Failed);
}

// The link is counted before the earlier record is looked up, so a link to an erased record still
// counts, but nothing behind it does. With 3 retrying 2 and 2 retrying 1, the count for 3 is 2,
// and stays 2 if record 1 is gone; if record 2 is gone it is 1.
std::uint64_t explicit_retries(const ManagerSnapshot& s, const Delivery& delivery) {
  std::uint64_t count = 0;
  const Delivery* at = &delivery;
  // Identifiers are unique, so a chain longer than the history would be a loop.
  for (std::size_t steps = 0; at->retry_of && steps <= s.deliveries.size(); ++steps) {
    ++count;
    const auto earlier = s.delivery_index(*at->retry_of);
    if (!earlier) break;
    at = &s.deliveries[*earlier];
  }
  return count;
}

}  // namespace

// Checks the bounds and the target first, then appends a Queued record and returns its id.
// Finished history may be dropped along the way even when a later check refuses the delivery.
// Callers that hold an index into the deliveries must look it up again afterwards, as
// retry_uncertain does.
base::Result<std::uint64_t> ManagerEngine::queue_delivery(WorkspaceId workspace, AgentId target,
                                                          std::optional<ManagedTaskId> task,
                                                          std::uint32_t task_attempt, DeliveryKind kind,
                                                          std::string payload,
                                                          std::optional<std::uint64_t> retry_of) {
  if (payload.size() > max_delivery_payload) return base::fail("Delivery exceeds 64 KiB");
  ManagerSnapshot& s = snapshot_;
  s.compact_delivery_history();
  // Compaction did not free a slot, so the front-most removable record that no inbox batch names
  // is erased. One is enough, since one record is about to be added. If none qualifies, the size
  // is unchanged and the second test refuses the delivery.
  if (s.deliveries.size() >= max_deliveries) {
    // A delivery that a peer inbox batch still names stays, as in the history compaction.
    std::unordered_set<std::uint64_t> referenced;
    for (const PeerInboxBatch& batch : s.peer_inboxes) {
      referenced.insert(batch.turn);
      referenced.insert(batch.messages.begin(), batch.messages.end());
    }
    for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
      if (is_removable(s.deliveries[i].state) && !referenced.contains(s.deliveries[i].id)) {
        s.deliveries.erase(i);
        break;
      }
    }
    if (s.deliveries.size() >= max_deliveries)
      return base::fail(
          "Delivery history reached 4096 records; resolve or archive uncertain deliveries before queuing more");
  }
  // Counted over the delivery's own workspace, so a full queue in one workspace does not block
  // another.
  const std::size_t pending = std::count_if(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
    return d.workspace_id == workspace && is_pending(d.state);
  });
  if (pending >= max_pending_deliveries_per_workspace)
    return base::fail("Workspace delivery queue reached 256 pending records");
  // The workspace must match as well as the id; an agent registered under another workspace is
  // refused like an unknown one.
  const auto agent = std::find_if(s.agents.begin(), s.agents.end(), [&](const AgentRecord& a) {
    return a.id == target && a.workspace_id == workspace;
  });
  if (agent == s.agents.end()) return base::fail("Delivery target is not a registered workspace agent");

  Delivery delivery;
  // Taken only after the refusals above, so a refused delivery uses up no id. Events and decisions
  // draw from the same counter.
  delivery.id = s.take_next_id();
  delivery.workspace_id = workspace;
  delivery.target_agent_id = target;
  // Generation and session are those of the agent at queueing time; nothing in the dispatch steps
  // here updates them.
  delivery.process_generation = agent->generation;
  delivery.session_id = agent->session_id;
  delivery.task_id = task;
  delivery.task_attempt = task_attempt;
  delivery.kind = kind;
  delivery.state = DeliveryState::Queued;
  delivery.payload = std::move(payload);
  delivery.retry_of = retry_of;
  // Kept aside because the record is moved into the list on the next line.
  const std::uint64_t id = delivery.id;
  s.deliveries.push_back(std::move(delivery));
  if (auto refreshed = refresh_live_agent_status(target, std::nullopt, std::nullopt, now_ms(), std::nullopt);
      !refreshed)
    return base::fail(std::move(refreshed).error());
  return id;
}

// Only looks: it changes no state and does not test for a delivery in flight, so a result here
// does not mean next_dispatch would hand one out. The pointer leads into the snapshot, not to a
// copy, and is null when nothing is eligible.
const Delivery* ManagerEngine::next_queued(AgentId agent) const {
  const auto at = next_queued_index(snapshot_, agent);
  return at ? &snapshot_.deliveries[*at] : nullptr;
}

// Claims the agent's next delivery by setting it to Dispatching and returns a copy. Because
// Dispatching counts as in flight, a second call for the same agent returns nothing until the
// first delivery has left the in-flight states. Each claim therefore has to be followed by
// mark_sent or a failure call.
std::optional<Delivery> ManagerEngine::next_dispatch(AgentId agent) {
  for (const Delivery& delivery : snapshot_.deliveries)
    if (delivery.target_agent_id == agent && is_in_flight(delivery.state)) return std::nullopt;
  const auto at = next_queued_index(snapshot_, agent);
  if (!at) return std::nullopt;
  Delivery& chosen = snapshot_.deliveries.edit(*at);
  chosen.state = DeliveryState::Dispatching;
  return chosen;
}

// Accepts only a Dispatching delivery, so reporting the same send twice fails the second time
// instead of overwriting the request id.
base::Status ManagerEngine::mark_sent(std::uint64_t delivery_id, std::optional<std::string> request_id) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.delivery_index(delivery_id);
  if (!at) return base::fail(std::string(delivery_not_found));
  if (s.deliveries[*at].state != DeliveryState::Dispatching)
    return base::fail("Delivery was not persisted as dispatching");
  const std::uint64_t now = now_ms();
  Delivery& sent = s.deliveries.edit(*at);
  sent.state = DeliveryState::Sent;
  sent.request_id = request_id;
  if (sent.kind == DeliveryKind::Message) sent.context_included_at_ms = now;
  // Only a control prompt can carry other deliveries along; the rest of the method is for those.
  if (sent.kind != DeliveryKind::Control) return base::ok();

  // The messages that the control prompt showed to the manager went with it.
  std::vector<std::uint64_t> carried;
  // next_queued_index holds these messages back while an event names them, so this is where they
  // leave Queued: with the control delivery, not by a dispatch of their own.
  for (const PendingManagerEvent& event : s.pending_events)
    if (event.control_delivery_id == delivery_id && event.delivery_id) carried.push_back(*event.delivery_id);
  for (std::uint64_t id : carried) {
    const auto message = s.delivery_index(id);
    // A message that has been erased or has already left Queued keeps its state and request id.
    if (!message || s.deliveries[*message].state != DeliveryState::Queued) continue;
    Delivery& shown = s.deliveries.edit(*message);
    shown.state = DeliveryState::Sent;
    shown.request_id = request_id;
    shown.context_included_at_ms = now;
  }
  return base::ok();
}

// Settles a dispatch as Failed, or as Uncertain when it may have gone out after all, and spreads
// that to the role or task behind it. The difference matters later, because retry_uncertain
// accepts only Uncertain.
base::Status ManagerEngine::mark_dispatch_failure(std::uint64_t delivery_id, std::string error, bool uncertain) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.delivery_index(delivery_id);
  if (!at) return base::fail(std::string(delivery_not_found));
  if (s.deliveries[*at].state != DeliveryState::Dispatching)
    return base::fail("Only an unambiguously unsent dispatch may fail before send");
  Delivery& failed = s.deliveries.edit(*at);
  failed.state = uncertain ? DeliveryState::Uncertain : DeliveryState::Failed;
  failed.last_error = std::move(error);
  // A copy, so the steps below do not depend on a reference into the list while other parts of the
  // snapshot are edited.
  const Delivery delivery = failed;

  // The decision's prompt did not go through normally, so the decision is cleared;
  // begin_control_turn would otherwise refuse to open another. NeedsAttention keeps the manager
  // from simply running on, and triggers raised meanwhile are retained.
  if (delivery.kind == DeliveryKind::Control) {
    for (std::size_t i = 0; i < s.managers.size(); ++i) {
      if (s.managers[i].agent_id != delivery.target_agent_id) continue;
      ManagerRecord& role = s.managers.edit(i);
      role.state = ManagerRunState::NeedsAttention;
      role.active_decision_id.reset();
      break;
    }
  }
  if (delivery.kind == DeliveryKind::Assignment && delivery.task_id) {
    for (std::size_t i = 0; i < s.tasks.size(); ++i) {
      if (s.tasks[i].id != *delivery.task_id) continue;
      // The task has moved to another attempt, so a late failure of the old delivery must not
      // change it. A delivery for attempt 1 leaves a task at attempt 2 as it is.
      if (s.tasks[i].attempt != delivery.task_attempt) break;
      ManagedTask& task = s.tasks.edit(i);
      task.state = uncertain ? ManagedTaskState::Uncertain : ManagedTaskState::Failed;
      task.revision = saturating_next(task.revision);
      const std::optional<AgentId> reviewer = task.reviewer_id;
      const std::uint64_t revision = task.revision;
      // A reviewer that holds no manager role has no event queue to be told through.
      const bool reviewer_manages = reviewer && std::any_of(s.managers.begin(), s.managers.end(), [&](const ManagerRecord& r) {
                                      return r.agent_id == *reviewer;
                                    });
      // This event is about the task; the one raised at the end is about the delivery. They differ
      // in kind, so they are not merged even if the same manager receives both.
      if (reviewer_manages) {
        auto raised = enqueue_manager_trigger(
            *reviewer, ManagerTriggerKind::TaskStateChanged, delivery.task_id->value, revision,
            fmt::format("Task {} changed to {} after delivery failure", *delivery.task_id,
                        uncertain ? "Uncertain" : "Failed"));
        if (!raised) return base::fail(std::move(raised).error());
      }
      break;
    }
  }
  // Has to come after the state change above, because it does nothing for a delivery that is
  // neither Failed nor Uncertain.
  return trigger_delivery_failure(delivery_id);
}

// For a send known not to have happened, hence Failed and never Uncertain.
base::Status ManagerEngine::mark_unsent_failure(std::uint64_t delivery_id, std::string error) {
  return mark_dispatch_failure(delivery_id, std::move(error), false);
}

// Returns the id of the new delivery, or delivery_id itself when the old one was settled as
// superseded and nothing was queued. The target must be active, idle and without pending work, so
// that the retry does not run beside something else.
base::Result<std::uint64_t> ManagerEngine::retry_uncertain(std::uint64_t delivery_id) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.delivery_index(delivery_id);
  if (!at) return base::fail(std::string(delivery_not_found));
  // A copy, because queue_delivery may compact or erase history and the record's index may no
  // longer hold.
  const Delivery old = s.deliveries[*at];
  if (old.state != DeliveryState::Uncertain) return base::fail("Only an uncertain delivery can be retried explicitly");
  if (old.kind == DeliveryKind::Control)
    return base::fail(
        "Resume the manager to create a fresh control snapshot; uncertain control decisions are not replayed");
  // One retry per delivery keeps the retry_of links a single line, which explicit_retries relies
  // on when it counts. Retrying again means retrying the newest link.
  if (std::any_of(s.deliveries.begin(), s.deliveries.end(),
                  [&](const Delivery& d) { return d.retry_of == delivery_id; }))
    return base::fail("This delivery already has an explicit retry; inspect that retry instead");
  // An old delivery may only be replayed while its task still waits on it. Once the task has been
  // reassigned, retried or settled, replaying it would rewind the task; the delivery is settled instead.
  if (old.kind == DeliveryKind::Assignment && old.task_id) {
    const auto task = std::find_if(s.tasks.begin(), s.tasks.end(),
                                   [&](const ManagedTask& t) { return t.id == *old.task_id; });
    // Settled before the target is looked up, so a superseded delivery can be closed even if its
    // agent is gone or busy. A task that no longer exists does not count as moved on.
    if (task != s.tasks.end() && !waits_on(*task, old)) {
      Delivery& settled = s.deliveries.edit(*at);
      settled.state = DeliveryState::Cancelled;
      settled.last_error = fmt::format("Superseded: task {} moved on to {} at attempt {}", task->id,
                                       display_name(task->state), task->attempt);
      s.record_audit("engine", "supersede_uncertain_delivery",
                     fmt::format("delivery={} task={} attempt={}", delivery_id, task->id, old.task_attempt));
      return delivery_id;
    }
  }
  const auto target = std::find_if(s.agents.begin(), s.agents.end(),
                                   [&](const AgentRecord& a) { return a.id == old.target_agent_id; });
  if (target == s.agents.end()) return base::fail("Target missing");
  // With an allowance of 2, the original has 0 links and may be retried, its retry has 1 and may
  // be too, but the second retry has 2 and is refused.
  if (explicit_retries(s, old) >= retry_allowance(s, *target)) return base::fail("Explicit retry allowance reached");
  if (std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
        return d.target_agent_id == old.target_agent_id && is_pending(d.state);
      }))
    return base::fail("Target already has pending work");
  if (!target->is_active() || target->is_busy())
    return base::fail("Resume the target agent and wait until idle before explicitly retrying");

  auto queued = queue_delivery(old.workspace_id, old.target_agent_id, old.task_id, saturating_next(old.task_attempt),
                               old.kind, old.payload, delivery_id);
  if (!queued) return queued;
  const auto retry_at = s.delivery_index(*queued);
  // queue_delivery takes no sender, correlation or reply fields. Without the copy a retried reply
  // would drop from rank 1 to 2, and a later failure could not be traced to its sender.
  if (old.kind == DeliveryKind::Message) {
    Delivery& retry = s.deliveries.edit(*retry_at);
    retry.sender_agent_id = old.sender_agent_id;
    retry.correlation_id = old.correlation_id;
    retry.correlation_hop = old.correlation_hop;
    retry.reply_to_delivery_id = old.reply_to_delivery_id;
  }
  if (old.kind == DeliveryKind::Assignment && old.task_id) {
    for (std::size_t i = 0; i < s.tasks.size(); ++i) {
      if (s.tasks[i].id != *old.task_id) continue;
      ManagedTask& task = s.tasks.edit(i);
      // The same value that was given to queue_delivery for the new record. The two must agree, or
      // mark_dispatch_failure would ignore a failure of the retry and waits_on would treat it as
      // superseded.
      task.attempt = saturating_next(old.task_attempt);
      task.state = ManagedTaskState::Queued;
      task.revision = saturating_next(task.revision);
      task.result.reset();
      Delivery& retry = s.deliveries.edit(*retry_at);
      // Retrying attempt 1 puts a line about attempt 2 above the old payload. Retrying that one
      // puts a line about attempt 3 above both, so the newest notice is read first.
      retry.payload = fmt::format(
          "Explicit retry, current attempt {}. Prior attempt may have run; inspect existing work before editing.\n{}",
          task.attempt, old.payload);
      break;
    }
  }
  return *queued;
}

}  // namespace manager
