// The plan commands: plan_link (a task's link to a plan, pinned to the plan revisions the caller
// saw) and plan_status (completing, reopening and giving an owning room to a plan). Both run inside
// the transaction of `apply`, which restores the tasks and the plan index on any refusal.

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "manager/engine.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

using plans_index::PlanLinkRequirement;
using plans_index::PlanLinkRole;

// The agent's manager role: its first record, as the scope check reads it.
const ManagerRecord* first_role(const ManagerSnapshot& s, AgentId agent) {
  // The first match in list order decides. An agent with several records is judged by that one
  // alone, and an agent with none gives null.
  for (const ManagerRecord& role : s.managers)
    if (role.agent_id == agent) return &role;
  return nullptr;
}

// How completion, reopen and waiver records of the index name who acted.
std::string plan_actor_label(const Actor& actor) {
  // An actor without an agent is the user. Agent 7 becomes "agent 7". The audit log does not use
  // this label; it takes actor.text().
  return actor.agent ? fmt::format("agent {}", *actor.agent) : std::string("user");
}

// A worker declaring the plan it works from: the assignee of a queued or running task adding an
// implementation_spec link needs no manager role.
bool declares_own_spec(const Actor& actor, const ManagedTask& task, const ManagerCommand::PlanLink& op) {
  // The exemption covers adding only. The same worker who removes the link, changes its
  // requirement or adds a link of another role goes through assert_scope in plan_link.
  return actor.agent && op.action == PlanLinkAction::Add && op.role == PlanLinkRole::ImplementationSpec &&
         task.assignee_id == *actor.agent &&
         (task.state == ManagedTaskState::Queued || task.state == ManagedTaskState::Running);
}

}  // namespace

// Checks run first: task, authority, task revision, then plan and its revisions. The link list is
// changed on a copy, stored with a raised task revision, and only then may the plan's completion
// be invalidated. A refusal before the store leaves the snapshot as it was; one after it relies on
// the rollback in `apply`.
base::Result<ApplyResult> ManagerEngine::plan_link(const Actor& actor, const ManagerCommand::PlanLink& op) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.task_index(op.task_id);
  if (!at) return base::fail("Task not found");
  const ManagedTask& current = s.tasks[*at];
  // The user is not scope-checked. An agent needs authority over the task's own workspace and
  // group, unless it is declaring its own spec.
  if (actor.agent && !declares_own_spec(actor, current, op)) {
    if (auto scope = assert_scope(actor, current.workspace_id, current.group_id); !scope)
      return base::fail(std::move(scope).error());
  }
  // Any change to the task since the caller read it refuses the call, even one that did not touch
  // the links: a caller that saw revision 4 is refused once the task is at 5.
  if (current.revision != op.expected_task_revision) return base::fail("Task revision changed");

  // Copied out because `current` refers to a record that the edit below may replace; after that
  // edit only this copy and `task` are used.
  const WorkspaceId workspace = current.workspace_id;
  const plans_index::PlanMetadata* plan = s.plans_index->get(workspace, op.name);
  if (!plan) return base::fail("Plan metadata not found; refresh plans before linking");
  // This stands ahead of the switch, so it refuses Remove and SetRequirement as well as Add.
  if (plan->orphaned) return base::fail("The plan file is missing; it cannot be linked until restored or re-pointed");
  // Both revisions must match what the index holds now. The content revision is the one last seen
  // by the index; the file is not read here. Once this passes, the expected values equal the
  // current ones, which is why they can serve as the link's pins below.
  if (plan->metadata_revision != op.expected_metadata_revision ||
      plan->last_seen_content_revision != op.expected_content_revision)
    return base::failf("Plan revision conflict: current metadata={} content={}; expected metadata={} content={}",
                       plan->metadata_revision, plan->last_seen_content_revision, op.expected_metadata_revision,
                       op.expected_content_revision);

  // The links are changed on a copy and stored only when they changed, so that an unchanged task
  // keeps sharing its record.
  std::vector<plans_index::PlanLink> links = current.plan_links;
  bool changed = false;
  bool now_required = false;  // a required link added, or a supporting one promoted
  switch (op.action) {
    case PlanLinkAction::Add: {
      // Without an explicit requirement, an Evidence link becomes Supporting and a link of any
      // other role becomes Required. A value given by the caller wins over both defaults.
      const PlanLinkRequirement requirement = op.requirement.value_or(
          op.role == PlanLinkRole::Evidence ? PlanLinkRequirement::Supporting : PlanLinkRequirement::Required);
      plans_index::PlanLink link{op.name,
                                 op.role,
                                 requirement,
                                 op.expected_content_revision,
                                 op.expected_metadata_revision,
                                 op.recorded_at};
      // The result has three outcomes: an error refuses the command, false means the list was left
      // as it was, and true means the link list changed.
      auto added = plans_index::add_task_link(links, link);
      if (!added) return base::fail(std::move(added).error());
      changed = *added;
      // An Add that changes nothing must not count as newly required, or repeating the same
      // command could invalidate a completion again.
      now_required = changed && requirement == PlanLinkRequirement::Required;
      break;
    }
    // Removing a link never sets now_required, so a completed plan stays completed when a task
    // drops its link.
    case PlanLinkAction::Remove: {
      auto removed = plans_index::remove_task_link(links, op.name, op.role);
      if (!removed) return base::fail(std::move(removed).error());
      changed = *removed;
      break;
    }
    case PlanLinkAction::SetRequirement: {
      if (!op.requirement) return base::fail("set_requirement requires requirement");
      auto link = std::find_if(links.begin(), links.end(), [&](const plans_index::PlanLink& l) {
        return l.name == op.name && l.role == op.role;
      });
      if (link == links.end()) return base::fail("Task plan link not found");
      // The copy lets the comparison cover the pins as well as the requirement. Sending Required
      // again for a link pinned at metadata revision 3, now with revision 4, counts as a change
      // and pins it anew, yet does not count as a promotion.
      const plans_index::PlanLink before = *link;
      link->requirement = *op.requirement;
      link->pinned_content_revision = op.expected_content_revision;
      link->pinned_metadata_revision = op.expected_metadata_revision;
      changed = *link != before;
      // Only the step from Supporting to Required counts. A demotion or a mere new pin leaves the
      // plan's completion alone.
      now_required = before.requirement == PlanLinkRequirement::Supporting &&
                     link->requirement == PlanLinkRequirement::Required;
      break;
    }
  }
  // Repeating a command succeeds here without raising the task revision or writing an audit entry,
  // so revisions held by other callers stay valid.
  if (!changed) return ApplyResult{std::nullopt, fmt::format("Task {} already has that plan link", op.task_id)};

  ManagedTask& task = s.tasks.edit(*at);
  task.plan_links = std::move(links);
  task.revision = next_revision(task.revision);
  // A plan was completed against the required links known at that time. A new required link adds a
  // condition that the completion never considered, so the completion is withdrawn.
  if (now_required) {
    auto invalidated = s.plans_index.edit().invalidate_completion(
        workspace, op.name,
        fmt::format("Required {} link added or promoted by task {} ({})", plans_index::display_name(op.role),
                    op.task_id, task.title),
        op.recorded_at);
    if (!invalidated) return base::fail(std::move(invalidated).error());
    if (*invalidated) {
      // Looked up again because `plan` was fetched before the index was edited. If the
      // invalidation took the metadata revision from 7 to 8, the link just stored with 7 would be
      // outdated from the start, so it is moved to 8.
      const plans_index::PlanMetadata* renewed = s.plans_index->get(workspace, op.name);
      if (!renewed) return base::fail("Plan metadata disappeared during link invalidation");
      // The completion's invalidation moved the plan on: the link stays pinned to the current state.
      for (plans_index::PlanLink& link : task.plan_links)
        if (link.name == op.name && link.role == op.role) link.pinned_metadata_revision = renewed->metadata_revision;
    }
  }
  s.record_audit(actor.text(), "plan_link",
                 fmt::format("task={} action={} plan={} role={}", op.task_id, display_name(op.action), op.name,
                             plans_index::display_name(op.role)));
  return ApplyResult{std::nullopt, fmt::format("Updated plan link {} on task {}", op.name, op.task_id)};
}

// Authority is settled first, then the action calls one operation of the plan index, which gets
// the expected and current revisions to compare. The three actions share one error check and one
// audit entry after the switch.
base::Result<ApplyResult> ManagerEngine::plan_status(const Actor& actor, const ManagerCommand::PlanStatus& op) {
  ManagerSnapshot& s = snapshot_;
  const plans_index::PlanMetadata* plan = s.plans_index->get(op.workspace_id, op.name);
  if (!plan) return base::fail("Plan metadata not found; refresh plans first");

  // Null for the user as well as for an agent without a role; the test just below separates the
  // two, so past it a null role means the user.
  const ManagerRecord* role = actor.agent ? first_role(s, *actor.agent) : nullptr;
  if (actor.agent) {
    if (!role) return base::fail("Only a manager or user may mutate plan lifecycle state");
    // A workspace manager may act on any plan of its own workspace, while a room manager also
    // needs its room to own the plan. The std::get in the other branch relies on the scope having
    // just these two alternatives.
    if (const auto* whole = std::get_if<WorkspaceScope>(&role->scope)) {
      if (whole->workspace_id != op.workspace_id)
        return base::fail("Only a manager or user may mutate plan lifecycle state");
    } else {
      const auto& room = std::get<GroupScope>(role->scope);
      if (room.workspace_id != op.workspace_id || plan->owner_group_id != room.group_id)
        return base::fail("Room managers may mutate only plans owned by their room");
    }
  }
  if (plan->orphaned) return base::fail("The plan file is missing; lifecycle mutation is refused");

  const std::string label = plan_actor_label(actor);
  // A copy, since `plan` points into the index that the calls below edit while they still read
  // this text.
  const std::string current_content = plan->last_seen_content_revision;
  // The zero is only a starting value: each case either replaces it or returns.
  base::Result<std::uint64_t> revision = std::uint64_t{0};
  switch (op.action) {
    case PlanStatusAction::Complete: {
      std::vector<plans_index::LinkedTaskStatus> linked;
      // Gathers one entry per link, not per task, so a task linked to the plan in two roles
      // appears twice. Only Done counts as finished; a task in AwaitingReview is passed on as
      // unfinished.
      for (const ManagedTask& task : s.tasks) {
        if (task.workspace_id != op.workspace_id) continue;
        for (const plans_index::PlanLink& link : task.plan_links)
          if (link.name == op.name)
            linked.push_back({task.title, task.id, link.requirement, task.state == ManagedTaskState::Done, link.role});
      }
      // Actor and time are overwritten on a copy, so a caller cannot record a waiver in someone
      // else's name.
      std::vector<plans_index::PlanWaiver> waivers = op.waivers;
      for (plans_index::PlanWaiver& waiver : waivers) {
        waiver.actor = label;
        waiver.recorded_at = op.recorded_at;
      }
      // Unfinished tasks are not judged here. The index receives them together with the waivers,
      // and its refusal comes back through `revision`.
      revision = s.plans_index.edit().complete(op.workspace_id, op.name, op.expected_metadata_revision,
                                               op.expected_content_revision, current_content, label, op.recorded_at,
                                               op.note, linked, waivers);
      break;
    }
    case PlanStatusAction::Reopen:
      revision = s.plans_index.edit().reopen(op.workspace_id, op.name, op.expected_metadata_revision,
                                             op.expected_content_revision, current_content, label, op.recorded_at,
                                             op.reason);
      break;
    case PlanStatusAction::SetOwner: {
      // A room manager whose room owns the plan passes the checks above, but must not hand the
      // plan to another room. The user has no role and passes.
      if (role && !std::holds_alternative<WorkspaceScope>(role->scope))
        return base::fail("Only the workspace manager or user may assign plan ownership");
      // The room must exist in the plan's own workspace. An absent room skips this test and is
      // passed on as it is.
      if (op.owner_group_id && std::none_of(s.groups.begin(), s.groups.end(), [&](const GroupRecord& g) {
            return g.id == *op.owner_group_id && g.workspace_id == op.workspace_id;
          }))
        return base::fail("Plan owner room is outside the workspace");
      revision = s.plans_index.edit().set_owner(op.workspace_id, op.name, op.expected_metadata_revision,
                                                op.expected_content_revision, current_content, op.owner_group_id);
      break;
    }
  }
  if (!revision) return base::fail(std::move(revision).error());
  s.record_audit(actor.text(), "plan_status",
                 fmt::format("plan={} action={} metadata_revision={}", op.name, display_name(op.action), *revision));
  return ApplyResult{std::nullopt, fmt::format("Updated plan {} to metadata revision {}", op.name, *revision)};
}

}  // namespace manager
