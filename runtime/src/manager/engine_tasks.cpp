// The task commands: create_task, cancel_task, amend_task and task_lifecycle (reopen). Each runs
// inside the transaction of `apply`, so a refusal after a change leaves no trace.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "manager/engine.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

constexpr std::string_view task_not_found = "Task not found";

// A workspace scope takes in all its rooms; a room scope needs both ids to match.
bool scope_covers(const ManagerScope& scope, WorkspaceId workspace, GroupId group) {
  if (const auto* whole = std::get_if<WorkspaceScope>(&scope)) return whole->workspace_id == workspace;
  const auto& room = std::get<GroupScope>(scope);
  return room.workspace_id == workspace && room.group_id == group;
}

bool is_open_delivery(DeliveryState state) { return is_pending(state); }

}  // namespace

// The size is in bytes and the limit inclusive: a prompt of exactly `max_delivery_payload` passes.
base::Status composition_gate(std::string_view prompt) {
  if (prompt.size() <= max_delivery_payload) return base::ok();
  return base::fail(base::refused_gate("assignment_composition", max_delivery_payload, prompt.size()) +
                    "; move description or acceptance_criteria to a pinned plan reference");
}

// Works out the workspace, checks everything the command refers to, builds the task and measures
// its assignment text. Only then is the task stored and made known to managers, and the dependency
// graph is checked last.
base::Result<ApplyResult> ManagerEngine::create_task(const Actor& actor, const ManagerCommand::CreateTask& op) {
  ManagerSnapshot& s = snapshot_;
  if (s.tasks.size() >= max_tasks) return base::fail("Managed task capacity reached");

  WorkspaceId workspace;
  // A user has no workspace of its own, so it is inferred from the chosen group; an agent always
  // creates in the workspace of its own record.
  if (!actor.agent) {
    const auto room = std::find_if(s.groups.begin(), s.groups.end(), [&](const GroupRecord& g) { return g.id == op.group_id; });
    if (room != s.groups.end()) {
      workspace = room->workspace_id;
    } else {
      // Fallback for a group without a record: the first agent found in it tells the workspace.
      // Since a non-empty group list must contain the group further down, this leads to a task
      // only while no groups are recorded at all.
      const auto member = std::find_if(s.agents.begin(), s.agents.end(),
                                       [&](const AgentRecord& a) { return a.group_id == op.group_id; });
      if (member == s.agents.end()) return base::fail("Cannot infer workspace for the selected group");
      workspace = member->workspace_id;
    }
  } else {
    const auto self = std::find_if(s.agents.begin(), s.agents.end(),
                                   [&](const AgentRecord& a) { return a.id == *actor.agent; });
    if (self == s.agents.end()) return base::fail("Actor agent is not registered");
    workspace = self->workspace_id;
  }
  if (auto scope = assert_scope(actor, workspace, op.group_id); !scope) return base::fail(std::move(scope).error());
  if (!s.groups.empty() && std::none_of(s.groups.begin(), s.groups.end(), [&](const GroupRecord& g) {
        return g.id == op.group_id && g.workspace_id == workspace;
      }))
    return base::fail("Task group no longer exists in this workspace");
  if (op.parent_task_id) {
    const auto parent = s.task_index(*op.parent_task_id);
    if (!parent) return base::fail("Parent task not found");
    const ManagedTask& p = s.tasks[*parent];
    // Naming a parent makes its revision mandatory, so the creator must have seen the parent as it
    // stands now. The parent itself is not changed, and its revision stays valid for the next
    // child.
    if (!op.expected_parent_revision || *op.expected_parent_revision != p.revision || p.workspace_id != workspace)
      return base::fail("Parent task revision or workspace changed");
  }
  // A dependency may lie in another room as long as the workspace is the same. Circles are left to
  // the graph check at the end.
  for (ManagedTaskId dependency : op.dependencies) {
    const auto found = s.task_index(dependency);
    if (!found || s.tasks[*found].workspace_id != workspace)
      return base::fail("Task dependency is missing or outside the workspace");
  }
  if (op.reviewer_id && std::none_of(s.agents.begin(), s.agents.end(), [&](const AgentRecord& a) {
        return a.id == *op.reviewer_id && a.workspace_id == workspace;
      }))
    return base::fail("Reviewer is not eligible in this workspace");

  ManagedTask task;
  task.id = ManagedTaskId(s.take_next_id());
  task.workspace_id = workspace;
  task.group_id = op.group_id;
  task.title = op.title;
  task.description = op.description;
  task.acceptance_criteria = op.acceptance_criteria;
  task.state = ManagedTaskState::Todo;
  task.revision = 1;
  task.attempt = 1;
  task.reviewer_id = op.reviewer_id;
  task.parent_task_id = op.parent_task_id;
  task.dependencies = op.dependencies;
  // Measured with attempt 1 and revision 2, one past the task's own revision of 1, which is the
  // pairing amend_task uses as well. An oversized brief is thus refused now instead of when the
  // work is assigned.
  if (auto gate = composition_gate(task.assignment_payload(1, 2, nullptr)); !gate)
    return base::fail(std::move(gate).error());
  // Read before the move below, which leaves `task` unfit for use.
  const ManagedTaskId id = task.id;
  const GroupId group = task.group_id;
  s.tasks.push_back(std::move(task));
  if (actor.agent) {
    // A manager's own task joins its current run. The first match is enough, since an agent holds
    // at most one role; an agent without one simply has no run list to extend.
    for (std::size_t i = 0; i < s.managers.size(); ++i) {
      if (s.managers[i].agent_id != *actor.agent) continue;
      s.managers.edit(i).run_task_ids.push_back(id);
      break;
    }
  } else {
    // The ids are collected first, so that the role list is not being walked while events are
    // queued on the same snapshot.
    std::vector<AgentId> always_available;
    for (const ManagerRecord& role : s.managers)
      if (role.policy.mode == ManagerMode::AlwaysAvailable && scope_covers(role.scope, workspace, group))
        always_available.push_back(role.agent_id);
    for (AgentId manager : always_available) {
      auto raised = enqueue_manager_event(manager, fmt::format("User created task {}", id));
      // An event that cannot be queued refuses the whole command, and the task stored above goes
      // with it.
      if (!raised) return base::fail(std::move(raised).error());
    }
  }
  // Runs after the task is stored, so that its own links are part of the graph being checked.
  if (auto graph = ManagerSnapshot::validate_dependency_graph(s.tasks); !graph) return base::fail(std::move(graph).error());
  s.record_audit(actor.text(), "create_task", fmt::format("{}", id));
  return ApplyResult{std::nullopt, fmt::format("Created task {}", id)};
}

// Cancels in one or two stages. Queued deliveries are cancelled at once, but one further along
// only moves to Cancelling and keeps the task in that state too. The task reaches Cancelled here
// only if no delivery is in flight.
base::Result<ApplyResult> ManagerEngine::cancel_task(const Actor& actor, const ManagerCommand::CancelTask& op) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.task_index(op.task_id);
  if (!at) return base::fail(std::string(task_not_found));
  if (actor.agent) {
    if (auto scope = assert_scope(actor, s.tasks[*at].workspace_id, s.tasks[*at].group_id); !scope)
      return base::fail(std::move(scope).error());
  }
  const ManagedTask& current = s.tasks[*at];
  // Cancelling is not among the refused states, so a second request at the current revision is
  // recorded as a cancellation of its own.
  if (current.revision != op.expected_task_revision || current.state == ManagedTaskState::Done ||
      current.state == ManagedTaskState::Failed || current.state == ManagedTaskState::Cancelled)
    return base::fail("Task cannot be cancelled at this revision");
  std::optional<std::uint64_t> active;
  // Finds the first open assignment just to name it in the cancellation record; the loop further
  // down deals with open deliveries of all kinds.
  for (const Delivery& d : s.deliveries) {
    if (d.task_id == op.task_id && d.kind == DeliveryKind::Assignment && is_open_delivery(d.state)) {
      active = d.id;
      break;
    }
  }
  // Counts the present record along with the history, leaving room for the one about to be
  // written. With a limit of 10, nine earlier records pass and ten are refused.
  if (current.prior_cancellations.size() + (current.cancellation ? 1 : 0) > max_task_cancellations - 1)
    return base::fail("Task cancellation history capacity reached");

  ManagedTask& task = s.tasks.edit(*at);
  // A task cancelled before still carries that record, which has to move into the history before
  // the new one takes its place.
  if (task.cancellation) {
    task.prior_cancellations.push_back(std::move(*task.cancellation));
    task.cancellation.reset();
  }
  // Must come before the state changes, because the record keeps the state the task was cancelled
  // from.
  task.cancellation = CancellationRecord{actor.text(), op.reason, op.recorded_at, task.state, active, std::nullopt};
  task.state = ManagedTaskState::Cancelling;
  // The revision moves once for the whole command; the step to Cancelled below does not move it
  // again.
  task.revision = saturating_next(task.revision);

  bool in_flight = false;
  for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
    const Delivery& d = s.deliveries[i];
    if (d.task_id != op.task_id || !is_open_delivery(d.state)) continue;
    // A delivery still in the queue can end right here. A pending one past that point has to wind
    // down first, and one already Cancelling is left unedited yet still counts as in flight.
    const DeliveryState next = d.state == DeliveryState::Queued ? DeliveryState::Cancelled : DeliveryState::Cancelling;
    if (next == DeliveryState::Cancelling) in_flight = true;
    if (d.state != next) s.deliveries.edit(i).state = next;
  }
  // With only queued deliveries, or none, the cancellation is complete at once and gets the same
  // time as its request. A single delivery in flight leaves the completion time empty.
  if (!in_flight) {
    ManagedTask& cancelled = s.tasks.edit(*at);
    cancelled.state = ManagedTaskState::Cancelled;
    cancelled.cancellation->completed_at = op.recorded_at;
  }
  s.record_audit(actor.text(), "cancel_task", fmt::format("task={} reason={}", op.task_id, op.reason));
  return ApplyResult{std::nullopt, fmt::format("Task {} cancellation recorded: {}", op.task_id, op.reason)};
}

// Changes the description, the acceptance criteria or both, on a copy that replaces the stored
// task once all checks have passed. The task keeps its state.
base::Result<ApplyResult> ManagerEngine::amend_task(const Actor& actor, const ManagerCommand::AmendTask& op) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.task_index(op.task_id);
  if (!at) return base::fail(std::string(task_not_found));
  const ManagedTask& current = s.tasks[*at];
  if (actor.agent) {
    if (auto scope = assert_scope(actor, current.workspace_id, current.group_id); !scope)
      return base::fail(std::move(scope).error());
  }
  // The message names the current revision, so that the caller can see how far its own view is
  // behind.
  if (current.revision != op.expected_task_revision)
    return base::failf("Task revision changed; current revision is {}", current.revision);
  switch (current.state) {
    case ManagedTaskState::Queued:
    case ManagedTaskState::Running:
    case ManagedTaskState::Cancelling:
    case ManagedTaskState::Uncertain:
      return base::fail(
          "Task brief cannot be amended while work is in flight; cancel or reconcile the active attempt first");
    case ManagedTaskState::AwaitingReview:
    case ManagedTaskState::Done:
      return base::fail(
          "Task brief cannot be amended while under review or Done; complete an explicit review/reopen transition "
          "first");
    // Blocked alone can go either way: it may be amended once no delivery of the task is open, of
    // whatever kind.
    case ManagedTaskState::Blocked:
      if (std::any_of(s.deliveries.begin(), s.deliveries.end(),
                      [&](const Delivery& d) { return d.task_id == op.task_id && is_open_delivery(d.state); }))
        return base::fail("Blocked task still has a nonterminal Delivery; reconcile it before amendment");
      break;
    default: break;
  }
  // Refused only for the field being amended: a plan-backed description does not stop a change to
  // inline acceptance criteria.
  if (op.description && current.description_ref)
    return base::fail("Description is plan-backed; re-inline it through deskloom_task_field before amendment");
  if (op.acceptance_criteria && current.acceptance_criteria_ref)
    return base::fail(
        "Acceptance criteria are plan-backed; re-inline them through deskloom_task_field before amendment");
  if (current.amendment_history.size() >= max_task_amendments)
    return base::fail("Task amendment history capacity reached");
  // Sending the same text again counts as no change, so an amendment without effect takes up
  // neither a revision nor a history entry.
  const bool description_changed = op.description && *op.description != current.description;
  const bool criteria_changed = op.acceptance_criteria && *op.acceptance_criteria != current.acceptance_criteria;
  if (!description_changed && !criteria_changed)
    return base::fail("Task amendment did not change description or acceptance criteria");

  // Working on a copy keeps `current` intact, and the history record below needs its old texts.
  ManagedTask amended = current;
  if (description_changed) amended.description = *op.description;
  if (criteria_changed) amended.acceptance_criteria = *op.acceptance_criteria;
  amended.revision = saturating_next(current.revision);
  // In these states the last attempt is over, so the next assignment counts as a new one. The
  // number only serves to measure the payload; the stored attempt is not changed here.
  const bool next_attempt = current.state == ManagedTaskState::ChangesRequested ||
                            current.state == ManagedTaskState::Blocked || current.state == ManagedTaskState::Failed ||
                            current.state == ManagedTaskState::Cancelled;
  const std::uint32_t attempt = next_attempt ? saturating_next(current.attempt) : current.attempt;
  // For a task in ChangesRequested at revision 4 and attempt 2, the amended revision is 5 and the
  // text is measured with attempt 3 and revision 6.
  if (auto gate = composition_gate(amended.assignment_payload(attempt, saturating_next(amended.revision), nullptr));
      !gate)
    return base::fail(std::move(gate).error());
  // The history keeps hashes of the texts before and after, not the texts themselves. A field that
  // did not change has two equal hashes.
  amended.amendment_history.push_back(TaskAmendmentRecord{
      actor.text(), op.reason, op.recorded_at, op.expected_task_revision, amended.revision, description_changed,
      criteria_changed, ManagerSnapshot::fnv64(current.description), ManagerSnapshot::fnv64(amended.description),
      ManagerSnapshot::fnv64(current.acceptance_criteria), ManagerSnapshot::fnv64(amended.acceptance_criteria)});
  // Replaces the element `current` refers to, so nothing after this line may read the old task
  // through it.
  s.tasks.replace(*at, std::move(amended));
  s.record_audit(actor.text(), "amend_task", fmt::format("task={} reason={}", op.task_id, op.reason));
  return ApplyResult{std::nullopt, fmt::format("Amended task {}: {}", op.task_id, op.reason)};
}

// Sends a Done task back for more work and withdraws the completion of the plans that require it.
// Both happen or neither does.
base::Result<ApplyResult> ManagerEngine::task_lifecycle(const Actor& actor, const ManagerCommand::TaskLifecycle& op) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.task_index(op.task_id);
  if (!at) return base::fail(std::string(task_not_found));
  const ManagedTask& current = s.tasks[*at];
  if (actor.agent) {
    const bool registered = std::any_of(s.agents.begin(), s.agents.end(),
                                        [&](const AgentRecord& a) { return a.id == *actor.agent; });
    // The reviewer may reopen a task outside its own scope. An agent that is no longer registered
    // does not count as reviewer and has to pass the scope check.
    const bool reviewer = registered && current.reviewer_id == *actor.agent;
    if (!reviewer) {
      if (auto scope = assert_scope(actor, current.workspace_id, current.group_id); !scope)
        return base::fail(std::move(scope).error());
    }
  }
  if (current.revision != op.expected_task_revision || current.state != ManagedTaskState::Done)
    return base::fail("Only a Done task at the expected revision can be reopened");

  ManagedTask& task = s.tasks.edit(*at);
  task.state = ManagedTaskState::ChangesRequested;
  task.revision = saturating_next(task.revision);
  const ManagedTask& reopened = s.tasks[*at];
  for (const plans_index::PlanLink& link : reopened.plan_links) {
    // Only a required link ties a plan's completion to this task, so plans linked in other ways
    // are left alone.
    if (link.requirement != plans_index::PlanLinkRequirement::Required) continue;
    auto invalidated = s.plans_index.edit().invalidate_completion(
        reopened.workspace_id, link.name,
        fmt::format("Required linked task {} ({}) was reopened: {}", reopened.id, reopened.title, op.reason),
        op.recorded_at);
    // One failed plan refuses the whole command; otherwise the task would be open again while a
    // plan that requires it still read as complete.
    if (!invalidated) return base::fail(std::move(invalidated).error());
  }
  s.record_audit(actor.text(), "reopen_task", fmt::format("task={} reason={}", op.task_id, op.reason));
  return ApplyResult{std::nullopt,
                     fmt::format("Reopened task {}; linked required plan completions were invalidated", op.task_id)};
}

}  // namespace manager
