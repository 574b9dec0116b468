/*
 * Applies one workspace action to the manager engine and reports how far it got.
 * apply_domain_action picks the handler by the action's type; handlers for existing deliveries and
 * roles first compare the state the viewer saw with the current one, and refuse if it moved on.
 * Actions that need the host outside the engine change nothing here and come back as Executing, to
 * be settled by finish_external. A handler may fail after a partial change, and dispatch_domain
 * then restores the snapshot it took beforehand. The message functions at the end also hand back a
 * binding that ties a receipt to its event or delivery.
 */
#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace workspace_commands {

namespace {

using manager::ManagerEngine;

constexpr std::string_view unbounded_reason = "Only queued delivery can be cancelled, with a bounded reason";

DomainResult done(std::string detail) { return {Outcome::Completed, std::move(detail)}; }

// Pauses only if the viewer's list of (agent, revision) pairs matches the roles now held in the
// workspace, whichever kind of scope each role has.
base::Result<DomainResult> pause_workspace(ManagerEngine& engine, WorkspaceId workspace, const PauseWorkspace& a) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  for (const manager::ManagerRecord& role : engine.snapshot().managers) {
    const WorkspaceId of = std::visit([](const auto& s) { return s.workspace_id; }, role.scope);
    if (of == workspace) held.emplace_back(role.agent_id.value, role.role_revision);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen = a.roles;
  // Sorting both sides makes order irrelevant: (5,2),(3,1) matches (3,1),(5,2), while a missing
  // role, an extra one or a changed revision such as (5,1) does not.
  std::sort(held.begin(), held.end());
  std::sort(seen.begin(), seen.end());
  if (held != seen) return base::fail("Workspace manager roles changed; refresh before pausing");
  engine.pause_scope(manager::WorkspaceScope{workspace});
  return done("Workspace manager dispatch paused");
}

// Retries or cancels one delivery. Cancelling an assignment goes through its task, while other
// kinds have their own state changed directly.
base::Result<DomainResult> delivery(ManagerEngine& engine, const Delivery& a, std::uint64_t now) {
  const manager::ManagerSnapshot& s = engine.snapshot();
  const auto at = s.delivery_index(a.delivery);
  if (!at) return base::fail("Delivery no longer exists");
  // A copy, so the kind, task and target stay readable after the engine or the list is edited
  // below.
  const manager::Delivery record = s.deliveries[*at];
  if (record.state != a.expected_state) return base::fail("Delivery state changed; refresh before acting");
  // Whether this state may be retried is left to the engine. The reply names the id the engine
  // returns, and the outcome is Queued because the work has yet to run.
  if (a.retry) {
    auto retried = engine.retry_uncertain(a.delivery);
    if (!retried) return base::fail(std::move(retried).error());
    return DomainResult{Outcome::Queued,
                        fmt::format("Explicit retry queued as delivery {}; earlier uncertain work may already have run",
                                    *retried)};
  }
  if (record.state != manager::DeliveryState::Queued) return base::fail(std::string(unbounded_reason));
  if (record.kind == manager::DeliveryKind::Assignment) {
    // Cancelling an assignment needs a non-blank reason; for the other kinds below a blank one is
    // accepted and only the length is limited.
    if (base::text::is_blank(a.reason) || a.reason.size() > max_cancel_reason) {
      return base::fail(std::string(unbounded_reason));
    }
    if (!record.task_id || !a.expected_task_revision) {
      return base::fail("Assignment cancellation needs the current task revision");
    }
    // The expected revision travels with the command, so the engine can compare it with the task's
    // current one.
    auto applied = engine.apply(manager::Actor::user(),
                                manager::ManagerCommand::CancelTask{*record.task_id, *a.expected_task_revision,
                                                                    a.reason, now});
    if (!applied) return base::fail(std::move(applied).error());
    return done(std::move(applied->message));
  }
  if (a.reason.size() > max_cancel_reason) return base::fail(std::string(unbounded_reason));
  engine.host_snapshot().deliveries.edit(*at).state = manager::DeliveryState::Cancelled;
  if (record.kind == manager::DeliveryKind::Control) {
    // Cancelling a control delivery also stops its target manager. If that fails, the error makes
    // dispatch_domain undo the cancellation too.
    if (auto paused = engine.set_manager_running(record.target_agent_id, false); !paused) return base::fail(paused.error());
    return done("Queued control cancelled; manager paused");
  }
  return done("Queued delivery cancelled");
}

base::Result<DomainResult> cancel_launch(ManagerEngine& engine, const CancelLaunch& a) {
  manager::ManagerSnapshot& s = engine.host_snapshot();
  for (std::size_t i = 0; i < s.launches.size(); ++i) {
    if (s.launches[i].id != a.launch) continue;
    // Only a launch still in the queue can be withdrawn; in any other state it is left as it is.
    if (s.launches[i].state != manager::DeliveryState::Queued) return base::fail("Launch is no longer queued");
    s.launches.edit(i).state = manager::DeliveryState::Cancelled;
    return done("Queued host launch cancelled");
  }
  return base::fail("Launch no longer exists");
}

base::Result<DomainResult> manager_command(ManagerEngine& engine, const Manager& a, std::uint64_t now) {
  // Plan operations depend on a host check, so they return before the engine is touched.
  if (std::holds_alternative<manager::ManagerCommand::PlanLink>(a.command.operation) ||
      std::holds_alternative<manager::ManagerCommand::PlanStatus>(a.command.operation)) {
    return DomainResult{Outcome::Executing, "Host plan revision check pending"};
  }
  manager::ManagerCommand command = a.command;
  std::visit(
      [&](auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // The host's clock replaces whatever time the viewer sent for these operations. The action
        // is const, which is why a copy is stamped.
        if constexpr (std::is_same_v<Op, manager::ManagerCommand::CancelTask> ||
                      std::is_same_v<Op, manager::ManagerCommand::AmendTask> ||
                      std::is_same_v<Op, manager::ManagerCommand::TaskLifecycle>) {
          op.recorded_at = now;
        }
      },
      command.operation);
  auto applied = engine.apply(manager::Actor::user(), std::move(command));
  if (!applied) return base::fail(std::move(applied).error());
  // Queued is reported when the engine answers with a worker launch, since the worker has not
  // started yet; other results are complete at once.
  const bool launch = applied->effect && std::holds_alternative<manager::LaunchWorker>(*applied->effect);
  return DomainResult{launch ? Outcome::Queued : Outcome::Completed, std::move(applied->message)};
}

// Assigns or clears the manager of a scope and optionally sets its policy, in that order.
base::Result<DomainResult> role(ManagerEngine& engine, const Role& a) {
  const manager::ManagerSnapshot& s = engine.snapshot();
  const manager::ManagerRecord* found = nullptr;
  for (const manager::ManagerRecord& record : s.managers) {
    if (record.scope == a.scope) {
      found = &record;
      break;
    }
  }
  // An expected revision of 0 stands for "no role yet". With a role at revision 4, only 4 passes,
  // and only while no decision is active; with no role, only 0 passes.
  const bool unchanged =
      found ? found->role_revision == a.expected_revision && !found->active_decision_id : a.expected_revision == 0;
  if (!unchanged) return base::fail("Role changed or has an active decision");
  // When the same manager stays and a policy is given, set_manager is skipped and only the policy
  // is updated.
  const bool policy_only = found && a.agent && found->agent_id == *a.agent && a.policy;
  if (!policy_only) {
    if (auto set = engine.set_manager(a.scope, a.agent, a.agent); !set) return base::fail(set.error());
  }
  if (a.policy) {
    // By now the assignment may already have changed, so these refusals rely on the caller
    // restoring the snapshot.
    if (auto valid = a.policy->validate(); !valid) return base::fail(valid.error());
    if (!a.agent) return base::fail("Policy needs an assigned manager");
    if (auto updated = engine.update_policy(*a.agent, *a.policy); !updated) return base::fail(updated.error());
  }
  return done("Host role updated");
}

base::Result<DomainResult> role_running(ManagerEngine& engine, const RoleRunning& a) {
  // Must precede the check below, which refuses a role that has an active decision.
  engine.release_stale_decision(a.agent);
  const bool found = std::any_of(engine.snapshot().managers.begin(), engine.snapshot().managers.end(),
                                 [&](const manager::ManagerRecord& r) {
                                   return r.agent_id == a.agent && r.role_revision == a.expected_revision &&
                                          !r.active_decision_id;
                                 });
  if (!found) return base::fail("Role changed or is deciding");
  if (auto set = engine.set_manager_running(a.agent, a.running); !set) return base::fail(set.error());
  // Starting also queues an event that asks the manager to coordinate current tasks; stopping
  // queues nothing.
  if (a.running) {
    auto queued = engine.enqueue_manager_event_impl(a.agent, "User requested coordination of current tasks", true);
    if (!queued) return base::fail(std::move(queued).error());
  }
  return done("Host role state updated");
}

}  // namespace

// Here now is in seconds, as dispatch_domain passes it.
base::Result<DomainResult> apply_domain_action(ManagerEngine& engine, WorkspaceId workspace, const Action& action,
                                               std::uint64_t now) {
  return std::visit(
      [&](const auto& a) -> base::Result<DomainResult> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ArchiveCompleted>) {
          engine.host_snapshot().clear_completed(workspace);
          return done("Host archived completed tasks and deliveries");
        } else if constexpr (std::is_same_v<A, PauseWorkspace>) {
          return pause_workspace(engine, workspace, a);
        } else if constexpr (std::is_same_v<A, Delivery>) {
          return delivery(engine, a, now);
        } else if constexpr (std::is_same_v<A, CancelLaunch>) {
          return cancel_launch(engine, a);
        } else if constexpr (std::is_same_v<A, Message>) {
          // Reports the message as queued without its binding; callers that need the binding use
          // queue_human_message_bound, as dispatch_domain does.
          if (auto queued = queue_human_message(engine, a.agent, a.text); !queued) return base::fail(queued.error());
          return DomainResult{Outcome::Queued, "Message queued on the host; provider completion is separate"};
        } else if constexpr (std::is_same_v<A, Manager>) {
          return manager_command(engine, a, now);
        } else if constexpr (std::is_same_v<A, Role>) {
          return role(engine, a);
        } else if constexpr (std::is_same_v<A, RoleRunning>) {
          return role_running(engine, a);
        } else {
          // Every action type without a branch above lands here, so a new type handled by the
          // engine needs its own branch or its receipt will wait for an external result.
          return DomainResult{Outcome::Executing, "Host operation awaiting observed result; recovery must not replay it"};
        }
      },
      action);
}

// Sends the text to an agent and returns "event-N" if the agent holds a manager role, otherwise
// "delivery-N". prompt_pending compares these exact forms, so both sides must change together.
base::Result<std::string> queue_human_message_bound(ManagerEngine& engine, AgentId agent, std::string text) {
  const manager::ManagerSnapshot& s = engine.snapshot();
  if (const auto at = s.role_index(agent)) {
    // The size is counted in bytes. This check covers managers only; text for other agents goes to
    // queue_delivery unchecked here.
    if (base::text::is_blank(text) || text.size() > max_manager_instruction) {
      return base::fail("Manager instructions must contain 1–48 KiB; leave room for the task snapshot");
    }
    engine.release_stale_decision(agent);
    // A manager that is not running is started before the event is queued, so a message to a
    // paused manager also resumes it.
    if (engine.snapshot().managers[*at].state != manager::ManagerRunState::Running) {
      if (auto started = engine.set_manager_running(agent, true); !started) return base::fail(started.error());
    }
    auto event = engine.enqueue_manager_event_impl(agent, "User instruction: " + text, false);
    if (!event) return base::fail(std::move(event).error());
    return fmt::format("event-{}", *event);
  }
  const manager::AgentRecord* record = s.find_agent(agent);
  if (!record) return base::fail("Agent not registered yet");
  // The delivery belongs to the agent's own recorded workspace and carries no task.
  auto queued = engine.queue_delivery(record->workspace_id, agent, std::nullopt, 0,
                                      manager::DeliveryKind::UserInstruction, std::move(text));
  if (!queued) return base::fail(std::move(queued).error());
  return fmt::format("delivery-{}", *queued);
}

base::Status queue_human_message(ManagerEngine& engine, AgentId agent, std::string text) {
  auto bound = queue_human_message_bound(engine, agent, std::move(text));
  if (!bound) return base::fail(std::move(bound).error());
  return base::ok();
}

}  // namespace workspace_commands
