// One administration request, all or nothing. The checks run in a fixed order and the first that
// fails answers:
//   1. the caller is its workspace's running workspace manager;
//   2. "room" names exactly one room of that workspace;
//   3. "expected_revision" is the room manager's role revision (0 without one);
//   4. "agent" only with assign, "policy" only with configure;
//   5. the room manager has no control turn open;
//   6. the operation's own checks (below, in `resolve`), then the engine's operations.
// Names compare byte for byte with ASCII letters folded.

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_admin {

namespace {

using manager::GroupScope;
using manager::ManagerRecord;
using manager::ManagerRunState;
using manager::ManagerScope;
using manager::ManagerSnapshot;

const ManagerRecord* workspace_manager(const ManagerSnapshot& s, AgentId caller) {
  for (const ManagerRecord& role : s.managers)
    if (role.agent_id == caller && std::holds_alternative<manager::WorkspaceScope>(role.scope) &&
        role.state == ManagerRunState::Running)
      return &role;
  return nullptr;
}

const ManagerRecord* room_manager(const ManagerSnapshot& s, const GroupScope& room) {
  const ManagerScope scope = room;
  for (const ManagerRecord& role : s.managers)
    if (role.scope == scope) return &role;
  return nullptr;
}

bool names_match(std::string_view a, std::string_view b) { return base::text::equals_ignore_ascii_case(a, b); }

// The one element of `items` that `matches`, or none when there are none or several.
template <class List, class Pred>
const typename List::value_type* unique(const List& items, Pred matches) {
  const typename List::value_type* found = nullptr;
  for (const auto& item : items) {
    if (!matches(item)) continue;
    if (found) return nullptr;
    found = &item;
  }
  return found;
}

base::Status check_configure(const ManagerSnapshot& s, const GroupScope& room, const manager::ManagerPolicy& policy) {
  for (std::uint64_t id : policy.allowed_templates) {
    const bool inside = std::any_of(s.templates.begin(), s.templates.end(), [&](const manager::WorkerTemplate& t) {
      return t.id == id && t.workspace_id == room.workspace_id && t.group_id == room.group_id;
    });
    if (!inside) return base::fail("Template is outside this room");
  }
  if (policy.objective_task_id) {
    const bool inside = std::any_of(s.tasks.begin(), s.tasks.end(), [&](const manager::ManagedTask& task) {
      return task.id == *policy.objective_task_id && task.workspace_id == room.workspace_id &&
             task.group_id == room.group_id;
    });
    if (!inside) return base::fail("Objective is outside this room");
  }
  return base::ok();
}

base::Status run(ManagerSnapshot& s, AgentId caller, const Target& target, Request& request) {
  const ManagerScope scope = target.room;
  switch (request.operation) {
    case Operation::Assign: {
      const AgentId agent = *target.new_manager;
      const ManagerRecord* previous = room_manager(s, target.room);
      const bool already_running =
          previous && previous->agent_id == agent && previous->state == ManagerRunState::Running;
      if (auto set = manager::set_manager(s, scope, agent, agent); !set) return set;
      if (already_running) return base::ok();
      return manager::set_manager_running(s, agent, true);
    }
    case Operation::Remove: return manager::set_manager(s, scope, std::nullopt, caller);
    case Operation::Pause:
    case Operation::Resume: {
      const bool resume = request.operation == Operation::Resume;
      const bool running = room_manager(s, target.room)->state == ManagerRunState::Running;
      if (running == resume) return base::ok();
      return manager::set_manager_running(s, *target.current_manager, resume);
    }
    case Operation::Configure: return manager::update_policy(s, *target.current_manager, std::move(*request.policy));
  }
  return base::ok();
}

}  // namespace

base::Result<Target> resolve(const ManagerSnapshot& s, AgentId caller, const Request& request) {
  const ManagerRecord* admin = workspace_manager(s, caller);
  if (!admin) return base::fail("Only the running workspace manager can administer room managers");
  const manager::WorkspaceId workspace = std::get<manager::WorkspaceScope>(admin->scope).workspace_id;

  const manager::GroupRecord* room = unique(s.groups, [&](const manager::GroupRecord& group) {
    return group.workspace_id == workspace && names_match(group.display_name, request.room);
  });
  if (!room) return base::fail("Room must resolve uniquely in this workspace; inspect first");
  Target target{GroupScope{workspace, room->id}, std::nullopt, std::nullopt};

  const ManagerRecord* current = room_manager(s, target.room);
  if (current) target.current_manager = current->agent_id;
  const std::uint64_t current_revision = current ? current->role_revision : 0;
  if (request.expected_revision != current_revision)
    return base::fail("Room manager changed; inspect and retry with its current revision");
  if (request.agent && request.operation != Operation::Assign) return base::fail("agent is only supported for assign");
  if (request.policy && request.operation != Operation::Configure)
    return base::fail("policy is only supported for configure");
  if (current && current->active_decision_id)
    return base::fail("Wait for the room manager's current control turn before changing its role or policy");

  switch (request.operation) {
    case Operation::Assign: {
      if (!request.agent) return base::fail("Choose an active agent in the room");
      const manager::AgentRecord* agent = unique(s.agents, [&](const manager::AgentRecord& a) {
        return a.workspace_id == workspace && a.group_id == room->id && a.is_active() &&
               names_match(a.display_name, *request.agent);
      });
      if (!agent) return base::fail("Agent must resolve uniquely to an active agent in this room");
      if (agent->id == caller) return base::fail("The workspace manager cannot also be a room manager");
      target.new_manager = agent->id;
      break;
    }
    case Operation::Remove: break;
    case Operation::Pause:
    case Operation::Resume:
      if (!current) return base::fail("Room has no manager");
      break;
    case Operation::Configure:
      if (!current) return base::fail("Room has no manager");
      if (!request.policy) return base::fail("Provide the complete policy from inspect, with your changes");
      if (auto inside = check_configure(s, target.room, *request.policy); !inside) return base::fail(inside.error());
      break;
  }
  return target;
}

base::Result<std::string_view> apply(ManagerSnapshot& s, AgentId caller, Request request) {
  ManagerSnapshot before = s;
  auto target = resolve(s, caller, request);
  base::Status done = target ? run(s, caller, *target, request) : base::Status(base::fail(target.error()));
  // A change that breaks a whole-state bound (such as the number of roles) is refused like any other.
  if (done) done = s.validate();
  if (!done) {
    // The copy was taken from a snapshot that passed the whole-state check; it is put back as it was.
    s = std::move(before);
    return base::fail(std::move(done.error()));
  }
  const ManagerScope scope = target->room;
  for (std::size_t i = 0; i < s.managers.size(); ++i) {
    if (s.managers[i].scope != scope || s.managers[i].role_revision != request.expected_revision) continue;
    std::uint64_t& revision = s.managers.edit(i).role_revision;
    if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
    break;
  }
  return updated;
}

std::string apply(manager::ManagerEngine& engine, AgentId caller, Request request) {
  // The request runs on a copy (cheap: records are shared) that replaces the engine's state only
  // when it was applied, so a refusal never touches the engine.
  ManagerSnapshot working = engine.snapshot();
  auto applied = apply(working, caller, std::move(request));
  if (!applied) return std::move(applied.error());
  if (auto installed = engine.replace_snapshot(std::move(working)); !installed) return std::move(installed.error());
  return std::string(*applied);
}

}  // namespace manager_admin
