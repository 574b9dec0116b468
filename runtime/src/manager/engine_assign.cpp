// The assign_task command: checks of the task, the target worker and its reviewer, the attempt and
// prompt of the assignment with the worker's reporting notes, and the delegation of an objective
// to a manager.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "manager/engine.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

// Work that is waiting, running or done cannot be assigned again. Failed and cancelled tasks can,
// and assign_task then gives them a new attempt.
bool admits_assignment(ManagedTaskState state) {
  return state == ManagedTaskState::Todo || state == ManagedTaskState::ChangesRequested ||
         state == ManagedTaskState::Blocked || state == ManagedTaskState::Failed ||
         state == ManagedTaskState::Cancelled;
}

// Whether the worker can take new work now (see the refusal sentence for what is checked).
bool free_for_work(const ManagerSnapshot& s, const AgentRecord& agent) {
  using agent_status::AgentPhase;
  const agent_status::AgentStatus& status = agent.status;
  // Tested before the phase, because a paused agent in the middle of a turn is still shown as
  // Busy.
  if (status.dispatch_paused) return false;
  // No search is needed here: the refresh just before in assign_task gives Ready only when no
  // delivery is pending and no work is current.
  if (status.phase == AgentPhase::Ready) return true;
  if (status.phase != AgentPhase::Queued && status.phase != AgentPhase::Busy) return false;
  // A provider operation, such as a turn that no delivery explains, does not hold the worker; the
  // assignment simply waits behind it. Any other kind of current work does.
  if (status.current_work && status.current_work->kind != agent_status::AgentWorkKind::ProviderOperation) return false;
  // A blocked task or one with requested changes does not occupy its worker, so that worker can be
  // given the same task again or another one.
  const bool has_task = std::any_of(s.tasks.begin(), s.tasks.end(), [&](const ManagedTask& t) {
    return t.assignee_id == agent.id && (t.state == ManagedTaskState::Queued || t.state == ManagedTaskState::Running ||
                                         t.state == ManagedTaskState::Cancelling);
  });
  if (has_task) return false;
  return std::none_of(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
    // Waiting messages do not count as work. A worker that is Queued because of two messages can
    // still take a task.
    return d.target_agent_id == agent.id && d.kind != DeliveryKind::Message && is_pending(d.state);
  });
}

// A display name as it may stand inside the single-quoted JSON of a shell command: escaped for
// JSON first, then every single quote closed, escaped and reopened for the shell.
std::string shell_json_text(std::string_view name) {
  // If the conversion fails, the fallback is an empty JSON string, whose two quotes keep the
  // substr below within range.
  const std::string quoted = base::json::to_compact(base::json::Value(base::json::String(name))).value_or("\"\"");
  std::string out;
  out.reserve(quoted.size());
  // Drops the outer quotes, which the command template supplies itself. O'Brien becomes
  // O'\''Brien, and a double quote in a name arrives as \" from the JSON step.
  for (char c : std::string_view(quoted).substr(1, quoted.size() - 2)) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

// The notes that tell a worker how to ask and how to submit, natively or through the app bridge.
std::string reporting_notes(bool native, const AgentRecord* reviewer, ManagedTaskId task, std::uint32_t attempt,
                            std::uint64_t revision) {
  std::string notes;
  // Without a reviewer, or with one that is not active, the worker gets no hint on asking
  // questions, only the one on submitting.
  if (reviewer && reviewer->active) {
    if (native)
      notes += fmt::format("\nTo ask a question or report a blocker before finishing, send a deskloom_message to {}.",
                           reviewer->display_name);
    else
      notes += fmt::format(
          "\nTo ask a question or report a blocker before finishing, message {} through the app bridge: printf '%s' "
          "'{{\"agent\":\"{}\",\"text\":\"your message\"}}' | \"$MORVANE_DESKLOOM_EXE\" --deskloom-tool "
          "deskloom_message - report-1 . Use a new request ID per message; reuse one only to retry the same message.",
          reviewer->display_name, shell_json_text(reviewer->display_name));
  }
  if (native)
    notes += fmt::format(
        "\nSubmit the final result through native deskloom_report with operation=submit, task_id={}, attempt={}, "
        "expected_task_revision={} (or the newer task_revision returned by declare_steps), summary and evidence.",
        task, attempt, revision);
  else
    notes += fmt::format(
        "\nUse the app bridge for every deskloom_report operation (declare_steps, update_step, and submit). After "
        "writing a plan with ordinary file tools, declare it with implementation_plan {{\"name\":\"your-plan-name\"}}; "
        "expected_revision is optional only for this file path, and Deskloom pins the exact file it reads. Submit the "
        "final result through the bridge, replacing expected_task_revision below with the newer task_revision "
        "returned by declare_steps: printf '%s' '{{\"operation\":\"submit\",\"task_id\":{},\"attempt\":{},"
        "\"expected_task_revision\":{},\"summary\":\"your summary\",\"evidence\":[{{\"label\":\"test or "
        "artifact\",\"reference\":\"path or command\"}}]}}' | \"$MORVANE_DESKLOOM_EXE\" --deskloom-tool "
        "deskloom_report - report-{}-{}-1 . Reuse that request ID only to retry the same report.",
        task, attempt, revision, task, attempt);
  return notes;
}

}  // namespace

std::string assignment_reporting_notes(bool native, const AgentRecord* reviewer, ManagedTaskId task,
                                       std::uint32_t attempt, std::uint64_t revision) {
  return reporting_notes(native, reviewer, task, attempt, revision);
}

// Checks the command against the task, brings the worker's status up to date, picks a reviewer and
// fixes attempt and revision. It then either delegates to a manager through an event or queues an
// assignment delivery for a worker. Only the worker path returns a Dispatch.
base::Result<ApplyResult> ManagerEngine::assign_task(const Actor& actor, const ManagerCommand::AssignTask& op) {
  ManagerSnapshot& s = snapshot_;
  const std::optional<std::size_t> at = s.task_index(op.task_id);
  if (!at) return base::fail("Task not found");
  {
    const ManagedTask& task = s.tasks[*at];
    // The scope check applies to actors that are agents; an actor without an agent is not bound to
    // a room.
    if (actor.agent) {
      if (auto scope = assert_scope(actor, task.workspace_id, task.group_id); !scope)
        return base::fail(std::move(scope).error());
    }
    // Refuses a caller that decided on an older view of the task, for example one read before a
    // reclaim reopened it.
    if (task.revision != op.expected_task_revision) return base::fail("Task revision changed");
    if (!admits_assignment(task.state)) return base::fail("Task is not assignable in its current state");
    for (ManagedTaskId dependency : task.dependencies) {
      const ManagedTask* found = s.find_task(dependency);
      // A dependency that cannot be found counts as unmet, the same as one that is not Done.
      if (!found || found->state != ManagedTaskState::Done)
        return base::fail("Task dependencies must be accepted before assignment");
    }
  }
  // The checks below read the stored status, which may lag behind the deliveries. Without this
  // refresh, a worker whose last delivery has just finished could still be refused as Queued.
  if (auto refreshed = refresh_live_agent_status(op.agent_id, std::nullopt, std::nullopt, now_ms(), std::nullopt);
      !refreshed)
    return base::fail(std::move(refreshed).error());

  // A copy on purpose: the state, attempt and revision as they were before the edits are needed
  // further down, and a reference could be left behind by those edits.
  const ManagedTask task = s.tasks[*at];
  const auto target = std::find_if(s.agents.begin(), s.agents.end(), [&](const AgentRecord& a) { return a.id == op.agent_id; });
  if (target == s.agents.end() || !target->is_active())
    return base::fail("Assignment target is not an active structured agent");
  if (target->workspace_id != task.workspace_id || target->group_id != task.group_id)
    return base::fail("Assignment target must belong to the task group");
  if (!free_for_work(s, *target))
    return base::failf(
        "Worker is not assignable: phase={}, status_revision={}, queued_count={}, reason={}. Inspect the canonical "
        "agent status and settle or stop genuine work before retrying.",
        phase_name(target->status.phase), target->status.status_revision, target->status.queued_count,
        target->status.reason ? std::string_view(*target->status.reason) : std::string_view("none"));

  // The task's own reviewer comes first, then a manager of its group, then one of its workspace.
  // Both searches skip the worker, and the first match in the list wins. The reviewer stays empty
  // when nobody qualifies.
  std::optional<AgentId> reviewer = task.reviewer_id;
  if (!reviewer) {
    for (const ManagerRecord& role : s.managers) {
      const auto* room = std::get_if<GroupScope>(&role.scope);
      if (room && room->workspace_id == task.workspace_id && room->group_id == task.group_id &&
          role.agent_id != op.agent_id) {
        reviewer = role.agent_id;
        break;
      }
    }
  }
  if (!reviewer) {
    for (const ManagerRecord& role : s.managers) {
      const auto* whole = std::get_if<WorkspaceScope>(&role.scope);
      if (whole && whole->workspace_id == task.workspace_id && role.agent_id != op.agent_id) {
        reviewer = role.agent_id;
        break;
      }
    }
  }
  // Can hold only for a reviewer already set on the task, as the searches above never pick the
  // worker.
  if (reviewer == op.agent_id) return base::fail("Worker cannot be its own reviewer");

  const bool retried = task.state == ManagedTaskState::ChangesRequested || task.state == ManagedTaskState::Blocked ||
                       task.state == ManagedTaskState::Failed || task.state == ManagedTaskState::Cancelled;
  const bool attempt_used =
      s.task_step_journal(task.id, task.attempt) != nullptr ||
      std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
        return d.kind == DeliveryKind::Assignment && d.task_id == task.id && d.task_attempt == task.attempt;
      });
  const std::uint32_t attempt = retried || attempt_used ? saturating_next(task.attempt) : task.attempt;
  // Fixed before the prompt is written, so that the text and the stored task agree. A task at
  // revision 7 tells its worker 8, and take stores 8.
  const std::uint64_t revision = saturating_next(task.revision);
  const TaskStepJournal* prior = nullptr;
  for (const TaskStepJournal& journal : s.task_step_journals)
    if (journal.task_id == task.id && journal.attempt < attempt && (!prior || journal.attempt > prior->attempt))
      prior = &journal;
  std::string prompt = task.assignment_payload(attempt, revision, prior);
  // Checked before the task is edited, so a refused prompt leaves the task as it was.
  if (auto gate = composition_gate(prompt); !gate) return base::fail(std::move(gate).error());

  if (task.state == ManagedTaskState::Cancelled) {
    ManagedTask& resumed = s.tasks.edit(*at);
    if (resumed.cancellation) {
      // The cancellation is moved to the history and then cleared, so the resumed task no longer
      // carries it as current while its evidence is kept.
      resumed.prior_cancellations.push_back(std::move(*resumed.cancellation));
      resumed.cancellation.reset();
    }
    s.record_audit(actor.text(), "resume_cancelled_task",
                   fmt::format("task={} attempt={} assignee={}; prior evidence retained", task.id, attempt,
                               op.agent_id));
  }
  // Shared by both paths, so a delegated and a queued task are written the same way apart from the
  // state. The old result is cleared because it belongs to an earlier attempt.
  const auto take = [&](ManagedTaskState state) {
    ManagedTask& assigned = s.tasks.edit(*at);
    assigned.assignee_id = op.agent_id;
    assigned.reviewer_id = reviewer;
    assigned.attempt = attempt;
    assigned.revision = revision;
    assigned.state = state;
    assigned.result.reset();
  };

  const auto manager_at = std::find_if(s.managers.begin(), s.managers.end(),
                                       [&](const ManagerRecord& r) { return r.agent_id == op.agent_id; });
  if (manager_at != s.managers.end()) {
    if (manager_at->state != ManagerRunState::Running)
      return base::fail("Start the receiving manager before delegating an objective to it");
    // Turned into an index because the later edit can replace the list's storage, which would
    // leave the iterator behind.
    const std::size_t manager_index = static_cast<std::size_t>(manager_at - s.managers.begin());
    // A delegated objective is Running at once, since no assignment delivery is queued here that
    // could start it later. The manager gets the prompt as an event, without the reporting notes
    // meant for workers.
    take(ManagedTaskState::Running);
    s.managers.edit(manager_index).run_task_ids.push_back(task.id);
    auto raised = enqueue_manager_event(
        op.agent_id,
        fmt::format("Delegated objective {}: coordinate child work and submit_result only after reviewing it.\n{}",
                    task.id, prompt));
    if (!raised) return base::fail(std::move(raised).error());
    return ApplyResult{std::nullopt, fmt::format("Delegated objective {} to manager {}", task.id, op.agent_id)};
  }

  const auto reviewer_record = reviewer ? std::find_if(s.agents.begin(), s.agents.end(),
                                                       [&](const AgentRecord& a) { return a.id == *reviewer; })
                                        : s.agents.end();
  prompt += reporting_notes(s.agent_offers_native_tools(op.agent_id),
                            reviewer_record == s.agents.end() ? nullptr : &*reviewer_record, task.id, attempt,
                            revision);
  // Checked again because the notes have made the prompt longer than the text that passed the
  // first check.
  if (auto gate = composition_gate(prompt); !gate) return base::fail(std::move(gate).error());
  auto queued = queue_delivery(task.workspace_id, op.agent_id, task.id, attempt, DeliveryKind::Assignment,
                               std::move(prompt));
  if (!queued) return base::fail(std::move(queued).error());
  // Comes after the delivery is queued, so that a refused delivery does not leave the task
  // assigned with nothing on its way to the worker.
  take(ManagedTaskState::Queued);
  s.record_audit(actor.text(), "assign_task", fmt::format("{} -> {}", task.id, op.agent_id));
  return ApplyResult{Dispatch{*queued}, fmt::format("Queued task {} for agent {}", task.id, op.agent_id)};
}

}  // namespace manager
