// Building the engine, the transaction of `apply`, the scope check, and control decisions with
// their stored outcomes.

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "manager/engine.hpp"

namespace manager {

namespace {

// The first text answers a role revision mismatch, the second a decision that is not active and
// whose stored outcomes do not match its command count, the third a known command id that comes
// back with a different payload.
constexpr std::string_view stale_decision = "Decision is stale or not the active manager control turn";
constexpr std::string_view no_replay_record = "Decision is not active and has no complete replay record";
constexpr std::string_view conflicting_replay = "Conflicting command replay for the same decision identity";

// Writes `index` only on a match, so a caller may read it only when the returned pointer is not
// null. The pointer comes from `edit` because callers change the record through it.
ManagerRecord* find_role(ManagerSnapshot& s, AgentId manager_id, std::size_t& index) {
  for (std::size_t i = 0; i < s.managers.size(); ++i) {
    if (s.managers[i].agent_id == manager_id) {
      index = i;
      return &s.managers.edit(i);
    }
  }
  return nullptr;
}

}  // namespace

// `valid_` copies the member `snapshot_`, since the parameter has already been moved from; this
// needs `snapshot_` to be declared before `valid_`. The clock is held by address, so it must
// outlive the engine.
ManagerEngine::ManagerEngine(ManagerSnapshot snapshot, const base::Clock& clock)
    : snapshot_(std::move(snapshot)), valid_(snapshot_), clock_(&clock) {}

base::Result<ManagerEngine> ManagerEngine::create(ManagerSnapshot snapshot, const base::Clock& clock) {
  // The constructor checks nothing itself, and there is no earlier state to compare with yet, so
  // the whole snapshot is validated here.
  if (auto valid = snapshot.validate(); !valid) return base::fail(std::move(valid).error());
  return ManagerEngine(std::move(snapshot), clock);
}

// Checks the new state against the last valid one before touching either member, so a refusal
// leaves the engine as it was. On success both move together, and later checks compare with the
// new state.
base::Status ManagerEngine::replace_snapshot(ManagerSnapshot snapshot) {
  if (auto valid = snapshot.validate_against(valid_); !valid) return valid;
  snapshot_ = std::move(snapshot);
  valid_ = snapshot_;
  return base::ok();
}

// Moves the baseline `valid_` forward only when the check passes. On failure it leaves `snapshot_`
// in its changed state; `apply` and `apply_decision` put their own copy back.
base::Status ManagerEngine::validated() {
  auto valid = snapshot_.validate_against(valid_);
  if (valid) valid_ = snapshot_;
  return valid;
}

// Runs one command all or nothing: a refusal by the operation or by the check afterwards restores
// the copy taken at the start. A result that carries a NeedsAttention effect still counts as
// success here, so the changes made with it are kept.
base::Result<ApplyResult> ManagerEngine::apply(const Actor& actor, ManagerCommand command) {
  ManagerSnapshot before = snapshot_;
  auto result = apply_inner(actor, command);
  if (result) {
    if (auto valid = validated(); !valid) result = base::fail(std::move(valid).error());
  }
  // Must follow the validation, which can turn a successful result into a failure that also needs
  // the rollback.
  if (!result) snapshot_ = std::move(before);
  return result;
}

base::Result<ApplyResult> ManagerEngine::apply_inner(const Actor& actor, const ManagerCommand& command) {
  // The operations rely on this shape check having run, because it comes before any of them sees
  // the command.
  if (auto shape = command.validate_shape(); !shape) return base::fail(std::move(shape).error());
  return std::visit(
      [&](const auto& op) -> base::Result<ApplyResult> {
        using Op = std::decay_t<decltype(op)>;
        // The chain picks the handler at compile time, and the last branch takes whatever type is
        // left. A new operation type needs its own branch, or it ends up at `plan_status`.
        if constexpr (std::is_same_v<Op, ManagerCommand::CreateTask>) return create_task(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::AssignTask>) return assign_task(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::LaunchWorker>) return launch_worker(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::SendMessage>) return send_message(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::SubmitResult>) return submit_result(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::ReviewResult>) return review_result(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::RequestHelp>) return request_help(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::CancelTask>) return cancel_task(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::AmendTask>) return amend_task(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::TaskLifecycle>) return task_lifecycle(actor, op);
        else if constexpr (std::is_same_v<Op, ManagerCommand::PlanLink>) return plan_link(actor, op);
        else return plan_status(actor, op);
      },
      command.operation);
}

// An actor without an agent is the user and passes for any scope. A workspace role covers all
// groups of its workspace, while a group role needs both identifiers to match. An agent without a
// role gets the same refusal as one whose role lies elsewhere.
base::Status ManagerEngine::assert_scope(const Actor& actor, WorkspaceId workspace, GroupId group) const {
  if (!actor.agent) return base::ok();
  for (const ManagerRecord& role : snapshot_.managers) {
    if (role.agent_id != *actor.agent) continue;
    if (const auto* whole = std::get_if<WorkspaceScope>(&role.scope)) {
      if (whole->workspace_id == workspace) return base::ok();
    } else {
      const auto& room = std::get<GroupScope>(role.scope);
      if (room.workspace_id == workspace && room.group_id == group) return base::ok();
    }
    break;  // only the agent's first role counts
  }
  return base::fail(std::string(scope_refusal));
}

// The pointer refers into the stored list, so copy what you need before outcomes are added or the
// snapshot is replaced.
const CommandOutcome* ManagerEngine::find_outcome(AgentId manager_id, std::string_view decision_id,
                                                  std::string_view command_id) const {
  for (const CommandOutcome& outcome : snapshot_.outcomes)
    if (outcome.manager_id == manager_id && outcome.decision_id == decision_id && outcome.command_id == command_id)
      return &outcome;
  return nullptr;
}

// New outcomes go to the back, so the oldest are at the front and go first. With two entries over
// `max_outcomes`, `excess` is 2 and the entries at 0 and 1 are erased. The comparison before the
// subtraction keeps the unsigned difference from wrapping.
void ManagerEngine::record_outcome(CommandOutcome outcome) {
  snapshot_.outcomes.push_back(std::move(outcome));
  const std::size_t excess = snapshot_.outcomes.size() > max_outcomes ? snapshot_.outcomes.size() - max_outcomes : 0;
  if (excess == 0) return;
  std::size_t index = 0;
  snapshot_.outcomes.erase_if([&](const CommandOutcome&) { return index++ < excess; });
}

// Answers a repeated decision from the stored outcomes without running anything. `effects` stays
// empty, so a replay does not hand out the same dispatches twice.
base::Result<DecisionReport> ManagerEngine::replay_decision(AgentId manager_id,
                                                            const manager_control::ControlDecision& decision) {
  std::vector<const CommandOutcome*> stored;
  for (const CommandOutcome& outcome : snapshot_.outcomes)
    if (outcome.manager_id == manager_id && outcome.decision_id == decision.decision_id) stored.push_back(&outcome);
  // The counts must agree, so a decision that has lost some outcomes to the trimming in
  // `record_outcome` is refused rather than answered in part. A decision without commands stores
  // no outcomes and is refused here too.
  if (stored.empty() || stored.size() != decision.commands.size()) return base::fail(std::string(no_replay_record));
  for (const manager_control::DecisionCommand& entry : decision.commands) {
    auto payload = write_command_compact(entry.command);
    if (!payload) return base::fail(std::move(payload).error());
    // The id alone is not enough: the canonical payload must match as well, so an id reused for a
    // different command is reported as a conflict.
    const bool found = std::any_of(stored.begin(), stored.end(), [&](const CommandOutcome* outcome) {
      return outcome->command_id == entry.id && outcome->canonical_payload == *payload;
    });
    if (!found) return base::fail(std::string(conflicting_replay));
  }
  DecisionReport report;
  report.outcomes.reserve(stored.size());
  for (const CommandOutcome* outcome : stored) report.outcomes.push_back(*outcome);
  report.next = decision.next;
  return report;
}

// Runs a control turn's commands as a transaction around the smaller ones of `apply`. A command
// that is refused undoes only itself and is stored as a failed outcome, while an error returned by
// the lambda undoes the whole decision.
base::Result<DecisionReport> ManagerEngine::apply_decision(AgentId manager_id,
                                                           manager_control::ControlDecision decision) {
  ManagerSnapshot before = snapshot_;
  auto report = [&]() -> base::Result<DecisionReport> {
    const auto role = std::find_if(snapshot_.managers.begin(), snapshot_.managers.end(),
                                   [&](const ManagerRecord& r) { return r.agent_id == manager_id; });
    if (role == snapshot_.managers.end()) return base::fail("Manager role not found");
    // Comes before the replay path, so even a repeated decision is refused once the role revision
    // has moved on.
    if (role->role_revision != decision.role_revision) return base::fail(std::string(stale_decision));
    if (!role->active_decision_id || *role->active_decision_id != decision.decision_id)
      return replay_decision(manager_id, decision);

    // All shapes are checked before the first command runs, so one malformed command refuses the
    // whole decision instead of counting as a failed outcome among others.
    for (const manager_control::DecisionCommand& entry : decision.commands)
      if (auto shape = entry.command.validate_shape(); !shape) return base::fail(std::move(shape).error());

    DecisionReport out;
    out.next = decision.next;
    for (manager_control::DecisionCommand& entry : decision.commands) {
      // The payload must be written before `apply` takes the command by move.
      auto payload = write_command_compact(entry.command);
      if (!payload) return base::fail(std::move(payload).error());
      // Also catches an id that occurs twice within this decision, because outcomes are stored as
      // the loop goes. The same payload reuses the first outcome without a second run or effect; a
      // different one refuses the whole decision.
      if (const CommandOutcome* stored = find_outcome(manager_id, decision.decision_id, entry.id)) {
        if (stored->canonical_payload != *payload) return base::fail(std::string(conflicting_replay));
        out.outcomes.push_back(*stored);
        continue;
      }
      CommandOutcome outcome{manager_id, decision.decision_id, entry.id, std::move(*payload), false, {}};
      auto applied = apply(Actor::of(manager_id), std::move(entry.command));
      if (applied) {
        outcome.success = true;
        outcome.message = std::move(applied->message);
        if (applied->effect) out.effects.push_back(std::move(*applied->effect));
      } else {
        outcome.message = std::move(applied).error();
      }
      out.outcomes.push_back(outcome);
      // Stored after `apply` has returned, so the rollback of a refused command cannot remove the
      // record of its failure.
      record_outcome(std::move(outcome));
    }

    snapshot_.record_audit(fmt::format("manager {}", manager_id), "manager_decision", decision.summary);
    std::size_t index = 0;
    // Looked up again because the commands may have changed or restored `snapshot_` since `role`
    // was found.
    ManagerRecord* record = find_role(snapshot_, manager_id, index);
    // From here on the same decision id is no longer active, so sending it again leads to
    // `replay_decision`.
    record->active_decision_id.reset();
    // A decision without commands leaves the count alone. One success among several failures is
    // enough to reset it.
    if (!out.outcomes.empty()) {
      const bool progress = std::any_of(out.outcomes.begin(), out.outcomes.end(),
                                        [](const CommandOutcome& outcome) { return outcome.success; });
      if (progress) {
        record->no_progress_count = 0;
      } else {
        // Stops at 255, since another increment would wrap the 8-bit count to 0 and hide the lack
        // of progress.
        if (record->no_progress_count != std::numeric_limits<std::uint8_t>::max()) ++record->no_progress_count;
        if (record->no_progress_count >= max_unproductive_decisions) record->state = ManagerRunState::NeedsAttention;
      }
    }
    return out;
  }();
  // Covers the changes made outside the nested `apply` calls: stored outcomes, the audit entry and
  // the role's own fields.
  if (report) {
    if (auto valid = validated(); !valid) report = base::fail(std::move(valid).error());
  }
  if (!report) snapshot_ = std::move(before);
  return report;
}

// Describes a delivery as work for the agent status. Attempt 0 means no attempt and leaves
// `work.attempt` unset. A delivery for task 7 at attempt 2 is labelled "task 7, attempt 2"; one
// without a task is labelled by its kind and own id.
agent_status::AgentWorkRef ManagerEngine::delivery_work_ref(const Delivery& delivery) {
  using agent_status::AgentWorkKind;
  agent_status::AgentWorkRef work;
  switch (delivery.kind) {
    case DeliveryKind::UserInstruction: work.kind = AgentWorkKind::UserTurn; break;
    case DeliveryKind::Assignment: work.kind = AgentWorkKind::TaskAttempt; break;
    case DeliveryKind::Message: work.kind = AgentWorkKind::Message; break;
    case DeliveryKind::Control: work.kind = AgentWorkKind::ManagerControlTurn; break;
    case DeliveryKind::Review: work.kind = AgentWorkKind::ProviderOperation; break;
  }
  work.task_id = delivery.task_id;
  if (delivery.task_attempt != 0) work.attempt = delivery.task_attempt;
  work.delivery_id = delivery.id;
  work.provider_turn_id = delivery.provider_turn_id;
  work.label = delivery.task_id ? fmt::format("task {}, attempt {}", *delivery.task_id, delivery.task_attempt)
                                : fmt::format("{} delivery {}", display_name(delivery.kind), delivery.id);
  work.progress = agent_status::WorkProgress::default_progress();
  return work;
}

}  // namespace manager
