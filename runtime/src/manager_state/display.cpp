// Display forms of the manager records: the value names that audit details, messages and printed
// states show.

#include <fmt/format.h>

#include "manager_state/engine_records.hpp"
#include "manager_state/role_records.hpp"
#include "manager_state/task_records.hpp"

namespace manager {

// Turns enumerations, scopes and actors into fixed text, and also answers the liveness and policy
// checks of the agent and policy records. Each switch here names its cases without a default, so a
// compiler that checks switches can point out a new enumerator. The return after a switch serves
// only a value outside the named ones. The names are string literals, so the returned views stay
// valid for the whole run, while the scope and actor forms build a new string on each call.
std::string_view display_name(ManagedTaskState state) {
  switch (state) {
    case ManagedTaskState::Todo: return "Todo";
    case ManagedTaskState::Queued: return "Queued";
    case ManagedTaskState::Running: return "Running";
    case ManagedTaskState::AwaitingReview: return "AwaitingReview";
    case ManagedTaskState::ChangesRequested: return "ChangesRequested";
    case ManagedTaskState::Done: return "Done";
    case ManagedTaskState::Blocked: return "Blocked";
    case ManagedTaskState::Failed: return "Failed";
    case ManagedTaskState::Cancelled: return "Cancelled";
    case ManagedTaskState::Cancelling: return "Cancelling";
    case ManagedTaskState::Uncertain: return "Uncertain";
  }
  return "Todo";
}

std::string_view display_name(TaskField field) {
  // Any value other than Description comes out as "AcceptanceCriteria", so a third field would
  // need its own branch here.
  return field == TaskField::Description ? "Description" : "AcceptanceCriteria";
}

std::string_view display_name(TaskStepState state) {
  switch (state) {
    case TaskStepState::NotStarted: return "NotStarted";
    case TaskStepState::InProgress: return "InProgress";
    case TaskStepState::Done: return "Done";
    case TaskStepState::Failed: return "Failed";
    case TaskStepState::Skipped: return "Skipped";
  }
  return "NotStarted";
}

std::string_view display_name(const TaskResultProvenance& provenance) {
  // The position in this array must match the position of the alternative in TaskResultProvenance:
  // index 1 gives "SessionHarvested". A new or moved alternative needs the same change here, as
  // the lookup has no bounds check.
  constexpr std::string_view names[] = {"AssigneeSubmitted", "SessionHarvested", "LegacyUnknown"};
  return names[provenance.index()];
}

std::string_view display_name(ManagerRunState state) {
  switch (state) {
    case ManagerRunState::Paused: return "Paused";
    case ManagerRunState::Running: return "Running";
    case ManagerRunState::NeedsAttention: return "NeedsAttention";
  }
  return "Paused";
}

std::string_view display_name(ManagerMode mode) {
  switch (mode) {
    case ManagerMode::OnDemand: return "OnDemand";
    case ManagerMode::UntilComplete: return "UntilComplete";
    case ManagerMode::AlwaysAvailable: return "AlwaysAvailable";
  }
  return "OnDemand";
}

std::string_view display_name(DeliveryKind kind) {
  switch (kind) {
    case DeliveryKind::UserInstruction: return "UserInstruction";
    case DeliveryKind::Assignment: return "Assignment";
    case DeliveryKind::Message: return "Message";
    case DeliveryKind::Control: return "Control";
    case DeliveryKind::Review: return "Review";
  }
  return "UserInstruction";
}

std::string_view display_name(DeliveryState state) {
  switch (state) {
    case DeliveryState::Queued: return "Queued";
    case DeliveryState::Dispatching: return "Dispatching";
    case DeliveryState::Sent: return "Sent";
    case DeliveryState::Accepted: return "Accepted";
    case DeliveryState::Finished: return "Finished";
    case DeliveryState::Failed: return "Failed";
    case DeliveryState::Cancelled: return "Cancelled";
    case DeliveryState::Uncertain: return "Uncertain";
    case DeliveryState::Cancelling: return "Cancelling";
  }
  return "Queued";
}

std::string display(const ManagerScope& scope) {
  // Doubled braces are how fmt prints one literal brace. With ids that print as 3 and 7 the text
  // is "Group { workspace_id: WorkspaceId(3), group_id: GroupId(7) }".
  if (const auto* room = std::get_if<GroupScope>(&scope))
    return fmt::format("Group {{ workspace_id: WorkspaceId({}), group_id: GroupId({}) }}", room->workspace_id,
                       room->group_id);
  // Reached only when the scope is not a GroupScope; std::get throws if it holds anything but a
  // WorkspaceScope.
  return fmt::format("Workspace {{ workspace_id: WorkspaceId({}) }}", std::get<WorkspaceScope>(scope).workspace_id);
}

// An actor without an agent id stands for the user.
std::string Actor::text() const { return agent ? fmt::format("Agent(AgentId({}))", *agent) : std::string("User"); }

// The stored active flag is one input of liveness, not the answer; is_busy passes the same three
// inputs, so both answers follow one rule.
bool AgentRecord::is_active() const { return agent_status::liveness(status, active, busy).active; }

bool AgentRecord::is_busy() const { return agent_status::liveness(status, active, busy).busy; }

base::Status ManagerPolicy::validate() const {
  // All bounds are inclusive. Zero is accepted for retry_attempts but not for the worker, turn and
  // hop limits. An absent schedule passes, and a present one must lie between 1 and 1440 minutes,
  // which is one day. A policy with require_review switched off is refused.
  const bool within = instructions.size() <= max_policy_instructions && max_active_workers >= 1 &&
                      max_active_workers <= 32 && max_turns_per_run >= 1 && max_turns_per_run <= 50 &&
                      max_turns_per_minute >= 1 && max_turns_per_minute <= 10 && retry_attempts <= 2 &&
                      daily_turn_allowance >= 1 && daily_turn_allowance <= 10000 &&
                      (!schedule_minutes || (*schedule_minutes >= 1 && *schedule_minutes <= 1440)) &&
                      allowed_templates.size() <= max_allowed_templates && require_review && max_peer_hops >= 1 &&
                      max_peer_hops <= 64;
  // One sentence answers for every bound above, so the caller learns that the policy was refused
  // but not which value caused it.
  if (!within)
    return base::fail("Manager policy exceeds instructions, concurrency, turn, retry, schedule, or template limits");
  return base::ok();
}

}  // namespace manager
