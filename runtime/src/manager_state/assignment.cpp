// What the snapshot derives from a task: the worker's assignment prompt, the legacy launch test,
// the review feedback revision, and the step journal and progress of an attempt.

#include <algorithm>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "manager_state/snapshot.hpp"

namespace manager {

namespace {

// The longest rationale in bytes that a prompt carries whole: 2048 bytes are shown in full, 2049
// are cut and followed by instructions for fetching the rest.
constexpr std::size_t feedback_shown_bytes = 2048;

// With a reference the inline text is not written at all; the worker gets the excerpt and the
// pinned revision, and has to read the plan itself.
void append_text_block(std::string& out, const std::string& inline_text, const std::optional<PlanFieldReference>& ref) {
  if (!ref) {
    out += inline_text;
    return;
  }
  out += fmt::format(
      "Plan reference: plans/{}.md (pinned revision {}, {} bytes). Excerpt: {}. Read with deskloom_plan using "
      "operation=read, name={}, offset=0; refuse to rely on it if the revision changed.",
      ref->name, ref->revision, ref->total_bytes, ref->excerpt, ref->name);
}

// Feedback appears only while the task is in ChangesRequested and its last review was not an
// acceptance. A rejection that the task has since moved past is therefore not repeated to the
// worker.
void append_review_feedback(std::string& out, const ManagedTask& task) {
  if (!task.last_review || task.state != ManagedTaskState::ChangesRequested || task.last_review->accepted) return;
  const ReviewRecord& review = *task.last_review;
  // Computed over the whole rationale, not the shown part, so the worker can check that what it
  // fetches is the text that this prompt excerpted.
  const std::string revision = review.feedback_revision();
  const std::size_t length = review.rationale.size();
  out += fmt::format("\nReview feedback for prior attempt {} (reviewer {}, task revision {}, feedback revision {}, {} "
                     "bytes):\n",
                     task.attempt, review.reviewer_id, review.task_revision, revision, length);
  if (length <= feedback_shown_bytes) {
    out += review.rationale;
    out += '\n';
    return;
  }
  const std::string_view shown = base::text::cut_to_bytes(review.rationale, feedback_shown_bytes);
  out += shown;
  // The count comes from the cut text itself and not from the limit, as a cut may come out
  // shorter. Doubled braces print as single ones, which makes the sample command's argument a JSON
  // object. The values are passed once for the prose, again for the JSON and a third time for the
  // name at the end, so the argument order must follow the placeholders.
  out += fmt::format(
      "\n[REVIEW FEEDBACK TRUNCATED: showing {} of {} bytes; the remainder was not silently discarded.]\nRetrieve the "
      "complete immutable rationale with deskloom_report operation=read_feedback, task_id={}, review_task_revision={}, "
      "expected_feedback_revision={}, offset=0. Bridge invocation: printf '%s' "
      "'{{\"operation\":\"read_feedback\",\"task_id\":{},\"review_task_revision\":{},\"expected_feedback_revision\":"
      "\"{}\",\"offset\":0}}' | \"$MORVANE_DESKLOOM_EXE\" --deskloom-tool deskloom_report - feedback-{}-{}-1 .\n",
      shown.size(), length, task.id, review.task_revision, revision, task.id, review.task_revision, revision, task.id,
      review.task_revision);
}

// A missing journal is stated openly, so the worker does not take silence for progress. A journal
// without steps prints just its heading.
void append_prior_journal(std::string& out, const TaskStepJournal* journal) {
  if (!journal) {
    out += "\nPrior-attempt step journal: absent. No progress is inferred.\n";
    return;
  }
  out += fmt::format(
      "\nPrior-attempt worker-reported journal (attempt {}, unverified; re-check effects before resuming and do not "
      "assume the next step began):\n",
      journal->attempt);
  // Steps are numbered from 1 in journal order, giving lines such as "2. ", the state's name, and
  // the label.
  for (std::size_t i = 0; i < journal->steps.size(); ++i) {
    const TaskStep& step = journal->steps[i];
    out += fmt::format("{}. {}: {}\n", i + 1, display_name(step.state), step.label);
  }
}

// The first link with the ImplementationSpec role decides. With one, the worker is told to follow
// its pinned revision; without one, to write and link a plan before any other work. Links with
// other roles do not count.
void append_plan_contract(std::string& out, const ManagedTask& task) {
  auto linked = std::find_if(task.plan_links.begin(), task.plan_links.end(), [](const plans_index::PlanLink& link) {
    return link.role == plans_index::PlanLinkRole::ImplementationSpec;
  });
  if (linked != task.plan_links.end()) {
    out += fmt::format(
        "Implementation plan already linked: plans/{}.md at pinned revision {}. Read and follow that exact revision "
        "with deskloom_plan when available, or read the ordinary Markdown file and refuse to rely on it if its "
        "contents differ. Then call deskloom_report operation=declare_steps with an ordered steps array matching its "
        "sections; omit implementation_plan unless replacing/adding a spec.",
        linked->name, linked->pinned_content_revision);
    return;
  }
  out +=
      "No implementation_spec is linked. BEFORE doing implementation work, create plans/<name>.md from your own real "
      "decomposition of this assignment (never mechanically split or fabricate steps). If deskloom_plan is available, "
      "use operation=write and pass implementation_plan {name, expected_revision} to deskloom_report "
      "operation=declare_steps. If deskloom_plan is absent, write the same Markdown file with ordinary file tools, then "
      "pass implementation_plan {name} without expected_revision; Deskloom will re-read and pin the exact current file. "
      "A loose plan file does not satisfy this contract: declare_steps must link it before implementation proceeds.";
}

}  // namespace

// Depends on the rationale alone: equal texts give equal revisions, whoever wrote the review and
// whichever task revision it was for.
std::string ReviewRecord::feedback_revision() const { return ManagerSnapshot::fnv64(rationale); }

// All three marks must hold. Criteria kept in a plan reference rule a task out even if the inline
// sentence matches exactly.
bool ManagedTask::is_legacy_launch_prompt() const {
  return title.starts_with("Task for ") &&
         acceptance_criteria == "Respond to the supplied prompt; manager reviews the result" &&
         !acceptance_criteria_ref.has_value();
}

// Builds the prompt from top to bottom: identity, instructions, criteria, feedback, earlier
// journal, then the workflow rules. `attempt` is the attempt being assigned and hides the member
// of that name, whereas the feedback section prints the task's own attempt field. The caller
// chooses which journal counts as the prior one, and passes null if there is none.
std::string ManagedTask::assignment_payload(std::uint32_t attempt, std::uint64_t expected_revision,
                                            const TaskStepJournal* prior_journal) const {
  std::string out;
  // Only an estimate that saves reallocations; the 4096 bytes are for the surrounding text, and a
  // longer prompt still grows as needed.
  out.reserve(description.size() + acceptance_criteria.size() + 4096);
  out += fmt::format("Deskloom managed assignment\nTask ID: {}\nAttempt: {}\nExpected task revision: {}\nTitle: {}\n",
                     id, attempt, expected_revision, title);
  out += "Instructions: ";
  append_text_block(out, description, description_ref);
  out += "\nAcceptance criteria: ";
  append_text_block(out, acceptance_criteria, acceptance_criteria_ref);
  append_review_feedback(out, *this);
  append_prior_journal(out, prior_journal);
  out += "\nMANDATORY durable workflow: ";
  append_plan_contract(out, *this);
  // The three values appear twice, first for declare_steps and then for submit, in the same order.
  // The text tells the worker to replace this revision with the one that declare_steps returns,
  // because linking a plan advances it.
  out += fmt::format(
      "\nDeclare steps once before work with deskloom_report operation=declare_steps, task_id={}, attempt={}, "
      "expected_task_revision={}, steps=[{{\"label\":\"...\"}}]. Mark each step as work happens with "
      "operation=update_step and state not_started, in_progress, done, failed, or skipped. Use the task_revision "
      "returned by declare_steps for every update_step and final submit; linking a new plan advances it. Step records "
      "are your unverified claims; after interruption a successor must verify effects rather than blindly continue. "
      "Final submit is refused until an implementation_spec is linked and every declared step is done or skipped. If "
      "you create child tasks, use a real task-shaped title such as 'Implement X' and a clear description and "
      "acceptance criteria; never use vague names. Submit the final result with deskloom_report operation=submit, "
      "task_id={}, attempt={}, expected_task_revision={}, summary and evidence. Evidence and claims remain unverified "
      "until review.",
      id, attempt, expected_revision, id, attempt, expected_revision);
  return out;
}

namespace {

// Linear search for the first match; an empty list gives nullopt. The lookups below return a
// position because edits to these lists go through an index, while the find_ functions wrap it
// into a read-only pointer, null when nothing matches.
template <class List, class Matches>
std::optional<std::size_t> first_index(const List& list, Matches matches) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (matches(list[i])) return i;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> ManagerSnapshot::task_index(ManagedTaskId id) const {
  return first_index(tasks, [&](const ManagedTask& task) { return task.id == id; });
}

std::optional<std::size_t> ManagerSnapshot::agent_index(AgentId id) const {
  return first_index(agents, [&](const AgentRecord& agent) { return agent.id == id; });
}

std::optional<std::size_t> ManagerSnapshot::role_index(AgentId agent) const {
  return first_index(managers, [&](const ManagerRecord& role) { return role.agent_id == agent; });
}

std::optional<std::size_t> ManagerSnapshot::delivery_index(std::uint64_t id) const {
  return first_index(deliveries, [&](const Delivery& delivery) { return delivery.id == id; });
}

const ManagedTask* ManagerSnapshot::find_task(ManagedTaskId id) const {
  const auto at = task_index(id);
  return at ? &tasks[*at] : nullptr;
}

const AgentRecord* ManagerSnapshot::find_agent(AgentId id) const {
  const auto at = agent_index(id);
  return at ? &agents[*at] : nullptr;
}

// Both parts of the key must match, so a journal from an earlier attempt is never returned for a
// later one.
const TaskStepJournal* ManagerSnapshot::task_step_journal(ManagedTaskId task, std::uint32_t attempt) const {
  for (const TaskStepJournal& journal : task_step_journals)
    if (journal.task_id == task && journal.attempt == attempt) return &journal;
  return nullptr;
}

// Reports on the task's current attempt only. Nullopt means that the task is unknown or that this
// attempt has no journal, even if an earlier attempt has one; an existing journal with no steps
// gives zero counts instead.
std::optional<TaskStepProgress> ManagerSnapshot::task_step_progress(ManagedTaskId task) const {
  const ManagedTask* found = find_task(task);
  if (!found) return std::nullopt;
  const TaskStepJournal* journal = task_step_journal(task, found->attempt);
  if (!journal) return std::nullopt;
  TaskStepProgress progress;
  progress.attempt = found->attempt;
  progress.total = journal->steps.size();
  for (const TaskStep& step : journal->steps) {
    switch (step.state) {
      case TaskStepState::Done: ++progress.done; break;
      case TaskStepState::InProgress: ++progress.in_progress; break;
      case TaskStepState::Failed: ++progress.failed; break;
      case TaskStepState::Skipped: ++progress.skipped; break;
      // Not counted separately: it is the total less the four other counts.
      case TaskStepState::NotStarted: break;
    }
    // A step without a change time counts towards its state but not towards the reported changes.
    // Steps done at 250, in progress at 100 and not started without a time give a total of 3, one
    // done, one in progress, two reported changes, first 100 and last 250.
    if (!step.changed_at_ms) continue;
    ++progress.reported_changes;
    const std::uint64_t at = *step.changed_at_ms;
    // Minimum and maximum are needed because steps are stored in their declared order, which need
    // not be the order in which they changed.
    progress.first_change_at_ms = progress.first_change_at_ms ? std::min(*progress.first_change_at_ms, at) : at;
    progress.last_change_at_ms = progress.last_change_at_ms ? std::max(*progress.last_change_at_ms, at) : at;
  }
  return progress;
}

}  // namespace manager
