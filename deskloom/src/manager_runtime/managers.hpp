#pragma once
// The desktop's host of the manager state, as far as the lifecycle of agents, rooms and
// workspaces and the plans page read it: who holds a manager role, what manager work still names
// a room or a workspace or is addressed to an agent, the managed tasks and the plan index. Until
// the manager engine lives here nothing is loaded from or written to disk: the state is the one
// handed to `adopt` (empty at start), it has nothing unsaved, and every change the plans page
// asks for is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/task_records.hpp"
#include "plans_index/plans_index.hpp"
#include "plans_view/manager_host.hpp"

namespace manager_runtime {

class Managers final : public plans_view::ManagerHost {
 public:
  // `persistent`: the host may write its state (settings loaded and no self-test).
  static Managers load(bool persistent);

  bool persistent() const { return persistent_; }
  // True while the host holds a change that is not yet written.
  bool has_unsaved() const { return false; }

  // Takes over a manager state read elsewhere, with its plan index. Nothing is written.
  void adopt(manager::ManagerSnapshot state);
  const manager::ManagerSnapshot& state() const { return state_; }

  // Agents holding the workspace-wide manager role of the workspace, in record order.
  std::vector<std::uint64_t> workspace_managers(base::WorkspaceId workspace) const;
  bool is_workspace_manager(std::uint64_t agent, base::WorkspaceId workspace) const;
  // The agent's manager role where it sits: 2 for the workspace-wide role of its workspace, 1 for
  // the role of its own room, 0 otherwise. The first record naming the agent and the workspace
  // that is either decides; a role over another room is passed over.
  int manager_role(std::uint64_t agent, base::WorkspaceId workspace, base::GroupId room) const;
  // The process generation of the managers' record of the agent; none without a record of it.
  std::optional<std::uint64_t> agent_generation(std::uint64_t agent) const;
  // A delivery to the agent is dispatching, sent, accepted or cancelling.
  bool has_open_delivery(std::uint64_t agent) const;
  // The first manager record, template, task, delivery or launch that keeps the room, by its
  // sentence; none when nothing does.
  std::optional<std::string> room_blocker(base::WorkspaceId workspace, base::GroupId room) const;
  // Manager roles, templates, unfinished tasks, deliveries or any unfinished launch that keep
  // the workspace.
  bool blocks_workspace(base::WorkspaceId workspace) const;
  // The managed tasks of every workspace, in the state's order.
  const manager::SharedList<manager::ManagedTask>& tasks() const { return state_.tasks; }
  // The managed task with that identifier in that workspace, or null.
  const manager::ManagedTask* task(base::WorkspaceId workspace, base::ManagedTaskId id) const;

  // --- what the plans page reads and asks ---
  const plans_index::PlanIndex& plan_index() const override { return *state_.plans_index; }
  std::vector<plans_view::TaskView> tasks(base::WorkspaceId workspace) const override;
  // No store is open yet: the host never takes a change.
  bool edit_ready() const override { return false; }
  base::Status edit(const IndexChange& change) override;
  base::Result<std::string> command(const plans_index::PlanStatusCommand& command) override;

 private:
  bool persistent_ = false;
  manager::ManagerSnapshot state_;
};

}  // namespace manager_runtime
