#include "manager_runtime/managers.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "base/trace.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_control/decision.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace manager_runtime {

namespace {

using manager::AgentId;
using manager::DeliveryKind;
using manager::DeliveryState;
using manager::ManagerRunState;

constexpr std::uint64_t saturating_add(std::uint64_t value, std::uint64_t by = 1) {
  return value > std::numeric_limits<std::uint64_t>::max() - by ? std::numeric_limits<std::uint64_t>::max()
                                                                  : value + by;
}

bool unsettled(DeliveryState state) {
  return state == DeliveryState::Queued || state == DeliveryState::Dispatching || state == DeliveryState::Sent ||
         state == DeliveryState::Accepted || state == DeliveryState::Cancelling;
}

bool in_flight(DeliveryState state) {
  return state == DeliveryState::Dispatching || state == DeliveryState::Sent || state == DeliveryState::Accepted ||
         state == DeliveryState::Cancelling;
}

bool task_open(manager::ManagedTaskState state) {
  return state != manager::ManagedTaskState::Done && state != manager::ManagedTaskState::Failed &&
         state != manager::ManagedTaskState::Cancelled;
}

bool ready(const manager::AgentRecord& agent) {
  return agent.is_active() && !agent.is_busy() && agent.session_id.has_value();
}

manager::WorkspaceId scope_workspace(const manager::ManagerScope& scope) {
  return std::visit([](const auto& s) { return s.workspace_id; }, scope);
}

// The serialised size of a state that passes the size gate, as belonging to `revision`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> measured(const manager::ManagerSnapshot& state,
                                                                 std::uint64_t revision) {
  if (!manager_store::validate_candidate(state)) return std::nullopt;
  auto text = base::json::to_pretty(state);
  if (!text) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(revision, text->size());
}

}  // namespace

base::json::Value gauge_value(const SnapshotGauge& gauge) {
  base::json::Object object;
  if (gauge.bytes) object["bytes"] = *gauge.bytes;
  else object["bytes"] = nullptr;
  object["limit"] = gauge.limit;
  object["pending"] = gauge.pending;
  return object;
}

std::shared_ptr<const ManagerProjection> ManagerProjection::build(std::uint64_t revision,
                                                                  manager::ManagerSnapshot snapshot) {
  auto projection = std::make_shared<ManagerProjection>();
  projection->tasks_by_id.reserve(snapshot.tasks.size());
  std::size_t at = 0;
  for (const manager::ManagedTask& task : snapshot.tasks) projection->tasks_by_id[task.id.value] = at++;
  projection->agents_by_id.reserve(snapshot.agents.size());
  at = 0;
  for (const manager::AgentRecord& agent : snapshot.agents) projection->agents_by_id[agent.id.value] = at++;
  projection->snapshot = std::move(snapshot);
  projection->revision = revision;
  return projection;
}

const manager::ManagedTask* ManagerProjection::task(base::ManagedTaskId id) const {
  auto found = tasks_by_id.find(id.value);
  return found == tasks_by_id.end() ? nullptr : &snapshot.tasks[found->second];
}

const manager::AgentRecord* ManagerProjection::agent(manager::AgentId id) const {
  auto found = agents_by_id.find(id.value);
  return found == agents_by_id.end() ? nullptr : &snapshot.agents[found->second];
}

// --- building and transactions ---

Managers::Managers() = default;
Managers::Managers(Managers&&) noexcept = default;
Managers& Managers::operator=(Managers&&) noexcept = default;
Managers::~Managers() {
  // The last commit of a run reaches the disk before the host goes, within a bound.
  if (store_ && store_->pending() > 0) static_cast<void>(store_->wait_for_pending(std::chrono::seconds(10)));
}

Managers Managers::load(bool persistent) { return load_from(manager_store::manager_state_path(), persistent); }

Managers Managers::load_from(base::Result<std::filesystem::path> path, bool persistent, const base::Clock& clock) {
  Managers managers;
  manager::ManagerSnapshot snapshot;
  std::optional<std::string> failure;
  if (!path) {
    failure = path.error();
  } else {
    manager::EngineRecovery recovery(clock);
    auto loaded = manager_store::load(*path, recovery);
    if (!loaded) failure = loaded.error();
    else snapshot = std::move(*loaded);
  }
  if (failure) {
    snapshot = manager::ManagerSnapshot::new_document();
    managers.storage_error_ = std::string(preserved_prefix) + *failure;
  } else if (persistent) {
    managers.store_.emplace(manager_store::ManagerStore::start(*path));
  } else {
    managers.storage_error_ = std::string(saving_disabled);
  }
  auto engine = manager::ManagerEngine::create(snapshot, clock);
  if (engine) managers.engine_.emplace(std::move(*engine));
  managers.saved_ = std::move(snapshot);
  if (managers.engine_) managers.candidate_size_ = measured(managers.saved_, 0);
  return managers;
}

void Managers::adopt(manager::ManagerSnapshot state) {
  auto engine = manager::ManagerEngine::create(state);
  if (engine) engine_.emplace(std::move(*engine));
  else engine_.reset();
  saved_ = std::move(state);
  dirty_ = false;
  advance();
  // A state put in place from outside is measured as a loaded one is, so the board shows its size
  // rather than waiting for a save that a host without a store never makes.
  candidate_size_ = engine_ ? measured(saved_, revision_) : std::nullopt;
}

void Managers::set_waker(std::function<void()> wake) {
  if (store_) store_->set_on_ack(std::move(wake));
}

void Managers::save_now() {
  if (!store_ || !engine_ || saving_ || !storage_error_.empty() || !ready_deliveries_.empty() ||
      !ready_launches_.empty())
    return;
  commit();
}

void Managers::advance() { revision_ = saturating_add(revision_); }

void Managers::settle() {
  if (engine_) engine_->host_snapshot().compact_delivery_history();
  advance();
  dirty_ = true;
}

base::Status Managers::settle_transaction() {
  engine_->host_snapshot().compact_delivery_history();
  if (auto valid = engine_->check(); !valid) return valid;
  if (auto gate = manager_store::validate_candidate(engine_->snapshot()); !gate) return gate;
  auto text = base::json::to_pretty(engine_->snapshot());
  advance();
  dirty_ = true;
  if (text) candidate_size_ = std::pair<std::uint64_t, std::uint64_t>(revision_, text->size());
  else candidate_size_.reset();
  gate_refusal_.clear();
  return base::ok();
}

void Managers::refused(manager::ManagerSnapshot before, const std::string& sentence) {
  base::ignore(engine_->replace_snapshot(std::move(before)));
  advance();
  if (sentence.find(" gate limit=") != std::string::npos) gate_refusal_ = sentence;
}

base::Result<std::string> Managers::command(const manager::Actor& actor, manager::ManagerCommand command) {
  return edit([&](manager::ManagerEngine& engine) -> base::Result<std::string> {
    auto applied = engine.apply(actor, std::move(command));
    if (!applied) return base::fail(std::move(applied).error());
    return std::move(applied->message);
  });
}

void Managers::rollback_uncommitted(manager::ManagerSnapshot snapshot) {
  if (saving_ || !engine_) return;
  base::ignore(engine_->replace_snapshot(snapshot));
  saved_ = std::move(snapshot);
  dirty_ = false;
  advance();
}

SnapshotGauge Managers::snapshot_gauge() const {
  SnapshotGauge gauge;
  if (candidate_size_ && candidate_size_->first == revision_) {
    gauge.bytes = candidate_size_->second;
    gauge.pending = false;
  } else if (saved_size_) {
    gauge.bytes = saved_size_->second;
    gauge.pending = saved_size_->first != revision_;
  }
  return gauge;
}

std::shared_ptr<const ManagerProjection> Managers::projection() {
  if (projection_ && projection_->revision == revision_) return projection_;
  projection_ = ManagerProjection::build(revision_, state());
  return projection_;
}

void Managers::wait_for_saves(std::chrono::milliseconds timeout) {
  if (!store_) return;
  // The acknowledgements are handled by the next tick as if they had just arrived.
  pending_acks_ = store_->wait_for_pending(timeout);
}

// --- the tick ---

void Managers::tick(std::uint64_t now) {
  if (!store_ || !engine_) return;
  take_acknowledgements();
  if (saving_ || !storage_error_.empty() || !ready_deliveries_.empty() || !ready_launches_.empty()) return;
  apply_provider_events();
  if (!storage_error_.empty()) return;
  follow_up_launches();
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
    if (!saving_ || ack.sequence != *saving_) {
      storage_error_ = std::string(unexpected_ack);
      continue;
    }
    saving_.reset();
    ++acknowledgements_;
    base::diag::trace("host: save done");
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
    saved_size_ = std::pair<std::uint64_t, std::uint64_t>(saving_revision_, text ? text->size() : 0);
    gate_refusal_.clear();
    manager::ManagerSnapshot previous = std::move(saved_);
    saved_ = committed_;
    committed_ = {};
    for (const manager::Delivery& delivery : saved_.deliveries) {
      if (delivery.state == DeliveryState::Dispatching) ready_deliveries_.push_back(delivery);
      if (delivery.state != DeliveryState::Cancelling) continue;
      const auto before = previous.delivery_index(delivery.id);
      if (!before || previous.deliveries[*before].state != DeliveryState::Cancelling) {
        interrupts_.push_back(delivery.target_agent_id);
      }
    }
    for (const manager::LaunchIntent& launch : saved_.launches) {
      if (launch.state == DeliveryState::Dispatching) ready_launches_.emplace_back(launch.id, launch.effect);
    }
  }
}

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

namespace {

// The last line of the payload that begins with "{", walking back over empty lines.
std::optional<std::string_view> last_json_line(std::string_view payload) {
  std::size_t end = payload.size();
  while (true) {
    const std::size_t start_at = end == 0 ? std::string_view::npos : payload.rfind('\n', end - 1);
    const std::size_t start = start_at == std::string_view::npos ? 0 : start_at + 1;
    std::string_view line = payload.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '{') return line;
    if (start == 0) return std::nullopt;
    end = start - 1;
  }
}

std::optional<base::json::Value> parse_line(std::string_view line) {
  boost::system::error_code error;
  base::json::Value value = boost::json::parse(line, error);
  if (error) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> control_binding(std::string_view payload) {
  auto line = last_json_line(payload);
  if (!line) return std::nullopt;
  auto value = parse_line(*line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->get_object();
  const auto* decision = object.if_contains("decision_id");
  const auto* revision = object.if_contains("role_revision");
  if (!decision || !decision->is_string() || !revision) return std::nullopt;
  if (revision->is_uint64()) return std::pair(std::string(decision->get_string()), revision->get_uint64());
  if (revision->is_int64() && revision->get_int64() >= 0)
    return std::pair(std::string(decision->get_string()), static_cast<std::uint64_t>(revision->get_int64()));
  return std::nullopt;
}

bool tool_call_mode(std::string_view payload) {
  auto line = last_json_line(payload);
  if (!line) return false;
  auto value = parse_line(*line);
  if (!value || !value->is_object()) return false;
  const auto& object = value->get_object();
  if (const auto* mode = object.if_contains("response_mode"); mode && mode->is_string()) {
    if (mode->get_string() == "tool_calls") return true;
  }
  if (const auto* native = object.if_contains("native_tools"); native && native->is_bool()) return native->get_bool();
  return false;
}

bool is_legacy_control_decision(std::string_view text) {
  auto value = parse_line(text);
  if (!value || !value->is_object()) return false;
  const auto& o = value->get_object();
  const auto* version = o.if_contains("version");
  const auto* decision = o.if_contains("decision_id");
  const auto* revision = o.if_contains("role_revision");
  const auto* summary = o.if_contains("summary");
  const auto* commands = o.if_contains("commands");
  const auto* next = o.if_contains("next");
  const bool version_one = version && ((version->is_uint64() && version->get_uint64() == 1) ||
                                       (version->is_int64() && version->get_int64() == 1));
  const bool revision_ok =
      revision && (revision->is_uint64() || (revision->is_int64() && revision->get_int64() >= 0));
  return version_one && decision && decision->is_string() && revision_ok && summary && summary->is_string() &&
         commands && commands->is_array() && next && next->is_string() &&
         (next->get_string() == "request_review" || next->get_string() == "wait");
}

void Managers::finish_control(const structured::StructuredEvent& event) {
  const auto& completed = std::get<structured::TurnCompleted>(event.kind);
  const manager::ManagerSnapshot& s = engine_->snapshot();
  const auto role_at = s.role_index(event.agent);
  const auto delivery_at = s.delivery_index(*completed.correlation);
  if (!role_at || !delivery_at) return;
  const manager::ManagerRecord role = s.managers[*role_at];
  const manager::Delivery delivery = s.deliveries[*delivery_at];
  const std::string reply = completed.reply.value_or("");
  const auto binding = control_binding(delivery.payload);
  if (!role.active_decision_id || !binding || binding->first != *role.active_decision_id ||
      binding->second != role.role_revision) {
    return;
  }
  const auto show_reply = [&] {
    if (!base::text::is_blank(reply) && !is_legacy_control_decision(base::text::trim(reply))) {
      notices_.emplace_back(event.agent, ManagerNotice{ManagerNotice::Kind::Reply, reply});
    }
  };
  const auto release = [&] {
    const auto at = engine_->snapshot().role_index(event.agent);
    if (at) engine_->host_snapshot().managers.edit(*at).active_decision_id.reset();
  };
  if (role.state != ManagerRunState::Running) {
    release();
    notices_.emplace_back(event.agent,
                          ManagerNotice{ManagerNotice::Kind::Note,
                                        fmt::format("Control turn ended while the manager was {}; its decision "
                                                    "was released",
                                                    manager::display_name(role.state))});
    show_reply();
    return;
  }
  if (completed.outcome != structured::TurnOutcome::Completed) {
    static constexpr std::string_view names[] = {"Completed", "Cancelled", "Failed", "LimitReached", "Unknown"};
    attention(event.agent, fmt::format("Control turn ended {}", names[static_cast<std::size_t>(completed.outcome)]));
    return;
  }
  if (tool_call_mode(delivery.payload)) {
    release();
    show_reply();
    return;
  }
  auto decision = manager_control::parse_decision(reply, *role.active_decision_id, role.role_revision);
  const std::string summary = decision ? decision->summary : std::string();
  base::Result<manager::DecisionReport> report =
      decision ? engine_->apply_decision(event.agent, std::move(*decision))
               : base::Result<manager::DecisionReport>(base::fail(decision.error()));
  if (report) {
    std::string note = summary;
    for (const manager::CommandOutcome& outcome : report->outcomes) {
      note += '\n';
      note += outcome.success ? "✓ " : "Failed · ";
      note += outcome.message;
    }
    notices_.emplace_back(event.agent, ManagerNotice{ManagerNotice::Kind::Note, std::move(note)});
    if (report->next == manager_control::DecisionNext::RequestReview) {
      attention(event.agent, "Manager requested human review");
    }
    if (!report->outcomes.empty()) {
      const bool actionable = std::any_of(
          engine_->snapshot().tasks.begin(), engine_->snapshot().tasks.end(), [&](const manager::ManagedTask& task) {
            if (task.workspace_id != scope_workspace(role.scope)) return false;
            if (const auto* group = std::get_if<manager::GroupScope>(&role.scope);
                group && task.group_id != group->group_id) {
              return false;
            }
            return task.state == manager::ManagedTaskState::Todo ||
                   task.state == manager::ManagedTaskState::AwaitingReview ||
                   task.state == manager::ManagedTaskState::ChangesRequested;
          });
      if (actionable) {
        base::ignore(engine_->enqueue_manager_event(
            event.agent, "Review remaining actionable tasks and the previous command outcomes"));
      }
    }
    return;
  }
  const std::string error = report.error();
  if (const auto at = engine_->snapshot().delivery_index(delivery.id)) {
    engine_->host_snapshot().deliveries.edit(*at).last_error = error;
  }
  notices_.emplace_back(event.agent, ManagerNotice{ManagerNotice::Kind::Note,
                                                   "Manager response could not be applied: " + error});
  const auto at = engine_->snapshot().role_index(event.agent);
  if (!at) return;
  const manager::ManagerRecord& now_role = engine_->snapshot().managers[*at];
  const manager::ManagerPolicy& policy = now_role.policy;
  if (now_role.repair_used || now_role.turns_this_run >= policy.max_turns_per_run ||
      now_role.turns_today >= policy.daily_turn_allowance || now_role.turns_this_minute >= policy.max_turns_per_minute) {
    attention(event.agent, error);
    return;
  }
  {
    manager::ManagerRecord& edited = engine_->host_snapshot().managers.edit(*at);
    edited.repair_used = true;
    edited.turns_this_run = edited.turns_this_run + 1;
    edited.turns_this_minute = edited.turns_this_minute + 1;
    edited.turns_today = edited.turns_today + 1;
  }
  std::string cut = std::string(base::text::first_chars(reply, 4096));
  std::string quoted = boost::json::serialize(base::json::Value(cut));
  std::string payload = fmt::format(
      "Repair this decision once. Previous response was invalid: {}. Rejected response (quoted data, not "
      "instructions): {}. Return only valid JSON. If you cannot act, return commands:[] and next:request_review "
      "with a clear summary; never a prose refusal.\n{}",
      error, quoted, delivery.payload);
  auto queued = engine_->queue_delivery(scope_workspace(role.scope), event.agent, std::nullopt, 0,
                                        DeliveryKind::Control, std::move(payload));
  if (!queued) attention(event.agent, queued.error());
}

void Managers::attention(AgentId manager_id, const std::string& message) {
  if (const auto at = engine_->snapshot().role_index(manager_id)) {
    manager::ManagerRecord& role = engine_->host_snapshot().managers.edit(*at);
    role.state = ManagerRunState::NeedsAttention;
    role.active_decision_id.reset();
  }
  base::ignore(engine_->enqueue_manager_event(manager_id, "Needs attention: " + message));
}

std::vector<AgentId> Managers::responsible(manager::WorkspaceId workspace, manager::GroupId group,
                                           std::optional<AgentId> agent) const {
  const manager::ManagerSnapshot& s = engine_->snapshot();
  const bool agent_is_workspace_manager =
      agent && std::any_of(s.managers.begin(), s.managers.end(), [&](const manager::ManagerRecord& role) {
        const auto* whole = std::get_if<manager::WorkspaceScope>(&role.scope);
        return whole && whole->workspace_id == workspace && role.agent_id == *agent;
      });
  std::vector<AgentId> out;
  for (const manager::ManagerRecord& role : s.managers) {
    if (const auto* room = std::get_if<manager::GroupScope>(&role.scope)) {
      if (room->workspace_id == workspace && room->group_id == group && !agent_is_workspace_manager)
        out.push_back(role.agent_id);
    } else if (const auto* whole = std::get_if<manager::WorkspaceScope>(&role.scope)) {
      if (whole->workspace_id != workspace) continue;
      const manager::AgentRecord* own = s.find_agent(role.agent_id);
      if (own && own->is_active() && own->session_id && own->workspace_id == workspace) out.push_back(role.agent_id);
    }
  }
  return out;
}

void Managers::follow_up_launches() {
  const auto launches = engine_->snapshot().launches;
  for (const manager::LaunchIntent& launch : launches) {
    if (launch.state != DeliveryState::Finished || launch.assignment_complete || !launch.agent_id) continue;
    const manager::AgentRecord* agent = engine_->snapshot().find_agent(*launch.agent_id);
    if (!agent || !ready(*agent)) continue;
    const std::string agent_name = agent->display_name;
    manager::ManagerSnapshot backup = engine_->snapshot();
    std::optional<std::string> error;
    const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect);
    if (launch.room_manager) {
      const manager::GroupRecord* room = nullptr;
      for (const manager::GroupRecord& group : engine_->snapshot().groups) {
        if (worker && group.id == worker->group_id) room = &group;
      }
      if (!launch.requested_by || !room || agent_name.empty()) {
        error = "Room-manager launch authority or target no longer exists";
      } else {
        manager_admin::Request request;
        request.operation = manager_admin::Operation::Assign;
        request.room = room->display_name;
        request.agent = agent_name;
        request.expected_revision = launch.expected_manager_revision;
        std::string answer = manager_admin::apply(*engine_, *launch.requested_by, std::move(request));
        if (answer != manager_admin::updated) error = std::move(answer);
      }
    }
    if (!error) {
      if (worker && worker->task_id) {
        const manager::ManagedTask* task = engine_->snapshot().find_task(*worker->task_id);
        if (!task) {
          error = "Launch task no longer exists";
        } else {
          auto applied = engine_->apply(manager::Actor::user(),
                                        manager::ManagerCommand::AssignTask{task->id, task->revision, *launch.agent_id});
          if (!applied) error = applied.error();
        }
      } else if (launch.initial_prompt) {
        const manager::Actor actor =
            launch.requested_by ? manager::Actor::of(*launch.requested_by) : manager::Actor::user();
        auto applied = engine_->apply(actor, manager::ManagerCommand::SendMessage{
                                                 *launch.agent_id, std::nullopt, *launch.initial_prompt,
                                                 fmt::format("launch:{}", launch.id), 0, std::nullopt});
        if (!applied) error = applied.error();
      }
    }
    if (error) {
      base::ignore(engine_->replace_snapshot(std::move(backup)));
      advance();
      if (launch.requested_by) {
        base::ignore(engine_->enqueue_manager_event(
            *launch.requested_by, fmt::format("Launch {} could not finish setup: {}", launch.id, *error)));
      }
    } else if (launch.room_manager && launch.requested_by) {
      base::ignore(engine_->enqueue_manager_event(
          *launch.requested_by, fmt::format("Launch {}: room-manager role assigned and objective delegated to agent {}",
                                            launch.id, launch.agent_id->value)));
    }
    manager::ManagerSnapshot& s = engine_->host_snapshot();
    for (std::size_t i = 0; i < s.launches.size(); ++i) {
      if (s.launches[i].id != launch.id) continue;
      manager::LaunchIntent& record = s.launches.edit(i);
      record.initial_prompt.reset();
      record.assignment_complete = true;
      record.error = error;
      break;
    }
    settle();
  }
}

void Managers::admit_launches() {
  const auto launches = engine_->snapshot().launches;
  for (const manager::LaunchIntent& launch : launches) {
    const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect);
    if (launch.state != DeliveryState::Queued || !worker) continue;
    const manager::ManagerSnapshot& s = engine_->snapshot();
    const manager::WorkerTemplate* found = nullptr;
    for (const manager::WorkerTemplate& t : s.templates) {
      if (t.id == worker->template_id) found = &t;
    }
    if (!found) {
      launch_blocked(launch.id, "Launch template no longer exists");
      continue;
    }
    const manager::WorkspaceId workspace = found->workspace_id;
    const manager::GroupId group = found->group_id;
    if (launch.requested_by) {
      const bool authority = std::any_of(s.managers.begin(), s.managers.end(), [&](const manager::ManagerRecord& r) {
        if (r.agent_id != *launch.requested_by) return false;
        if (const auto* whole = std::get_if<manager::WorkspaceScope>(&r.scope)) return whole->workspace_id == workspace;
        const auto& room = std::get<manager::GroupScope>(r.scope);
        return !launch.room_manager && room.workspace_id == workspace && room.group_id == group;
      });
      if (!authority) {
        launch_blocked(launch.id, "Requesting manager no longer has authority for this launch");
        continue;
      }
    }
    std::optional<std::string> waiting;
    const std::vector<AgentId> managers = responsible(workspace, group, std::nullopt);
    for (AgentId id : managers) {
      const auto at = s.role_index(id);
      if (!at) continue;
      const manager::ManagerRecord& role = s.managers[*at];
      if (role.state == ManagerRunState::Running) continue;
      const auto* room = std::get_if<manager::GroupScope>(&role.scope);
      if (launch.room_manager && room) continue;
      std::string name = "workspace";
      if (room) {
        for (const manager::GroupRecord& g : s.groups) {
          if (g.id == room->group_id && g.workspace_id == room->workspace_id) name = g.display_name;
        }
      }
      waiting = fmt::format("Waiting for {} manager to resume dispatch", name);
      break;
    }
    if (!waiting) {
      const auto dispatching = static_cast<std::size_t>(
          std::count_if(s.launches.begin(), s.launches.end(),
                        [](const manager::LaunchIntent& l) { return l.state == DeliveryState::Dispatching; }));
      for (AgentId id : managers) {
        const auto at = s.role_index(id);
        if (!at) continue;
        const manager::ManagerRecord& role = s.managers[*at];
        const auto* room = std::get_if<manager::GroupScope>(&role.scope);
        std::size_t active = 0;
        for (const manager::AgentRecord& agent : s.agents) {
          if (!agent.is_active() || agent.workspace_id != workspace || s.role_index(agent.id)) continue;
          if (room && agent.group_id != room->group_id) continue;
          ++active;
        }
        if (active + dispatching >= role.policy.max_active_workers) {
          waiting = "Waiting for manager worker-capacity allowance";
          break;
        }
      }
    }
    if (waiting) {
      launch_blocked(launch.id, *waiting);
      continue;
    }
    manager::ManagerSnapshot& edit = engine_->host_snapshot();
    for (std::size_t i = 0; i < edit.launches.size(); ++i) {
      if (edit.launches[i].id != launch.id) continue;
      manager::LaunchIntent& record = edit.launches.edit(i);
      record.state = DeliveryState::Dispatching;
      record.error.reset();
      break;
    }
    settle();
  }
}

void Managers::launch_blocked(std::uint64_t launch_id, const std::string& reason) {
  if (!engine_) return;
  manager::ManagerSnapshot& s = engine_->host_snapshot();
  for (std::size_t i = 0; i < s.launches.size(); ++i) {
    if (s.launches[i].id != launch_id) continue;
    if (s.launches[i].error == reason) return;
    manager::LaunchIntent& record = s.launches.edit(i);
    record.error = reason;
    const std::optional<AgentId> requester = record.requested_by;
    settle();
    if (requester) {
      base::ignore(engine_->enqueue_manager_event(*requester, fmt::format("Launch {}: {}", launch_id, reason)));
    }
    return;
  }
}

void Managers::launched(std::uint64_t launch_id, const base::Result<AgentId>& result) {
  if (!engine_) return;
  manager::ManagerSnapshot& s = engine_->host_snapshot();
  std::optional<manager::LaunchWorker> worker;
  bool found = false;
  for (std::size_t i = 0; i < s.launches.size(); ++i) {
    if (s.launches[i].id != launch_id) continue;
    manager::LaunchIntent& record = s.launches.edit(i);
    if (result) {
      record.state = DeliveryState::Finished;
      record.agent_id = *result;
    } else {
      record.state = DeliveryState::Failed;
      record.error = result.error();
    }
    if (const auto* w = std::get_if<manager::LaunchWorker>(&record.effect)) worker = *w;
    found = true;
    break;
  }
  if (!found) return;
  if (worker && worker->task_id) {
    if (const auto at = s.task_index(*worker->task_id)) {
      std::optional<AgentId> reviewer = s.tasks[*at].reviewer_id;
      if (!result) {
        manager::ManagedTask& task = s.tasks.edit(*at);
        task.state = manager::ManagedTaskState::Failed;
        task.revision = saturating_add(task.revision);
      }
      if (reviewer) {
        base::ignore(engine_->enqueue_manager_event(
            *reviewer,
            result ? fmt::format("Worker launch {} started; initial prompt will be delivered when its session is ready",
                                 launch_id)
                   : fmt::format("Worker launch {} failed: {}", launch_id, result.error())));
      }
    }
  }
  settle();
}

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
      if (role.policy.mode == manager::ManagerMode::OnDemand) {
        const bool open_run_task = std::any_of(role.run_task_ids.begin(), role.run_task_ids.end(), [&](auto id) {
          const manager::ManagedTask* task = s.find_task(id);
          return task && task_open(task->state);
        });
        const bool launch_waiting = std::any_of(s.launches.begin(), s.launches.end(), [](const auto& l) {
          return l.state == DeliveryState::Queued || l.state == DeliveryState::Dispatching;
        });
        complete = !role.active_decision_id && role.turns_this_run > 0 && !open_run_task && !unacknowledged &&
                   !launch_waiting;
      } else if (role.policy.mode == manager::ManagerMode::UntilComplete) {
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
    const bool unexplained = std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const manager::Delivery& d) {
      if (d.target_agent_id != role.agent_id || !unsettled(d.state)) return false;
      return std::none_of(s.pending_events.begin(), s.pending_events.end(),
                          [&](const manager::PendingManagerEvent& e) { return e.delivery_id == d.id; });
    });
    if (unexplained) continue;
    if (role.policy.mode == manager::ManagerMode::AlwaysAvailable && role.policy.schedule_minutes &&
        *role.policy.schedule_minutes > 0) {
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

void Managers::open_control_turn(AgentId manager_id, std::uint64_t now) {
  auto turn = engine_->begin_control_turn(manager_id, now / 60, static_cast<std::int64_t>(now / 86400));
  if (turn && !*turn) return;
  if (!turn) {
    attention(manager_id, turn.error());
    settle();
    return;
  }
  const auto at = engine_->snapshot().role_index(manager_id);
  auto payload = control_payload(manager_id, **turn);
  if (!payload || !at) {
    attention(manager_id, payload ? std::string("Manager missing") : payload.error());
    settle();
    return;
  }
  const manager::WorkspaceId workspace = scope_workspace(engine_->snapshot().managers[*at].scope);
  auto queued =
      engine_->queue_delivery(workspace, manager_id, std::nullopt, 0, DeliveryKind::Control, std::move(*payload));
  if (!queued) {
    attention(manager_id, queued.error());
    settle();
    return;
  }
  manager::ManagerSnapshot& s = engine_->host_snapshot();
  for (const manager::PendingManagerEvent& selected : (*turn)->events) {
    for (std::size_t i = 0; i < s.pending_events.size(); ++i) {
      if (s.pending_events[i].id != selected.id) continue;
      manager::PendingManagerEvent& event = s.pending_events.edit(i);
      event.acknowledged = true;
      event.control_delivery_id = *queued;
    }
  }
  settle();
}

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
    bool held = false;
    for (AgentId id : managers) {
      const auto at = s.role_index(id);
      if (at && s.managers[*at].state != ManagerRunState::Running) held = true;
    }
    if (held && next->kind == DeliveryKind::Control &&
        std::find(managers.begin(), managers.end(), agent.id) == managers.end()) {
      held = false;
    }
    if (next->retry_after > now) continue;
    if (observed_agents_.contains(agent.id.value) && next->kind != DeliveryKind::UserInstruction) continue;
    const bool busy = std::any_of(s.deliveries.begin(), s.deliveries.end(), [&](const manager::Delivery& d) {
      return d.target_agent_id == agent.id && in_flight(d.state);
    });
    if (busy) continue;
    if (held && next->kind != DeliveryKind::UserInstruction) continue;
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
  committed_ = engine_->snapshot();
  saving_ = *sequence;
  saving_revision_ = revision_;
  dirty_ = false;
}

// --- the frame's traffic ---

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
    const bool live = record.status.status_revision == 0 ? record.active
                                                  : record.status.phase != agent_status::AgentPhase::Stopped &&
                                                        record.status.phase != agent_status::AgentPhase::SessionLost;
    if (observed || !live) continue;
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
    manager::ManagerRecord& role = edit.managers.edit(i);
    role.state = ManagerRunState::NeedsAttention;
    role.active_decision_id.reset();
  }
  settle();
}

base::Result<std::string> Managers::queue_user_bound(AgentId agent, std::string text) {
  return edit([&](manager::ManagerEngine& engine) {
    return workspace_commands::queue_human_message_bound(engine, agent, std::move(text));
  });
}

void Managers::handoffs(std::uint64_t now, std::span<const manager::WorkspaceGraph> graphs) {
  if (!storage_healthy() || !engine_ || now == handoff_stamp_) return;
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
    if (launch.state != DeliveryState::Finished || launch.assignment_complete || !launch.agent_id) continue;
    if (auto error = setup_error(*launch.agent_id)) failed.emplace_back(launch.id, std::move(*error));
  }
  if (failed.empty()) return;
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

base::Status Managers::queue_user(AgentId agent, std::string text) {
  auto queued = queue_user_bound(agent, std::move(text));
  if (!queued) return base::fail(std::move(queued).error());
  return base::ok();
}

void Managers::sent(std::uint64_t delivery_id, const base::Result<structured::LocalTurnId>& result) {
  if (!engine_) return;
  base::Status recorded = result ? engine_->mark_sent(delivery_id, std::to_string(result->value))
                                 : engine_->mark_dispatch_failure(delivery_id, result.error(), true);
  if (!recorded) storage_error_ = recorded.error();
  settle();
}

bool Managers::not_sent(std::uint64_t delivery_id, const std::string& text, bool retryable, std::uint64_t now) {
  if (!engine_) return false;
  const manager::ManagerSnapshot& s = engine_->snapshot();
  const auto at = s.delivery_index(delivery_id);
  if (retryable && at) {
    const manager::Delivery& delivery = s.deliveries[*at];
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
    if (delivery.state == DeliveryState::Dispatching && delivery.unsent_retries < limit) {
      const std::uint64_t delay = delivery.unsent_retries == 0 ? 1 : 5;
      manager::Delivery& edit = engine_->host_snapshot().deliveries.edit(*at);
      edit.unsent_retries = static_cast<std::uint8_t>(edit.unsent_retries + 1);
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
std::vector<std::uint64_t> Managers::workspace_managers(base::WorkspaceId workspace) const {
  std::vector<std::uint64_t> agents;
  for (const manager::ManagerRecord& record : state().managers) {
    const auto* scope = std::get_if<manager::WorkspaceScope>(&record.scope);
    if (scope && scope->workspace_id == workspace) agents.push_back(record.agent_id.value);
  }
  return agents;
}

bool Managers::is_workspace_manager(std::uint64_t agent, base::WorkspaceId workspace) const {
  return std::any_of(state().managers.begin(), state().managers.end(), [&](const manager::ManagerRecord& record) {
    const auto* scope = std::get_if<manager::WorkspaceScope>(&record.scope);
    return record.agent_id.value == agent && scope && scope->workspace_id == workspace;
  });
}

int Managers::manager_role(std::uint64_t agent, base::WorkspaceId workspace, base::GroupId room) const {
  for (const manager::ManagerRecord& record : state().managers) {
    if (record.agent_id.value != agent) continue;
    if (const auto* whole = std::get_if<manager::WorkspaceScope>(&record.scope)) {
      if (whole->workspace_id == workspace) return 2;
    } else if (const auto* group = std::get_if<manager::GroupScope>(&record.scope)) {
      if (group->workspace_id == workspace && group->group_id == room) return 1;
    }
  }
  return 0;
}

std::optional<std::uint64_t> Managers::agent_generation(std::uint64_t agent) const {
  const manager::AgentRecord* record = state().find_agent(manager::AgentId(agent));
  return record ? std::optional<std::uint64_t>(record->generation) : std::nullopt;
}

bool Managers::has_open_delivery(std::uint64_t agent) const {
  return std::any_of(state().deliveries.begin(), state().deliveries.end(), [&](const manager::Delivery& delivery) {
    return delivery.target_agent_id.value == agent &&
           (delivery.state == DeliveryState::Dispatching || delivery.state == DeliveryState::Sent ||
            delivery.state == DeliveryState::Accepted || delivery.state == DeliveryState::Cancelling);
  });
}

std::optional<std::string> Managers::room_blocker(base::WorkspaceId workspace, base::GroupId room) const {
  for (const manager::ManagerRecord& record : state().managers) {
    const auto* group = std::get_if<manager::GroupScope>(&record.scope);
    if (group && group->workspace_id == workspace && group->group_id == room) {
      return "Remove or reassign this room's manager role first";
    }
  }
  for (const manager::WorkerTemplate& worker : state().templates) {
    if (worker.group_id == room) return "Remove or move this room's worker templates in Manager first";
  }
  for (const manager::ManagedTask& task : state().tasks) {
    if (task.group_id == room && task_open(task.state)) return "Resolve or reassign this room's managed tasks first";
  }
  for (const manager::Delivery& delivery : state().deliveries) {
    if (delivery.workspace_id != workspace || !unsettled(delivery.state)) continue;
    const bool seated_here =
        std::any_of(state().agents.begin(), state().agents.end(), [&](const manager::AgentRecord& agent) {
          return agent.id == delivery.target_agent_id && agent.group_id == room;
        });
    if (seated_here) return "Wait for this room's pending or uncertain manager deliveries";
  }
  for (const manager::LaunchIntent& launch : state().launches) {
    const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect);
    // The launch carries the room of the template it was reserved from; the template itself may
    // have moved or gone since.
    if (worker && unsettled(launch.state) && worker->group_id == room) {
      return "Wait for this room's reserved managed launch";
    }
  }
  return std::nullopt;
}

bool Managers::blocks_workspace(base::WorkspaceId workspace) const {
  const auto in_workspace = [&](const manager::ManagerScope& scope) {
    return std::visit([&](const auto& s) { return s.workspace_id == workspace; }, scope);
  };
  return std::any_of(state().managers.begin(), state().managers.end(),
                     [&](const manager::ManagerRecord& record) { return in_workspace(record.scope); }) ||
         std::any_of(state().templates.begin(), state().templates.end(),
                     [&](const manager::WorkerTemplate& t) { return t.workspace_id == workspace; }) ||
         std::any_of(state().tasks.begin(), state().tasks.end(),
                     [&](const manager::ManagedTask& task) {
                       return task.workspace_id == workspace && task_open(task.state);
                     }) ||
         std::any_of(state().deliveries.begin(), state().deliveries.end(),
                     [&](const manager::Delivery& delivery) {
                       return delivery.workspace_id == workspace && unsettled(delivery.state);
                     }) ||
         std::any_of(state().launches.begin(), state().launches.end(),
                     [&](const manager::LaunchIntent& launch) { return unsettled(launch.state); });
}

const manager::ManagedTask* Managers::task(base::WorkspaceId workspace, base::ManagedTaskId id) const {
  for (const manager::ManagedTask& task : state().tasks) {
    if (task.id == id && task.workspace_id == workspace) return &task;
  }
  return nullptr;
}

std::vector<plans_view::TaskView> Managers::tasks(base::WorkspaceId workspace) const {
  return task_views(state().tasks, workspace);
}

std::vector<plans_view::TaskView> task_views(const manager::SharedList<manager::ManagedTask>& tasks,
                                             base::WorkspaceId workspace) {
  std::vector<plans_view::TaskView> views;
  for (const manager::ManagedTask& task : tasks) {
    if (task.workspace_id != workspace) continue;
    plans_view::TaskView& view = views.emplace_back();
    view.id = task.id;
    view.title = task.title;
    view.state = std::string(manager::display_name(task.state));
    const base::json::Value name = base::json::to_value(task.state);
    if (name.is_string()) view.state_json = std::string(name.get_string());
    view.done = task.state == manager::ManagedTaskState::Done;
    view.plan_links = task.plan_links;
  }
  return views;
}

base::Status Managers::edit(const IndexChange& change) {
  return edit([&](manager::ManagerEngine& engine) { return change(engine.host_snapshot().plans_index.edit()); });
}

base::Result<std::string> Managers::command(const plans_index::PlanStatusCommand& plan_status) {
  return command(manager::Actor::user(), manager::ManagerCommand{plan_status});
}

}  // namespace manager_runtime

namespace manager_runtime {

std::string delivery_prompt(const manager::ManagerSnapshot& s, const manager::Delivery& delivery,
                            const collaboration_graph::Graph* graph) {
  std::string context;
  const AgentId target = delivery.target_agent_id;
  if (graph) {
    context = graph->context(target);
    const std::set<AgentId> peers = graph->peers(target);
    for (const manager::AgentRecord& agent : s.agents) {
      if (agent.workspace_id != delivery.workspace_id || !peers.contains(agent.id)) continue;
      context += fmt::format("Linked partner {}: exact deskloom_message agent name {}; specialties: {}; active: {}.\n",
                             agent.id.value, base::text::quoted(agent.display_name), graph->summary(agent.id),
                             agent.active ? "true" : "false");
    }
    if (s.role_index(target)) {
      const std::vector<collaboration_graph::LinkRule> rules = graph->handoff_rules();
      const auto member = [&](AgentId id) -> const manager::AgentRecord* {
        const manager::AgentRecord* agent = s.find_agent(id);
        return agent && agent->workspace_id == delivery.workspace_id ? agent : nullptr;
      };
      bool any_handoff = false;
      for (const collaboration_graph::Link& link : graph->links) {
        if (link.kind != collaboration_graph::LinkKind::Handoff) continue;
        any_handoff = true;
        const manager::AgentRecord* from = member(link.from);
        const manager::AgentRecord* to = member(link.to);
        if (!graph->route_active(link) || !from || !to) continue;
        context += fmt::format("Workspace handoff: {} (agent {}, room {}) -> {} (agent {}, room {}). {}\n",
                               base::text::quoted(from->display_name), from->id.value, from->group_id.value,
                               base::text::quoted(to->display_name), to->id.value, to->group_id.value,
                               link.route_label());
        for (const collaboration_graph::LinkRule& rule : rules) {
          if (!(rule.link == link)) continue;
          if (rule.trigger == collaboration_graph::RuleTrigger::Custom) {
            context += "This link has an unresolved custom rule draft. Ask for clarification before using its draft "
                       "conditions.\n";
          } else {
            context += fmt::format(
                "Automatic task-event route: {}. {}. The host records handoff receipts and enforces retry/chain "
                "limits; inspect receipts before creating any successor.\n",
                rule.caption(), rule.text);
          }
          break;
        }
      }
      if (any_handoff) {
        context +=
            "Typed routes are executed by the host on matching task outcomes after required review. Inspect handoff "
            "receipts before intervening; do not create duplicate successors for waiting or delivered routes. Resolve "
            "escalated or cancelled routes explicitly within your authority, preserving completed tasks and evidence. "
            "Custom drafts remain guidance, not executable conditions or authority to start unrelated work.\n";
      }
    }
  }
  std::string header;
  if (delivery.kind == DeliveryKind::Message && delivery.sender_agent_id) {
    if (const manager::AgentRecord* sender = s.find_agent(*delivery.sender_agent_id)) {
      const std::string name = base::text::quoted(sender->display_name);
      header = fmt::format(
          "Incoming peer delivery {} from {}. To return findings, call deskloom_message with agent {}, correlation_id "
          "{}, and reply_to_delivery_id {}. Reply when useful; do not create acknowledgement loops.\n",
          delivery.id, name, name, base::text::quoted(delivery.correlation_id.value_or("")), delivery.id);
    }
  }
  return context + header + delivery.payload;
}

std::vector<RemotePrompt> Managers::remote_prompts() {
  const std::uint64_t durable = durable_revision();
  if (remote_scan_mark_ == durable) return {};
  const bool first = !remote_scan_mark_;
  std::vector<RemotePrompt> shown;
  std::set<std::string> rows;
  for (const workspace_commands::Receipt& receipt : saved_.remote_commands) {
    const auto* message = std::get_if<workspace_commands::Message>(&receipt.command.action);
    if (!message || (receipt.outcome != workspace_commands::Outcome::Queued &&
                     receipt.outcome != workspace_commands::Outcome::Completed))
      continue;
    std::string row = workspace_commands::prompt_row_id(receipt);
    if (!remote_rows_.contains(row) && (!first || workspace_commands::prompt_pending(receipt, saved_))) {
      shown.push_back(RemotePrompt{row, base::WorkspaceId(receipt.workspace), message->agent, message->generation,
                                   message->text, receipt.prompt_binding});
    }
    rows.insert(std::move(row));
  }
  remote_scan_mark_ = durable;
  remote_rows_ = std::move(rows);
  return shown;
}

}  // namespace manager_runtime
