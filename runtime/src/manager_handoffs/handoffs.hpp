#pragma once
// Automatic handoffs over the manager state: reconciliation of task outcomes against the
// workspaces' handoff routes, and escalation to a manager of what cannot be done safely. The
// functions change the snapshot in place; the handoff itself and a manager's attention are made
// of engine commands, so the engine lends them through `HandoffEngine`.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_state/command.hpp"
#include "manager_state/handoff_records.hpp"

namespace manager {
struct ManagerSnapshot;
}

namespace manager_handoffs {

using base::AgentId;
using base::ManagedTaskId;
using manager::HandoffCursor;
using manager::HandoffJournal;
using manager::HandoffReceipt;
using manager::HandoffState;

// One workspace's collaboration graph, as the host holds it (borrowed for the call).
struct WorkspaceGraph {
  base::WorkspaceId workspace_id;
  const collaboration_graph::Graph* graph = nullptr;
};

// What reconciliation asks of the engine that owns the snapshot.
class HandoffEngine {
 public:
  virtual ~HandoffEngine() = default;
  // Moves the task along the rule as the manager; the next-stage task when one was created.
  virtual base::Result<std::optional<ManagedTaskId>> execute(AgentId manager, ManagedTaskId task,
                                                             const collaboration_graph::LinkRule& rule) = 0;
  // Tells the manager that the task needs attention, with `text`.
  virtual base::Status raise(AgentId manager, const manager::ManagedTask& task, std::string text) = 0;
};

// Takes the baseline on the first call; then starts a receipt per new typed outcome that some
// route answers, and settles the first waiting receipts: cancelled, escalated, or executed as a
// running manager that covers the work. An execution that fails leaves the snapshot as it was
// before it and escalates.
base::Status reconcile(manager::ManagerSnapshot& snapshot, std::span<const WorkspaceGraph> graphs,
                       HandoffEngine& engine);
// Whether `reconcile` would change anything. Copies nothing.
bool need_reconcile(const manager::ManagerSnapshot& snapshot, std::span<const WorkspaceGraph> graphs);
// Marks the receipt escalated with `reason`, audits it and raises it with the task's workspace
// manager (else its room's manager).
base::Status escalate(manager::ManagerSnapshot& snapshot, std::size_t receipt_index, ManagedTaskId task,
                      std::string reason, HandoffEngine& engine);

// The review request a work-ready handoff delivers to the destination; `record` is the task's
// compact record.
std::string review_request(const manager::ManagedTask& task, const collaboration_graph::LinkRule& rule,
                           const std::string& record);
// The next-stage task an approved handoff creates in the destination's room.
manager::ManagerCommand::CreateTask next_stage(const manager::ManagedTask& source,
                                               const collaboration_graph::LinkRule& rule, const std::string& record,
                                               base::GroupId room);

// "Handoff cannot assign self-review" and "Correction route must return to this task's original
// assignee", the refusals of an execution; any other trigger: "Only typed task transitions may
// transfer work".
inline constexpr std::string_view self_review = "Handoff cannot assign self-review";
inline constexpr std::string_view correction_elsewhere = "Correction route must return to this task's original assignee";
inline constexpr std::string_view untyped_trigger = "Only typed task transitions may transfer work";

}  // namespace manager_handoffs
