// Restart recovery: nothing that was in flight when the previous run ended survives it (no
// process, session or provider turn), so every such record is settled: cancelled where nothing can
// have reached a provider, uncertain where something may have, each with a fixed sentence that says
// which. Agents that were live lose their session and their assignments.

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "manager/recovery.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

using agent_status::AgentPhase;
using agent_status::AgentWorkKind;
using agent_status::AgentWorkRef;
using agent_status::StatusQuality;
using agent_status::StatusUpdate;

constexpr std::string_view remote_command_detail =
    "Host restarted before the operation result was committed; reconcile before retrying";
constexpr std::string_view launch_error = "Launch may have occurred before restart; inspect before launching again";
constexpr std::string_view migrated_work_label = "Legacy snapshot recorded busy without durable work identity";
constexpr std::string_view migrated_work_detail =
    "No durable step checkpoint was reported; re-verify effects before resuming.";
constexpr std::string_view migrated_status_reason =
    "Migrated from snapshot v1 active/busy aliases; stop intent and last-seen time were not recorded.";
constexpr std::string_view reclaim_reason = "Deskloom restarted without an attached provider session";
constexpr std::string_view lost_session_reason =
    "Provider session is not attached after restart; prior stop intent and last-seen time may be unavailable. "
    "Messaging and assignment remain unavailable until a current provider observation reattaches the agent.";
constexpr std::string_view inbox_exchange_error =
    "Deskloom restarted during a tool inbox exchange; content may have reached the provider. Inspect before "
    "retrying.";
constexpr std::string_view accepted_error =
    "Deskloom restarted after Delivery reached Accepted, proving a provider turn started but not comprehension";
constexpr std::string_view not_accepted_error =
    "Deskloom restarted before Delivery reached Accepted; no provider turn was observed to start";
constexpr std::string_view message_cancelled =
    "Message cancelled: the host restarted before it reached the agent; send it again if it is still needed";


class Unavailable final : public RecoveryEngine {
 public:
  base::Result<std::optional<AgentWorkRef>> reclaim_agent_assignments(ManagerSnapshot&, AgentId, std::uint64_t,
                                                                      std::string_view) override {
    return base::fail(std::string(engine_unavailable));
  }
  base::Status trigger_delivery_failure(ManagerSnapshot&, std::uint64_t) override {
    return base::fail(std::string(engine_unavailable));
  }
};

bool is_ended(AgentPhase phase) { return !agent_status::is_live(phase); }

// The status a never-reduced agent gets from the "active" and "busy" flags of older documents.
StatusUpdate migration_update(const AgentRecord& agent) {
  StatusUpdate update;
  update.quality = StatusQuality::Legacy;
  update.reason = std::string(migrated_status_reason);
  if (agent.busy) {
    update.phase = AgentPhase::Busy;
    AgentWorkRef work;
    work.kind = AgentWorkKind::UnknownLegacyTurn;
    work.attempt = 0;
    work.label = std::string(migrated_work_label);
    work.progress = agent_status::WorkProgress{};
    work.progress.knowledge = agent_status::ProgressKnowledge::Unknown;
    work.progress.detail = std::string(migrated_work_detail);
    update.current_work = std::move(work);
  } else {
    update.phase = agent.active ? AgentPhase::Ready : AgentPhase::Stopped;
  }
  return update;
}

void raise_revision(ManagerRecord& role) {
  if (role.role_revision != max_u64) ++role.role_revision;
}

// The receipts of a person's messages that said only "queued" while the delivery carrying the
// message (its own, or the control delivery of the manager event it became) is one that recovery
// cancelled: they settle as failed, so that the sender learns the message never arrived instead of
// waiting for it for ever.
void settle_cancelled_messages(ManagerSnapshot& s, const std::unordered_set<std::uint64_t>& cancelled) {
  if (cancelled.empty()) return;
  std::unordered_set<std::string> bindings;
  for (std::uint64_t id : cancelled) bindings.insert("delivery-" + std::to_string(id));
  for (const PendingManagerEvent& event : s.pending_events) {
    if (event.acknowledged && event.control_delivery_id && cancelled.contains(*event.control_delivery_id))
      bindings.insert("event-" + std::to_string(event.id));
  }
  for (std::size_t i = 0; i < s.remote_commands.size(); ++i) {
    const workspace_commands::Receipt& stored = s.remote_commands[i];
    if (stored.outcome != workspace_commands::Outcome::Queued || !stored.prompt_binding ||
        !bindings.contains(*stored.prompt_binding))
      continue;
    workspace_commands::Receipt& receipt = s.remote_commands.edit(i);
    receipt.outcome = workspace_commands::Outcome::Failed;
    receipt.detail = message_cancelled;
  }
}

struct LostAgent {
  AgentId id;
  std::uint64_t generation = 0;
  StatusQuality quality = StatusQuality::Legacy;
};

}  // namespace

RecoveryEngine& unavailable_engine() {
  static Unavailable engine;
  return engine;
}

base::Result<bool> reduce_agent_status(SharedList<AgentRecord>& agents, AgentId agent, StatusUpdate update) {
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (agents[i].id != agent) continue;
    agent_status::AgentStatus status = agents[i].status;
    auto reduced = status.reduce(std::move(update));
    if (!reduced) return reduced;
    const bool active = agent_status::is_live(status.phase);
    const bool busy = status.phase == AgentPhase::Busy;
    const AgentRecord& stored = agents[i];
    if (*reduced || stored.active != active || stored.busy != busy) {
      AgentRecord& record = agents.edit(i);
      record.status = std::move(status);
      record.active = active;
      record.busy = busy;
    }
    return reduced;
  }
  return base::fail("Agent status target is not registered");
}

ManagerSnapshot ManagerSnapshot::recover(ManagerSnapshot snapshot) { return recover(std::move(snapshot), unavailable_engine()); }

ManagerSnapshot ManagerSnapshot::recover(ManagerSnapshot s, RecoveryEngine& engine) {
  // 1. Peer inbox batches: the messages they carried may have reached the provider.
  std::unordered_set<std::uint64_t> inbox_messages;
  for (const PeerInboxBatch& batch : s.peer_inboxes)
    inbox_messages.insert(batch.messages.begin(), batch.messages.end());
  s.peer_inboxes.clear();

  // 2. Workspace commands that were executing.
  for (std::size_t i = 0; i < s.remote_commands.size(); ++i) {
    if (s.remote_commands[i].outcome != workspace_commands::Outcome::Executing) continue;
    workspace_commands::Receipt& receipt = s.remote_commands.edit(i);
    receipt.outcome = workspace_commands::Outcome::Uncertain;
    receipt.detail = remote_command_detail;
  }

  // 3 and 4. The one-time policy upgrades of older documents.
  if (!s.daily_defaults_applied) {
    for (std::size_t i = 0; i < s.managers.size(); ++i) {
      if (s.managers[i].policy.daily_turn_allowance != 100) continue;
      ManagerRecord& role = s.managers.edit(i);
      role.policy.daily_turn_allowance = 10000;
      raise_revision(role);
    }
    s.daily_defaults_applied = true;
  }
  if (!s.capacity_defaults_applied) {
    for (std::size_t i = 0; i < s.managers.size(); ++i) {
      if (s.managers[i].policy.max_active_workers != 4) continue;
      ManagerRecord& role = s.managers.edit(i);
      role.policy.max_active_workers = 32;
      raise_revision(role);
    }
    s.capacity_defaults_applied = true;
  }

  // 5. Version.
  const std::uint32_t loaded_version = s.version;
  s.version = current_version;

  // 6. Launches that were being dispatched.
  for (std::size_t i = 0; i < s.launches.size(); ++i) {
    if (s.launches[i].state != DeliveryState::Dispatching) continue;
    LaunchIntent& launch = s.launches.edit(i);
    launch.state = DeliveryState::Uncertain;
    launch.error = std::string(launch_error);
  }

  // 7. Agents: migrate never-reduced statuses, remember the ones that lose their session.
  std::vector<LostAgent> lost;
  for (std::size_t i = 0; i < s.agents.size(); ++i) {
    AgentRecord& agent = s.agents.edit(i);
    if (agent.status.status_revision == 0) {
      agent_status::AgentStatus migrated = agent.status;
      if (auto reduced = migrated.reduce(migration_update(agent)); reduced) agent.status = std::move(migrated);
    }
    const AgentPhase phase = agent.status.phase;
    if (loaded_version == 1 || !is_ended(phase)) lost.push_back({agent.id, agent.generation, agent.status.quality});
    agent.active = !is_ended(phase);
    agent.busy = phase == AgentPhase::Busy;
  }

  // 8. Manager roles: a pause that waited for a report wakes; no decision survives a restart.
  for (std::size_t i = 0; i < s.managers.size(); ++i) {
    const ManagerRecord& stored = s.managers[i];
    const bool wakes = stored.state == ManagerRunState::Paused && stored.wake_on_report;
    if (!wakes && !stored.active_decision_id) continue;
    ManagerRecord& role = s.managers.edit(i);
    if (wakes) {
      role.state = ManagerRunState::Running;
      role.wake_on_report = false;
    }
    role.active_decision_id.reset();
  }

  // 9. Lost sessions.
  for (const LostAgent& agent : lost) {
    std::optional<AgentWorkRef> interrupted;
    if (auto reclaimed = engine.reclaim_agent_assignments(s, agent.id, agent.generation, reclaim_reason); reclaimed)
      interrupted = std::move(*reclaimed);
    StatusUpdate update;
    update.phase = AgentPhase::SessionLost;
    update.quality = agent.quality;
    update.interrupted_work = std::move(interrupted);
    update.reason = std::string(lost_session_reason);
    // A refused reduction leaves that record as it was; recovery goes on with the others.
    base::ignore(reduce_agent_status(s.agents, agent.id, std::move(update)));
  }

  // 10. Deliveries, after reclaiming changed them.
  std::vector<std::uint64_t> failures;
  std::unordered_set<std::uint64_t> cancelled;
  for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
    const Delivery& stored = s.deliveries[i];
    const bool in_inbox = inbox_messages.contains(stored.id);
    if (!in_inbox && !is_pending(stored.state)) continue;
    Delivery& delivery = s.deliveries.edit(i);
    if (in_inbox) {
      delivery.state = DeliveryState::Uncertain;
      delivery.last_error = std::string(inbox_exchange_error);
      failures.push_back(delivery.id);
    } else if (delivery.state == DeliveryState::Accepted) {
      failures.push_back(delivery.id);
      delivery.state = DeliveryState::Uncertain;
      delivery.last_error = std::string(accepted_error);
    } else {
      delivery.state = DeliveryState::Cancelled;
      delivery.last_error = std::string(not_accepted_error);
      cancelled.insert(delivery.id);
    }
  }
  settle_cancelled_messages(s, cancelled);

  // 11. Failure events.
  // The deliveries are already marked; an event the engine cannot raise changes none of them.
  for (std::uint64_t id : failures) base::ignore(engine.trigger_delivery_failure(s, id));

  // 12.
  s.compact_delivery_history();
  return s;
}

}  // namespace manager
