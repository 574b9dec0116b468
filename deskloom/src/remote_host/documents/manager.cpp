// The manager projection: the committed manager state's own records that belong to one workspace,
// unchanged and in their stored order, with the gauge of the state's size. Records that name a
// task, an agent or a room are kept only while that task, agent or room is one of this
// workspace's in the committed state.

#include <unordered_set>
#include <variant>

#include "base/json/codec.hpp"
#include "manager_lists/manager_lists.hpp"
#include "manager_runtime/managers.hpp"
#include "remote_host/documents/builders.hpp"

namespace remote_host::documents::detail {

namespace {

template <class List, class Keep>
Array kept(const List& list, Keep keep) {
  Array out;
  // Room for every record: most of a list is usually one workspace's.
  out.reserve(list.size());
  for (const auto& record : list) {
    if (keep(record)) out.push_back(base::json::to_value(record));
  }
  return out;
}

}  // namespace

Built manager_projection(const Scope& scope) {
  const manager::ManagerSnapshot& state = scope.live.managers.saved();
  const base::WorkspaceId id = scope.id;
  std::unordered_set<std::uint64_t> tasks, agents, rooms;
  for (const auto& task : state.tasks)
    if (task.workspace_id == id) tasks.insert(task.id.value);
  for (const auto& agent : state.agents)
    if (agent.workspace_id == id) agents.insert(agent.id.value);
  for (const auto& room : state.groups)
    if (room.workspace_id == id) rooms.insert(room.id.value);
  const auto ours = [&](const auto& record) { return record.workspace_id == id; };

  Object value;
  value.emplace("agents", kept(state.agents, ours));
  value.emplace("audit", manager_lists::help_requests_json(state, id));
  value.emplace("deliveries", kept(state.deliveries, ours));
  value.emplace("events", kept(state.pending_events,
                               [&](const manager::PendingManagerEvent& e) { return agents.contains(e.manager_id.value); }));
  Array orphans;
  for (const auto& orphan : scope.live.managers.field_move_orphans()) {
    if (orphan.workspace_id == id) orphans.push_back(base::json::to_value(orphan));
  }
  value.emplace("field_move_orphans", std::move(orphans));
  value.emplace("gauge", manager_runtime::gauge_value(scope.live.managers.snapshot_gauge()));
  Array handoffs;
  for (const auto& receipt : state.handoffs->receipts) {
    if (tasks.contains(receipt.task_id.value)) handoffs.push_back(base::json::to_value(receipt));
  }
  value.emplace("handoffs", std::move(handoffs));
  value.emplace("launches", kept(state.launches, [&](const manager::LaunchIntent& l) {
                  const auto* worker = std::get_if<manager::LaunchWorker>(&l.effect);
                  return worker && rooms.contains(worker->group_id.value);
                }));
  value.emplace("outcomes",
                kept(state.outcomes, [&](const manager::CommandOutcome& o) { return agents.contains(o.manager_id.value); }));
  Array plans;
  for (const auto& plan : state.plans_index->plans) {
    if (plan.workspace_id == id) plans.push_back(base::json::to_value(plan));
  }
  value.emplace("plans", std::move(plans));
  value.emplace("roles", kept(state.managers, [&](const manager::ManagerRecord& r) {
                  return std::visit([&](const auto& s) { return s.workspace_id == id; }, r.scope);
                }));
  value.emplace("rooms", kept(state.groups, ours));
  value.emplace("steps",
                kept(state.task_step_journals, [&](const manager::TaskStepJournal& j) { return tasks.contains(j.task_id.value); }));
  value.emplace("tasks", kept(state.tasks, ours));
  value.emplace("templates", kept(state.templates, ours));
  value.emplace("tool_receipts",
                kept(state.receipts, [&](const manager::ToolReceipt& r) { return agents.contains(r.actor_id.value); }));
  return Value(std::move(value));
}

}  // namespace remote_host::documents::detail
