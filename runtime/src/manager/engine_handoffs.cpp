// The engine's automatic handoff calls: manager_handoffs over the engine's snapshot, with the
// engine's commands for the handoff itself and for a manager's attention.

#include <limits>

#include "base/json/json.hpp"
#include "manager/engine.hpp"
#include "manager_handoffs/handoffs.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

using collaboration_graph::LinkRule;
using collaboration_graph::RuleTrigger;

}  // namespace

// Gives the handoff code two ways to act on the engine: execute runs a link rule in a manager's
// name, and raise files a WorkerReport trigger about a task. The engine methods below build one
// for the length of a single call and pass it along with snapshot_, so control goes out to
// manager_handoffs and comes back through execute_handoff. There the rule's trigger decides
// whether the task goes to review, leads to a successor task or returns to its assignee. The
// object holds only a reference and must not outlive its engine.
class ManagerEngine::Handoffs final : public manager_handoffs::HandoffEngine {
 public:
  explicit Handoffs(ManagerEngine& engine) : engine_(engine) {}
  base::Result<std::optional<ManagedTaskId>> execute(AgentId manager, ManagedTaskId task,
                                                     const LinkRule& rule) override {
    return engine_.execute_handoff(manager, task, rule);
  }
  base::Status raise(AgentId manager, const ManagedTask& task, std::string text) override {
    auto raised = engine_.enqueue_manager_trigger(manager, ManagerTriggerKind::WorkerReport, task.id.value,
                                                  task.revision, std::move(text));
    if (!raised) return base::fail(std::move(raised).error());
    return base::ok();
  }

 private:
  ManagerEngine& engine_;
};

base::Status ManagerEngine::reconcile_handoffs(std::span<const WorkspaceGraph> graphs) {
  Handoffs handoffs(*this);
  return manager_handoffs::reconcile(snapshot_, graphs, handoffs);
}

// Only asks whether there is something to do, so it needs no Handoffs object and can stay const.
bool ManagerEngine::handoffs_need_reconcile(std::span<const WorkspaceGraph> graphs) const {
  return manager_handoffs::need_reconcile(snapshot_, graphs);
}

// Uses the same adapter as reconcile_handoffs, so an event raised while escalating goes through
// enqueue_manager_trigger with its merging and wake rules.
base::Status ManagerEngine::handoff_escalate(std::size_t receipt_index, ManagedTaskId task, std::string reason) {
  Handoffs handoffs(*this);
  return manager_handoffs::escalate(snapshot_, receipt_index, task, std::move(reason), handoffs);
}

// Carries out one rule for one task. The result holds a task id only when a successor was created;
// a review or a correction stays on the same task and returns an empty value.
base::Result<std::optional<ManagedTaskId>> ManagerEngine::execute_handoff(AgentId manager_id, ManagedTaskId task_id,
                                                                          const LinkRule& rule) {
  ManagerSnapshot& s = snapshot_;
  const auto at = s.task_index(task_id);
  if (!at) return base::fail("Task not found");
  // The scope checks and commands below run as this manager, not as the engine, so a handoff is
  // held to the manager's own scope.
  const Actor manager = Actor::of(manager_id);
  const AgentId destination = rule.link.to;
  {
    const ManagedTask& task = s.tasks[*at];
    // Checked for every trigger before anything is edited, so a manager out of scope leaves the
    // task as it was.
    if (auto scope = assert_scope(manager, task.workspace_id, task.group_id); !scope)
      return base::fail(std::move(scope).error());
  }

  switch (rule.trigger) {
    case RuleTrigger::WorkReady: {
      // An assignee must not review its own work, and this is refused before the reviewer is set.
      if (s.tasks[*at].assignee_id == destination) return base::fail(std::string(manager_handoffs::self_review));
      ManagedTask& task = s.tasks.edit(*at);
      task.reviewer_id = destination;
      // Reviewer and revision are set before the task is turned into JSON, so the review request
      // shows the task as it now stands. The other order would send the reviewer an outdated
      // revision.
      task.revision = saturating_next(task.revision);
      auto record = base::json::to_compact(task);
      if (!record) return base::fail(std::move(record).error());
      std::string payload = manager_handoffs::review_request(task, rule, *record);
      auto queued = queue_delivery(task.workspace_id, destination, task.id, task.attempt, DeliveryKind::Review,
                                   std::move(payload));
      if (!queued) return base::fail(std::move(queued).error());
      return std::optional<ManagedTaskId>();
    }
    case RuleTrigger::Approved: {
      const AgentRecord* target = s.find_agent(destination);
      if (!target) return base::fail(std::string(scope_refusal));
      const GroupId room = target->group_id;
      const ManagedTask& source = s.tasks[*at];
      // The first check covered the source task's group. The successor goes to the destination
      // agent's room, which may be a different one, so the manager needs scope there too.
      if (auto scope = assert_scope(manager, source.workspace_id, room); !scope)
        return base::fail(std::move(scope).error());
      auto record = base::json::to_compact(source);
      if (!record) return base::fail(std::move(record).error());
      ManagerCommand::CreateTask create = manager_handoffs::next_stage(source, rule, *record, room);
      if (auto created = apply(manager, std::move(create)); !created) return base::fail(std::move(created).error());
      // Relies on CreateTask adding its task at the end of the list; if it were inserted
      // elsewhere, the wrong task would be assigned.
      const ManagedTask& stage = s.tasks.back();
      // Copied before the next command, so the returned id does not depend on a reference into a
      // list that the command may edit.
      const ManagedTaskId successor = stage.id;
      auto assigned = apply(manager, ManagerCommand::AssignTask{successor, stage.revision, destination});
      if (!assigned) return base::fail(std::move(assigned).error());
      return std::optional<ManagedTaskId>(successor);
    }
    case RuleTrigger::ChangesRequested: {
      const ManagedTask& task = s.tasks[*at];
      // Corrections go back to whoever did the work. A link that points to another agent is
      // refused rather than reassigning the task.
      if (task.assignee_id != destination) return base::fail(std::string(manager_handoffs::correction_elsewhere));
      // Assigns the same task again to the same agent, passing the current revision; no new task
      // is created.
      auto assigned = apply(manager, ManagerCommand::AssignTask{task.id, task.revision, destination});
      if (!assigned) return base::fail(std::move(assigned).error());
      return std::optional<ManagedTaskId>();
    }
    // A trigger without a case above has no defined action and fails instead of being passed over.
    default: return base::fail(std::string(manager_handoffs::untyped_trigger));
  }
}


}  // namespace manager
