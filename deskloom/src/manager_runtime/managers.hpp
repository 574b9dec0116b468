#pragma once
// The desktop's host of the manager state, as far as the lifecycle of agents, rooms and
// workspaces reads it: who holds a manager role, and what manager work still names a room or a
// workspace. Until the manager engine lives here the state is empty and kept in memory only:
// it holds no records, has nothing unsaved and is never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "manager/task_records.hpp"

namespace manager_runtime {

class Managers {
 public:
  // `persistent`: the host may write its state (settings loaded and no self-test).
  static Managers load(bool persistent);

  bool persistent() const { return persistent_; }
  // True while the host holds a change that is not yet written.
  bool has_unsaved() const { return false; }

  // Agents holding the workspace-wide manager role of the workspace.
  std::vector<std::uint64_t> workspace_managers(base::WorkspaceId workspace) const;
  bool is_workspace_manager(std::uint64_t agent, base::WorkspaceId workspace) const;
  // The last process generation the managers saw of the agent; none without a record of it.
  std::optional<std::uint64_t> agent_generation(std::uint64_t agent) const {
    (void)agent;
    return std::nullopt;
  }
  // A delivery to the agent is dispatching, sent, accepted or cancelling.
  bool has_open_delivery(std::uint64_t agent) const {
    (void)agent;
    return false;
  }
  // The first manager record, template, task, delivery or launch that keeps the room, by its
  // sentence; none when nothing does.
  std::optional<std::string> room_blocker(base::WorkspaceId workspace, base::GroupId room) const;
  // Manager roles, templates, unfinished tasks, deliveries or any unfinished launch that keep
  // the workspace.
  bool blocks_workspace(base::WorkspaceId workspace) const;
  // The managed tasks of every workspace, in the state's order.
  const std::vector<manager::ManagedTask>& tasks() const { return tasks_; }

 private:
  bool persistent_ = false;
  std::vector<manager::ManagedTask> tasks_;
};

}  // namespace manager_runtime
