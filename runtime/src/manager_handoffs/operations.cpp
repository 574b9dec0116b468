// Automatic handoffs: reconciliation of task outcomes against the workspaces' handoff routes and
// escalation to a manager, over the snapshot; the texts of an execution.

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "manager_handoffs/handoffs.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_handoffs {

namespace {

using base::WorkspaceId;
using manager::AgentRecord;
using manager::AssigneeSubmitted;
using manager::GroupScope;
using manager::ManagedTask;
using manager::ManagedTaskState;
using manager::ManagerCommand;
using manager::ManagerRecord;
using manager::ManagerRunState;
using manager::ManagerSnapshot;
using manager::WorkspaceScope;

using collaboration_graph::LinkKind;
using collaboration_graph::LinkRule;
using collaboration_graph::RuleTrigger;
using collaboration_graph::Specialty;

// Waiting receipts examined per reconciliation, in journal order.
constexpr std::size_t max_examined_receipts = 32;
// Predecessors a task of a handoff chain may have before a manager must approve more.
constexpr std::size_t max_chain_predecessors = 16;
constexpr std::uint16_t default_attempt_limit = 3;

constexpr std::string_view waiting_detail = "Waiting for destination and scoped manager availability";
constexpr std::string_view delivered_detail = "Queued through the task system; provider execution is not yet confirmed";
constexpr std::string_view history_full = "Automatic handoff history is full; manager intervention required";
constexpr std::string_view several_routes = "Multiple handoff routes match this outcome; choose one explicitly";
constexpr std::string_view legacy_prompt =
    "Legacy launch prompt: define concrete acceptance criteria before automatic handoff";
constexpr std::string_view route_changed = "Task or route changed before dispatch";
constexpr std::string_view foreign_destination = "Handoff destination belongs to another workspace";
constexpr std::string_view task_blocked = "Task is blocked; manager intervention required";
constexpr std::string_view attempt_limit = "Handoff correction attempt limit reached";
constexpr std::string_view chain_limit = "Handoff chain limit reached; manager must approve further work";

HandoffCursor cursor_of(const ManagedTask& task) { return {task.revision, task.state, task.attempt}; }

// The outcome a task's state stands for, if any.
std::optional<RuleTrigger> trigger_of(const ManagedTask& task) {
  switch (task.state) {
    case ManagedTaskState::AwaitingReview:
      // A result harvested from a session's narration never sends work on.
      if (task.result && std::holds_alternative<AssigneeSubmitted>(task.result->provenance))
        return RuleTrigger::WorkReady;
      return std::nullopt;
    case ManagedTaskState::ChangesRequested:
      if (task.last_review && !task.last_review->accepted) return RuleTrigger::ChangesRequested;
      return std::nullopt;
    case ManagedTaskState::Done:
      if (task.last_review && task.last_review->accepted) return RuleTrigger::Approved;
      return std::nullopt;
    case ManagedTaskState::Blocked: return RuleTrigger::Blocked;
    default: return std::nullopt;
  }
}

// Whether a route leaving `from` answers this outcome of the task.
bool leaves_from(RuleTrigger trigger, const ManagedTask& task, AgentId from) {
  switch (trigger) {
    case RuleTrigger::Approved: return task.reviewer_id == from || task.assignee_id == from;
    case RuleTrigger::ChangesRequested: return task.reviewer_id == from;
    case RuleTrigger::WorkReady:
    case RuleTrigger::Blocked: return task.assignee_id == from;
    case RuleTrigger::Custom: return false;
  }
  return false;
}

std::vector<LinkRule> matching_routes(std::span<const WorkspaceGraph> graphs, const ManagedTask& task,
                                      RuleTrigger trigger) {
  std::vector<LinkRule> routes;
  for (const WorkspaceGraph& entry : graphs) {
    if (entry.workspace_id != task.workspace_id || !entry.graph) continue;
    for (const collaboration_graph::Link& link : entry.graph->links) {
      if (link.kind != LinkKind::Handoff || !leaves_from(trigger, task, link.from)) continue;
      auto rule = entry.graph->handoff_rule(link);
      if (!rule || rule->trigger != trigger || !entry.graph->route_active(link)) continue;
      routes.push_back(std::move(*rule));
    }
  }
  return routes;
}

// Some graph of the workspace still has the rule's link as an active route whose effective rule is
// the same in every field.
bool route_unchanged(std::span<const WorkspaceGraph> graphs, WorkspaceId workspace, const LinkRule& rule) {
  for (const WorkspaceGraph& entry : graphs) {
    if (entry.workspace_id != workspace || !entry.graph || !entry.graph->route_active(rule.link)) continue;
    if (auto current = entry.graph->handoff_rule(rule.link); current && *current == rule) return true;
  }
  return false;
}

// The name of a route's destination role in the texts of a next-stage task.
std::string_view stage_name(const std::optional<Specialty>& role) {
  return role ? collaboration_graph::specialty_caption(role) : std::string_view("Next stage");
}

bool ready_destination(const AgentRecord& destination) {
  return destination.is_active() && destination.status.phase == agent_status::AgentPhase::Ready &&
         !destination.status.dispatch_paused;
}

// A running manager whose scope covers the work and whose own agent is active: a workspace role of
// the task's workspace, or a room role of the task's room that is also the destination's room.
std::optional<AgentId> covering_manager(const ManagerSnapshot& s, const ManagedTask& task,
                                        const AgentRecord& destination) {
  for (const ManagerRecord& role : s.managers) {
    if (role.state != ManagerRunState::Running) continue;
    bool covers = false;
    if (const auto* whole = std::get_if<WorkspaceScope>(&role.scope)) {
      covers = whole->workspace_id == task.workspace_id;
    } else {
      const auto& room = std::get<GroupScope>(role.scope);
      covers = room.workspace_id == task.workspace_id && room.group_id == task.group_id &&
               room.group_id == destination.group_id;
    }
    if (!covers) continue;
    const AgentRecord* self = s.find_agent(role.agent_id);
    if (self && self->is_active()) return role.agent_id;
  }
  return std::nullopt;
}

// How many handoffs lead to the task: the task of a receipt whose successor it is, and so on back,
// counted up to `stop`.
std::size_t predecessors(const HandoffJournal& journal, ManagedTaskId task, std::size_t stop) {
  std::size_t count = 0;
  ManagedTaskId at = task;
  while (count < stop) {
    const auto from = std::find_if(journal.receipts.begin(), journal.receipts.end(),
                                   [&](const HandoffReceipt& r) { return r.successor == at; });
    if (from == journal.receipts.end()) break;
    at = from->task_id;
    ++count;
  }
  return count;
}

std::uint16_t attempt_limit_of(const LinkRule& rule) { return rule.max_attempts.value_or(default_attempt_limit); }

}  // namespace

base::Status reconcile(ManagerSnapshot& s, std::span<const WorkspaceGraph> graphs, HandoffEngine& engine) {

  // 1. The first reconciliation takes the baseline: earlier outcomes never hand work on.
  if (!s.handoffs->initialized) {
    HandoffJournal& journal = s.handoffs.edit();
    journal.initialized = true;
    for (const ManagedTask& task : s.tasks) journal.cursors[task.id] = cursor_of(task);
    return base::ok();
  }

  // 2. New outcomes, in task order; a change of revision alone fires nothing.
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    const ManagedTask& task = s.tasks[i];
    const HandoffCursor now = cursor_of(task);
    const auto seen = s.handoffs->cursors.find(task.id);
    if (seen != s.handoffs->cursors.end() && seen->second == now) continue;
    const bool fires = seen == s.handoffs->cursors.end() || std::get<1>(seen->second) != task.state ||
                       std::get<2>(seen->second) != task.attempt;
    s.handoffs.edit().cursors[task.id] = now;
    if (!fires || task.is_legacy_launch_prompt()) continue;
    const auto trigger = trigger_of(task);
    if (!trigger) continue;

    // 3. and 4. The routes of the outcome; none, nothing to do.
    std::vector<LinkRule> routes = matching_routes(graphs, task, *trigger);
    if (routes.empty()) continue;
    // One receipt per task revision: an outcome met again at the same revision (a state changed
    // without its revision) is the handoff already recorded.
    const auto& receipts = s.handoffs->receipts;
    if (std::any_of(receipts.begin(), receipts.end(), [&](const HandoffReceipt& r) {
          return r.task_id == task.id && r.revision == task.revision;
        }))
      continue;
    // A full journal forgets its oldest settled receipt; one of nothing but waiting receipts
    // needs a manager.
    if (receipts.size() >= manager::max_handoff_receipts) {
      const auto settled = std::find_if(receipts.begin(), receipts.end(),
                                        [](const HandoffReceipt& r) { return r.state != HandoffState::Waiting; });
      if (settled == receipts.end()) return base::fail(std::string(history_full));
      const auto oldest = settled - receipts.begin();
      HandoffJournal& journal = s.handoffs.edit();
      journal.receipts.erase(journal.receipts.begin() + oldest);
    }
    const ManagedTaskId id = task.id;
    const bool several = routes.size() > 1;
    s.handoffs.edit().receipts.push_back(HandoffReceipt{id, task.revision,
                                                        several ? std::nullopt : std::optional(std::move(routes[0])),
                                                        HandoffState::Waiting, std::string(waiting_detail), std::nullopt});
    if (several) {
      if (auto escalated = escalate(s, s.handoffs->receipts.size() - 1, id, std::string(several_routes), engine);
          !escalated)
        return escalated;
    }
  }
  // 6. (taken first, so that the journal stays within its bounds while handoffs execute) The
  // cursors of tasks that no longer exist go.
  if (s.handoffs->cursors.size() > 0) {
    std::vector<ManagedTaskId> gone;
    for (const auto& [id, cursor] : s.handoffs->cursors)
      if (!s.task_index(id)) gone.push_back(id);
    if (!gone.empty()) {
      HandoffJournal& journal = s.handoffs.edit();
      for (ManagedTaskId id : gone) journal.cursors.erase(id);
    }
  }

  // 5. The first waiting receipts, in journal order.
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < s.handoffs->receipts.size() && waiting.size() < max_examined_receipts; ++i)
    if (s.handoffs->receipts[i].state == HandoffState::Waiting) waiting.push_back(i);

  for (std::size_t index : waiting) {
    const auto settle = [&](HandoffState state, std::optional<std::string_view> detail) {
      HandoffReceipt& receipt = s.handoffs.edit().receipts[index];
      receipt.state = state;
      if (detail) receipt.detail = std::string(*detail);
    };
    const HandoffReceipt& receipt = s.handoffs->receipts[index];
    const ManagedTaskId task_id = receipt.task_id;
    const auto at = s.task_index(task_id);
    if (!at) {
      settle(HandoffState::Cancelled, std::nullopt);
      continue;
    }
    const ManagedTask& task = s.tasks[*at];
    if (task.is_legacy_launch_prompt()) {
      settle(HandoffState::Cancelled, legacy_prompt);
      continue;
    }
    if (!receipt.rule) continue;
    const LinkRule rule = *receipt.rule;
    if (task.revision != receipt.revision || !route_unchanged(graphs, task.workspace_id, rule)) {
      settle(HandoffState::Cancelled, route_changed);
      continue;
    }
    const AgentRecord* destination = s.find_agent(rule.link.to);
    if (!destination) continue;

    std::optional<std::string_view> escalation;
    if (destination->workspace_id != task.workspace_id) escalation = foreign_destination;
    else if (rule.trigger == RuleTrigger::Blocked) escalation = task_blocked;
    else if (task.attempt > attempt_limit_of(rule)) escalation = attempt_limit;
    else if (predecessors(*s.handoffs, task_id, max_chain_predecessors) >= max_chain_predecessors)
      escalation = chain_limit;
    if (escalation) {
      if (auto escalated = escalate(s, index, task_id, std::string(*escalation), engine); !escalated) return escalated;
      continue;
    }

    const std::optional<AgentId> manager = covering_manager(s, task, *destination);
    if (!manager || !ready_destination(*destination)) continue;

    ManagerSnapshot before = s;
    auto executed = engine.execute(*manager, task_id, rule);
    if (executed) {
      HandoffReceipt& done = s.handoffs.edit().receipts[index];
      done.state = HandoffState::Delivered;
      done.detail = std::string(delivered_detail);
      done.successor = *executed;
      continue;
    }
    s = std::move(before);
    if (auto escalated = escalate(s, index, task_id, std::move(executed).error(), engine); !escalated) return escalated;
  }
  return base::ok();
}

bool need_reconcile(const ManagerSnapshot& s, std::span<const WorkspaceGraph> graphs) {
  const HandoffJournal& journal = *s.handoffs;
  if (!journal.initialized) return true;
  for (const ManagedTask& task : s.tasks) {
    const auto seen = journal.cursors.find(task.id);
    if (seen == journal.cursors.end() || seen->second != cursor_of(task)) return true;
  }
  // The receipts that reconciliation would examine: those it would cancel, or execute now. A
  // receipt without a rule waits for a manager, so it asks for nothing by itself.
  std::size_t examined = 0;
  for (const HandoffReceipt& receipt : journal.receipts) {
    if (receipt.state != HandoffState::Waiting) continue;
    if (++examined > max_examined_receipts) break;
    const auto at = s.task_index(receipt.task_id);
    if (!at) return true;
    const ManagedTask& task = s.tasks[*at];
    if (task.is_legacy_launch_prompt()) return true;
    if (!receipt.rule) continue;
    if (task.revision != receipt.revision || !route_unchanged(graphs, task.workspace_id, *receipt.rule)) return true;
    const AgentRecord* destination = s.find_agent(receipt.rule->link.to);
    if (!destination || destination->workspace_id != task.workspace_id) continue;
    if (covering_manager(s, task, *destination) && ready_destination(*destination)) return true;
  }
  return false;
}

base::Status escalate(ManagerSnapshot& s, std::size_t receipt_index, ManagedTaskId task_id, std::string reason,
                      HandoffEngine& engine) {
  if (receipt_index >= s.handoffs->receipts.size()) return base::fail("Handoff receipt not found");
  std::string audit_detail = fmt::format("task={} {}", task_id, reason);
  {
    HandoffReceipt& receipt = s.handoffs.edit().receipts[receipt_index];
    receipt.state = HandoffState::Escalated;
    receipt.detail = reason;
  }
  s.record_audit("automatic_handoff", "escalated", std::move(audit_detail));

  const auto at = s.task_index(task_id);
  if (!at) return base::ok();
  const ManagedTask& task = s.tasks[*at];
  std::optional<AgentId> manager;
  for (const ManagerRecord& role : s.managers) {
    const auto* whole = std::get_if<WorkspaceScope>(&role.scope);
    if (whole && whole->workspace_id == task.workspace_id) {
      manager = role.agent_id;
      break;
    }
  }
  if (!manager) {
    for (const ManagerRecord& role : s.managers) {
      const auto* room = std::get_if<GroupScope>(&role.scope);
      if (room && room->workspace_id == task.workspace_id && room->group_id == task.group_id) {
        manager = role.agent_id;
        break;
      }
    }
  }
  if (!manager) return base::ok();
  return engine.raise(*manager, task,
                      fmt::format("Automatic handoff needs attention for task {}: {}. No automatic transfer was "
                                  "performed; inspect the task and route before acting.",
                                  task.id, reason));
}

std::string review_request(const ManagedTask& task, const LinkRule& rule, const std::string& record) {
  return fmt::format(
      "Review task {}: {}. Expected task revision {}. Inspect its complete result/evidence and pinned "
      "implementation plan. Record accept or changes requested with deskloom_task with command "
      "op=review_result (task_id, expected_task_revision, accept, rationale); do not submit a worker result or "
      "forward manually. Route instructions: {}\nAuthoritative task record: {}",
      task.id, task.title, task.revision, rule.text, record);
}

ManagerCommand::CreateTask next_stage(const ManagedTask& source, const LinkRule& rule, const std::string& record,
                                      base::GroupId room) {
  const std::string_view role = stage_name(rule.link.to_role);
  ManagerCommand::CreateTask create;
  create.title = fmt::format("{}: {}", role, source.title);
  create.description = fmt::format(
      "Continue accepted task {} under the destination's {} role.\nRoute instructions: {}\nSource objective "
      "(context, not a request to repeat completed work): {}\nRead the source task's accepted result, evidence "
      "and linked plans before starting. Preserve that completed task.\nAccepted source record: {}",
      source.id, role, rule.text, source.description, record);
  create.acceptance_criteria = fmt::format(
      "Complete the {} stage described by the route. Preserve source task {} and its accepted evidence. Submit "
      "new stage evidence for independent review.",
      role, source.id);
  create.group_id = room;
  create.dependencies = {source.id};
  return create;
}

}  // namespace manager_handoffs
