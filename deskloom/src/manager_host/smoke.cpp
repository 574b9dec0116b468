/*
 * Builds a small manager state by running the manager engine itself, and later judges a run by the
 * state and the page drawn from it. The fixture writes rooms and agents into a new document first,
 * because the roles and the task given to the engine afterwards refer to them by id. The check
 * then looks for the same task title and the two agent names in the drawn text, so a string
 * changed in one function has to be changed in the other.
 */
#include "manager_host/smoke.hpp"

#include <algorithm>
#include <vector>

#include "manager_view/manager_view.hpp"

namespace manager_host {

base::Result<manager::ManagerSnapshot> smoke_fixture(const storage::Workspace* workspace) {
  if (!workspace || workspace->group_ids.empty()) return base::fail("The fixture needs a workspace with a room");
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  std::vector<manager::GroupRecord> groups;
  // Names and ids are parallel lists joined by index; stopping at the shorter one means a name
  // without an id gets no record.
  for (std::size_t k = 0; k < workspace->groups.size() && k < workspace->group_ids.size(); ++k) {
    groups.push_back(manager::GroupRecord{workspace->group_ids[k], workspace->id, workspace->groups[k]});
  }
  state.groups = manager::SharedList<manager::GroupRecord>(groups);
  const base::GroupId room = workspace->group_ids[0];
  std::vector<manager::AgentRecord> agents;
  for (const char* name : {"Workspace coordinator", "Build coordinator"}) {
    manager::AgentRecord& agent = agents.emplace_back();
    agent.id = base::AgentId(state.take_next_id());
    agent.workspace_id = workspace->id;
    agent.group_id = room;
    agent.display_name = name;
    agent.active = true;
  }
  // The local list stays in use after this, because the two roles below are given by the ids of
  // its first and second entries.
  state.agents = manager::SharedList<manager::AgentRecord>(agents);
  auto engine = manager::ManagerEngine::create(std::move(state));
  if (!engine) return base::fail(engine.error());
  if (auto set = engine->set_manager(manager::WorkspaceScope{workspace->id}, agents[0].id, std::nullopt); !set) {
    return base::fail(set.error());
  }
  if (auto set = engine->set_manager(manager::GroupScope{workspace->id, room}, agents[1].id, std::nullopt); !set) {
    return base::fail(set.error());
  }
  manager::ManagerCommand::CreateTask task;
  task.title = "Review the workspace changes";
  task.description = "Fixture only: no provider process or model call.";
  task.acceptance_criteria = "Explicit reviewer acceptance";
  task.group_id = room;
  if (auto created = engine->apply(manager::Actor{}, task); !created) return base::fail(created.error());
  return engine->snapshot();
}

bool smoke_passed(const storage::Settings& settings, const manager_runtime::Managers& managers) {
  if (settings.workspaces.empty()) return false;
  const base::WorkspaceId workspace = settings.workspaces[0].id;
  const manager::ManagerSnapshot& state = managers.state();
  const bool todo = std::any_of(state.tasks.begin(), state.tasks.end(), [&](const manager::ManagedTask& task) {
    return task.workspace_id == workspace && task.title == "Review the workspace changes" &&
           task.state == manager::ManagedTaskState::Todo;
  });
  const auto& drawn = manager_view::last_frame();
  return todo && drawn.text("manager · Workspace coordinator") &&
         drawn.text("manager · Build coordinator");
}

}  // namespace manager_host
