// Manager roles: who manages which workspace or room, with which policy, and whether it runs; the
// worker templates managers may launch; and whom an agent may report to.
//
// An agent holds at most one role and a scope has at most one record. A role that changes hands or
// policy gets a new "role_revision", which makes every decision made under the old one stale.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

// Both limits are in bytes, as they are compared with std::string::size(), and inclusive: a name
// of 100 bytes passes and one of 101 is refused.
constexpr std::size_t max_template_name = 100;
constexpr std::size_t max_template_model = 200;

// Live means not ended, so ChangesRequested, Blocked, Uncertain and Cancelling all count as live.
bool is_live_task(ManagedTaskState state) {
  return state != ManagedTaskState::Done && state != ManagedTaskState::Failed && state != ManagedTaskState::Cancelled;
}

// The generic lambda works because both kinds of scope have a `workspace_id`; a scope type without
// one would not compile here.
WorkspaceId workspace_of(const ManagerScope& scope) {
  return std::visit([](const auto& s) { return s.workspace_id; }, scope);
}

// Whether an item of that workspace and room lies inside the scope.
bool covers(const ManagerScope& scope, WorkspaceId workspace, GroupId group) {
  if (const auto* room = std::get_if<GroupScope>(&scope)) return room->workspace_id == workspace && room->group_id == group;
  return std::get<WorkspaceScope>(scope).workspace_id == workspace;
}

// The record of exactly this scope: for a room the first room record of that room, for a workspace
// the first workspace record of that workspace.
std::optional<std::size_t> find_scope_record(const ManagerSnapshot& s, const ManagerScope& scope) {
  for (std::size_t i = 0; i < s.managers.size(); ++i)
    if (s.managers[i].scope == scope) return i;
  return std::nullopt;
}

// The role revision is drawn from the snapshot's id counter instead of starting at 1, so a new
// record does not begin where the scope's previous one began. Fields not set here keep their
// defaults, so the policy of a former manager is not carried over.
ManagerRecord new_record(ManagerSnapshot& s, const ManagerScope& scope, AgentId agent) {
  ManagerRecord record;
  record.agent_id = agent;
  record.scope = scope;
  record.role_revision = s.take_next_id();
  return record;
}

// Shared by stopping one role and pausing a scope. The list of run tasks and the turn counts stay
// as they are until the next start overwrites them.
void release(ManagerRecord& role) {
  role.state = ManagerRunState::Paused;
  role.wake_on_report = false;
  role.active_decision_id.reset();
}

std::string optional_agent_text(std::optional<AgentId> agent) {
  return agent ? fmt::format("Some(AgentId({}))", *agent) : std::string("None");
}

}  // namespace

// The run state is not looked at, so a paused manager still holds its role.
bool holds_role(const ManagerSnapshot& s, AgentId agent) {
  return std::any_of(s.managers.begin(), s.managers.end(), [&](const ManagerRecord& role) { return role.agent_id == agent; });
}

// Gives a scope to an agent, or clears it when `agent` is empty. The order is: check the new
// manager, hand over the old one's open reviews, swap the record, then drop the old one's events.
base::Status set_manager(ManagerSnapshot& s, const ManagerScope& scope, std::optional<AgentId> agent,
                         std::optional<AgentId> replacement_reviewer) {
  if (agent) {
    const AgentRecord* record = s.find_agent(*agent);
    if (!record || !record->is_active()) return base::fail("Manager must be an active structured agent");
    if (!covers(scope, record->workspace_id, record->group_id))
      return base::fail("Manager must belong to the selected workspace and group scope");
    // The same scope is let through, so that naming the sitting manager again reaches the early
    // return below instead of a refusal.
    for (const ManagerRecord& role : s.managers)
      if (role.agent_id == *agent && role.scope != scope)
        return base::fail("One agent cannot hold more than one manager role");
  }

  const std::optional<std::size_t> current = find_scope_record(s, scope);
  if (!current && !agent) return base::ok();
  // Naming the sitting manager again changes nothing: its policy, revision and queued events stay,
  // and a replacement reviewer given with it is not used.
  if (current && agent && s.managers[*current].agent_id == *agent) return base::ok();
  const std::optional<AgentId> old_manager =
      current ? std::optional<AgentId>(s.managers[*current].agent_id) : std::nullopt;

  // Holds positions, because the tasks are edited through the list further down. The old manager's
  // reviews are gathered from the whole task list, not just from this scope, since a reviewer may
  // be named on a task elsewhere.
  std::vector<std::size_t> open_reviews;
  if (old_manager)
    for (std::size_t i = 0; i < s.tasks.size(); ++i)
      if (s.tasks[i].reviewer_id == old_manager && is_live_task(s.tasks[i].state)) open_reviews.push_back(i);

  // With no live reviews the manager can go without a replacement; ended tasks keep the old
  // reviewer's id.
  if (!replacement_reviewer && !open_reviews.empty())
    return base::fail("Changing this manager would orphan active reviews; choose a replacement reviewer or cancel those tasks");
  if (replacement_reviewer) {
    const AgentRecord* reviewer = s.find_agent(*replacement_reviewer);
    // The reviewer only has to be of the same workspace, not of the same room, and is checked even
    // when there are no reviews to hand over.
    if (!reviewer || reviewer->workspace_id != workspace_of(scope))
      return base::fail("Replacement reviewer is not eligible in this workspace");
    for (std::size_t i : open_reviews) {
      // `replacement_reviewer` holds a value here, so a task nobody is assigned to cannot match.
      if (s.tasks[i].assignee_id == replacement_reviewer)
        return base::fail("A replacement reviewer cannot review its own assignment");
      ManagedTask& task = s.tasks.edit(i);
      task.reviewer_id = replacement_reviewer;
      // The new reviewer makes commands that quote the former task revision stale.
      bump(task.revision);
    }
  }

  // The old record goes before the new one is added, which keeps one record per scope. `current`
  // is still a valid position, as nothing above changes the list of managers.
  if (current) s.managers.erase(*current);
  if (agent) s.managers.push_back(new_record(s, scope, *agent));
  // Acknowledged events go too, unlike in update_policy, because the agent no longer holds the
  // role they were meant for.
  if (old_manager)
    s.pending_events.erase_if([&](const PendingManagerEvent& event) { return event.manager_id == *old_manager; });
  s.record_audit("user", "set_manager", fmt::format("{} -> {}", display(scope), optional_agent_text(agent)));
  return base::ok();
}

// Stopping only needs the role to exist. Starting builds the run list anew from the policy mode
// and zeroes the counts, also when the role is already running.
base::Status set_manager_running(ManagerSnapshot& s, AgentId manager, bool running) {
  const std::optional<std::size_t> at = s.role_index(manager);
  if (!at) return base::fail("Manager role not found");
  if (!running) {
    release(s.managers.edit(*at));
    return base::ok();
  }

  const ManagerRecord& stored = s.managers[*at];
  // The list is built in a local, so a refusal below leaves the role's former run untouched.
  std::vector<ManagedTaskId> run;
  if (stored.policy.mode == ManagerMode::UntilComplete) {
    if (!stored.policy.objective_task_id) return base::fail("Choose an objective task before starting Until complete");
    const ManagedTaskId objective = *stored.policy.objective_task_id;
    const bool live_in_scope = std::any_of(s.tasks.begin(), s.tasks.end(), [&](const ManagedTask& task) {
      return task.id == objective && is_live_task(task.state) && covers(stored.scope, task.workspace_id, task.group_id);
    });
    if (!live_in_scope) return base::fail("Objective must be a live task inside this manager's scope");
    // The objective and every descendant, whatever their state or scope. One pass per level in
    // stored order; a set keeps each pass linear.
    run.push_back(objective);
    // With tasks stored as 3 (child of 2), 2 (child of 1) and 1, and objective 1, the first pass
    // skips 3 and adds 2, the second adds 3, and the third adds nothing and ends the loop. Stored
    // the other way round, one pass would find them all.
    std::unordered_set<ManagedTaskId> in_run{objective};
    for (bool added = true; added;) {
      added = false;
      for (const ManagedTask& task : s.tasks) {
        // Skipping tasks already in the set prevents duplicates and guarantees an end, even if
        // parent links formed a circle.
        if (!task.parent_task_id || !in_run.contains(*task.parent_task_id) || in_run.contains(task.id)) continue;
        in_run.insert(task.id);
        run.push_back(task.id);
        added = true;
      }
    }
  } else {
    // Other modes take the live tasks in scope at this moment. Tasks the manager creates later are
    // appended by create_task.
    for (const ManagedTask& task : s.tasks)
      if (is_live_task(task.state) && covers(stored.scope, task.workspace_id, task.group_id)) run.push_back(task.id);
  }

  ManagerRecord& role = s.managers.edit(*at);
  role.state = ManagerRunState::Running;
  role.wake_on_report = false;
  role.run_task_ids = std::move(run);
  role.turns_this_run = 0;
  role.no_progress_count = 0;
  return base::ok();
}

// Replaces the whole policy and makes decisions taken under the old one stale. The run state, run
// list and counts carry on, so a running manager is not stopped by a new policy.
base::Status update_policy(ManagerSnapshot& s, AgentId manager, ManagerPolicy policy) {
  if (auto valid = policy.validate(); !valid) return valid;
  const std::optional<std::size_t> at = s.role_index(manager);
  if (!at) return base::fail("Manager role not found");
  ManagerRecord& role = s.managers.edit(*at);
  role.policy = std::move(policy);
  bump(role.role_revision);
  role.active_decision_id.reset();
  // Events already acknowledged stay; those still waiting were raised under the old policy and are
  // dropped.
  s.pending_events.erase_if(
      [&](const PendingManagerEvent& event) { return event.manager_id == manager && !event.acknowledged; });
  return base::ok();
}

// A workspace scope also pauses the managers of its rooms, while a room scope pauses that room's
// record alone and leaves the workspace manager running.
void pause_scope(ManagerSnapshot& s, const ManagerScope& scope) {
  const bool whole_workspace = std::holds_alternative<WorkspaceScope>(scope);
  for (std::size_t i = 0; i < s.managers.size(); ++i) {
    const ManagerScope& held = s.managers[i].scope;
    if (whole_workspace ? workspace_of(held) == workspace_of(scope) : held == scope) release(s.managers.edit(i));
  }
}

base::Result<std::uint64_t> create_template(ManagerSnapshot& s, WorkspaceId workspace, GroupId group,
                                            std::string name, ProviderKind provider, std::string model,
                                            bool allow_edits) {
  // The model may be empty, as only its length is checked. All checks come before the id is taken,
  // so a refused template uses none up.
  if (workspace.is_none() || group.is_none() || base::text::is_blank(name) || name.size() > max_template_name ||
      model.size() > max_template_model || s.templates.size() >= max_templates)
    return base::fail("Invalid worker template or template capacity reached");
  const std::uint64_t id = s.take_next_id();
  s.templates.push_back(WorkerTemplate{id, workspace, group, std::move(name), provider, std::move(model), allow_edits});
  s.record_audit("user", "create_template", fmt::format("{}", id));
  return id;
}

// A room's own manager wins over the workspace manager. Two passes make that hold whatever order
// the records are stored in, and a paused manager is returned as well.
std::optional<AgentId> manager_for_group(const SharedList<ManagerRecord>& managers, WorkspaceId workspace,
                                         GroupId group) {
  const ManagerScope room = GroupScope{workspace, group};
  for (const ManagerRecord& role : managers)
    if (role.scope == room) return role.agent_id;
  const ManagerScope whole = WorkspaceScope{workspace};
  for (const ManagerRecord& role : managers)
    if (role.scope == whole) return role.agent_id;
  return std::nullopt;
}

std::vector<AgentId> reportable_managers(const ManagerSnapshot& s, AgentId agent) {
  const AgentRecord* self = s.find_agent(agent);
  if (!self || !self->is_active()) return {};
  std::vector<AgentId> candidates;
  // No duplicate check is needed here, since an agent holds at most one role.
  for (const ManagerRecord& role : s.managers)
    if (role.agent_id != agent && covers(role.scope, self->workspace_id, self->group_id))
      candidates.push_back(role.agent_id);
  // Adds the reviewers of the agent's own tasks, whatever the state of the task. They need not
  // hold a role, and one found above as a manager is not listed twice.
  for (const ManagedTask& task : s.tasks)
    if (task.assignee_id == agent && task.reviewer_id && *task.reviewer_id != agent &&
        std::find(candidates.begin(), candidates.end(), *task.reviewer_id) == candidates.end())
      candidates.push_back(*task.reviewer_id);
  // Filtering comes last so that managers and reviewers meet the same test: still known, active
  // and in the agent's workspace.
  std::erase_if(candidates, [&](AgentId id) {
    const AgentRecord* record = s.find_agent(id);
    return !record || !record->is_active() || record->workspace_id != self->workspace_id;
  });
  return candidates;
}

// The methods below pass the engine's snapshot to the free functions above. The `manager::` prefix
// is needed, because the bare name would find the member function itself.
base::Status ManagerEngine::set_manager(const ManagerScope& scope, std::optional<AgentId> agent,
                                        std::optional<AgentId> replacement_reviewer) {
  return manager::set_manager(snapshot_, scope, agent, replacement_reviewer);
}

base::Status ManagerEngine::set_manager_running(AgentId manager_id, bool running) {
  return manager::set_manager_running(snapshot_, manager_id, running);
}

base::Status ManagerEngine::update_policy(AgentId manager_id, ManagerPolicy policy) {
  return manager::update_policy(snapshot_, manager_id, std::move(policy));
}

void ManagerEngine::pause_scope(const ManagerScope& scope) { manager::pause_scope(snapshot_, scope); }

base::Result<std::uint64_t> ManagerEngine::create_template(WorkspaceId workspace, GroupId group, std::string name,
                                                           ProviderKind provider, std::string model,
                                                           bool allow_edits) {
  return manager::create_template(snapshot_, workspace, group, std::move(name), provider, std::move(model),
                                  allow_edits);
}

std::vector<AgentId> ManagerEngine::reportable_managers(AgentId agent) const {
  return manager::reportable_managers(snapshot_, agent);
}

}  // namespace manager
