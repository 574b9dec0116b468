// What a worker reports about its assignment (the steps of its current attempt), and the moves of a
// task's long texts into plan files and back.
//
// A report is accepted only from the task's current assignee, for the current attempt, while the
// task is queued or running, and for a revision the worker can know: the start of its provider
// turn raises the revision by one, so a running task also accepts the revision just before.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {


// A worker's step reports are audited under the reporting agent's own short form, apart from the
// acting-party form of commands.
std::string reporter_text(AgentId agent) { return fmt::format("Agent({})", agent); }

// The same test decides whether a report is accepted and which tasks sole_reportable_assignment
// considers, so the two cannot disagree.
bool is_reportable(ManagedTaskState state) {
  return state == ManagedTaskState::Queued || state == ManagedTaskState::Running;
}

// Task and attempt together are the key. declare_task_steps refuses a second journal for the same
// pair, so the first match is the only one it can have created.
std::optional<std::size_t> find_journal(const ManagerSnapshot& s, ManagedTaskId task, std::uint32_t attempt) {
  for (std::size_t i = 0; i < s.task_step_journals.size(); ++i)
    if (s.task_step_journals[i].task_id == task && s.task_step_journals[i].attempt == attempt) return i;
  return std::nullopt;
}

// Returns a reference into the task, so the caller must pass a record obtained from edit() and use
// the result while that record stands. Any field other than Description means the acceptance
// criteria, here and in `reference` below.
std::string& inline_text(ManagedTask& task, TaskField field) {
  return field == TaskField::Description ? task.description : task.acceptance_criteria;
}

std::optional<PlanFieldReference>& reference(ManagedTask& task, TaskField field) {
  return field == TaskField::Description ? task.description_ref : task.acceptance_criteria_ref;
}

}  // namespace

// The shared gate of all step reports. It returns a position rather than a reference, so a caller
// can go on to edit the list. The checks run from identity to freshness, and the first mismatch is
// the one reported.
base::Result<std::size_t> task_report_index(const SharedList<ManagedTask>& tasks, AgentId caller,
                                            ManagedTaskId task_id, std::uint32_t attempt, std::uint64_t revision) {
  auto found = std::find_if(tasks.begin(), tasks.end(), [&](const ManagedTask& t) { return t.id == task_id; });
  if (found == tasks.end()) return base::fail("Task not found");
  const ManagedTask& task = *found;
  if (task.assignee_id != caller)
    return base::fail(
        fmt::format("Worker report caller mismatch: caller agent {} is not the current assignee", caller));
  if (task.attempt != attempt)
    return base::fail(
        fmt::format("Worker report attempt mismatch: expected attempt {}, supplied {}", task.attempt, attempt));
  if (!is_reportable(task.state))
    return base::fail(fmt::format("Worker report state mismatch: task is {}; expected Queued or Running",
                                  display_name(task.state)));
  const bool current = revision == task.revision;
  // A running task at revision 8 accepts 8 and 7 but not 6; a queued one at 8 accepts only 8. The
  // test for a revision above 0 matters because the subtraction is unsigned: at 0 it would wrap to
  // the largest value and accept a report that supplies it.
  const bool before_turn = task.state == ManagedTaskState::Running && task.revision > 0 && revision == task.revision - 1;
  if (!current && !before_turn)
    return base::fail(
        fmt::format("Worker report revision mismatch: expected {}, supplied {}", task.revision, revision));
  return static_cast<std::size_t>(found - tasks.begin());
}

// Turns a revision the worker may still hold into the one the task has now: for a running task at
// 8, a supplied 7 passes the gate and 8 comes back.
base::Result<std::uint64_t> task_report_current_revision(const ManagerSnapshot& s, AgentId caller,
                                                         ManagedTaskId task, std::uint32_t attempt,
                                                         std::uint64_t revision) {
  auto index = task_report_index(s.tasks, caller, task, attempt, revision);
  if (!index) return base::fail(std::move(index.error()));
  return s.tasks[*index].revision;
}

// Lets a worker report without naming its task, provided there is exactly one candidate. With two,
// the call refuses instead of choosing, and the search stops at the second because the message
// needs only those two ids.
base::Result<ReportableAssignment> sole_reportable_assignment(const ManagerSnapshot& s, AgentId agent) {
  const ManagedTask* first = nullptr;
  for (const ManagedTask& task : s.tasks) {
    if (task.assignee_id != agent || !is_reportable(task.state)) continue;
    if (first)
      return base::fail(fmt::format(
          "This agent has more than one reportable assignment ({} and {}); name task_id explicitly", first->id,
          task.id));
    first = &task;
  }
  if (!first) return base::fail("This agent has no queued or running assignment to report progress against");
  // Task, attempt and revision are returned together, as they are the values the report gate asks
  // for.
  return ReportableAssignment{first->id, first->attempt, first->revision};
}

// Everything is checked, and the step list fully built, before the first journal is touched, so a
// refusal by these checks leaves the snapshot unchanged.
base::Result<TaskStepProgress> declare_task_steps(ManagerSnapshot& s, AgentId caller, ManagedTaskId task_id,
                                                  std::uint32_t attempt, std::uint64_t revision,
                                                  const std::vector<std::string>& labels) {
  auto index = task_report_index(s.tasks, caller, task_id, attempt, revision);
  if (!index) return base::fail(std::move(index.error()));
  const ManagedTask& task = s.tasks[*index];
  const bool has_spec = std::any_of(task.plan_links.begin(), task.plan_links.end(), [](const plans_index::PlanLink& link) {
    return link.role == plans_index::PlanLinkRole::ImplementationSpec;
  });
  // A worker can meet this condition without a manager: plan_link lets the assignee of a queued or
  // running task add its own implementation_spec link.
  if (!has_spec) return base::fail("Declare steps only after linking an implementation_spec plan");
  // The steps of an attempt are fixed once declared; afterwards only their states change. A new
  // attempt has no journal yet and may declare again.
  if (find_journal(s, task_id, attempt)) return base::fail("Steps were already declared for this task attempt");
  if (labels.empty() || labels.size() > max_steps_per_journal)
    return base::fail(fmt::format("Declare between 1 and {} implementation steps", max_steps_per_journal));

  std::vector<TaskStep> steps;
  steps.reserve(labels.size());
  for (const std::string& label : labels) {
    // Labels are compared after trimming, so " build " and "build" are duplicates while "Build" is
    // a different label. The length limit counts bytes of the trimmed text, not characters.
    const std::string_view trimmed = base::text::trim(label);
    const bool duplicate = std::any_of(steps.begin(), steps.end(), [&](const TaskStep& step) { return step.label == trimmed; });
    if (trimmed.empty() || trimmed.size() > max_step_label || duplicate)
      return base::fail(
          fmt::format("Step labels must be unique, nonempty, and at most {} bytes", max_step_label));
    // The view points into the caller's label, so the step gets its own string.
    steps.push_back(TaskStep{std::string(trimmed), TaskStepState::NotStarted, std::nullopt});
  }

  // The journal records the task's own revision, not the supplied one: a worker that sent 7 for a
  // running task at 8 has its steps recorded under 8.
  const std::uint64_t declared_revision = task.revision;
  // Keeps the journal of the attempt just before and drops older ones: declaring for attempt 3
  // removes those of 0 and 1 and keeps that of 2. The guard is needed because attempt is unsigned:
  // at 0, attempt - 1 would wrap to the largest value and nearly every journal of the task would
  // go.
  if (attempt > 0)
    s.task_step_journals.erase_if([&](const TaskStepJournal& journal) {
      return journal.task_id == task_id && journal.attempt < attempt - 1;
    });
  s.task_step_journals.push_back(TaskStepJournal{task_id, attempt, caller, declared_revision, std::move(steps), false});
  s.record_audit(reporter_text(caller), "declare_task_steps", fmt::format("task={} attempt={}", task_id, attempt));
  auto progress = s.task_step_progress(task_id);
  if (!progress) return base::fail("Declared task journal disappeared");
  return *progress;
}

// Sets one step of the current attempt's journal. A step may move from any state to any other,
// backwards too, and the steps need not be worked in order.
base::Result<TaskStepProgress> update_task_step(ManagerSnapshot& s, AgentId caller, ManagedTaskId task_id,
                                                std::uint32_t attempt, std::uint64_t revision,
                                                std::uint64_t step_index, TaskStepState state,
                                                const base::Clock& clock) {
  auto index = task_report_index(s.tasks, caller, task_id, attempt, revision);
  if (!index) return base::fail(std::move(index.error()));
  const std::optional<std::size_t> at = find_journal(s, task_id, attempt);
  if (!at) return base::fail("No steps were declared for this task attempt");
  // Steps count from 0, so a journal of three steps accepts 0, 1 and 2. This has to come before
  // the indexing below, which does no range check of its own.
  if (step_index >= s.task_step_journals[*at].steps.size())
    return base::fail("Step index is outside the declared journal");
  // Reporting the state a step already has succeeds without a new time, an audit entry or an edit
  // of the journal, so a repeated report does no harm.
  if (s.task_step_journals[*at].steps[step_index].state != state) {
    TaskStepJournal& journal = s.task_step_journals.edit(*at);
    TaskStep& step = journal.steps[step_index];
    step.state = state;
    step.changed_at_ms = agent_status::now_ms(clock);
    // A verification applied to the steps as they stood then, so any change of state withdraws it
    // for the whole journal.
    journal.claims_verified = false;
    s.record_audit(reporter_text(caller), "update_task_step",
                   fmt::format("task={} attempt={} step={} state={}", task_id, attempt, step_index,
                               display_name(state)));
  }
  auto progress = s.task_step_progress(task_id);
  if (!progress) return base::fail("Updated task journal disappeared");
  return *progress;
}

// Brings a long text back into the task. The text and the plan reference are alternatives: this
// call sets the one and clears the other, and set_task_field_reference does the reverse.
base::Status reinline_task_field(ManagerSnapshot& s, const Actor& actor, ManagedTaskId task_id,
                                 std::uint64_t expected_revision, TaskField field, std::string content) {
  // Tested before the task is looked up. Blank text and text over the limit share one refusal,
  // which carries the limit and the size; a text of exactly max_task_field_bytes is accepted.
  if (base::text::is_blank(content) || content.size() > max_task_field_bytes)
    return base::fail(base::refused_gate("task_field", max_task_field_bytes, content.size()));
  const std::optional<std::size_t> at = s.task_index(task_id);
  if (!at) return base::fail("Task not found");
  if (s.tasks[*at].revision != expected_revision) return base::fail("Task revision changed");
  ManagedTask& task = s.tasks.edit(*at);
  inline_text(task, field) = std::move(content);
  reference(task, field).reset();
  // The raised revision makes a second caller that still holds the old one fail the check above,
  // instead of overwriting this text.
  bump(task.revision);
  s.record_audit(actor.text(), "reinline_task_field", fmt::format("task={} field={}", task_id, display_name(field)));
  return base::ok();
}

base::Status set_task_field_reference(ManagerSnapshot& s, const Actor& actor, ManagedTaskId task_id,
                                      std::uint64_t expected_revision, TaskField field,
                                      PlanFieldReference plan_reference) {
  // The copy has to be taken before the first edit, since it is what a failed validation puts
  // back.
  ManagerSnapshot before = s;
  const std::optional<std::size_t> at = s.task_index(task_id);
  if (!at) return base::fail("Task not found");
  // The wording assumes that the plan file was written before this call: on a refusal the file
  // remains while no task refers to it, so the caller is told to deal with it.
  if (s.tasks[*at].revision != expected_revision)
    return base::fail(
        "Task revision changed; the plan file may be an orphan and must be re-linked or removed explicitly");
  ManagedTask& task = s.tasks.edit(*at);
  inline_text(task, field).clear();
  reference(task, field) = std::move(plan_reference);
  bump(task.revision);
  s.record_audit(actor.text(), "move_field_to_plan", fmt::format("task={} field={}", task_id, display_name(field)));
  // The new reference is judged only as part of the whole snapshot, after it has been stored. On
  // failure the copy is moved back, which undoes the cleared text, the reference and the raised
  // revision together.
  if (auto valid = s.validate(); !valid) {
    s = std::move(before);
    return valid;
  }
  return base::ok();
}

base::Result<std::uint64_t> ManagerEngine::task_report_current_revision(AgentId caller, ManagedTaskId task,
                                                                        std::uint32_t attempt,
                                                                        std::uint64_t revision) const {
  // The namespace qualifier is needed in these forwarding methods: inside the class the bare name
  // finds the method itself, which hides the free function and does not take a snapshot.
  return manager::task_report_current_revision(snapshot_, caller, task, attempt, revision);
}

base::Result<ReportableAssignment> ManagerEngine::sole_reportable_assignment(AgentId agent) const {
  return manager::sole_reportable_assignment(snapshot_, agent);
}

base::Result<TaskStepProgress> ManagerEngine::declare_task_steps(AgentId caller, ManagedTaskId task,
                                                                 std::uint32_t attempt, std::uint64_t revision,
                                                                 const std::vector<std::string>& labels) {
  return manager::declare_task_steps(snapshot_, caller, task, attempt, revision, labels);
}

base::Result<TaskStepProgress> ManagerEngine::update_task_step(AgentId caller, ManagedTaskId task,
                                                               std::uint32_t attempt, std::uint64_t revision,
                                                               std::uint64_t step_index, TaskStepState state) {
  // Of the step operations only this one needs the engine's clock, for the time at which a step
  // changed.
  return manager::update_task_step(snapshot_, caller, task, attempt, revision, step_index, state, *clock_);
}

base::Status ManagerEngine::reinline_task_field(const Actor& actor, ManagedTaskId task,
                                                std::uint64_t expected_revision, TaskField field,
                                                std::string content) {
  return manager::reinline_task_field(snapshot_, actor, task, expected_revision, field, std::move(content));
}

base::Status ManagerEngine::set_task_field_reference(const Actor& actor, ManagedTaskId task,
                                                     std::uint64_t expected_revision, TaskField field,
                                                     PlanFieldReference reference) {
  return manager::set_task_field_reference(snapshot_, actor, task, expected_revision, field, std::move(reference));
}

}  // namespace manager
