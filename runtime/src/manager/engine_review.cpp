// The work commands that close an attempt: submit_result (the assignee hands in its result for
// review) and review_result (the reviewer or the user accepts it or asks for changes). Each runs
// inside the transaction of `apply`, so a refusal after a change leaves no trace.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "manager/engine.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

// A skipped step counts as settled just like a done one; any other state, failed included, holds
// the attempt back from review.
bool resolved(TaskStepState state) { return state == TaskStepState::Done || state == TaskStepState::Skipped; }

}  // namespace

// Makes all its own checks before the first edit, then stores the result, moves the task to
// AwaitingReview and queues an event for a reviewer that holds a manager role. Only the event can
// still refuse after the edit, and that refusal drops the whole submission.
base::Result<ApplyResult> ManagerEngine::submit_result(const Actor& actor, const ManagerCommand::SubmitResult& op) {
  ManagerSnapshot& s = snapshot_;
  if (!actor.agent) return base::fail("Use user review controls to record a human result");
  auto index = task_report_index(s.tasks, *actor.agent, op.task_id, op.attempt, op.expected_task_revision);
  if (!index) return base::fail(std::move(index).error());
  const ManagedTask& task = s.tasks[*index];
  if (std::none_of(task.plan_links.begin(), task.plan_links.end(), [](const plans_index::PlanLink& link) {
        return link.role == plans_index::PlanLinkRole::ImplementationSpec;
      }))
    return base::fail("Submit refused: task has no linked implementation_spec plan");
  // The journal is looked up by task and attempt, so steps resolved in attempt 1 do not speak for
  // attempt 2.
  const TaskStepJournal* journal = s.task_step_journal(op.task_id, op.attempt);
  if (!journal) return base::fail("Submit refused: no step journal was declared for this attempt");
  if (!std::all_of(journal->steps.begin(), journal->steps.end(), [](const TaskStep& step) { return resolved(step.state); }))
    return base::fail(
        "Submit refused: every declared step must be done or skipped; failed, in-progress, and not-started steps "
        "remain unresolved");

  ManagedTask& submitted = s.tasks.edit(*index);
  TaskResult result;
  result.summary = op.summary;
  result.evidence.reserve(op.evidence.size());
  // Evidence is copied as the assignee gave it, with its flag false, and the claims are marked
  // unverified too: a submission shows who made a claim, not that it holds.
  for (const EvidenceReference& item : op.evidence) result.evidence.push_back({item.label, item.reference, false});
  result.claims_verified = false;
  result.provenance = AssigneeSubmitted{*actor.agent, op.attempt};
  submitted.result = std::move(result);
  submitted.state = ManagedTaskState::AwaitingReview;
  // Commands that quote the older revision are stale from here on. If the submission expected
  // revision 4, the review has to quote 5.
  bump(submitted.revision);
  // Copied out so that nothing below reads through `submitted` once the event code has run on the
  // same engine.
  const ManagedTaskId task_id = submitted.id;
  const std::uint64_t revision = submitted.revision;
  const std::optional<AgentId> reviewer = submitted.reviewer_id;

  // A reviewer without a manager role (a worker the task names) has no event queue: it reviews
  // from the board, and the submission stands.
  const bool reviewer_has_role = reviewer && s.role_index(*reviewer).has_value();
  if (reviewer_has_role) {
    // The event carries the bumped revision, which is the one review_result compares with.
    auto raised = enqueue_manager_trigger(
        *reviewer, ManagerTriggerKind::WorkerReport, task_id.value, revision,
        fmt::format("Task {} has an assignee-submitted result awaiting review; submission authorship is attested, but "
                    "claims and evidence remain unverified",
                    task_id));
    if (!raised) return base::fail(std::move(raised).error());
  }
  return ApplyResult{std::nullopt, fmt::format("Task {} is awaiting review", task_id)};
}

base::Result<ApplyResult> ManagerEngine::review_result(const Actor& actor, const ManagerCommand::ReviewResult& op) {
  ManagerSnapshot& s = snapshot_;
  // Checked only on acceptance, so changes can be requested while children are open. It looks at
  // direct children, and any state but Done holds the parent back, Cancelled included.
  if (op.accept && std::any_of(s.tasks.begin(), s.tasks.end(), [&](const ManagedTask& child) {
        return child.parent_task_id == op.task_id && child.state != ManagedTaskState::Done;
      }))
    return base::fail("Accept child task results before accepting their parent objective");
  const std::optional<std::size_t> index = s.task_index(op.task_id);
  if (!index) return base::fail("Task not found");
  const ManagedTask& task = s.tasks[*index];
  // A second review of the same submission fails on both counts, as the first one changed the
  // state and the revision.
  if (task.revision != op.expected_task_revision || task.state != ManagedTaskState::AwaitingReview)
    return base::fail("Task is not awaiting review at this revision");
  if (actor.agent) {
    // `actor.agent` holds a value here, so a task without a reviewer matches no agent and is left
    // to the user.
    if (task.reviewer_id != actor.agent) return base::fail("Only the assigned reviewer or user may review this result");
    if (task.assignee_id == actor.agent) return base::fail("An agent cannot accept its own implementation");
  }

  ManagedTask& reviewed = s.tasks.edit(*index);
  // Built before the bump, so the record keeps the revision that was judged: a review at 5 stores
  // 5 and leaves the task at 6. Agent id 0 stands for the user.
  reviewed.last_review = ReviewRecord{actor.agent.value_or(AgentId(0)), op.accept, op.rationale, reviewed.revision};
  reviewed.state = op.accept ? ManagedTaskState::Done : ManagedTaskState::ChangesRequested;
  bump(reviewed.revision);
  if (op.accept) return ApplyResult{std::nullopt, fmt::format("Task {} accepted", reviewed.id)};
  return ApplyResult{std::nullopt,
                     fmt::format("Changes requested for task {}; assign a new explicit attempt", reviewed.id)};
}

}  // namespace manager
