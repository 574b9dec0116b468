// The agents that managers launch: following up launches that ended, admitting the ones that may
// start now, and the outcome of each.

#include "manager_runtime/managers.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "manager_admin/manager_admin.hpp"
#include "manager_runtime/detail.hpp"

namespace manager_runtime {

namespace {

using manager::AgentId;
using manager::DeliveryState;
using manager::ManagerRunState;
using detail::ready;
using detail::saturating_add;

}  // namespace

// Completes launches whose agent has started: first the room-manager role if asked for, then the
// task or the initial prompt. Both steps succeed or both are undone, and either way the launch is
// marked complete so that it is handled once.
void Managers::follow_up_launches() {
  // A copy, because the loop body changes the engine's own list through apply, replace_snapshot
  // and settle.
  const auto launches = engine_->snapshot().launches;
  for (const manager::LaunchIntent& launch : launches) {
    if (launch.state != DeliveryState::Finished || launch.assignment_complete || !launch.agent_id) continue;
    const manager::AgentRecord* agent = engine_->snapshot().find_agent(*launch.agent_id);
    // An agent that is busy or has no session yet leaves the launch untouched, so a later call
    // picks it up again.
    if (!agent || !ready(*agent)) continue;
    // Copied before the engine is changed, after which the agent pointer may no longer hold.
    const std::string agent_name = agent->display_name;
    // Taken before either step, so that a failed task assignment or message also takes back a role
    // granted just before it.
    manager::ManagerSnapshot backup = engine_->snapshot();
    std::optional<std::string> error;
    const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect);
    if (launch.room_manager) {
      const manager::GroupRecord* room = nullptr;
      for (const manager::GroupRecord& group : engine_->snapshot().groups) {
        if (worker && group.id == worker->group_id) room = &group;
      }
      if (!launch.requested_by || !room || agent_name.empty()) {
        error = "Room-manager launch authority or target no longer exists";
      } else {
        manager_admin::Request request;
        request.operation = manager_admin::Operation::Assign;
        request.room = room->display_name;
        request.agent = agent_name;
        request.expected_revision = launch.expected_manager_revision;
        std::string answer = manager_admin::apply(*engine_, *launch.requested_by, std::move(request));
        // The answer is text in both cases; anything other than the updated message is the reason
        // for failure.
        if (answer != manager_admin::updated) error = std::move(answer);
      }
    }
    if (!error) {
      // A task takes precedence over a prompt: a launch with both gets only the assignment. One
      // with neither has nothing more to do and completes.
      if (worker && worker->task_id) {
        const manager::ManagedTask* task = engine_->snapshot().find_task(*worker->task_id);
        if (!task) {
          error = "Launch task no longer exists";
        } else {
          auto applied = engine_->apply(manager::Actor::user(),
                                        manager::ManagerCommand::AssignTask{task->id, task->revision, *launch.agent_id});
          if (!applied) error = applied.error();
        }
      } else if (launch.initial_prompt) {
        const manager::Actor actor =
            launch.requested_by ? manager::Actor::of(*launch.requested_by) : manager::Actor::user();
        auto applied = engine_->apply(actor, manager::ManagerCommand::SendMessage{
                                                 *launch.agent_id, std::nullopt, *launch.initial_prompt,
                                                 fmt::format("launch:{}", launch.id), 0, std::nullopt});
        if (!applied) error = applied.error();
      }
    }
    if (error) {
      // The snapshot is restored before the event is queued; in the other order the restore would
      // wipe out the message to the requester.
      base::ignore(engine_->replace_snapshot(std::move(backup)));
      advance();
      if (launch.requested_by) {
        base::ignore(engine_->enqueue_manager_event(
            *launch.requested_by, fmt::format("Launch {} could not finish setup: {}", launch.id, *error)));
      }
    } else if (launch.room_manager && launch.requested_by) {
      base::ignore(engine_->enqueue_manager_event(
          *launch.requested_by, fmt::format("Launch {}: room-manager role assigned and objective delegated to agent {}",
                                            launch.id, launch.agent_id->value)));
    }
    manager::ManagerSnapshot& s = engine_->host_snapshot();
    // Looked up again by id, since the loop variable belongs to the copy and the restore may have
    // replaced the list.
    for (std::size_t i = 0; i < s.launches.size(); ++i) {
      if (s.launches[i].id != launch.id) continue;
      manager::LaunchIntent& record = s.launches.edit(i);
      record.initial_prompt.reset();
      // Set after a failure too, so a broken setup is reported once and not retried. Assigning the
      // error also clears an older one when setup succeeded.
      record.assignment_complete = true;
      record.error = error;
      break;
    }
    settle();
  }
}

// Moves queued worker launches to Dispatching, or leaves them Queued with a reason. The state is
// read afresh for each launch, so one admitted earlier in the loop counts against the next.
void Managers::admit_launches() {
  const auto launches = engine_->snapshot().launches;
  for (const manager::LaunchIntent& launch : launches) {
    const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect);
    if (launch.state != DeliveryState::Queued || !worker) continue;
    const manager::ManagerSnapshot& s = engine_->snapshot();
    const manager::WorkerTemplate* found = nullptr;
    for (const manager::WorkerTemplate& t : s.templates) {
      if (t.id == worker->template_id) found = &t;
    }
    if (!found) {
      launch_blocked(launch.id, "Launch template no longer exists");
      continue;
    }
    const manager::WorkspaceId workspace = found->workspace_id;
    const manager::GroupId group = found->group_id;
    if (launch.requested_by) {
      // A workspace manager may launch anywhere in its workspace, a group manager only into its
      // own group and never a room manager. The role is checked now, not when the launch was
      // requested, as it may have been lost in between. Launches without a requester skip this.
      const bool authority = std::any_of(s.managers.begin(), s.managers.end(), [&](const manager::ManagerRecord& r) {
        if (r.agent_id != *launch.requested_by) return false;
        if (const auto* whole = std::get_if<manager::WorkspaceScope>(&r.scope)) return whole->workspace_id == workspace;
        const auto& room = std::get<manager::GroupScope>(r.scope);
        return !launch.room_manager && room.workspace_id == workspace && room.group_id == group;
      });
      if (!authority) {
        launch_blocked(launch.id, "Requesting manager no longer has authority for this launch");
        continue;
      }
    }
    std::optional<std::string> waiting;
    const std::vector<AgentId> managers = responsible(workspace, group, std::nullopt);
    for (AgentId id : managers) {
      const auto at = s.role_index(id);
      if (!at) continue;
      const manager::ManagerRecord& role = s.managers[*at];
      // One responsible manager that is not running is enough to hold the launch. A room-manager
      // launch ignores the state of group managers, so a stopped one does not block it.
      if (role.state == ManagerRunState::Running) continue;
      const auto* room = std::get_if<manager::GroupScope>(&role.scope);
      if (launch.room_manager && room) continue;
      std::string name = "workspace";
      if (room) {
        for (const manager::GroupRecord& g : s.groups) {
          if (g.id == room->group_id && g.workspace_id == room->workspace_id) name = g.display_name;
        }
      }
      waiting = fmt::format("Waiting for {} manager to resume dispatch", name);
      break;
    }
    if (!waiting) {
      // Launches under way have no active agent to count yet. Without them two queued launches
      // could both take the last place.
      const auto dispatching = static_cast<std::size_t>(
          std::count_if(s.launches.begin(), s.launches.end(),
                        [](const manager::LaunchIntent& l) { return l.state == DeliveryState::Dispatching; }));
      for (AgentId id : managers) {
        const auto at = s.role_index(id);
        if (!at) continue;
        const manager::ManagerRecord& role = s.managers[*at];
        const auto* room = std::get_if<manager::GroupScope>(&role.scope);
        std::size_t active = 0;
        for (const manager::AgentRecord& agent : s.agents) {
          // Agents that hold a manager role are not workers and use up no allowance. A group
          // manager's limit counts its own group, a workspace manager's the whole workspace.
          if (!agent.is_active() || agent.workspace_id != workspace || s.role_index(agent.id)) continue;
          if (room && agent.group_id != room->group_id) continue;
          ++active;
        }
        // With a limit of 4, three active workers and one dispatching launch make 4 >= 4, so this
        // launch waits; with two active, 3 >= 4 is false and it may go.
        if (active + dispatching >= role.policy.max_active_workers) {
          waiting = "Waiting for manager worker-capacity allowance";
          break;
        }
      }
    }
    if (waiting) {
      launch_blocked(launch.id, *waiting);
      continue;
    }
    manager::ManagerSnapshot& edit = engine_->host_snapshot();
    for (std::size_t i = 0; i < edit.launches.size(); ++i) {
      if (edit.launches[i].id != launch.id) continue;
      manager::LaunchIntent& record = edit.launches.edit(i);
      // Nothing is started here; the outcome comes back through launched, which ends this state.
      record.state = DeliveryState::Dispatching;
      record.error.reset();
      break;
    }
    settle();
  }
}

void Managers::launch_blocked(std::uint64_t launch_id, const std::string& reason) {
  if (!engine_) return;
  manager::ManagerSnapshot& s = engine_->host_snapshot();
  for (std::size_t i = 0; i < s.launches.size(); ++i) {
    if (s.launches[i].id != launch_id) continue;
    // The same launch may be found blocked on call after call. An unchanged reason returns early,
    // so the requester gets one event and not one for each attempt.
    if (s.launches[i].error == reason) return;
    manager::LaunchIntent& record = s.launches.edit(i);
    record.error = reason;
    // Copied before settle, after which the record reference may no longer hold.
    const std::optional<AgentId> requester = record.requested_by;
    settle();
    if (requester) {
      base::ignore(engine_->enqueue_manager_event(*requester, fmt::format("Launch {}: {}", launch_id, reason)));
    }
    return;
  }
}

// Records the outcome of starting the agent. Finished means only that the agent exists: its task
// or prompt is still to come from follow_up_launches.
void Managers::launched(std::uint64_t launch_id, const base::Result<AgentId>& result) {
  if (!engine_) return;
  manager::ManagerSnapshot& s = engine_->host_snapshot();
  std::optional<manager::LaunchWorker> worker;
  bool found = false;
  for (std::size_t i = 0; i < s.launches.size(); ++i) {
    if (s.launches[i].id != launch_id) continue;
    manager::LaunchIntent& record = s.launches.edit(i);
    if (result) {
      record.state = DeliveryState::Finished;
      record.agent_id = *result;
    } else {
      record.state = DeliveryState::Failed;
      record.error = result.error();
    }
    // The worker is copied out so that the task can be handled after the loop without holding on
    // to the launch record.
    if (const auto* w = std::get_if<manager::LaunchWorker>(&record.effect)) worker = *w;
    found = true;
    break;
  }
  if (!found) return;
  if (worker && worker->task_id) {
    if (const auto at = s.task_index(*worker->task_id)) {
      std::optional<AgentId> reviewer = s.tasks[*at].reviewer_id;
      // Only a failure changes the task. Raising its revision makes requests that still expect the
      // old one fail their revision check.
      if (!result) {
        manager::ManagedTask& task = s.tasks.edit(*at);
        task.state = manager::ManagedTaskState::Failed;
        task.revision = saturating_add(task.revision);
      }
      // The task's reviewer is told of either outcome; without a task or a reviewer no event is
      // queued here.
      if (reviewer) {
        base::ignore(engine_->enqueue_manager_event(
            *reviewer,
            result ? fmt::format("Worker launch {} started; initial prompt will be delivered when its session is ready",
                                 launch_id)
                   : fmt::format("Worker launch {} failed: {}", launch_id, result.error())));
      }
    }
  }
  settle();
}

}  // namespace manager_runtime
