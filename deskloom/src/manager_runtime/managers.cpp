#include "manager_runtime/managers.hpp"

#include "base/json/codec.hpp"

namespace manager_runtime {

Managers Managers::load(bool persistent) {
  Managers managers;
  managers.persistent_ = persistent;
  return managers;
}

void Managers::adopt(std::vector<manager::ManagedTask> tasks, plans_index::PlanIndex index) {
  tasks_ = std::move(tasks);
  plan_index_ = std::move(index);
}

std::vector<std::uint64_t> Managers::workspace_managers(base::WorkspaceId) const { return {}; }

bool Managers::is_workspace_manager(std::uint64_t, base::WorkspaceId) const { return false; }

std::optional<std::string> Managers::room_blocker(base::WorkspaceId, base::GroupId) const { return std::nullopt; }

bool Managers::blocks_workspace(base::WorkspaceId) const { return false; }

const manager::ManagedTask* Managers::task(base::WorkspaceId workspace, base::ManagedTaskId id) const {
  for (const manager::ManagedTask& task : tasks_) {
    if (task.id == id && task.workspace_id == workspace) return &task;
  }
  return nullptr;
}

std::vector<plans_view::TaskView> Managers::tasks(base::WorkspaceId workspace) const {
  std::vector<plans_view::TaskView> views;
  for (const manager::ManagedTask& task : tasks_) {
    if (task.workspace_id != workspace) continue;
    plans_view::TaskView& view = views.emplace_back();
    view.id = task.id;
    view.title = task.title;
    view.state = std::string(manager::display_name(task.state));
    const base::json::Value name = base::json::to_value(task.state);
    if (name.is_string()) view.state_json = std::string(name.get_string());
    view.done = task.state == manager::ManagedTaskState::Done;
    view.plan_links = task.plan_links;
  }
  return views;
}

base::Status Managers::edit(const IndexChange&) { return base::fail(std::string(plans_view::not_ready_sentence)); }

base::Result<std::string> Managers::command(const plans_index::PlanStatusCommand&) {
  return base::fail(std::string(plans_view::not_ready_sentence));
}

}  // namespace manager_runtime
