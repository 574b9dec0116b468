// The managers' tick: the store's acknowledgements, the provider events it applies, the walk over
// the manager roles, the dispatch gate, and the commit of what changed.

#include "manager_runtime/managers.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/trace.hpp"
#include "base/json/codec.hpp"
#include "manager_runtime/detail.hpp"

namespace manager_runtime {

namespace {

using manager::AgentId;
using manager::DeliveryKind;
using manager::DeliveryState;
using manager::ManagerRunState;
using detail::in_flight;
using detail::ready;
using detail::scope_workspace;
using detail::task_open;
using detail::unsettled;

}  // namespace

// One pass: acknowledgements first, then provider events, roles and the gate, with one save at the
// end. Work is marked Dispatching in the snapshot, but it reaches ready_deliveries_ or
// ready_launches_ only when the save holding that mark is acknowledged, so nothing is released for
// sending before the store has it.
void Managers::tick(std::uint64_t now) {
  if (!store_ || !engine_) return;
  take_acknowledgements();
  // At most one save is outstanding, and both ready lists must have been emptied before more work
  // is marked. A storage error stops the pass here too, though acknowledgements are still taken.
  if (saving_ || !storage_error_.empty() || !ready_deliveries_.empty() || !ready_launches_.empty()) return;
  apply_provider_events();
  if (!storage_error_.empty()) return;
  follow_up_launches();
  // The roles come before the gate, so the gate reads a snapshot that already holds their changes.
  // commit() is last so that one save carries the whole pass.
  walk_roles(now);
  gate_dispatch(now);
  admit_launches();
  commit();
}

void Managers::take_acknowledgements() {
  std::vector<manager_store::StoreAck> acks = std::move(pending_acks_);
  pending_acks_.clear();
  for (manager_store::StoreAck& ack : store_->poll()) acks.push_back(std::move(ack));
  for (manager_store::StoreAck& ack : acks) {
    // Only the sequence stored by commit() is accepted. saving_ is reset on a match, so a second
    // acknowledgement of the same number lands here as an error.
    if (!saving_ || ack.sequence != *saving_) {
      storage_error_ = std::string(unexpected_ack);
      continue;
    }
    saving_.reset();
    ++acknowledgements_;
    base::diag::trace("host: save done");
    // A failed save puts the engine back to the last acknowledged snapshot, which drops the
    // changes in that save and those made since. dirty_ is cleared because none of them is left to
    // write.
    if (!ack.outcome) {
      const std::string& error = ack.outcome.error();
      storage_error_ = fmt::format("Manager save failed; dispatch stopped: {}", error);
      gate_refusal_ = error;
      base::ignore(engine_->replace_snapshot(saved_));
      dirty_ = false;
      advance();
      continue;
    }
    // The size of what was written stands for the revision the commit was taken at.
    auto text = base::json::to_pretty(committed_);
    // saving_revision_ was taken at commit, as revision_ may have moved on while the save ran. The
    // size is 0 if the text could not be produced.
    saved_size_ = std::pair<std::uint64_t, std::uint64_t>(saving_revision_, text ? text->size() : 0);
    gate_refusal_.clear();
    manager::ManagerSnapshot previous = std::move(saved_);
    saved_ = committed_;
    committed_ = {};
    for (const manager::Delivery& delivery : saved_.deliveries) {
      if (delivery.state == DeliveryState::Dispatching) ready_deliveries_.push_back(delivery);
      if (delivery.state != DeliveryState::Cancelling) continue;
      const auto before = previous.delivery_index(delivery.id);
      // An interrupt is asked for only when the delivery has newly become Cancelling. If one save
      // shows it Dispatching and the next two Cancelling, the first of those two adds the target
      // and the second adds nothing.
      if (!before || previous.deliveries[*before].state != DeliveryState::Cancelling) {
        interrupts_.push_back(delivery.target_agent_id);
      }
    }
    for (const manager::LaunchIntent& launch : saved_.launches) {
      if (launch.state == DeliveryState::Dispatching) ready_launches_.emplace_back(launch.id, launch.effect);
    }
  }
}

// Applies events in arrival order, each against its own backup. When one fails, the snapshot goes
// back to just before it: earlier events keep their effect, the failed one is already off the
// queue, and later ones stay queued.
void Managers::apply_provider_events() {
  while (!provider_events_.empty()) {
    structured::StructuredEvent event = std::move(provider_events_.front());
    provider_events_.pop_front();
    manager::ManagerSnapshot backup = engine_->snapshot();
    auto changed = engine_->on_provider_event(event);
    if (!changed) {
      storage_error_ = changed.error();
      base::ignore(engine_->replace_snapshot(std::move(backup)));
      advance();
      return;
    }
    if (!*changed) continue;
    const auto* completed = std::get_if<structured::TurnCompleted>(&event.kind);
    // A turn this application started carries the delivery that started it as its correlation.
    if (completed && completed->correlation && engine_->snapshot().role_index(event.agent)) {
      finish_control(event);
    }
    settle();
  }
}

// Ends completed runs, raises scheduled checks and opens control turns. The loop runs over a copy
// because its body edits the managers, so role shows the state at the start of the walk, while s
// is fetched again for each role.
void Managers::walk_roles(std::uint64_t now) {
  const auto roles = engine_->snapshot().managers;
  for (const manager::ManagerRecord& role : roles) {
    const manager::ManagerSnapshot& s = engine_->snapshot();
    const bool unacknowledged = std::any_of(s.pending_events.begin(), s.pending_events.end(),
                                            [&](const manager::PendingManagerEvent& e) {
                                              return e.manager_id == role.agent_id && !e.acknowledged;
                                            });
    if (role.state == ManagerRunState::Running) {
      bool complete = false;
      // An OnDemand run ends once it has taken a turn and has nothing left to wait for. Without
      // the turns_this_run test, a run just started with no tasks could end before doing anything.
      if (role.policy.mode == manager::ManagerMode::OnDemand) {
        const bool open_run_task = std::any_of(role.run_task_ids.begin(), role.run_task_ids.end(), [&](auto id) {
          const manager::ManagedTask* task = s.find_task(id);
          return task && task_open(task->state);
        });
        // Launches are not filtered by role: a single queued or dispatching one keeps every
        // OnDemand run open.
        const bool launch_waiting = std::any_of(s.launches.begin(), s.launches.end(), [](const auto& l) {
          return l.state == DeliveryState::Queued || l.state == DeliveryState::Dispatching;
        });
        complete = !role.active_decision_id && role.turns_this_run > 0 && !open_run_task && !unacknowledged &&
                   !launch_waiting;
      } else if (role.policy.mode == manager::ManagerMode::UntilComplete) {
        // With no objective, or an id that finds no task, the run does not complete here. A
        // finished objective still waits for the role's events to be acknowledged.
        const manager::ManagedTask* objective =
            role.policy.objective_task_id ? s.find_task(*role.policy.objective_task_id) : nullptr;
        complete = !unacknowledged && objective && objective->state == manager::ManagedTaskState::Done;
      }
      if (complete) {
        base::ignore(engine_->set_manager_running(role.agent_id, false));
        if (const auto at = engine_->snapshot().role_index(role.agent_id)) {
          engine_->host_snapshot().managers.edit(*at).wake_on_report = true;
        }
        settle();
        continue;
      }
    }
    if (role.state != ManagerRunState::Running) continue;
    const manager::AgentRecord* own = s.find_agent(role.agent_id);
    if (!own || !ready(*own)) continue;
    // An unsettled delivery to this manager blocks a new control turn, unless a pending event
    // names it by delivery_id.
    const bool unexplained = std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const manager::Delivery& d) {
      if (d.target_agent_id != role.agent_id || !unsettled(d.state)) return false;
      return std::none_of(s.pending_events.begin(), s.pending_events.end(),
                          [&](const manager::PendingManagerEvent& e) { return e.delivery_id == d.id; });
    });
    if (unexplained) continue;
    if (role.policy.mode == manager::ManagerMode::AlwaysAvailable && role.policy.schedule_minutes &&
        *role.policy.schedule_minutes > 0) {
      // The summary carries the number of the schedule window and so doubles as the key against
      // raising it twice. With 15 minutes a window is 900 seconds: now from 9000 to 9899 gives
      // "Scheduled check 10", and 9900 gives 11. Acknowledged events still in the list count as
      // raised too.
      const std::string summary =
          fmt::format("Scheduled check {}", now / (std::uint64_t{*role.policy.schedule_minutes} * 60));
      const bool raised = std::any_of(s.pending_events.begin(), s.pending_events.end(), [&](const auto& e) {
        return e.manager_id == role.agent_id && e.summary == summary;
      });
      if (!raised) {
        base::ignore(engine_->enqueue_manager_event(role.agent_id, summary));
        settle();
      }
    }
    open_control_turn(role.agent_id, now);
  }
}

// Marks at most one delivery per ready agent. User instructions pass the pause, the hold and the
// turn budgets, but still wait for retry_after and for a delivery in flight. Control turns are not
// charged here, but must match the manager's current decision.
void Managers::gate_dispatch(std::uint64_t now) {
  const std::uint64_t minute = now / 60;
  const std::int64_t day = static_cast<std::int64_t>(now / 86400);
  const auto agents = engine_->snapshot().agents;
  for (const manager::AgentRecord& agent : agents) {
    if (!ready(agent)) continue;
    const manager::ManagerSnapshot& s = engine_->snapshot();
    const manager::Delivery* next = engine_->next_queued(agent.id);
    if (!next) continue;
    const std::vector<AgentId> managers = responsible(agent.workspace_id, agent.group_id, agent.id);
    // A manager that is not running holds the agents it governs, but not another manager's own
    // control turn: a room manager still answers while the workspace manager above it is paused.
    bool held = false;
    for (AgentId id : managers) {
      const auto at = s.role_index(id);
      if (!at || s.managers[*at].state == ManagerRunState::Running) continue;
      if (next->kind == DeliveryKind::Control && id != agent.id) continue;
      held = true;
    }
    if (next->retry_after > now) continue;
    // The set holds only agents whose latest observation reported dispatch as paused;
    // sync_with_retained() rebuilds it.
    if (observed_agents_.contains(agent.id.value) && next->kind != DeliveryKind::UserInstruction) continue;
    const bool busy = std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const manager::Delivery& d) {
      return d.target_agent_id == agent.id && in_flight(d.state);
    });
    if (busy) continue;
    if (held && next->kind != DeliveryKind::UserInstruction) continue;
    // A control payload is bound to a decision and a role revision, and both must equal the role's
    // present values. If they differ, or no binding can be read, the first delivery queued for the
    // agent is cancelled instead of dispatched.
    if (next->kind == DeliveryKind::Control) {
      const manager::Delivery* first = nullptr;
      for (const manager::Delivery& d : s.deliveries) {
        if (d.target_agent_id == agent.id && d.state == DeliveryState::Queued) {
          first = &d;
          break;
        }
      }
      const auto role_at = s.role_index(agent.id);
      const auto binding = first ? control_binding(first->payload) : std::nullopt;
      const bool bound = binding && role_at && s.managers[*role_at].active_decision_id &&
                         binding->first == *s.managers[*role_at].active_decision_id &&
                         binding->second == s.managers[*role_at].role_revision;
      if (!bound) {
        if (first) {
          const auto at = s.delivery_index(first->id);
          engine_->host_snapshot().deliveries.edit(*at).state = DeliveryState::Cancelled;
          settle();
        }
        continue;
      }
    } else if (next->kind != DeliveryKind::UserInstruction) {
      const DeliveryKind kind = next->kind;
      bool go = true;
      // This loop checks and the one after it charges, so a refusal by one manager leaves no turn
      // counted against another. Counters restart when the stored minute or day differs from the
      // current one.
      for (AgentId id : managers) {
        const auto at = engine_->snapshot().role_index(id);
        if (!at) continue;
        manager::ManagerRecord& role = engine_->host_snapshot().managers.edit(*at);
        if (role.minute_bucket != minute) {
          role.minute_bucket = minute;
          role.turns_this_minute = 0;
        }
        if (role.utc_day != day) {
          role.utc_day = day;
          role.turns_today = 0;
        }
        // Using up the run or daily allowance takes the role out of Running, which holds its
        // agents on later passes too. The per-minute limit only delays: with a limit of 3 and
        // three turns charged in minute 1501, a fourth can go once now reaches 90120.
        if (role.turns_this_run >= role.policy.max_turns_per_run ||
            role.turns_today >= role.policy.daily_turn_allowance) {
          role.state = ManagerRunState::NeedsAttention;
          settle();
          go = false;
          break;
        }
        if (role.turns_this_minute >= role.policy.max_turns_per_minute) {
          go = false;
          break;
        }
        // Counts the assignments in flight within the role's scope. The candidate is still queued
        // and not included: with a limit of 2, one in flight lets it pass and two hold it back.
        if (kind == DeliveryKind::Assignment) {
          const manager::ManagerSnapshot& view = engine_->snapshot();
          const auto* room = std::get_if<manager::GroupScope>(&role.scope);
          std::size_t assigned = 0;
          for (const manager::Delivery& d : view.deliveries) {
            if (d.kind != DeliveryKind::Assignment || !in_flight(d.state)) continue;
            const manager::AgentRecord* target = view.find_agent(d.target_agent_id);
            if (!target || target->workspace_id != scope_workspace(role.scope)) continue;
            if (room && (target->group_id != room->group_id ||
                         std::any_of(view.managers.begin(), view.managers.end(), [&](const auto& r) {
                           const auto* whole = std::get_if<manager::WorkspaceScope>(&r.scope);
                           return whole && r.agent_id == target->id && whole->workspace_id == room->workspace_id;
                         }))) {
              continue;
            }
            ++assigned;
          }
          if (assigned >= role.policy.max_active_workers) {
            go = false;
            break;
          }
        }
      }
      if (!go) continue;
      for (AgentId id : managers) {
        const auto at = engine_->snapshot().role_index(id);
        if (!at) continue;
        manager::ManagerRecord& role = engine_->host_snapshot().managers.edit(*at);
        role.turns_this_run = role.turns_this_run + 1;
        role.turns_this_minute = role.turns_this_minute + 1;
        role.turns_today = role.turns_today + 1;
      }
      settle();
    }
    auto marked = engine_->next_dispatch(agent.id);
    if (!marked) continue;
    // Stamps the delivery with the session and process generation the agent had when chosen,
    // before commit(), so that the save includes them.
    if (const auto at = engine_->snapshot().delivery_index(marked->id)) {
      manager::Delivery& delivery = engine_->host_snapshot().deliveries.edit(*at);
      delivery.session_id = agent.session_id;
      delivery.process_generation = agent.generation;
    }
    settle();
  }
}

void Managers::commit() {
  if (!dirty_) return;
  auto sequence = store_->commit(engine_->snapshot());
  if (!sequence) {
    storage_error_ = sequence.error();
    return;
  }
  base::diag::trace("host: save started");
  // The engine may change while the save runs, so this copy, not the live snapshot, becomes saved_
  // on success.
  committed_ = engine_->snapshot();
  saving_ = *sequence;
  saving_revision_ = revision_;
  dirty_ = false;
}

}  // namespace manager_runtime
