// The frame's traffic through the managers: events from the providers, the groups, deliveries for
// the user and across handoffs, and what became of each send.

#include "manager_runtime/managers.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "manager_runtime/detail.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace manager_runtime {

namespace {

using manager::AgentId;
using manager::DeliveryState;
using manager::ManagerRunState;
using detail::saturating_add;

}  // namespace

// Queues a provider event for the next tick that gets as far as apply_provider_events(). Other
// kinds are dropped before the capacity check, so they cannot fill the queue. When the queue is
// full the event is lost and the storage error stops the ticks, so that decisions are not made on
// an incomplete history.
void Managers::event(AgentId agent, std::uint64_t generation, const structured::ProviderEvent& event) {
  const std::size_t kind = structured::kind_number(event.kind);
  if (kind != 1 && kind != 11 && kind != 13) return;
  if (provider_events_.size() >= max_provider_events) {
    storage_error_ = std::string(event_capacity_reached);
    return;
  }
  structured::StructuredEvent copy;
  copy.turn = event.turn;
  copy.session = event.session;
  copy.kind = event.kind;
  copy.agent = agent;
  copy.generation = generation;
  provider_events_.push_back(std::move(copy));
}

// Brings the engine's agents in line with what is observed now. The set of paused agents is
// rebuilt before the health check, so it follows the observations even while storage has failed.
void Managers::sync_with_retained(const std::vector<agent_status::AgentObservation>& observations,
                                  const std::set<std::uint64_t>& retained) {
  observed_agents_.clear();
  for (const agent_status::AgentObservation& observation : observations) {
    if (observation.dispatch_paused.value_or(false)) observed_agents_.insert(observation.agent_id.value);
  }
  if (!storage_healthy() || !engine_) return;
  const auto records = engine_->snapshot().agents;
  for (const manager::AgentRecord& record : records) {
    const bool observed = std::any_of(observations.begin(), observations.end(),
                                      [&](const auto& o) { return o.agent_id == record.id; });
    // With a status revision of 0 the active flag decides; with any other revision the phase does.
    const bool live = record.status.status_revision == 0 ? record.active
                                                  : record.status.phase != agent_status::AgentPhase::Stopped &&
                                                        record.status.phase != agent_status::AgentPhase::SessionLost;
    if (observed || !live) continue;
    // An agent that counts as live but is no longer observed gets a Closed event made up here,
    // passed through event() like one from its provider. Being in retained does not prevent this;
    // it only protects the record from the pruning below.
    structured::ProviderEvent closed;
    closed.kind = structured::Closed{"Agent removed from the deskloom"};
    closed.session = record.session_id;
    event(record.id, record.generation, closed);
  }
  std::vector<AgentId> keep;
  for (const auto& o : observations) keep.push_back(o.agent_id);
  for (std::uint64_t id : retained) keep.push_back(AgentId(id));
  if (engine_->prune_inactive_agents(keep)) settle();
  for (const agent_status::AgentObservation& observation : observations) {
    // The first observation that fails ends the loop; those before it stay applied.
    auto changed = engine_->observe_agent(observation);
    if (!changed) {
      storage_error_ = changed.error();
      return;
    }
    if (*changed) settle();
  }
}

void Managers::sync_groups(const std::vector<manager::GroupRecord>& groups) {
  if (!storage_healthy() || !engine_) return;
  const manager::ManagerSnapshot& s = engine_->snapshot();
  // Unchanged groups return early, so repeated calls with the same list cause no settling. The
  // sizes are compared first because std::equal reads as many elements from s.groups as groups
  // has.
  if (s.groups.size() == groups.size() && std::equal(groups.begin(), groups.end(), s.groups.begin())) return;
  manager::ManagerSnapshot& edit = engine_->host_snapshot();
  edit.groups = manager::SharedList<manager::GroupRecord>(groups);
  for (std::size_t i = 0; i < edit.managers.size(); ++i) {
    const auto* room = std::get_if<manager::GroupScope>(&edit.managers[i].scope);
    if (!room) continue;
    const bool listed = std::any_of(groups.begin(), groups.end(), [&](const manager::GroupRecord& g) {
      return g.id == room->group_id && g.workspace_id == room->workspace_id;
    });
    if (listed) continue;
    // The room this role managed is gone, so the role leaves Running and loses its decision. A
    // control turn still queued for that decision then no longer matches in gate_dispatch().
    // Workspace roles are not touched.
    manager::ManagerRecord& role = edit.managers.edit(i);
    role.state = ManagerRunState::NeedsAttention;
    role.active_decision_id.reset();
  }
  settle();
}

base::Result<std::string> Managers::queue_user_bound(AgentId agent, std::string text) {
  // The lambda moves text away, so it is good for one call only.
  return edit([&](manager::ManagerEngine& engine) {
    return workspace_commands::queue_human_message_bound(engine, agent, std::move(text));
  });
}

void Managers::handoffs(std::uint64_t now, std::span<const manager::WorkspaceGraph> graphs) {
  if (!storage_healthy() || !engine_ || now == handoff_stamp_) return;
  // The stamp is stored before the check for work, so calls with the same now do this at most
  // once, whether or not anything needed reconciling or the attempt failed.
  handoff_stamp_ = now;
  if (!engine_->handoffs_need_reconcile(graphs)) return;
  auto reconciled = edit([&](manager::ManagerEngine& engine) { return engine.reconcile_handoffs(graphs); });
  if (!reconciled) storage_error_ = "Automatic handoff: " + reconciled.error();
}

void Managers::launch_setup_failures(
    const std::function<std::optional<std::string>(manager::AgentId)>& setup_error) {
  if (!storage_healthy() || !engine_) return;
  std::vector<std::pair<std::uint64_t, std::string>> failed;
  for (const manager::LaunchIntent& launch : engine_->snapshot().launches) {
    // Picks finished launches that have an agent but whose assignment is not yet complete. Setting
    // assignment_complete below takes a launch out of this selection, so its requester is not told
    // again on the next call.
    if (launch.state != DeliveryState::Finished || launch.assignment_complete || !launch.agent_id) continue;
    if (auto error = setup_error(*launch.agent_id)) failed.emplace_back(launch.id, std::move(*error));
  }
  if (failed.empty()) return;
  // The failures were gathered first, so setup_error is not called inside the edit. An event that
  // cannot be queued ends the edit with an error, leaving the remaining launches unvisited.
  base::ignore(edit([&](manager::ManagerEngine& engine) -> base::Status {
    manager::ManagerSnapshot& s = engine.host_snapshot();
    for (const auto& [id, error] : failed) {
      for (std::size_t i = 0; i < s.launches.size(); ++i) {
        if (s.launches[i].id != id) continue;
        manager::LaunchIntent& launch = s.launches.edit(i);
        launch.error = "Provider setup failed; initial prompt not sent: " + error;
        launch.assignment_complete = true;
        const std::optional<AgentId> requester = launch.requested_by;
        if (requester) {
          auto told = engine.enqueue_manager_event(
              *requester, fmt::format("Launch {}: provider setup failed; initial prompt not sent: {}", id, error));
          if (!told) return base::fail(std::move(told).error());
        }
        break;
      }
    }
    return base::ok();
  }));
}

// Drops the string that queue_user_bound() returns and keeps only success or the error.
base::Status Managers::queue_user(AgentId agent, std::string text) {
  auto queued = queue_user_bound(agent, std::move(text));
  if (!queued) return base::fail(std::move(queued).error());
  return base::ok();
}

// Records the outcome of a send. On success the local turn id is stored as decimal text, so 42
// becomes "42". Unlike not_sent(), a failure here does not put the delivery back in the queue.
void Managers::sent(std::uint64_t delivery_id, const base::Result<structured::LocalTurnId>& result) {
  if (!engine_) return;
  base::Status recorded = result ? engine_->mark_sent(delivery_id, std::to_string(result->value))
                                 : engine_->mark_dispatch_failure(delivery_id, result.error(), true);
  if (!recorded) storage_error_ = recorded.error();
  settle();
}

// Returns true when the delivery was queued again and false when it was given up. A retry goes
// back through the gate and needs a new save and acknowledgement before it is released again.
bool Managers::not_sent(std::uint64_t delivery_id, const std::string& text, bool retryable, std::uint64_t now) {
  if (!engine_) return false;
  const manager::ManagerSnapshot& s = engine_->snapshot();
  const auto at = s.delivery_index(delivery_id);
  if (retryable && at) {
    const manager::Delivery& delivery = s.deliveries[*at];
    // The limit is 2 unless a governing role lowers it; the first such role in list order decides.
    // A policy of 5 still gives 2, and a policy of 0 turns retries off.
    std::uint32_t limit = 2;
    const manager::AgentRecord* target = s.find_agent(delivery.target_agent_id);
    if (target) {
      for (const manager::ManagerRecord& role : s.managers) {
        bool governs = false;
        if (const auto* room = std::get_if<manager::GroupScope>(&role.scope)) {
          const bool target_is_workspace_manager =
              std::any_of(s.managers.begin(), s.managers.end(), [&](const manager::ManagerRecord& r) {
                const auto* whole = std::get_if<manager::WorkspaceScope>(&r.scope);
                return whole && r.agent_id == target->id && whole->workspace_id == target->workspace_id;
              });
          governs = room->workspace_id == target->workspace_id && room->group_id == target->group_id &&
                    !target_is_workspace_manager;
        } else {
          const auto& whole = std::get<manager::WorkspaceScope>(role.scope);
          const manager::AgentRecord* own = s.find_agent(role.agent_id);
          governs = whole.workspace_id == target->workspace_id && own && own->is_active() && own->session_id;
        }
        if (governs) {
          limit = std::min<std::uint32_t>(role.policy.retry_attempts, 2);
          break;
        }
      }
    }
    // With a limit of 2, the first failure waits 1 second, the second waits 5, and the third finds
    // unsent_retries at 2 and falls through to the final failure. A delivery that is no longer
    // Dispatching is not queued again.
    if (delivery.state == DeliveryState::Dispatching && delivery.unsent_retries < limit) {
      const std::uint64_t delay = delivery.unsent_retries == 0 ? 1 : 5;
      manager::Delivery& edit = engine_->host_snapshot().deliveries.edit(*at);
      edit.unsent_retries = static_cast<std::uint8_t>(edit.unsent_retries + 1);
      // Saturates because a sum that wrapped round would be a small number, which the gate would
      // take as already due.
      edit.retry_after = saturating_add(now, delay);
      edit.state = DeliveryState::Queued;
      edit.last_error = fmt::format("Not sent; retrying in {}s: {}", delay, text);
      settle();
      return true;
    }
  }
  if (auto failed = engine_->mark_unsent_failure(delivery_id, text); !failed) storage_error_ = failed.error();
  settle();
  return false;
}

}  // namespace manager_runtime
