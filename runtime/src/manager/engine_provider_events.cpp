// Provider events: what a structured agent's provider reports about its session and its turns
// moves deliveries, the task of an assignment and the agent's status on. A started turn proves only
// that the provider began work; the texts stored here say no more than that.

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

using agent_status::AgentPhase;
using agent_status::StatusQuality;
using structured::TurnOutcome;

constexpr std::string_view failed_without_reason =
    "Provider reported a failed turn and the turn event carries no reason; read that conversation's private provider "
    "diagnostics for the cause.";
constexpr std::string_view uncertain_without_reason =
    "Provider reported an outcome this client could not classify and the turn event carries no reason; the effect "
    "may exist. Read that conversation's private provider diagnostics.";

// LimitReached counts as a failure. Unknown becomes Uncertain rather than Failed, because the
// turn's effect may exist.
DeliveryState delivery_state_after(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed: return DeliveryState::Finished;
    case TurnOutcome::Cancelled: return DeliveryState::Cancelled;
    case TurnOutcome::Failed:
    case TurnOutcome::LimitReached: return DeliveryState::Failed;
    case TurnOutcome::Unknown: return DeliveryState::Uncertain;
  }
  // Reached only for a value outside the enumerators, and then the cautious answer applies. The
  // switch has no default, so a compiler can warn when an outcome is added.
  return DeliveryState::Uncertain;
}

// The states from which a turn start may move a delivery to Accepted. One that is already Accepted
// or Cancelling is not moved by a start event.
bool is_unsent_or_sent(DeliveryState state) {
  return state == DeliveryState::Dispatching || state == DeliveryState::Sent;
}

// Cancelled is left out on purpose of the failure handling: a cancelled delivery raises no failure
// trigger.
bool is_failure(DeliveryState state) { return state == DeliveryState::Failed || state == DeliveryState::Uncertain; }

// The delivery that a turn event of the agent's process reports on, while it is in flight.
std::optional<std::size_t> matching_delivery(const ManagerSnapshot& s, const structured::StructuredEvent& event,
                                             std::uint64_t id) {
  const auto at = s.delivery_index(id);
  if (!at) return std::nullopt;
  const Delivery& d = s.deliveries[*at];
  // The generation ties the delivery to one run of the agent's process. A late event of generation
  // 1 cannot settle a delivery that was handed to generation 2.
  if (d.target_agent_id != event.agent || d.process_generation != event.generation) return std::nullopt;
  // A delivery that has already ended does not match, so a repeated completion event is ignored by
  // on_provider_event instead of settling the delivery twice.
  if (!is_unsent_or_sent(d.state) && d.state != DeliveryState::Accepted && d.state != DeliveryState::Cancelling)
    return std::nullopt;
  return at;
}

// The message deliveries that a control turn carried: those named by the pending manager events
// shown in that turn.
std::vector<std::uint64_t> carried_messages(const ManagerSnapshot& s, std::uint64_t control_delivery) {
  // Ids are collected instead of positions, and the caller looks each one up again before editing.
  // Events without a delivery id carried no message and are skipped.
  std::vector<std::uint64_t> ids;
  for (const PendingManagerEvent& event : s.pending_events)
    if (event.control_delivery_id == control_delivery && event.delivery_id) ids.push_back(*event.delivery_id);
  return ids;
}

// The session's native-tools capability, when the provider stated it.
std::optional<bool> native_tools_of(const structured::Ready& ready) {
  // Only the first capability slot is read. Unknown gives an empty result, which the caller takes
  // as a reason to keep the value it already has.
  switch (ready.capabilities[0]) {
    case structured::Capability::Yes: return true;
    case structured::Capability::No: return false;
    case structured::Capability::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace

// True means the event was applied, and false that it was ignored: its kind is of no interest
// here, its delivery is no longer in flight, or it comes from a process or session other than the
// agent's current one. After these filters each of the four kinds has its own branch, with Closed
// as the one that remains at the end.
base::Result<bool> ManagerEngine::on_provider_event(const structured::StructuredEvent& event) {
  ManagerSnapshot& s = snapshot_;
  const auto* ready = std::get_if<structured::Ready>(&event.kind);
  const auto* started = std::get_if<structured::TurnStarted>(&event.kind);
  const auto* completed = std::get_if<structured::TurnCompleted>(&event.kind);
  const auto* closed = std::get_if<structured::Closed>(&event.kind);
  if (!ready && !started && !completed && !closed) return false;

  // 1. Tool receipts of the new session get their namespace as soon as the session is ready.
  if (ready && event.session) {
    if (auto ns = s.ensure_receipt_namespace(event.agent, *event.session); !ns) return base::fail(std::move(ns).error());
  }

  // 2. A turn of one of this engine's deliveries counts only while that delivery is in flight to
  // the same process.
  const std::optional<std::uint64_t> origin =
      started ? started->correlation : completed ? completed->correlation : std::nullopt;
  std::optional<std::size_t> matched;
  // Ready and Closed have no correlation, and a turn may lack one too. Such a turn passes with
  // `matched` empty: it settles no delivery or task but still refreshes the agent's status. A
  // correlation that is given but does not match ends the handling.
  if (origin) {
    matched = matching_delivery(s, event, *origin);
    if (!matched) return false;
  }

  // 3. Only the agent's live process and session may speak for it.
  const auto record = std::find_if(s.agents.begin(), s.agents.end(), [&](const AgentRecord& a) { return a.id == event.agent; });
  if (record == s.agents.end() || record->generation != event.generation) return false;
  // Sessions are compared only when both sides are known. A record without a session yet, or an
  // event that names none, passes on the generation alone.
  if (record->session_id && event.session && *record->session_id != *event.session) return false;
  // Editing goes by position, so the iterator is turned into an index before the list is changed.
  const auto record_at = static_cast<std::size_t>(record - s.agents.begin());
  // Read once, so that all times stored for this event agree.
  const std::uint64_t now = now_ms();

  if (ready) {
    AgentRecord& agent = s.agents.edit(record_at);
    agent.session_id = event.session;
    // Overwritten only when the provider stated the capability; otherwise an earlier answer stays.
    if (auto native = native_tools_of(*ready)) agent.status.native_tools = native;
    if (auto refreshed = refresh_live_agent_status(event.agent, false, std::nullopt, now, std::nullopt); !refreshed)
      return base::fail(std::move(refreshed).error());
    return true;
  }

  if (started) {
    if (matched) {
      const Delivery& d = s.deliveries[*matched];
      // A start event that arrives for a Cancelling delivery must not turn it back into an
      // accepted one, and a second start must not raise the task's revision again.
      if (is_unsent_or_sent(d.state)) {
        Delivery& accepted = s.deliveries.edit(*matched);
        accepted.state = DeliveryState::Accepted;
        accepted.provider_turn_id = started->provider_turn;
        // The start of an assignment's turn raises the task revision. A worker told revision 5
        // while the task was queued finds it at 6 once its turn runs, which is why
        // task_report_index also accepts the revision just before.
        if (accepted.kind == DeliveryKind::Assignment && accepted.task_id) {
          const ManagedTaskId task_id = *accepted.task_id;
          for (std::size_t t = 0; t < s.tasks.size(); ++t) {
            if (s.tasks[t].id != task_id) continue;
            ManagedTask& task = s.tasks.edit(t);
            task.state = ManagedTaskState::Running;
            task.revision = next_revision(task.revision);
            break;
          }
        }
      }
      // Messages shown inside a control turn have no turn of their own, so they take over its
      // acceptance and its provider turn id. The delivery is read again by index because the block
      // above may have edited it.
      if (s.deliveries[*matched].kind == DeliveryKind::Control) {
        for (std::uint64_t id : carried_messages(s, *origin)) {
          const auto at = s.delivery_index(id);
          if (!at || !is_unsent_or_sent(s.deliveries[*at].state)) continue;
          Delivery& message = s.deliveries.edit(*at);
          message.state = DeliveryState::Accepted;
          message.provider_turn_id = started->provider_turn;
        }
      }
    }
    // The second argument is true only here, where a turn has begun; Ready and a completed turn
    // pass false.
    if (auto refreshed = refresh_live_agent_status(event.agent, true, std::nullopt, now, std::nullopt); !refreshed)
      return base::fail(std::move(refreshed).error());
    return true;
  }

  if (completed) {
    if (matched) {
      const DeliveryState state = delivery_state_after(completed->outcome);
      std::vector<std::uint64_t> failures;
      Delivery& d = s.deliveries.edit(*matched);
      d.provider_turn_id = completed->provider_turn;
      d.state = state;
      // An error text stored earlier is kept, since it may name the cause that the turn event does
      // not carry.
      if (!d.last_error) {
        if (state == DeliveryState::Failed) d.last_error = std::string(failed_without_reason);
        if (state == DeliveryState::Uncertain) d.last_error = std::string(uncertain_without_reason);
      }
      const Delivery settled = d;  // a copy: the inbox and the messages below change the list
      finish_peer_inboxes(settled.id, state);
      if (is_failure(state)) failures.push_back(settled.id);

      if (settled.kind == DeliveryKind::Control) {
        // The messages carried by the control turn share its outcome. Those that already ended
        // keep their state, and each one that fails here is reported by its own id next to the
        // control delivery.
        for (std::uint64_t id : carried_messages(s, settled.id)) {
          const auto at = s.delivery_index(id);
          if (!at || !is_pending(s.deliveries[*at].state)) continue;
          Delivery& message = s.deliveries.edit(*at);
          message.state = state;
          message.provider_turn_id = completed->provider_turn;
          if (is_failure(state)) failures.push_back(id);
        }
      }

      if (settled.kind == DeliveryKind::Assignment && settled.task_id) {
        for (std::size_t t = 0; t < s.tasks.size(); ++t) {
          const ManagedTask& current = s.tasks[t];
          if (current.id != *settled.task_id) continue;
          // A task that moved on to another attempt or assignee is not this turn's to settle; the
          // delivery's own notices and the status below still follow.
          if (current.attempt != settled.task_attempt || current.assignee_id != event.agent) break;
          // A result already under review or accepted stands. When a worker's result has put the
          // task in AwaitingReview and its turn then completes, the turn's reply must not replace
          // that result.
          const bool reviewed_result = current.result && (current.state == ManagedTaskState::AwaitingReview ||
                                                          current.state == ManagedTaskState::ChangesRequested ||
                                                          current.state == ManagedTaskState::Done);
          if (reviewed_result) break;

          ManagedTask& task = s.tasks.edit(t);
          // Read before the switch overwrites the state; the Cancelled case and the cancellation
          // time below both depend on it.
          const bool was_cancelling = task.state == ManagedTaskState::Cancelling;
          std::string summary;
          switch (completed->outcome) {
            // A completed turn does not finish the task. Its reply, or an empty text when there is
            // none, is stored as harvested from the session, and a reviewer still has to decide.
            case TurnOutcome::Completed:
              task.result = TaskResult{completed->reply.value_or(std::string()), {}, false,
                                       SessionHarvested{event.agent, settled.task_attempt, settled.id}};
              task.state = ManagedTaskState::AwaitingReview;
              summary = fmt::format(
                  "Task {} has session-harvested narration awaiting review; this is not an assignee submission",
                  task.id);
              break;
            case TurnOutcome::Cancelled:
              // Only a task whose cancellation was under way ends as Cancelled. If the turn was
              // interrupted for another reason, the task is Blocked, so that it can be assigned
              // again.
              task.state = was_cancelling ? ManagedTaskState::Cancelled : ManagedTaskState::Blocked;
              if (!was_cancelling)
                summary = fmt::format("Task {} interrupted; evidence retained and manager reassignment available", task.id);
              break;
            case TurnOutcome::Failed:
            case TurnOutcome::LimitReached: task.state = ManagedTaskState::Failed; break;
            case TurnOutcome::Unknown: task.state = ManagedTaskState::Uncertain; break;
          }
          // Must follow the switch, as it names the state just set. It covers the failed,
          // uncertain and requested-cancellation outcomes, which wrote no summary of their own.
          if (summary.empty()) summary = fmt::format("Task {} changed to {}", task.id, display_name(task.state));
          task.attempt = settled.task_attempt;
          task.revision = next_revision(task.revision);
          // The time is stored in seconds while `now` is in milliseconds; the division drops the
          // rest, so 12500 becomes 12.
          if (was_cancelling && task.cancellation) task.cancellation->completed_at = now / 1000;
          // Id, revision and reviewer are copied so that the trigger call does not depend on a
          // reference into the task list.
          const ManagedTaskId task_id = task.id;
          const std::uint64_t revision = task.revision;
          const std::optional<AgentId> reviewer = task.reviewer_id;
          // Only a manager role can take a trigger; a worker reviewer learns of the result through
          // its own review request.
          if (reviewer && holds_role(s, *reviewer)) {
            auto raised = enqueue_manager_trigger(*reviewer, ManagerTriggerKind::TaskStateChanged, task_id.value,
                                                  revision, std::move(summary));
            if (!raised) return base::fail(std::move(raised).error());
          }
          break;
        }
      }

      // Raised last, when the delivery, the carried messages and the task have their final states,
      // so the triggers are built from settled records.
      for (std::uint64_t id : failures)
        if (auto raised = trigger_delivery_failure(id); !raised) return base::fail(std::move(raised).error());
    }
    if (auto refreshed = refresh_live_agent_status(event.agent, false, std::nullopt, now, std::nullopt); !refreshed)
      return base::fail(std::move(refreshed).error());
    return true;
  }

  // The provider session closed: the process's work is taken back and every delivery still in
  // flight to it ends, uncertain when its turn had started.
  auto interrupted = reclaim_agent_assignments(event.agent, event.generation, closed->reason);
  // The reclaimed work is kept until the end of the function, where it is moved into the status
  // update as the interrupted work.
  if (!interrupted) return base::fail(std::move(interrupted).error());
  // Collected during the loop and raised after it, so that nothing done by a trigger can disturb
  // the walk over the deliveries.
  std::vector<std::uint64_t> failures;
  for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
    const Delivery& stored = s.deliveries[i];
    // Only this process's deliveries end here. Those of another generation of the same agent, and
    // those already settled, are left alone.
    if (stored.target_agent_id != event.agent || stored.process_generation != event.generation ||
        !is_pending(stored.state))
      continue;
    Delivery& d = s.deliveries.edit(i);
    // An Accepted delivery had its turn started, so its work may have taken effect: it becomes
    // Uncertain and raises a failure trigger. A delivery still at Sent is just Cancelled, and
    // raises none.
    if (d.state == DeliveryState::Accepted) {
      d.state = DeliveryState::Uncertain;
      d.last_error = fmt::format(
          "{}; provider turn started because Delivery reached Accepted; this is not evidence of comprehension",
          closed->reason);
      failures.push_back(d.id);
    } else {
      d.state = DeliveryState::Cancelled;
      d.last_error =
          fmt::format("{}; no Delivery reached Accepted, so no provider turn was observed to start", closed->reason);
    }
  }
  for (std::uint64_t id : failures)
    if (auto raised = trigger_delivery_failure(id); !raised) return base::fail(std::move(raised).error());
  // The other three branches refresh a live agent's status; here the session is gone, so
  // SessionLost is stated directly, with the provider's reason and the reclaimed work.
  agent_status::StatusUpdate update;
  update.observed_at_ms = now;
  update.phase = AgentPhase::SessionLost;
  update.quality = StatusQuality::Canonical;
  update.interrupted_work = std::move(*interrupted);
  update.reason = closed->reason;
  if (auto reduced = reduce_agent_status(event.agent, std::move(update)); !reduced)
    return base::fail(std::move(reduced).error());
  return true;
}

}  // namespace manager
