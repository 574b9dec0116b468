// What the views and tools ask of the managers' state, and the edits of the plan index and plan
// status they make.

#include "manager_runtime/managers.hpp"

#include <algorithm>
#include <variant>

#include "base/json/codec.hpp"
#include "manager_runtime/detail.hpp"

namespace manager_runtime {

namespace {

using manager::DeliveryState;
using detail::task_open;
using detail::unsettled;

}  // namespace

// Reads the live state, so a role that is not yet saved counts. Managers of single rooms are left
// out, and an agent named by two matching records appears twice.
std::vector<std::uint64_t> Managers::workspace_managers(base::WorkspaceId workspace) const {
  std::vector<std::uint64_t> agents;
  for (const manager::ManagerRecord& record : state().managers) {
    const auto* scope = std::get_if<manager::WorkspaceScope>(&record.scope);
    if (scope && scope->workspace_id == workspace) agents.push_back(record.agent_id.value);
  }
  return agents;
}

bool Managers::is_workspace_manager(std::uint64_t agent, base::WorkspaceId workspace) const {
  return std::any_of(state().managers.begin(), state().managers.end(), [&](const manager::ManagerRecord& record) {
    const auto* scope = std::get_if<manager::WorkspaceScope>(&record.scope);
    return record.agent_id.value == agent && scope && scope->workspace_id == workspace;
  });
}

// Records that fit neither case are passed over. If an agent has a role for room 3 and after it
// one for the whole workspace, asking about room 3 gives 1, because that record comes first, while
// asking about room 4 gives 2.
int Managers::manager_role(std::uint64_t agent, base::WorkspaceId workspace, base::GroupId room) const {
  for (const manager::ManagerRecord& record : state().managers) {
    if (record.agent_id.value != agent) continue;
    if (const auto* whole = std::get_if<manager::WorkspaceScope>(&record.scope)) {
      if (whole->workspace_id == workspace) return 2;
    } else if (const auto* group = std::get_if<manager::GroupScope>(&record.scope)) {
      if (group->workspace_id == workspace && group->group_id == room) return 1;
    }
  }
  return 0;
}

// An unknown agent gives an empty result, which is different from a generation of 0.
std::optional<std::uint64_t> Managers::agent_generation(std::uint64_t agent) const {
  const manager::AgentRecord* record = state().find_agent(manager::AgentId(agent));
  return record ? std::optional<std::uint64_t>(record->generation) : std::nullopt;
}

// The four states are spelled out here and are not taken from `unsettled`, which the room and
// workspace checks use. A change to one does not carry over to the other.
bool Managers::has_open_delivery(std::uint64_t agent) const {
  return std::any_of(state().deliveries.begin(), state().deliveries.end(), [&](const manager::Delivery& delivery) {
    return delivery.target_agent_id.value == agent &&
           (delivery.state == DeliveryState::Dispatching || delivery.state == DeliveryState::Sent ||
            delivery.state == DeliveryState::Accepted || delivery.state == DeliveryState::Cancelling);
  });
}

// Answers with the first obstacle found, in the order roles, templates, tasks, deliveries,
// launches; an empty result means none was found. Clearing one obstacle can therefore bring up the
// next one when asked again.
std::optional<std::string> Managers::room_blocker(base::WorkspaceId workspace, base::GroupId room) const {
  for (const manager::ManagerRecord& record : state().managers) {
    const auto* group = std::get_if<manager::GroupScope>(&record.scope);
    if (group && group->workspace_id == workspace && group->group_id == room) {
      return "Remove or reassign this room's manager role first";
    }
  }
  for (const manager::WorkerTemplate& worker : state().templates) {
    if (worker.group_id == room) return "Remove or move this room's worker templates in Manager first";
  }
  for (const manager::ManagedTask& task : state().tasks) {
    if (task.group_id == room && task_open(task.state)) return "Resolve or reassign this room's managed tasks first";
  }
  for (const manager::Delivery& delivery : state().deliveries) {
    if (delivery.workspace_id != workspace || !unsettled(delivery.state)) continue;
    // A delivery names an agent and not a room, so the room comes from where the target sits now.
    // If the agent has moved from room 3 to room 4, its waiting delivery holds up room 4. A target
    // missing from the agent list holds up no room.
    const bool seated_here =
        std::any_of(state().agents.begin(), state().agents.end(), [&](const manager::AgentRecord& agent) {
          return agent.id == delivery.target_agent_id && agent.group_id == room;
        });
    if (seated_here) return "Wait for this room's pending or uncertain manager deliveries";
  }
  for (const manager::LaunchIntent& launch : state().launches) {
    // Launch effects of another kind give null here and do not hold up the room.
    const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect);
    // The launch carries the room of the template it was reserved from; the template itself may
    // have moved or gone since.
    if (worker && unsettled(launch.state) && worker->group_id == room) {
      return "Wait for this room's reserved managed launch";
    }
  }
  return std::nullopt;
}

bool Managers::blocks_workspace(base::WorkspaceId workspace) const {
  // One lambda serves each kind of scope because each has a `workspace_id`; a new kind of scope
  // without that member would not compile here.
  const auto in_workspace = [&](const manager::ManagerScope& scope) {
    return std::visit([&](const auto& s) { return s.workspace_id == workspace; }, scope);
  };
  // A role or a template blocks by merely existing, whereas a task counts only while it is open
  // and a delivery only while it is unsettled. The chain stops at the first hit and, unlike
  // room_blocker, gives no reason.
  return std::any_of(state().managers.begin(), state().managers.end(),
                     [&](const manager::ManagerRecord& record) { return in_workspace(record.scope); }) ||
         std::any_of(state().templates.begin(), state().templates.end(),
                     [&](const manager::WorkerTemplate& t) { return t.workspace_id == workspace; }) ||
         std::any_of(state().tasks.begin(), state().tasks.end(),
                     [&](const manager::ManagedTask& task) {
                       return task.workspace_id == workspace && task_open(task.state);
                     }) ||
         std::any_of(state().deliveries.begin(), state().deliveries.end(),
                     [&](const manager::Delivery& delivery) {
                       return delivery.workspace_id == workspace && unsettled(delivery.state);
                     }) ||
         std::any_of(state().launches.begin(), state().launches.end(),
                     [&](const manager::LaunchIntent& launch) { return unsettled(launch.state); });
}

// An id that exists only in another workspace gives null. The pointer leads into the live task
// list, so use it before the next change to the state.
const manager::ManagedTask* Managers::task(base::WorkspaceId workspace, base::ManagedTaskId id) const {
  for (const manager::ManagedTask& task : state().tasks) {
    if (task.id == id && task.workspace_id == workspace) return &task;
  }
  return nullptr;
}

std::vector<plans_view::TaskView> Managers::tasks(base::WorkspaceId workspace) const {
  return task_views(state().tasks, workspace);
}

std::vector<plans_view::TaskView> task_views(const manager::SharedList<manager::ManagedTask>& tasks,
                                             base::WorkspaceId workspace) {
  std::vector<plans_view::TaskView> views;
  for (const manager::ManagedTask& task : tasks) {
    if (task.workspace_id != workspace) continue;
    // The reference is good for this round only, as the next emplace_back may move the views to
    // new storage.
    plans_view::TaskView& view = views.emplace_back();
    view.id = task.id;
    view.title = task.title;
    // Two forms of the state are passed on: the wording for display and, below, the name used in
    // JSON.
    view.state = std::string(manager::display_name(task.state));
    const base::json::Value name = base::json::to_value(task.state);
    // If the state does not serialise to a string, `state_json` keeps its default value.
    if (name.is_string()) view.state_json = std::string(name.get_string());
    view.done = task.state == manager::ManagedTaskState::Done;
    view.plan_links = task.plan_links;
  }
  return views;
}

// The lambda takes an engine, so this call goes to the transaction template and not back to this
// overload. An index change is thus held to the same storage check, validation and size gate as
// any other edit, and a failed one is undone with the whole snapshot.
base::Status Managers::edit(const IndexChange& change) {
  return edit([&](manager::ManagerEngine& engine) { return change(engine.host_snapshot().plans_index.edit()); });
}

// The change is applied in the user's name, whoever calls this. Two arguments select the overload
// that runs a manager command as one transaction.
base::Result<std::string> Managers::command(const plans_index::PlanStatusCommand& plan_status) {
  return command(manager::Actor::user(), manager::ManagerCommand{plan_status});
}

}  // namespace manager_runtime
