// The agents that managers know: one record per structured agent, registered and refreshed from what
// the desktop observes each frame, with a canonical status derived from the agent's open deliveries.
//
// Liveness follows one rule everywhere (AgentRecord::is_active): a status never reduced answers by
// the stored flag, any other by its phase. When an agent's process goes away (a new generation, a
// stop, a closed session, a restart) its open assignments are taken back first, so that no task
// stays assigned to a process that cannot finish it.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager/recovery.hpp"
#include "manager_inbox/inbox.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {

using agent_status::AgentPhase;
using agent_status::AgentWorkKind;
using agent_status::AgentWorkRef;
using agent_status::StatusQuality;
using agent_status::StatusUpdate;

// The limit is compared with std::string::size(), so it counts bytes and not characters. A name of
// exactly 100 bytes passes and one of 101 refuses the whole observation; nothing is cut to fit.
constexpr std::size_t max_observed_name = 100;

// These two reasons are placed in front of the last_error text of the deliveries that a reclaim
// settles, so they must read well before a semicolon.
constexpr std::string_view generation_changed = "Agent process generation changed before work completed";
constexpr std::string_view observed_stopped = "Provider process was observed stopped";
constexpr std::string_view stopped_reason =
    "Provider process is stopped; this observation does not distinguish explicit user stop from process exit.";
std::string started_notice(ManagedTaskId task) {
  return fmt::format(
      "Task {} reopened and unassigned after its agent disappeared. Its assignment Delivery reached Accepted, which "
      "proves a provider turn started but not that anything was understood. Inspect possible partial effects; the "
      "durable step checkpoint is unknown.",
      task);
}

// Recognises the placeholder made by unattributed_work: busy work that no delivery accounts for.
// The two functions must stay in step, since a placeholder that is no longer recognised here would
// get a new start time on every refresh.
bool is_unattributed(const AgentWorkRef& work) {
  return work.kind == AgentWorkKind::ProviderOperation && !work.delivery_id && work.label == unattributed_work_label;
}

AgentWorkRef unattributed_work(std::uint64_t at_ms) {
  AgentWorkRef work;
  work.kind = AgentWorkKind::ProviderOperation;
  work.label = std::string(unattributed_work_label);
  work.started_at_ms = at_ms;
  return work;
}

// The states in which a task still depends on its assignee's process. A task in a state outside
// this list keeps its assignee and result when the process goes away.
bool is_reclaimable(ManagedTaskState state) {
  return state == ManagedTaskState::Queued || state == ManagedTaskState::Running ||
         state == ManagedTaskState::ChangesRequested || state == ManagedTaskState::Blocked ||
         state == ManagedTaskState::Cancelling;
}

// Used for pruning: an open task keeps the records of its assignee and reviewer alive, while a
// task that is done, failed or cancelled no longer does.
bool is_open_task(ManagedTaskState state) {
  return state != ManagedTaskState::Done && state != ManagedTaskState::Failed && state != ManagedTaskState::Cancelled;
}

// Who must look at the partial effects of a started assignment that was taken back: its reviewer
// when that reviewer holds a role (events go only to managers), else the manager of its room.
std::optional<AgentId> notice_recipient(const ManagerSnapshot& s, const ManagedTask& task) {
  // A reviewer without a role is passed over, not treated as an error. The result is empty when
  // the room has no manager either, and then no notice is sent.
  if (task.reviewer_id && holds_role(s, *task.reviewer_id)) return task.reviewer_id;
  return manager_for_group(s.managers, task.workspace_id, task.group_id);
}

// Whether the observation would change the record's identity fields.
bool differs(const AgentRecord& record, const agent_status::AgentObservation& o) {
  // An observation without native_tools says nothing about them, so the known value stands and
  // does not count as a difference.
  return record.workspace_id != o.workspace_id || record.group_id != o.group_id ||
         record.display_name != o.display_name || record.provider != o.provider || record.generation != o.generation ||
         record.session_id != o.session_id || (o.native_tools && record.status.native_tools != o.native_tools);
}

// Whether a reclaim changed anything, seen from the lists it changes (their storage is cloned on
// the first change).
struct ReclaimWatch {
  // Copies of the lists, taken before the reclaim. They share storage with the snapshot until an
  // edit gives the snapshot storage of its own, so the watch must be built before the first
  // reclaim call.
  SharedList<ManagedTask> tasks;
  SharedList<Delivery> deliveries;
  SharedList<PeerInboxBatch> inboxes;

  explicit ReclaimWatch(const ManagerSnapshot& s) : tasks(s.tasks), deliveries(s.deliveries), inboxes(s.peer_inboxes) {}
  bool changed(const ManagerSnapshot& s) const {
    return moved(tasks, s.tasks) || moved(deliveries, s.deliveries) || moved(inboxes, s.peer_inboxes);
  }
  template <class T>
  static bool moved(const SharedList<T>& before, const SharedList<T>& after) {
    // Two empty lists count as unmoved whatever their storage, because there was nothing in them
    // to change.
    return !(before.empty() && after.empty()) && !after.shares_storage_with(before);
  }
};

}  // namespace

// Applies one observation in a fixed order: validate, drop stale ones, register, reclaim work of
// an older generation, update identity, then derive the status. The result is true when any of
// these steps changed the snapshot, and false for a stale or repeated observation. The engine
// parameter lets the same code run on a live engine or on a bare snapshot.
base::Result<bool> observe_agent(ManagerSnapshot& s, const agent_status::AgentObservation& o, RecoveryEngine& engine) {
  if (o.agent_id.is_none() || o.workspace_id.is_none() || o.group_id.is_none() ||
      base::text::is_blank(o.display_name) || o.display_name.size() > max_observed_name)
    return base::fail("Invalid structured agent observation");
  // The stale and capacity checks come before the session's receipt namespace is made, so that an
  // observation that is ignored or refused changes nothing.
  std::optional<std::size_t> at = s.agent_index(o.agent_id);
  // Generations only move forward. With a record at generation 5, a late observation of generation
  // 4 is ignored without an error, so it cannot stop or rename the newer process.
  if (at && s.agents[*at].generation > o.generation) return false;
  // The limit is for agents seen for the first time and running. One first seen as stopped is
  // still recorded, since it takes no live place.
  if (!at && !o.stopped) {
    const auto active = std::count_if(s.agents.begin(), s.agents.end(), [](const AgentRecord& a) { return a.is_active(); });
    if (static_cast<std::size_t>(active) >= max_live_agents)
      return base::fail(fmt::format("Structured active-agent limit reached ({})", max_live_agents));
  }
  const std::size_t namespaces = s.receipt_namespaces.size();
  if (o.session_id)
    if (auto space = s.ensure_receipt_namespace(o.agent_id, *o.session_id); !space)
      return base::fail(std::move(space.error()));
  // A namespace that already existed leaves the count as it was, so repeating a known session is
  // not reported as a change.
  bool changed = s.receipt_namespaces.size() != namespaces;
  if (!at) {
    AgentRecord record;
    record.id = o.agent_id;
    // The generation is set at once so that the comparison below finds no older generation to
    // reclaim for a new record. The other identity fields are filled in by the differs branch.
    record.generation = o.generation;
    s.agents.push_back(std::move(record));
    at = s.agents.size() - 1;
  }

  const ReclaimWatch watch(s);
  // Runs before the new generation is stored, because the assignments to take back are matched by
  // the old number. Going from 3 to 4 reclaims the deliveries of 3.
  if (const std::uint64_t old_generation = s.agents[*at].generation; old_generation != o.generation)
    if (auto reclaimed = engine.reclaim_agent_assignments(s, o.agent_id, old_generation, generation_changed); !reclaimed)
      return base::fail(std::move(reclaimed.error()));

  // The reclaim may have changed the list; the record is found again. An observation that repeats
  // the record clones nothing.
  at = s.agent_index(o.agent_id);
  if (differs(s.agents[*at], o)) {
    AgentRecord& record = s.agents.edit(*at);
    record.workspace_id = o.workspace_id;
    record.group_id = o.group_id;
    record.display_name = o.display_name;
    record.provider = o.provider;
    record.generation = o.generation;
    record.session_id = o.session_id;
    // Guarded like the test in differs, so that an observation without this information cannot
    // erase what an earlier one told.
    if (o.native_tools) record.status.native_tools = o.native_tools;
    changed = true;
  }

  if (!o.stopped) {
    auto refreshed = refresh_live_agent_status(s, o.agent_id, o.busy, o.dispatch_paused, o.observed_at_ms, std::nullopt);
    if (!refreshed) return refreshed;
    return changed || *refreshed || watch.changed(s);
  }

  // This uses the observed generation. If the generation also changed, the old one was reclaimed
  // above, and this call covers deliveries that already carry the new number.
  auto reclaimed = engine.reclaim_agent_assignments(s, o.agent_id, o.generation, observed_stopped);
  if (!reclaimed) return base::fail(std::move(reclaimed.error()));
  StatusUpdate update;
  update.observed_at_ms = o.observed_at_ms;
  update.phase = AgentPhase::Stopped;
  update.quality = StatusQuality::Canonical;
  update.interrupted_work = std::move(*reclaimed);
  update.reason = std::string(stopped_reason);
  auto reduced = reduce_agent_status(s.agents, o.agent_id, std::move(update));
  if (!reduced) return reduced;
  return changed || *reduced || watch.changed(s);
}

// Derives the phase afresh from the pending deliveries and the two optional flags. A missing flag
// means "not observed" and falls back to the stored status. Callers such as assign_task pass
// neither flag to bring the status up to date with the deliveries alone.
base::Result<bool> refresh_live_agent_status(ManagerSnapshot& s, AgentId agent, std::optional<bool> busy,
                                             std::optional<bool> dispatch_paused, std::uint64_t at_ms,
                                             std::optional<std::string> reason) {
  const std::optional<std::size_t> at = s.agent_index(agent);
  if (!at) return base::fail("Agent status target is not registered");
  const AgentRecord& record = s.agents[*at];
  const agent_status::AgentStatus& status = record.status;
  const bool ended = status.phase == AgentPhase::Stopped || status.phase == AgentPhase::SessionLost;
  // Without a fresh busy value there is no proof that an ended agent is back, so its status is
  // left alone. The exception is a status never reduced (revision 0) on a record still flagged
  // active. An observation with busy set, to true or false, can bring a stopped agent back.
  if (!busy && ended && (status.status_revision != 0 || !record.active)) return false;

  std::optional<AgentWorkRef> kept;
  // Keeps the start time of a placeholder across refreshes: busy at 1000 and again at 2000 still
  // shows work started at 1000.
  if (status.current_work && is_unattributed(*status.current_work)) kept = status.current_work;
  const bool paused = dispatch_paused.value_or(status.dispatch_paused);
  // When busy is unknown, an agent last seen Busy stays so. If its accepted delivery has finished
  // meanwhile, it shows unattributed work until an observation says that it is idle.
  const bool is_busy = busy.value_or(status.phase == AgentPhase::Busy);

  // The pointers refer into s.deliveries, so that list must not be edited before the last use of
  // open below.
  std::vector<const Delivery*> open;
  for (const Delivery& delivery : s.deliveries)
    if (delivery.target_agent_id == agent && is_pending(delivery.state)) open.push_back(&delivery);
  // Ordering by id makes the choice of current and next work independent of the order in the list:
  // the lowest id wins.
  std::sort(open.begin(), open.end(), [](const Delivery* a, const Delivery* b) { return a->id < b->id; });

  std::optional<AgentWorkRef> current;
  auto accepted = std::find_if(open.begin(), open.end(), [](const Delivery* d) { return d->state == DeliveryState::Accepted; });
  if (accepted != open.end()) {
    current = ManagerEngine::delivery_work_ref(**accepted);
    // The running delivery leaves the list so that it is not counted as queued too. With 4 and 9
    // waiting and 7 accepted, current work is 7, the queued count is 2 and next work is 4.
    open.erase(accepted);
  } else if (is_busy) {
    current = kept ? std::move(kept) : unattributed_work(at_ms);
  }

  StatusUpdate update;
  update.observed_at_ms = at_ms;
  // The order of the tests is the priority. A paused agent in the middle of a turn is shown as
  // Busy, with the pause visible only in dispatch_paused, and a paused one with waiting deliveries
  // is Paused and not Queued.
  update.phase = current          ? AgentPhase::Busy
                 : paused         ? AgentPhase::Paused
                 : !open.empty()  ? AgentPhase::Queued
                                  : AgentPhase::Ready;
  update.quality = StatusQuality::Canonical;
  update.current_work = std::move(current);
  // Clamped because the field is 32 bits wide; a plain cast would wrap to a small number.
  update.queued_count = static_cast<std::uint32_t>(std::min<std::size_t>(open.size(), std::numeric_limits<std::uint32_t>::max()));
  if (!open.empty()) update.next_work = ManagerEngine::delivery_work_ref(*open.front());
  update.dispatch_paused = paused;
  update.reason = std::move(reason);
  return reduce_agent_status(s.agents, agent, std::move(update));
}

// Changes the snapshot only, and hands back what must still be told to others: notices, uncertain
// deliveries and the first interrupted work. The engine's reclaim_agent_assignments raises those
// triggers once all tasks are settled.
Reclaimed take_back_assignments(ManagerSnapshot& s, AgentId agent, std::uint64_t generation, std::string_view reason) {
  // 1. Tool inboxes riding on a turn of that process end uncertain: the answer carrying them may
  // have reached the provider.
  std::vector<std::uint64_t> inbox_turns;
  for (const PeerInboxBatch& batch : s.peer_inboxes) {
    // Several batches can ride on one turn; each turn is listed once, since finishing goes by turn
    // and not by batch.
    if (batch.actor != agent || std::find(inbox_turns.begin(), inbox_turns.end(), batch.turn) != inbox_turns.end())
      continue;
    const bool of_generation = std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
      return d.id == batch.turn && d.process_generation == generation;
    });
    if (of_generation) inbox_turns.push_back(batch.turn);
  }
  // Done after the scan, because finishing works on the same inbox list that the loop above walks.
  for (std::uint64_t turn : inbox_turns) manager_inbox::finish_peer_inboxes(s, turn, DeliveryState::Uncertain);

  // 2. The agent's open assignments.
  Reclaimed out;
  for (std::size_t t = 0; t < s.tasks.size(); ++t) {
    const ManagedTask& stored = s.tasks[t];
    if (stored.assignee_id != agent || !is_reclaimable(stored.state)) continue;
    // The id and attempt are copied because the edits below can replace the storage that stored
    // refers to.
    const ManagedTaskId task_id = stored.id;
    const std::uint32_t attempt = stored.attempt;
    std::vector<std::size_t> deliveries;
    bool started = false;
    for (std::size_t d = 0; d < s.deliveries.size(); ++d) {
      const Delivery& delivery = s.deliveries[d];
      // All five conditions must match, so a message, an earlier attempt or a delivery to another
      // generation is left as it is. A task with no matching delivery is still reopened, as one
      // that never started.
      if (delivery.kind != DeliveryKind::Assignment || delivery.target_agent_id != agent ||
          delivery.process_generation != generation || delivery.task_id != task_id || delivery.task_attempt != attempt)
        continue;
      deliveries.push_back(d);
      if (delivery.state != DeliveryState::Accepted) continue;
      // This must be known for the whole task before any delivery is settled. If 11 is waiting and
      // 12 was accepted, both end Uncertain, because the attempt as a whole may have had effects.
      started = true;
      if (!out.interrupted) out.interrupted = ManagerEngine::delivery_work_ref(delivery);
    }
    for (std::size_t d : deliveries) {
      // Deliveries that are already settled keep their state and error, although an attempt can
      // have several.
      if (!is_pending(s.deliveries[d].state)) continue;
      Delivery& delivery = s.deliveries.edit(d);
      if (started) {
        delivery.state = DeliveryState::Uncertain;
        delivery.last_error = fmt::format(
            "{}; provider turn had started because this delivery reached Accepted; this is not evidence of "
            "comprehension",
            reason);
        out.uncertain_deliveries.push_back(delivery.id);
      } else {
        delivery.state = DeliveryState::Cancelled;
        delivery.last_error = fmt::format(
            "{}; reclaimed before any assignment delivery reached Accepted, so no provider turn was observed to start",
            reason);
      }
    }

    ManagedTask& task = s.tasks.edit(t);
    task.state = ManagedTaskState::Todo;
    // The attempt number stays. The next assign_task finds the assignment delivery of this attempt
    // and moves to a new one, so reports of the lost worker cannot be mistaken for those of its
    // successor.
    task.assignee_id.reset();
    task.result.reset();
    // Commands that still expect the old revision are refused from here on, as in assign_task.
    bump(task.revision);
    const std::string detail = fmt::format("task {} from agent {}", task_id, agent);
    if (!started) {
      s.record_audit("engine", "reclaim_unstarted_assignment", detail);
      continue;
    }
    // Uses the task after the bump, so the notice carries the revision of the reopened task.
    // Without a recipient the audit entry is the remaining trace.
    if (auto recipient = notice_recipient(s, task))
      out.notices.push_back({*recipient, task_id, task.revision, started_notice(task_id)});
    s.record_audit("engine", "reclaim_started_assignment", detail);
  }

  return out;
}

// Removes a record only when it is inactive and nothing refers to it: no live agent in the
// caller's list, no manager role, no open task and no unsettled delivery. Returns whether any
// record went.
bool prune_inactive_agents(ManagerSnapshot& s, std::span<const AgentId> live_agents) {
  std::unordered_set<AgentId> needed(live_agents.begin(), live_agents.end());
  for (const ManagerRecord& role : s.managers) needed.insert(role.agent_id);
  for (const ManagedTask& task : s.tasks) {
    if (!is_open_task(task.state)) continue;
    if (task.assignee_id) needed.insert(*task.assignee_id);
    if (task.reviewer_id) needed.insert(*task.reviewer_id);
  }
  // Uncertain is not among the settled states here, so the target of an uncertain delivery stays
  // known while that delivery is in this state.
  for (const Delivery& delivery : s.deliveries)
    if (delivery.state != DeliveryState::Finished && delivery.state != DeliveryState::Failed &&
        delivery.state != DeliveryState::Cancelled)
      needed.insert(delivery.target_agent_id);
  return s.agents.erase_if([&](const AgentRecord& a) { return !a.is_active() && !needed.contains(a.id); }) > 0;
}

namespace {

// Observation's way back into the engine that observes: a reclaim of the engine's own snapshot.
class EngineReclaim final : public RecoveryEngine {
 public:
  explicit EngineReclaim(ManagerEngine& engine) : engine_(engine) {}
  // The snapshot argument is ignored, since the engine works on its own. This is right only while
  // the caller passes that same snapshot, as ManagerEngine::observe_agent does.
  base::Result<std::optional<AgentWorkRef>> reclaim_agent_assignments(ManagerSnapshot&, AgentId agent,
                                                                      std::uint64_t generation,
                                                                      std::string_view reason) override {
    return engine_.reclaim_agent_assignments(agent, generation, reason);
  }
  base::Status trigger_delivery_failure(ManagerSnapshot&, std::uint64_t delivery_id) override {
    return engine_.trigger_delivery_failure(delivery_id);
  }

 private:
  ManagerEngine& engine_;
};

}  // namespace

base::Result<bool> ManagerEngine::observe_agent(const agent_status::AgentObservation& observation) {
  EngineReclaim reclaim(*this);
  return manager::observe_agent(snapshot_, observation, reclaim);
}

base::Result<bool> ManagerEngine::refresh_live_agent_status(AgentId agent, std::optional<bool> busy,
                                                            std::optional<bool> dispatch_paused, std::uint64_t at_ms,
                                                            std::optional<std::string> reason) {
  return manager::refresh_live_agent_status(snapshot_, agent, busy, dispatch_paused, at_ms, std::move(reason));
}

base::Result<bool> ManagerEngine::reduce_agent_status(AgentId agent, StatusUpdate update) {
  return manager::reduce_agent_status(snapshot_.agents, agent, std::move(update));
}

// Takes back first and raises the triggers after, so that the managers are told about tasks
// already in their final, unassigned state. Returns the work that was cut off, or nothing if no
// turn had started.
base::Result<std::optional<AgentWorkRef>> ManagerEngine::reclaim_agent_assignments(AgentId agent,
                                                                                   std::uint64_t generation,
                                                                                   std::string_view reason) {
  Reclaimed reclaimed = take_back_assignments(snapshot_, agent, generation, reason);
  for (ReclaimNotice& notice : reclaimed.notices)
    if (auto raised = enqueue_manager_trigger(notice.manager, ManagerTriggerKind::TaskStateChanged, notice.task.value,
                                              notice.task_revision, std::move(notice.summary));
        !raised)
      return base::fail(std::move(raised.error()));
  for (std::uint64_t delivery : reclaimed.uncertain_deliveries)
    if (auto raised = trigger_delivery_failure(delivery); !raised) return base::fail(std::move(raised.error()));
  return std::move(reclaimed.interrupted);
}

// For callers that hold a bare snapshot: it is moved into a temporary engine and moved back
// afterwards. During the call the caller's snapshot is in a moved-from state, and references into
// it must not be kept across the call.
base::Result<std::optional<AgentWorkRef>> ManagerEngine::reclaim_agent_assignments(ManagerSnapshot& snapshot,
                                                                                   const base::Clock& clock,
                                                                                   AgentId agent,
                                                                                   std::uint64_t generation,
                                                                                   std::string_view reason) {
  ManagerEngine engine(std::move(snapshot), clock);
  auto reclaimed = engine.reclaim_agent_assignments(agent, generation, reason);
  // Comes before the return on success and failure alike; otherwise an error would leave the
  // caller with an emptied snapshot.
  snapshot = std::move(engine.snapshot_);
  return reclaimed;
}

base::Status ManagerEngine::trigger_delivery_failure(ManagerSnapshot& snapshot, const base::Clock& clock,
                                                    std::uint64_t delivery_id) {
  ManagerEngine engine(std::move(snapshot), clock);
  auto raised = engine.trigger_delivery_failure(delivery_id);
  // The result is kept aside so that the snapshot is handed back even when the trigger fails.
  snapshot = std::move(engine.snapshot_);
  return raised;
}

base::Result<std::optional<AgentWorkRef>> EngineRecovery::reclaim_agent_assignments(ManagerSnapshot& snapshot,
                                                                                    AgentId agent,
                                                                                    std::uint64_t generation,
                                                                                    std::string_view reason) {
  return ManagerEngine::reclaim_agent_assignments(snapshot, *clock_, agent, generation, reason);
}

base::Status EngineRecovery::trigger_delivery_failure(ManagerSnapshot& snapshot, std::uint64_t delivery_id) {
  return ManagerEngine::trigger_delivery_failure(snapshot, *clock_, delivery_id);
}

bool ManagerEngine::prune_inactive_agents(std::span<const AgentId> live_agents) {
  return manager::prune_inactive_agents(snapshot_, live_agents);
}

}  // namespace manager
