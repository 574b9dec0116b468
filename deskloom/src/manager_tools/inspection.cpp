// The inspection document of one workspace, built on a worker thread from copies.

#include "manager_tools/inspection.hpp"

#include <set>

#include "base/json/codec.hpp"
#include "manager_context/manager_context.hpp"
#include "plans_view/plan_tool.hpp"

namespace manager_tools {

using base::json::Array;
using base::json::Object;

namespace {

// The generic lambda serves each alternative of the scope variant, so a scope kind added without a
// `workspace_id` member stops compiling here.
manager::WorkspaceId scope_workspace(const manager::ManagerScope& scope) {
  return std::visit([](const auto& s) { return s.workspace_id; }, scope);
}

// Copies the records that `keep` accepts into JSON values, in the list's own order; when none
// matches the result is an empty array, so the key still appears in the document.
template <class List, class Keep>
Array selected(const List& list, Keep keep) {
  Array out;
  for (const auto& record : list) {
    if (keep(record)) out.push_back(base::json::to_value(record));
  }
  return out;
}

}  // namespace

// Gathers the ids that belong to the workspace, filters each list of the snapshot by them, and
// lets `manager_context::inspect` produce the answer from the whole document and the call's
// arguments. It reads only its two parameters, which is what lets it run away from the frame loop.
ToolResult inspect_snapshot(const InspectionInput& input, Value plans) {
  const manager::ManagerSnapshot& s = input.snapshot;
  const manager::WorkspaceId ws = input.workspace;
  // These id sets must be filled before the filters below, which match some records through a
  // task, room or agent instead of a workspace. If task 7 is in this workspace, a handoff or step
  // journal with `task_id` 7 is kept, and one for a task elsewhere is dropped.
  std::set<std::uint64_t> tasks;
  for (const manager::ManagedTask& task : s.tasks) {
    if (task.workspace_id == ws) tasks.insert(task.id.value);
  }
  std::set<std::uint64_t> rooms;
  for (const manager::GroupRecord& group : s.groups) {
    if (group.workspace_id == ws) rooms.insert(group.id.value);
  }
  std::set<std::uint64_t> agents;
  for (const manager::AgentRecord& agent : s.agents) {
    if (agent.workspace_id == ws) agents.insert(agent.id.value);
  }
  Object document;
  document.emplace("workspace", input.workspace_name);
  document.emplace("rooms", selected(s.groups, [&](const manager::GroupRecord& r) { return r.workspace_id == ws; }));
  document.emplace("agents", selected(s.agents, [&](const manager::AgentRecord& r) { return r.workspace_id == ws; }));
  document.emplace("tasks", selected(s.tasks, [&](const manager::ManagedTask& r) { return r.workspace_id == ws; }));
  document.emplace("deliveries", selected(s.deliveries, [&](const manager::Delivery& r) { return r.workspace_id == ws; }));
  // `get_if` gives null for a launch with any other effect, so those are left out; the null test
  // has to come before the room lookup.
  document.emplace("launches", selected(s.launches, [&](const manager::LaunchIntent& r) {
                     const auto* worker = std::get_if<manager::LaunchWorker>(&r.effect);
                     return worker && rooms.contains(worker->group_id.value);
                   }));
  document.emplace("handoffs", selected(s.handoffs->receipts, [&](const manager::HandoffReceipt& r) {
                     return tasks.contains(r.task_id.value);
                   }));
  document.emplace("managers", selected(s.managers, [&](const manager::ManagerRecord& r) {
                     return scope_workspace(r.scope) == ws;
                   }));
  document.emplace("task_step_journals", selected(s.task_step_journals, [&](const manager::TaskStepJournal& r) {
                     return tasks.contains(r.task_id.value);
                   }));
  document.emplace("providerCapabilities", input.capabilities);
  document.emplace("plans", std::move(plans));
  // A key absent from `extra` is written as null, so readers of the document find the field either
  // way.
  const Value* revision = input.extra.if_contains("workspace_configuration_revision");
  document.emplace("workspace_configuration_revision", revision ? *revision : Value(nullptr));
  const Value* collaboration = input.extra.if_contains("collaboration");
  document.emplace("collaboration", collaboration ? *collaboration : Value(nullptr));
  // Events and outcomes are narrowed to the one manager in `input.agent`, while the receipt lists
  // below cover every agent of the workspace.
  document.emplace("events", selected(s.pending_events, [&](const manager::PendingManagerEvent& r) {
                     return r.manager_id == input.agent;
                   }));
  document.emplace("outcomes", selected(s.outcomes, [&](const manager::CommandOutcome& r) {
                     return r.manager_id == input.agent;
                   }));
  document.emplace("receipts", selected(s.receipts, [&](const manager::ToolReceipt& r) {
                     return agents.contains(r.actor_id.value);
                   }));
  document.emplace("receipt_tombstones", selected(s.receipt_tombstones, [&](const manager::ReceiptTombstone& r) {
                     return agents.contains(r.actor_id.value);
                   }));
  document.emplace("receipt_namespaces", selected(s.receipt_namespaces, [&](const manager::ReceiptNamespace& r) {
                     return agents.contains(r.actor_id.value);
                   }));
  document.emplace("payload_diagnostics", selected(s.payload_diagnostics, [](const auto&) { return true; }));
  document.emplace("templates", selected(s.templates, [&](const manager::WorkerTemplate& r) { return r.workspace_id == ws; }));
  return manager_context::inspect(Value(std::move(document)), input.arguments);
}

// Returns the receiving end at once; the result arrives through it later. An error here means no
// worker was started and no answer will follow.
base::Result<base::Receiver<ToolResult>> spawn_inspection(base::WorkerGroup& workers, InspectionInput input,
                                                          std::function<void()> wake) {
  auto [sender, receiver] = base::oneshot<ToolResult>();
  // The hook is set before the worker starts, so even an answer sent immediately wakes the frame
  // loop. An empty `wake` is skipped.
  if (wake) receiver.set_on_send(std::move(wake));
  // The sender and the input are moved into the job, so it borrows nothing from this call's stack,
  // which may be gone when it runs.
  auto started = workers.start(
      "workspace-inspection",
      [](base::OneshotSender<ToolResult> result, InspectionInput input) {
        // The plans summary is built on the worker too, keeping that work off the calling thread.
        Value plans = plans_view::plans_summary_snapshot(*input.snapshot.plans_index, input.tasks, input.workspace,
                                                         input.folder);
        // A caller that stopped waiting has dropped the receiver: nothing to tell.
        base::ignore(result.send(inspect_snapshot(input, std::move(plans))));
      },
      std::move(sender), std::move(input));
  if (!started) return base::fail("Could not start inspection: " + started.error());
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(receiver);
}

}  // namespace manager_tools
