// Worker reports against the caller's own assignment.

#include "manager_tools/worker_report.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "coordination/requests.hpp"
#include "plans/plans.hpp"

namespace manager_tools {

using base::json::Object;

namespace {

// Serves a worker's reports on its own task: reading review feedback in pages, declaring steps,
// updating a step and submitting a result. Feedback is answered straight from the snapshot, while
// the other reports change the engine inside one host edit that also remembers the answer. Task,
// attempt and revision travel with a report as a fence against stale calls. When a declaration
// names an implementation plan, the plan is resolved before the edit and linked first within it,
// and the fence then moves on to the revision the link produced.
constexpr std::uint64_t feedback_page_limit = 8192;

// True for UTF-8 bytes of the form 10xxxxxx. In "é", bytes C3 A9, C3 masks to C0 and is a lead
// byte, while A9 masks to 80 and is a continuation.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns the bytes from offset up to end, cut on character boundaries, and changes nothing. The
// reader passes next_offset back with the same feedback revision until eof is true.
ToolResult read_feedback(const manager::ManagerSnapshot& snapshot, manager::AgentId caller,
                         const coordination::ReadFeedback& request) {
  const manager::ManagedTask* task = snapshot.find_task(manager::ManagedTaskId(request.task_id));
  if (!task) return base::fail("Task not found");
  if (task->assignee_id != caller) return base::fail("Only the current task assignee may read its review feedback");
  const std::optional<manager::ReviewRecord>& review = task->last_review;
  // An accepted review has no feedback to serve, and the task revision check keeps a reference to
  // an earlier review from reading a later one.
  if (!review || review->accepted || review->task_revision != request.review_task_revision)
    return base::fail("Review feedback changed or is unavailable; use the reference from the current assignment");
  // Checked on every page, so pages fetched by separate calls cannot mix two versions of the
  // rationale.
  const std::string revision = review->feedback_revision();
  if (revision != request.expected_feedback_revision)
    return base::fail("Review feedback revision changed; use the reference from the current assignment");
  const std::string& text = review->rationale;
  const std::size_t total = text.size();
  // An offset equal to the total is valid and gives an empty last page with eof true. The size
  // test guards the index, and an offset inside a character is refused.
  if (request.offset > total || (request.offset < total && continuation(text[request.offset])))
    return base::fail("Invalid review feedback offset");
  // The lower bound of 4 is the longest UTF-8 character, so a page of valid text can always move
  // forward even after its end is pulled back. A request for 1 becomes 4, and one for 100000
  // becomes 8192.
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit.value_or(feedback_page_limit), 4, feedback_page_limit);
  // The end then backs up to a character start. With 10 bytes whose last character fills bytes 7
  // to 9, offset 0 and limit 8, end goes from 8 to 7, and the next page starts at 7 and runs to
  // 10.
  std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(request.offset + limit, total));
  while (end < total && end > request.offset && continuation(text[end])) --end;
  Object answer;
  answer.emplace("content", std::string_view(text).substr(request.offset, end - request.offset));
  answer.emplace("detail", end < total ? "Pass next_offset to continue with the same feedback revision." : "Complete.");
  answer.emplace("effective_limit", limit);
  answer.emplace("eof", end == total);
  answer.emplace("feedback_revision", revision);
  if (end < total) answer.emplace("next_offset", static_cast<std::uint64_t>(end));
  else answer.emplace("next_offset", nullptr);
  answer.emplace("offset", request.offset);
  answer.emplace("review_task_revision", review->task_revision);
  answer.emplace("reviewer_id", review->reviewer_id.value);
  answer.emplace("task_id", request.task_id);
  answer.emplace("total_bytes", static_cast<std::uint64_t>(total));
  return Value(std::move(answer));
}

// Runs inside the edit opened by worker_report and leaves the receipt to it. ReadFeedback must be
// handled before this call, because the final std::get accepts nothing but Submit.
ToolResult apply_report(manager::ManagerEngine& engine, manager::AgentId caller, const coordination::WorkerReport& report) {
  if (const auto* declare = std::get_if<coordination::DeclareSteps>(&report)) {
    std::vector<std::string> labels;
    for (const coordination::WorkerReportStep& step : declare->steps) labels.push_back(step.label);
    const manager::ManagedTaskId task_id(declare->task_id);
    auto progress =
        engine.declare_task_steps(caller, task_id, declare->attempt, declare->expected_task_revision, labels);
    if (!progress) return base::fail(progress.error());
    // Looked up again after the declaration so that the answer carries the revision the task has
    // now, not the one the worker sent.
    const manager::ManagedTask* task = engine.snapshot().find_task(task_id);
    if (!task) return base::fail("Task disappeared after step declaration");
    Object answer;
    answer.emplace("detail", "Worker-reported steps are durable but unverified.");
    answer.emplace("progress", base::json::to_value(*progress));
    answer.emplace("status", "steps_declared");
    answer.emplace("task_id", declare->task_id);
    answer.emplace("task_revision", task->revision);
    return Value(std::move(answer));
  }
  if (const auto* update = std::get_if<coordination::UpdateStep>(&report)) {
    std::uint64_t task_id = 0;
    std::uint32_t attempt = 0;
    std::uint64_t revision = 0;
    // Only a complete set of task, attempt and revision is used as given. Otherwise the caller's
    // sole reportable assignment fills the gaps: with just attempt 2 supplied, task and revision
    // come from the assignment and the attempt stays 2.
    if (update->task_id && update->attempt && update->expected_task_revision) {
      task_id = *update->task_id;
      attempt = *update->attempt;
      revision = *update->expected_task_revision;
    } else {
      auto sole = engine.sole_reportable_assignment(caller);
      if (!sole) return base::fail(sole.error());
      // Keeps one task's ID from being combined with another's revision: task 7 supplied while the
      // sole assignment is 9 is refused.
      if (update->task_id && *update->task_id != sole->task_id.value)
        return base::fail(fmt::format("Supplied task {} is not this agent's reportable assignment {}", *update->task_id,
                                      sole->task_id.value));
      task_id = sole->task_id.value;
      attempt = update->attempt.value_or(sole->attempt);
      revision = update->expected_task_revision.value_or(sole->revision);
    }
    auto progress = engine.update_task_step(caller, manager::ManagedTaskId(task_id), attempt, revision,
                                            update->step_index, update->state);
    if (!progress) return base::fail(progress.error());
    Object answer;
    answer.emplace("done", progress->done);
    answer.emplace("state", base::json::to_value(update->state));
    answer.emplace("step", update->step_index);
    answer.emplace("total", progress->total);
    answer.emplace("verified", false);
    return Value(std::move(answer));
  }
  const auto& submit = std::get<coordination::Submit>(report);
  manager::ManagerCommand::SubmitResult command;
  command.task_id = manager::ManagedTaskId(submit.task_id);
  command.attempt = submit.attempt;
  command.expected_task_revision = submit.expected_task_revision;
  command.summary = submit.summary;
  for (const coordination::WorkerReportEvidence& item : submit.evidence)
    command.evidence.push_back(manager::EvidenceReference{item.label, item.reference, false});
  auto applied = engine.apply(manager::Actor::of(caller), manager::ManagerCommand(std::move(command)));
  if (!applied) return base::fail(applied.error());
  // The submit raises no revision in the report itself, so the current one is read back from the
  // engine for the answer.
  const manager::ManagedTask* task = engine.snapshot().find_task(manager::ManagedTaskId(submit.task_id));
  if (!task) return base::fail("Task disappeared after report");
  Object answer;
  answer.emplace("detail", applied->message);
  answer.emplace("status", "awaiting_review");
  answer.emplace("task_id", submit.task_id);
  answer.emplace("task_revision", task->revision);
  return Value(std::move(answer));
}

// Links the resolved plan to the reported task as the plan it implements, pinned at the revision
// just read, and moves the declaration's fence to the revision the link gave the task.
base::Status link_implementation_plan(manager::ManagerEngine& engine, manager::AgentId caller,
                                      coordination::DeclareSteps& declare, const ResolvedPlan& plan,
                                      const ReportPlace& place) {
  const manager::ManagedTaskId task_id(declare.task_id);
  // Has the engine check the caller, attempt and expected revision first; the revision it returns
  // is the one the link is fenced with.
  auto current = engine.task_report_current_revision(caller, task_id, declare.attempt, declare.expected_task_revision);
  if (!current) return base::fail(current.error());
  // Must precede the metadata lookup below, which needs the plan to be in the workspace's index
  // and reads the metadata revision that the link pins.
  auto seen = engine.host_snapshot().plans_index.edit().observe(place.workspace, plan.name, plan.title, plan.revision);
  if (!seen) return base::fail(seen.error());
  const plans_index::PlanMetadata* metadata = engine.snapshot().plans_index->get(place.workspace, plan.name);
  if (!metadata) return base::fail("Implementation plan metadata disappeared");
  manager::ManagerCommand::PlanLink link;
  link.action = manager::PlanLinkAction::Add;
  link.task_id = task_id;
  link.expected_task_revision = *current;
  link.name = plan.name;
  link.role = plans_index::PlanLinkRole::ImplementationSpec;
  link.requirement = plans_index::PlanLinkRequirement::Required;
  link.expected_content_revision = plan.revision;
  link.expected_metadata_revision = metadata->metadata_revision;
  link.recorded_at = place.now;
  auto applied = engine.apply(manager::Actor::of(caller), manager::ManagerCommand(std::move(link)));
  if (!applied) return base::fail(applied.error());
  const manager::ManagedTask* task = engine.snapshot().find_task(task_id);
  if (!task) return base::fail("Task disappeared after implementation plan link");
  // The steps are declared next with this same fence. If the link takes the task from revision 5
  // to 6, a declaration still expecting 5 would be stale.
  declare.expected_task_revision = task->revision;
  return {};
}

}  // namespace

// A missing folder and a missing plan get the same sentence, while a failed lookup keeps its own
// error. Without an expected revision the current one is accepted, and the caller pins that.
base::Result<ResolvedPlan> resolve_worker_implementation_plan(const std::optional<std::string>& folder,
                                                              std::string_view name,
                                                              const std::optional<std::string>& expected_revision) {
  constexpr std::string_view not_found =
      "Implementation plan was not found; create plans/<name>.md with deskloom_plan or ordinary file tools first";
  if (!folder) return base::fail(std::string(not_found));
  auto entry = plans::entry(*folder, name);
  if (!entry) return base::fail(entry.error());
  if (!*entry) return base::fail(std::string(not_found));
  if (!(*entry)->revision) return base::fail("Implementation plan revision is unavailable");
  const std::string& current = *(*entry)->revision;
  if (expected_revision && *expected_revision != current)
    return base::fail(fmt::format("Implementation plan revision changed: current={} expected={}", current,
                                  *expected_revision));
  return ResolvedPlan{(*entry)->name, (*entry)->title, current};
}

ToolResult worker_report(manager_runtime::Managers& managers, manager::AgentId caller, std::string_view name,
                         const ToolCallRef& call, const ReportPlace& place) {
  auto report = coordination::read_worker_report(call.arguments);
  if (!report) return base::fail(report.error());
  if (const auto* feedback = std::get_if<coordination::ReadFeedback>(&*report))
    return read_feedback(managers.state(), caller, *feedback);
  // Points into the report itself, not a copy, so the revision that link_implementation_plan
  // writes through it is the one apply_report later reads.
  auto* declare = std::get_if<coordination::DeclareSteps>(&*report);
  std::optional<ResolvedPlan> plan;
  // Resolved before the edit, so a missing or changed plan is refused without starting one.
  if (declare && declare->implementation_plan) {
    auto resolved = resolve_worker_implementation_plan(place.folder, declare->implementation_plan->name,
                                                       declare->implementation_plan->expected_revision);
    if (!resolved) return base::fail(resolved.error());
    plan = std::move(*resolved);
  }
  // Taken from the call as received, so the fence moved by a plan link does not alter the text
  // kept with the receipt.
  const std::string canonical = canonical_text(call);
  return managers.edit([&](manager::ManagerEngine& engine) -> ToolResult {
    // A refusal anywhere below puts the whole state back, a link made here included.
    if (plan) {
      if (auto linked = link_implementation_plan(engine, caller, *declare, *plan, place); !linked)
        return base::fail(linked.error());
    }
    // A refusal returns before remember_applied, so only a report that took effect is remembered
    // as applied.
    ToolResult answer = apply_report(engine, caller, *report);
    if (!answer) return answer;
    const std::string body = compact(*answer);
    remember_applied(engine.host_snapshot(), caller, name, call.call_id, canonical, body, report_outcome_limit);
    return answer;
  });
}

}  // namespace manager_tools
