// The JSON form of the role, agent, room and template records, instantiated here once (see
// role_records.hpp).

#include "base/json/ids_codec.hpp"
#include "manager_state/role_records.hpp"

namespace manager {

using base::json::field;

// Keys other than the variant's own are ignored inside a scope object.
inline auto json_record(base::json::tag<WorkspaceScope>) {
  // `group_id` isn't listed here, so an object tagged "workspace" that also carries a `group_id`
  // still reads as a WorkspaceScope, and that key is gone when the scope is next written.
  return base::json::record<WorkspaceScope>(field("workspace_id", &WorkspaceScope::workspace_id)).named("Workspace");
}

inline auto json_record(base::json::tag<GroupScope>) {
  // Both ids are listed because a group scope names its workspace too; neither has a default to
  // fall back on.
  return base::json::record<GroupScope>(field("workspace_id", &GroupScope::workspace_id),
                                        field("group_id", &GroupScope::group_id))
      .named("Group");
}

// The variant is an alias of a std type, yet this overload is still found by argument-dependent
// lookup, because its alternatives live in this namespace.
inline auto json_variant(base::json::tag<ManagerScope>) {
  // The tags pair with the alternatives by position: "group" is second and selects GroupScope, the
  // second type of the variant. Reordering one list without the other would swap the meaning of
  // stored scopes.
  return base::json::tagged<ManagerScope>("scope", {"workspace", "group"}).named("ManagerScope");
}

inline auto json_record(base::json::tag<ManagerPolicy>) {
  using R = ManagerPolicy;
  // Only `max_peer_hops` may be absent, and then keeps its initializer, 8. The bounds on these
  // values aren't expressed here; `ManagerPolicy::validate` is a separate step.
  return base::json::record<R>(
             field("instructions", &R::instructions), field("mode", &R::mode),
             field("objective_task_id", &R::objective_task_id), field("allowed_templates", &R::allowed_templates),
             field("max_active_workers", &R::max_active_workers), field("max_turns_per_run", &R::max_turns_per_run),
             field("max_turns_per_minute", &R::max_turns_per_minute), field("retry_attempts", &R::retry_attempts),
             field("daily_turn_allowance", &R::daily_turn_allowance),
             field("schedule_minutes", &R::schedule_minutes), field("require_review", &R::require_review),
             field("max_peer_hops", &R::max_peer_hops).or_default())
      .named("ManagerPolicy")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<ManagerRecord>) {
  using R = ManagerRecord;
  // Strictness differs by depth: an unknown key here or inside `policy` refuses the record, while
  // one inside `scope` is ignored. A new field needs `or_default()` if records written before it
  // must still be read.
  return base::json::record<R>(
             field("agent_id", &R::agent_id), field("scope", &R::scope), field("role_revision", &R::role_revision),
             field("state", &R::state), field("wake_on_report", &R::wake_on_report).or_default(),
             field("policy", &R::policy), field("turns_this_run", &R::turns_this_run),
             field("minute_bucket", &R::minute_bucket), field("turns_this_minute", &R::turns_this_minute),
             field("utc_day", &R::utc_day), field("turns_today", &R::turns_today),
             field("active_decision_id", &R::active_decision_id), field("repair_used", &R::repair_used),
             field("no_progress_count", &R::no_progress_count),
             field("run_task_ids", &R::run_task_ids).or_default())
      .named("ManagerRecord")
      .deny_unknown()
      .positional();
}

// Unknown keys are skipped with their values.
inline auto json_record(base::json::tag<AgentRecord>) {
  using R = AgentRecord;
  // `active` and `busy` have no default, unlike `status`: `is_active` and `is_busy` answer from
  // these flags while the status is at revision 0.
  return base::json::record<R>(field("id", &R::id), field("workspace_id", &R::workspace_id),
                               field("group_id", &R::group_id), field("display_name", &R::display_name),
                               field("provider", &R::provider), field("generation", &R::generation),
                               field("active", &R::active), field("busy", &R::busy),
                               field("session_id", &R::session_id),
                               field("status", &R::status).or_default())
      .named("AgentRecord")
      .positional();
}

inline auto json_record(base::json::tag<GroupRecord>) {
  using R = GroupRecord;
  // Without `deny_unknown()`, extra keys are tolerated but not kept: reading and rewriting a room
  // drops them.
  return base::json::record<R>(field("id", &R::id), field("workspace_id", &R::workspace_id),
                               field("display_name", &R::display_name))
      .named("GroupRecord")
      .positional();
}

inline auto json_record(base::json::tag<WorkerTemplate>) {
  using R = WorkerTemplate;
  // `allow_edits` has no `or_default()`, so a stored template has to state it; the `false`
  // initializer serves only templates built in code.
  return base::json::record<R>(field("id", &R::id), field("workspace_id", &R::workspace_id),
                               field("group_id", &R::group_id), field("name", &R::name),
                               field("provider", &R::provider), field("model", &R::model),
                               field("allow_edits", &R::allow_edits))
      .named("WorkerTemplate")
      .deny_unknown()
      .positional();
}

}  // namespace manager

// These match the codecs declared at the end of the header, and must follow the descriptions
// above. WorkspaceScope and GroupScope have no entry, being reached through ManagerScope.
BASE_JSON_DEFINE_CODEC(manager::ManagerScope)
BASE_JSON_DEFINE_CODEC(manager::ManagerPolicy)
BASE_JSON_DEFINE_CODEC(manager::ManagerRecord)
BASE_JSON_DEFINE_CODEC(manager::AgentRecord)
BASE_JSON_DEFINE_CODEC(manager::GroupRecord)
BASE_JSON_DEFINE_CODEC(manager::WorkerTemplate)
