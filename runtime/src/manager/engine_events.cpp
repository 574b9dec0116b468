// Manager events and control turns: triggers merged per kind and subject, plain events, the wake
// rule and turn budgets, opening a turn, telling a manager about a failed delivery, and releasing
// a decision whose control delivery is gone.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "manager/engine.hpp"

namespace manager {

namespace {

// Events wait in snapshot_.pending_events: the enqueue methods add or merge them, and
// begin_control_turn copies a bounded batch into a turn and records its decision id on the role.
// While that id is set no further turn opens, so it has to be cleared first;
// release_stale_decision does so when no pending control delivery carries it. The role's state
// decides the rest: only a Running manager gets turns, a trigger may wake a Paused one, and
// NeedsAttention just collects events. Waking and opening both consult the role's turn counters
// through spent_budget.
constexpr std::string_view queue_full = "Manager event queue capacity reached";
constexpr std::string_view wake_budget_blocked = "Manager wake blocked by its configured turn budget; trigger retained";
constexpr std::string_view wake_pause_blocked = "Explicit user pause blocks automatic wake; trigger retained";
constexpr std::string_view wake_attention_blocked =
    "Manager already needs attention; trigger retained without another turn";

// Stops at the type's maximum; wrapping to 0 would make a spent turn budget look unused.
template <class T>
void saturating_increment(T& value) {
  if (value != std::numeric_limits<T>::max()) ++value;
}

// Which turn budget a manager has spent at a minute and day.
enum class Spent : std::uint8_t { None, Minute, RunOrDay };

// Counters from another minute or day are ignored, so the answer holds even before
// begin_control_turn has reset them. With a limit of 3 and 3 turns in minute 100, the result is
// Minute at 100 and None at 101. The run budget is tested first, so a role that has spent both
// reports RunOrDay.
Spent spent_budget(const ManagerRecord& role, std::uint64_t minute, std::int64_t day) {
  const ManagerPolicy& policy = role.policy;
  if (role.turns_this_run >= policy.max_turns_per_run) return Spent::RunOrDay;
  // The daily allowance binds only AlwaysAvailable managers; turns_today is counted for the others
  // but not tested.
  if (policy.mode == ManagerMode::AlwaysAvailable && role.utc_day == day &&
      role.turns_today >= policy.daily_turn_allowance)
    return Spent::RunOrDay;
  if (role.minute_bucket == minute && role.turns_this_minute >= policy.max_turns_per_minute) return Spent::Minute;
  return Spent::None;
}

// Drops every acknowledged event once the queue holds 1000 or more; whether it then has room.
bool make_room(SharedList<PendingManagerEvent>& events) {
  if (events.size() >= event_queue_cleanup_at)
    events.erase_if([](const PendingManagerEvent& event) { return event.acknowledged; });
  return events.size() < max_pending_events;
}

// Whether the last line of the payload that begins with "{" is an object naming the decision.
bool carries_decision(std::string_view payload, std::string_view decision_id) {
  std::size_t end = payload.size();
  while (true) {
    // When the payload starts with a newline, end reaches 0. Without the test, end - 1 would wrap
    // round, rfind would search from the back again and the loop would not end.
    const std::size_t newline = end == 0 ? std::string_view::npos : payload.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = payload.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '{') {
      auto value = base::json::parse(line);
      if (!value || !value->is_object()) return false;
      const auto* id = value->as_object().if_contains("decision_id");
      return id && id->is_string() && std::string_view(id->get_string()) == decision_id;
    }
    if (newline == std::string_view::npos) return false;
    end = newline;
  }
}

}  // namespace

// Records the event first and only then considers waking the manager, so a blocked wake loses
// nothing: the event stays with the reason noted on it. Returns the id of the new event or of the
// one merged into.
base::Result<std::uint64_t> ManagerEngine::enqueue_manager_trigger(AgentId manager_id, ManagerTriggerKind kind,
                                                                   std::uint64_t subject_id,
                                                                   std::uint64_t subject_revision,
                                                                   std::string summary,
                                                                   std::optional<std::uint64_t> delivery_id) {
  if (summary.size() > max_event_summary) return base::fail("Manager trigger summary exceeds the delivery text bound");
  const std::uint64_t now = now_ms();
  SharedList<PendingManagerEvent>& events = snapshot_.pending_events;

  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const PendingManagerEvent& event = events[i];
    // An acknowledged event is not merged into, since its occurrence has been dealt with; the same
    // subject then starts a new event.
    if (event.manager_id == manager_id && !event.acknowledged && event.trigger_kind == kind &&
        event.subject_id == subject_id) {
      at = i;
      break;
    }
  }
  // Merging needs no free slot, so a repeated trigger still gets through when the queue is full.
  // The newest summary replaces the old one.
  if (at) {
    PendingManagerEvent& event = events.edit(*at);
    event.summary = std::move(summary);
    // The revision never goes back: with 5 stored, an incoming 3 leaves 5 and an incoming 6 gives
    // 6. Without a stored revision the incoming one is used.
    event.subject_revision = std::max(event.subject_revision.value_or(subject_revision), subject_revision);
    // An event stored without a count still stands for one occurrence, so the first merge brings
    // it to 2.
    if (event.occurrence_count == 0) event.occurrence_count = 1;
    saturating_increment(event.occurrence_count);
    event.last_triggered_at_ms = now;
    // The first delivery named is kept. It matters for dispatch, because a queued delivery named
    // by an event is held back for the control turn.
    if (!event.delivery_id) event.delivery_id = delivery_id;
  } else {
    if (!make_room(events)) return base::fail(std::string(queue_full));
    PendingManagerEvent event;
    event.id = snapshot_.take_next_id();
    event.manager_id = manager_id;
    event.summary = std::move(summary);
    event.trigger_kind = kind;
    event.subject_id = subject_id;
    event.subject_revision = subject_revision;
    event.occurrence_count = 1;
    event.first_triggered_at_ms = now;
    event.last_triggered_at_ms = now;
    event.delivery_id = delivery_id;
    events.push_back(std::move(event));
    at = events.size() - 1;
  }

  const auto role_at = snapshot_.role_index(manager_id);
  if (!role_at) return base::fail("Trigger target manager role not found");
  std::optional<std::string> reason;
  const ManagerRecord& role = snapshot_.managers[*role_at];
  switch (role.state) {
    case ManagerRunState::Paused:
      if (!role.wake_on_report) {
        // A spent minute budget also blocks the wake here and moves the role to NeedsAttention,
        // whereas begin_control_turn merely waits for the next minute.
        reason = std::string(wake_pause_blocked);
      } else if (spent_budget(role, minute_bucket_of(now), utc_day_of(now)) != Spent::None) {
        snapshot_.managers.edit(*role_at).state = ManagerRunState::NeedsAttention;
        reason = std::string(wake_budget_blocked);
      } else {
        ManagerRecord& woken = snapshot_.managers.edit(*role_at);
        woken.state = ManagerRunState::Running;
        // The permission to wake is good for one wake; after another pause it has to be set again.
        woken.wake_on_report = false;
      }
      break;
    case ManagerRunState::Running: break;
    case ManagerRunState::NeedsAttention: reason = std::string(wake_attention_blocked); break;
  }
  // Also clears an old reason when the manager is now running. The comparison avoids an edit when
  // nothing changes.
  if (events[*at].wake_blocked_reason != reason) events.edit(*at).wake_blocked_reason = std::move(reason);
  return events[*at].id;
}

base::Result<std::uint64_t> ManagerEngine::enqueue_manager_event(AgentId manager_id, std::string summary) {
  return enqueue_manager_event_impl(manager_id, std::move(summary), true);
}

// A plain event has no subject, so with merge set, equal text for the same manager is what makes a
// duplicate, and the waiting event's id is returned unchanged. With merge off, the same text is
// stored again.
base::Result<std::uint64_t> ManagerEngine::enqueue_manager_event_impl(AgentId manager_id, std::string summary,
                                                                      bool merge) {
  SharedList<PendingManagerEvent>& events = snapshot_.pending_events;
  const bool room = make_room(events);
  if (summary.size() > max_event_summary || !room) return base::fail(std::string(queue_full));
  if (merge) {
    for (const PendingManagerEvent& event : events)
      if (event.manager_id == manager_id && !event.acknowledged && event.summary == summary) return event.id;
  }
  PendingManagerEvent event;
  event.id = snapshot_.take_next_id();
  event.manager_id = manager_id;
  event.summary = std::move(summary);
  events.push_back(std::move(event));
  return events.back().id;
}

// Opens at most one turn at a time. An empty result means there is nothing to do now: the manager
// is not running, a decision is still open, no event waits or the minute is used up. Failure is
// for a missing role or an exhausted run or day budget.
base::Result<std::optional<ControlTurn>> ManagerEngine::begin_control_turn(AgentId manager_id,
                                                                           std::uint64_t minute_bucket,
                                                                           std::int64_t utc_day) {
  const auto at = snapshot_.role_index(manager_id);
  if (!at) return base::fail("Manager role not found");
  std::vector<const PendingManagerEvent*> chosen;
  for (const PendingManagerEvent& event : snapshot_.pending_events) {
    // Takes events from the front of the list, so the longest waiting go first and the rest stay
    // for a later turn.
    if (chosen.size() == max_turn_events) break;
    if (event.manager_id == manager_id && !event.acknowledged) chosen.push_back(&event);
  }
  const ManagerRecord& current = snapshot_.managers[*at];
  if (current.state != ManagerRunState::Running || current.active_decision_id || chosen.empty())
    return std::optional<ControlTurn>();

  // Minute and day roll over separately, and before the budget test, so that turns of an earlier
  // minute or day are not added to the new one. turns_this_run is not reset here.
  if (current.minute_bucket != minute_bucket || current.utc_day != utc_day) {
    ManagerRecord& role = snapshot_.managers.edit(*at);
    if (role.minute_bucket != minute_bucket) {
      role.minute_bucket = minute_bucket;
      role.turns_this_minute = 0;
    }
    if (role.utc_day != utc_day) {
      role.utc_day = utc_day;
      role.turns_today = 0;
    }
  }
  switch (spent_budget(snapshot_.managers[*at], minute_bucket, utc_day)) {
    case Spent::Minute: return std::optional<ControlTurn>();
    case Spent::RunOrDay:
      // The role change stays in the snapshot although the call fails, so the next call finds the
      // manager not running and returns an empty result.
      snapshot_.managers.edit(*at).state = ManagerRunState::NeedsAttention;
      return base::fail("Manager model-turn budget reached");
    case Spent::None: break;
  }

  ControlTurn turn;
  turn.events.reserve(chosen.size());
  // The events are copied, and stay unacknowledged in the queue. The pointers collected above are
  // good until here because only the managers list has been edited in between.
  for (const PendingManagerEvent* event : chosen) turn.events.push_back(*event);
  turn.decision_id = fmt::format("decision-{}", snapshot_.take_next_id());
  ManagerRecord& role = snapshot_.managers.edit(*at);
  role.active_decision_id = turn.decision_id;
  role.repair_used = false;
  // The turn is charged when it opens, before its prompt is sent, so one whose delivery later
  // fails has still been counted.
  saturating_increment(role.turns_this_run);
  saturating_increment(role.turns_this_minute);
  saturating_increment(role.turns_today);
  return std::optional<ControlTurn>(std::move(turn));
}

// Picks one manager to tell, nearest first: the sender, then the task's reviewer, then the manager
// of the target's room, then that of its workspace. Finding none is not an error, since the
// delivery's own state already records the failure.
base::Status ManagerEngine::trigger_delivery_failure(std::uint64_t delivery_id) {
  const auto delivery = std::find_if(snapshot_.deliveries.begin(), snapshot_.deliveries.end(),
                                     [&](const Delivery& d) { return d.id == delivery_id; });
  if (delivery == snapshot_.deliveries.end()) return base::fail("Delivery trigger target not found");
  if (delivery->state != DeliveryState::Failed && delivery->state != DeliveryState::Uncertain) return base::ok();

  const auto holds_role = [&](AgentId agent) { return snapshot_.role_index(agent).has_value(); };
  std::optional<AgentId> manager;
  // The sender may be an ordinary agent; only one with a manager role has events to receive this.
  if (delivery->sender_agent_id && holds_role(*delivery->sender_agent_id)) manager = *delivery->sender_agent_id;
  if (!manager && delivery->task_id) {
    // A reviewer without a manager role cannot take a trigger: the room's manager is told instead.
    for (const ManagedTask& task : snapshot_.tasks) {
      if (task.id != *delivery->task_id) continue;
      if (task.reviewer_id && holds_role(*task.reviewer_id)) manager = *task.reviewer_id;
      break;
    }
  }
  if (!manager) {
    const auto target = std::find_if(snapshot_.agents.begin(), snapshot_.agents.end(),
                                     [&](const AgentRecord& a) { return a.id == delivery->target_agent_id; });
    if (target == snapshot_.agents.end()) return base::ok();
    for (const ManagerRecord& role : snapshot_.managers) {
      const auto* room = std::get_if<GroupScope>(&role.scope);
      if (room && room->workspace_id == target->workspace_id && room->group_id == target->group_id) {
        manager = role.agent_id;
        break;
      }
    }
    if (!manager) {
      for (const ManagerRecord& role : snapshot_.managers) {
        const auto* whole = std::get_if<WorkspaceScope>(&role.scope);
        if (whole && whole->workspace_id == target->workspace_id) {
          manager = role.agent_id;
          break;
        }
      }
    }
  }
  if (!manager) return base::ok();
  const bool uncertain = delivery->state == DeliveryState::Uncertain;
  std::string summary = fmt::format(
      "Delivery {} became {}; inspect transport evidence before retrying. Accepted proves only that a provider "
      "turn started, never comprehension.",
      delivery_id, display_name(delivery->state));
  // The number serves as the event's revision. Merging keeps the larger one, so for the same
  // delivery Uncertain (2) is not lowered by Failed (1).
  auto raised = enqueue_manager_trigger(*manager, ManagerTriggerKind::DeliveryFailed, delivery_id, uncertain ? 2 : 1,
                                        std::move(summary));
  if (!raised) return base::fail(std::move(raised).error());
  return base::ok();
}

// Frees a manager whose open decision no longer has a pending control delivery, which would
// otherwise keep begin_control_turn from opening a turn. Returns true only if a decision was
// cleared; false covers a missing role, no open decision and a decision still on its way.
bool ManagerEngine::release_stale_decision(AgentId manager_id) {
  const auto at = snapshot_.role_index(manager_id);
  if (!at || !snapshot_.managers[*at].active_decision_id) return false;
  const std::string& active = *snapshot_.managers[*at].active_decision_id;
  for (const Delivery& delivery : snapshot_.deliveries) {
    if (delivery.kind != DeliveryKind::Control || delivery.target_agent_id != manager_id || !is_pending(delivery.state))
      continue;
    // The payload has to name this very decision; a pending control delivery for another one does
    // not keep it open.
    if (carries_decision(delivery.payload, active)) return false;
  }
  snapshot_.managers.edit(*at).active_decision_id.reset();
  return true;
}

}  // namespace manager
