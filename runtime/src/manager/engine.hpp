#pragma once
// The manager engine: the one place where manager state changes. It owns one ManagerSnapshot,
// performs no input or output, starts no thread and takes no lock; its owner (the desktop manager
// host, on the user-interface thread) calls it from one thread.
//
//   auto engine = manager::ManagerEngine::create(std::move(recovered));
//   if (!engine) return show(engine.error());
//   auto result = engine->apply(manager::Actor::of(agent), std::move(command));
//
// `apply` and `apply_decision` are transactions: a refusal leaves the snapshot exactly as it was,
// counters, audit records, deliveries and events included, and a success leaves a snapshot that
// passes `validate`. Every other method changes the snapshot in place and may refuse after a
// partial change; a caller that needs all or nothing wraps the call in `transaction`.
//
// The methods of each concern live in their own source file: engine_transaction.cpp (building,
// `apply`, the scope check, decisions and their stored outcomes), engine_events.cpp (manager
// events and control turns), engine_dispatch.cpp (the delivery queue), engine_tasks.cpp (the task
// commands).
//
// Events and turns: operations raise typed triggers for the managers concerned; the host opens a
// control turn with `begin_control_turn`, shows the manager the turn's events in a control
// delivery, and applies the parsed answer with `apply_decision`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager/operations.hpp"
#include "manager_control/decision.hpp"
#include "manager_handoffs/handoffs.hpp"
#include "manager_state/command.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/snapshot.hpp"
#include "structured/structured.hpp"

namespace manager {

// What an applied command returns: the follow-up the caller performs, and one sentence that says
// what was done.
struct ApplyResult {
  std::optional<CommandEffect> effect;
  std::string message;
  bool operator==(const ApplyResult&) const = default;
};

// What applying one control decision returns to the host; never stored. Outcomes and effects are
// in command order; only commands applied by this call contribute effects.
struct DecisionReport {
  std::vector<CommandOutcome> outcomes;
  std::vector<CommandEffect> effects;
  manager_control::DecisionNext next = manager_control::DecisionNext::Wait;
  bool operator==(const DecisionReport&) const = default;
};

// A control turn just opened: the decision the manager must answer and copies of the events it is
// shown, oldest first.
struct ControlTurn {
  std::string decision_id;
  std::vector<PendingManagerEvent> events;
  bool operator==(const ControlTurn&) const = default;
};

inline constexpr std::string_view scope_refusal = "Actor cannot operate outside its manager scope";

using manager_handoffs::WorkspaceGraph;

// The assignment composition gate: an assignment prompt over 65536 bytes refuses the command with a
// sentence naming its length and the way out (moving a text to a pinned plan reference).
base::Status composition_gate(std::string_view prompt);

// The notes appended to a worker's assignment prompt: how to ask its reviewer (only for a reviewer
// record whose "active" flag is set) and how to submit, with the native tools or through the app
// bridge's shell command. In the shell command the reviewer's name is escaped for JSON and then
// quoted for the shell, so that any name arrives as written.
std::string assignment_reporting_notes(bool native, const AgentRecord* reviewer, ManagedTaskId task,
                                       std::uint32_t attempt, std::uint64_t revision);

// Bounds of the event queue and of control turns.
inline constexpr std::size_t max_event_summary = 65536;
inline constexpr std::size_t event_queue_cleanup_at = 1000;
inline constexpr std::size_t max_turn_events = 8;
inline constexpr std::uint8_t max_unproductive_decisions = 3;

class ManagerEngine {
 public:
  // Builds the engine over a snapshot that passes `validate`; else the first validation failure.
  // The clock is the engine's `now_ms`; it must outlive the engine.
  static base::Result<ManagerEngine> create(ManagerSnapshot snapshot,
                                            const base::Clock& clock = base::system_clock());

  // Installs a snapshot that passes `validate`; otherwise keeps the current one and returns the
  // validation sentence.
  base::Status replace_snapshot(ManagerSnapshot snapshot);

  // The state, for projection, saving and inspection. Copies share records (shared.hpp) and are
  // cheap; a copy handed to another thread stays as it was whatever the engine does next.
  const ManagerSnapshot& snapshot() const { return snapshot_; }
  // The live snapshot for the host's own bookkeeping between commands (dispatch marks, retries,
  // launch records). The host checks what it changed with `check`.
  ManagerSnapshot& host_snapshot() { return snapshot_; }
  // The whole-state check of the live snapshot, as after a command.
  base::Status check() { return validated(); }

  // The engine's millisecond clock.
  std::uint64_t now_ms() const { return clock_->now_ms(); }

  // --- Commands ---

  // Applies one command as `actor`: shape check, the operation, then the whole-state check; any
  // refusal restores the snapshot taken before, so that no identifier is consumed.
  base::Result<ApplyResult> apply(const Actor& actor, ManagerCommand command);

  // The user passes; an agent passes when its manager role (the first record of that agent)
  // covers the workspace, and for a room-scoped role also the room; else `scope_refusal`.
  base::Status assert_scope(const Actor& actor, WorkspaceId workspace, GroupId group) const;

  // Runs `change` (a callable returning a base::Result or base::Status) as one transaction: a
  // refusal, or a change that leaves a snapshot failing `validate`, puts the snapshot back as it
  // was. For the methods that change the snapshot in place.
  template <class Change>
  auto transaction(Change&& change) -> decltype(change()) {
    ManagerSnapshot before = snapshot_;
    auto result = std::forward<Change>(change)();
    if (result) {
      if (auto valid = validated(); !valid) {
        snapshot_ = std::move(before);
        return base::fail(std::move(valid).error());
      }
      return result;
    }
    snapshot_ = std::move(before);
    return result;
  }

  // --- Control decisions and their stored outcomes ---

  // Applies the decision of the manager's open control turn, command by command, storing each
  // outcome; a decision already applied is answered from the stored outcomes. All or nothing.
  base::Result<DecisionReport> apply_decision(AgentId manager_id, manager_control::ControlDecision decision);

  // The stored outcome of one decision command, or none.
  const CommandOutcome* find_outcome(AgentId manager_id, std::string_view decision_id,
                                     std::string_view command_id) const;

  // --- Manager events and control turns (engine_events.cpp) ---

  // Raises a typed trigger for a manager: merged into its unacknowledged event of the same kind and
  // subject, else appended; then the wake rule of the manager's state sets the event's blocked
  // reason. The event's identifier, or a refusal; the queue change stays when the manager has no
  // role ("Trigger target manager role not found").
  base::Result<std::uint64_t> enqueue_manager_trigger(AgentId manager_id, ManagerTriggerKind kind,
                                                      std::uint64_t subject_id, std::uint64_t subject_revision,
                                                      std::string summary,
                                                      std::optional<std::uint64_t> delivery_id = std::nullopt);
  // A plain event (the host's own notices), merged with an unacknowledged event of the same
  // manager and summary when `merge` is set. Checks no role and wakes nobody.
  base::Result<std::uint64_t> enqueue_manager_event(AgentId manager_id, std::string summary);
  base::Result<std::uint64_t> enqueue_manager_event_impl(AgentId manager_id, std::string summary, bool merge);

  // Opens a control turn of a running manager without an open one and with unacknowledged events:
  // rolls the turn counters to the given minute and day, names the decision and counts the turn.
  // None when no turn is due, and none at the per-minute limit (the counters rolled); at the run
  // or daily limit the manager needs attention and the call is refused.
  base::Result<std::optional<ControlTurn>> begin_control_turn(AgentId manager_id, std::uint64_t minute_bucket,
                                                              std::int64_t utc_day);

  // Tells the manager responsible for a failed or uncertain delivery (its sending manager, the
  // task's reviewing manager, or the manager of the target's room); nothing for other states or
  // when no manager is found.
  base::Status trigger_delivery_failure(std::uint64_t delivery_id);
  // The same on a snapshot that no engine holds yet (restart recovery); the snapshot is not checked.
  static base::Status trigger_delivery_failure(ManagerSnapshot& snapshot, const base::Clock& clock,
                                               std::uint64_t delivery_id);

  // Clears the manager's active decision unless a pending control delivery still carries it.
  bool release_stale_decision(AgentId manager_id);

  // The minute bucket and UTC day of a millisecond time.
  static std::uint64_t minute_bucket_of(std::uint64_t ms) { return ms / 60000; }
  static std::int64_t utc_day_of(std::uint64_t ms) { return static_cast<std::int64_t>(ms / 86400000); }

  // --- The delivery queue (engine_dispatch.cpp) ---

  // Queues one delivery for a registered agent of the workspace, within the payload, history and
  // per-workspace bounds; its identifier. May drop one settled delivery from the history first.
  base::Result<std::uint64_t> queue_delivery(WorkspaceId workspace, AgentId target,
                                             std::optional<ManagedTaskId> task, std::uint32_t task_attempt,
                                             DeliveryKind kind, std::string payload,
                                             std::optional<std::uint64_t> retry_of = std::nullopt);
  // The queued delivery that would be sent to the agent next: the lowest dispatch rank (user
  // instructions, then replies, then the rest), oldest first, leaving out deliveries that a pending
  // manager event names. Null when none; changes nothing.
  const Delivery* next_queued(AgentId agent) const;
  // The next queued delivery, now dispatching, unless the agent has a delivery in flight.
  std::optional<Delivery> next_dispatch(AgentId agent);
  // The send of a dispatching delivery happened.
  base::Status mark_sent(std::uint64_t delivery_id, std::optional<std::string> request_id);
  // The send of a dispatching delivery failed: uncertain when it may have reached the provider,
  // else failed. Fails the assignment's task attempt and tells the managers concerned.
  base::Status mark_dispatch_failure(std::uint64_t delivery_id, std::string error, bool uncertain);
  base::Status mark_unsent_failure(std::uint64_t delivery_id, std::string error);
  // Queues an explicit retry of an uncertain delivery within the retry allowance of the target's
  // room; the retry's identifier. An assignment whose task no longer waits on it (reassigned,
  // retried or settled since) is settled as cancelled instead, with an audit line, and the task is
  // left alone; the answer is then the delivery's own identifier.
  base::Result<std::uint64_t> retry_uncertain(std::uint64_t delivery_id);

  // --- Engine records ---

  // The delivery described as the work an agent is doing.
  static agent_status::AgentWorkRef delivery_work_ref(const Delivery& delivery);

  // --- Manager roles, agent records and worker reports ---
  // The operations of operations.hpp on the engine's snapshot, in place, with the engine's clock
  // (engine_roles.cpp, engine_agents.cpp, engine_reports.cpp).

  base::Status set_manager(const ManagerScope& scope, std::optional<AgentId> agent,
                           std::optional<AgentId> replacement_reviewer);
  base::Status set_manager_running(AgentId manager_id, bool running);
  base::Status update_policy(AgentId manager_id, ManagerPolicy policy);
  void pause_scope(const ManagerScope& scope);
  base::Result<std::uint64_t> create_template(WorkspaceId workspace, GroupId group, std::string name,
                                              ProviderKind provider, std::string model, bool allow_edits);
  std::vector<AgentId> reportable_managers(AgentId agent) const;

  base::Result<bool> observe_agent(const agent_status::AgentObservation& observation);
  base::Result<bool> refresh_live_agent_status(AgentId agent, std::optional<bool> busy,
                                               std::optional<bool> dispatch_paused, std::uint64_t at_ms,
                                               std::optional<std::string> reason);
  base::Result<bool> reduce_agent_status(AgentId agent, agent_status::StatusUpdate update);
  // Takes back the agent's assignments of that process generation, then raises the notices for the
  // started ones and the delivery-failure events of the deliveries that became uncertain.
  base::Result<std::optional<agent_status::AgentWorkRef>> reclaim_agent_assignments(AgentId agent,
                                                                                    std::uint64_t generation,
                                                                                    std::string_view reason);
  // The same on a snapshot that no engine holds yet (restart recovery); the snapshot is not checked.
  static base::Result<std::optional<agent_status::AgentWorkRef>> reclaim_agent_assignments(
      ManagerSnapshot& snapshot, const base::Clock& clock, AgentId agent, std::uint64_t generation,
      std::string_view reason);
  bool prune_inactive_agents(std::span<const AgentId> live_agents);

  base::Result<std::uint64_t> task_report_current_revision(AgentId caller, ManagedTaskId task, std::uint32_t attempt,
                                                           std::uint64_t revision) const;
  base::Result<ReportableAssignment> sole_reportable_assignment(AgentId agent) const;
  base::Result<TaskStepProgress> declare_task_steps(AgentId caller, ManagedTaskId task, std::uint32_t attempt,
                                                    std::uint64_t revision, const std::vector<std::string>& labels);
  base::Result<TaskStepProgress> update_task_step(AgentId caller, ManagedTaskId task, std::uint32_t attempt,
                                                  std::uint64_t revision, std::uint64_t step_index,
                                                  TaskStepState state);
  base::Status reinline_task_field(const Actor& actor, ManagedTaskId task, std::uint64_t expected_revision,
                                   TaskField field, std::string content);
  base::Status set_task_field_reference(const Actor& actor, ManagedTaskId task, std::uint64_t expected_revision,
                                        TaskField field, PlanFieldReference reference);

  // --- Peer inboxes (engine_inbox.cpp): manager_inbox's operations on the engine's snapshot ---
  // A busy agent's queued messages ride on the answer of one of its tool calls: the dispatcher asks
  // `peer_inbox_ready`, binds with `prepare_peer_inbox`, appends `peer_inbox_content` to the
  // answer and reports with `peer_inbox_handoff`; the turn's end settles the batches.

  const Delivery* inbox_turn(AgentId agent, std::string_view session) const;
  bool peer_inbox_ready(AgentId agent, std::string_view session, std::string_view call_id) const;
  base::Result<bool> prepare_peer_inbox(AgentId agent, std::string_view session, std::string_view call_id);
  std::optional<base::json::Object> peer_inbox_content(AgentId agent, std::string_view session,
                                                       std::string_view call_id) const;
  void peer_inbox_handoff(AgentId agent, std::string_view session, std::string_view call_id, bool handed);
  void finish_peer_inboxes(std::uint64_t turn, DeliveryState state);

  // --- Automatic handoffs (engine_handoffs.cpp, over manager_handoffs) ---
  // Task outcomes move along the handoff routes of the workspaces' collaboration graphs under the
  // authority of a running manager, each with a receipt in the snapshot's "handoffs"; what cannot
  // be done safely is escalated to a manager. In place: the host runs `reconcile_handoffs` inside
  // `transaction`, and only when `handoffs_need_reconcile` says so (that test copies nothing).

  base::Status reconcile_handoffs(std::span<const WorkspaceGraph> graphs);
  bool handoffs_need_reconcile(std::span<const WorkspaceGraph> graphs) const;
  // Moves the task along the rule as the manager: a review delivery (work ready), a next-stage task
  // assigned to the destination (approved, its identifier returned), or a new attempt for the
  // assignee (changes requested). Any refusal may leave a partial change.
  base::Result<std::optional<ManagedTaskId>> execute_handoff(AgentId manager_id, ManagedTaskId task,
                                                             const collaboration_graph::LinkRule& rule);
  // Marks the receipt escalated with `reason`, audits it and tells the task's manager.
  base::Status handoff_escalate(std::size_t receipt_index, ManagedTaskId task, std::string reason);

  // --- Provider events (engine_provider_events.cpp) ---

  // Applies one provider event of a structured agent, in arrival order: a turn started on a
  // delivery (the event's correlation) accepts it and runs its assignment; a turn completed settles
  // the delivery, the assignment's task and the control turn's messages; a closed session takes
  // the agent's work back. Whether anything changed: events of another process generation or
  // session, or of a delivery that is not in flight, are ignored. Changes in place; a refusal may
  // follow a partial change.
  base::Result<bool> on_provider_event(const structured::StructuredEvent& event);

 private:
  // Lends the engine's commands to the handoff functions.
  class Handoffs;
  ManagerEngine(ManagerSnapshot snapshot, const base::Clock& clock);

  // The whole-state check of the current snapshot, skipping what it still shares with the last
  // snapshot that passed; a snapshot that passes becomes that snapshot.
  base::Status validated();

  base::Result<ApplyResult> apply_inner(const Actor& actor, const ManagerCommand& command);
  // Stores one outcome, keeping the newest `max_outcomes`.
  void record_outcome(CommandOutcome outcome);
  // The answer to a decision that is no longer the active one: its stored outcomes, or a refusal.
  base::Result<DecisionReport> replay_decision(AgentId manager_id, const manager_control::ControlDecision& decision);

  // The operations of the command table; each refuses with a sentence and may have changed the
  // snapshot before refusing (`apply` restores it).
  base::Result<ApplyResult> create_task(const Actor& actor, const ManagerCommand::CreateTask& op);
  base::Result<ApplyResult> assign_task(const Actor& actor, const ManagerCommand::AssignTask& op);
  base::Result<ApplyResult> launch_worker(const Actor& actor, const ManagerCommand::LaunchWorker& op);
  base::Result<ApplyResult> send_message(const Actor& actor, const ManagerCommand::SendMessage& op);
  base::Result<ApplyResult> submit_result(const Actor& actor, const ManagerCommand::SubmitResult& op);
  base::Result<ApplyResult> review_result(const Actor& actor, const ManagerCommand::ReviewResult& op);
  base::Result<ApplyResult> request_help(const Actor& actor, const ManagerCommand::RequestHelp& op);
  base::Result<ApplyResult> cancel_task(const Actor& actor, const ManagerCommand::CancelTask& op);
  base::Result<ApplyResult> amend_task(const Actor& actor, const ManagerCommand::AmendTask& op);
  base::Result<ApplyResult> task_lifecycle(const Actor& actor, const ManagerCommand::TaskLifecycle& op);
  base::Result<ApplyResult> plan_link(const Actor& actor, const ManagerCommand::PlanLink& op);
  base::Result<ApplyResult> plan_status(const Actor& actor, const ManagerCommand::PlanStatus& op);

  ManagerSnapshot snapshot_;
  // The last snapshot that passed the whole-state check (shares its records with `snapshot_`).
  ManagerSnapshot valid_;
  const base::Clock* clock_;
};

// Restart recovery's way into the engine: the reclaim of a lost agent's assignments and the
// delivery-failure trigger run on the recovering snapshot exactly as an engine runs them on its own
// (notices, audit lines and events included), before any engine holds that snapshot. A refusal may
// follow a partial change, as with the engine's own methods; recovery validates what it made.
class EngineRecovery final : public RecoveryEngine {
 public:
  explicit EngineRecovery(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}
  base::Result<std::optional<agent_status::AgentWorkRef>> reclaim_agent_assignments(
      ManagerSnapshot& snapshot, AgentId agent, std::uint64_t generation, std::string_view reason) override;
  base::Status trigger_delivery_failure(ManagerSnapshot& snapshot, std::uint64_t delivery_id) override;

 private:
  const base::Clock* clock_;
};

}  // namespace manager
