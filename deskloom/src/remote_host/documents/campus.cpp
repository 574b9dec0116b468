// The campus of the workspace document: one array per room, each with a row per occupant of its
// desks: terminal agents, then structured agents, then saved conversations whose agent is not
// running. Occupant identifiers are positions in this frame's lists (terminal p, structured
// 64 + p, saved 100000 + q); viewers address agents by the stable "agent" and "terminal".

#include <array>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "campus_visuals/visuals.hpp"
#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "manager_runtime/managers.hpp"
#include "providers/provider_catalog.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents::detail {

namespace {

constexpr std::uint64_t structured_base = 64;
constexpr std::uint64_t saved_base = 100000;
constexpr std::size_t max_task_lines = 12;
constexpr std::string_view dot = " \u00b7 ";

enum class Role : std::uint8_t { Worker, GroupManager, WorkspaceManager };

std::string_view role_word(Role role) {
  switch (role) {
    case Role::GroupManager: return "GroupManager";
    case Role::WorkspaceManager: return "WorkspaceManager";
    case Role::Worker: break;
  }
  return "Worker";
}

std::string_view role_label(Role role) {
  switch (role) {
    case Role::GroupManager: return "Group manager";
    case Role::WorkspaceManager: return "Workspace manager";
    case Role::Worker: break;
  }
  return "Worker";
}

using conversation_view::CampusStatus;

// The campus word of a state, and the status line's label of it.
std::string_view status_word(CampusStatus status) {
  switch (status) {
    case CampusStatus::Ready: return "Ready";
    case CampusStatus::Connecting: return "Connecting";
    case CampusStatus::Working: return "Working";
    case CampusStatus::Complete: return "Complete";
    case CampusStatus::Approval: return "Approval";
    case CampusStatus::Error: return "Error";
    case CampusStatus::Quota: return "Quota";
    case CampusStatus::Paused: return "Paused";
    case CampusStatus::Offline: return "Offline";
  }
  return "Ready";
}

std::string_view status_label(CampusStatus status) {
  switch (status) {
    case CampusStatus::Ready: return "Ready";
    case CampusStatus::Connecting: return "Connecting";
    case CampusStatus::Working: return "Working";
    case CampusStatus::Complete: return "Turn finished";
    case CampusStatus::Approval: return "Needs approval";
    case CampusStatus::Error: return "Needs attention";
    case CampusStatus::Quota: return "Account limit";
    case CampusStatus::Paused: return "Paused";
    case CampusStatus::Offline: return "Offline";
  }
  return "Ready";
}

std::string_view task_state_name(manager::ManagedTaskState state) {
  using S = manager::ManagedTaskState;
  switch (state) {
    case S::Todo: return "Todo";
    case S::Queued: return "Queued";
    case S::Running: return "Running";
    case S::AwaitingReview: return "AwaitingReview";
    case S::ChangesRequested: return "ChangesRequested";
    case S::Done: return "Done";
    case S::Blocked: return "Blocked";
    case S::Failed: return "Failed";
    case S::Cancelled: return "Cancelled";
    case S::Cancelling: return "Cancelling";
    case S::Uncertain: return "Uncertain";
  }
  return "Todo";
}

// The label's colour: the user's override of exactly that label, else the provider's own.
Value colour(const storage::Settings& settings, std::string_view label) {
  std::array<std::uint8_t, 4> c{};
  if (auto at = settings.campus_provider_colors.find(std::string(label)); at != settings.campus_provider_colors.end()) {
    c = {at->second[0], at->second[1], at->second[2], 255};
  } else {
    const theme::Color own = campus_visuals::provider_color(label);
    c = {own.r, own.g, own.b, 255};
  }
  return Value(Array{c[0], c[1], c[2], c[3]});
}

struct Summary {
  std::string model;
  std::string provider;
  std::string effort;
  std::string room;
  Array tasks;
  std::uint64_t additional_tasks = 0;
  Value allow_edits = nullptr;
  Value context_used = nullptr;
  Value context_size = nullptr;
  Value context_percent = nullptr;
  Value credits = nullptr;
  Value limits = nullptr;

  Value value() && {
    Object o;
    o.emplace("additional_tasks", additional_tasks);
    o.emplace("allow_edits", std::move(allow_edits));
    o.emplace("context_percent", std::move(context_percent));
    o.emplace("context_size", std::move(context_size));
    o.emplace("context_used", std::move(context_used));
    o.emplace("credits", std::move(credits));
    o.emplace("effort", effort);
    o.emplace("limits", std::move(limits));
    o.emplace("model", model);
    o.emplace("provider", provider);
    o.emplace("room", room);
    o.emplace("tasks", std::move(tasks));
    return Value(std::move(o));
  }
};

struct Row {
  Value agent = nullptr;
  std::string bubble;
  Value color;
  std::uint64_t id = 0;
  std::string model_provider;
  std::string name;
  bool quota_hit = false;
  Role role = Role::Worker;
  std::string_view state;
  std::string status;
  Summary summary;
  Value terminal = nullptr;

  Value value() && {
    Object o;
    o.emplace("agent", std::move(agent));
    o.emplace("bubble", bubble);
    o.emplace("color", std::move(color));
    o.emplace("id", id);
    o.emplace("model_provider", model_provider);
    o.emplace("name", name);
    o.emplace("quota_hit", quota_hit);
    o.emplace("role", role_word(role));
    o.emplace("state", state);
    o.emplace("status", status);
    o.emplace("summary", std::move(summary).value());
    o.emplace("terminal", std::move(terminal));
    return Value(std::move(o));
  }
};

Row terminal_row(const Scope& scope, std::size_t p, const std::string& room_name) {
  const deskloom::Agent& agent = scope.live.fleet.agents[p];
  const std::string label =
      agent.provider ? std::string(provider_catalog::display_name(*agent.provider)) : std::string("Terminal");
  const bool running = agent.running();
  Row row;
  row.color = colour(scope.live.settings, label);
  row.name = agent.name;
  row.status = running ? "Running" : "Exited";
  // The activity the user set for the terminal, as the host's own desk shows it.
  if (!agent.activity.empty()) row.bubble = agent.activity;
  else row.bubble = running ? "Terminal running \u00b7 activity unavailable" : "Exited";
  row.state = running ? "Terminal" : "Offline";
  row.model_provider = label;
  row.id = p;
  row.summary.provider = label;
  row.summary.room = room_name;
  row.terminal = agent.terminal.id();
  return row;
}

// The first manager record of agent in this workspace: for a live agent only a workspace scope
// or the scope of this very room counts; for a saved conversation any room of the workspace.
const manager::ManagerRecord* manager_record(const Scope& scope, base::AgentId agent,
                                             std::optional<base::GroupId> room) {
  for (const manager::ManagerRecord& record : scope.live.managers.state().managers) {
    if (record.agent_id != agent) continue;
    if (const auto* whole = std::get_if<manager::WorkspaceScope>(&record.scope)) {
      if (whole->workspace_id == scope.id) return &record;
    } else if (const auto* group = std::get_if<manager::GroupScope>(&record.scope)) {
      if (group->workspace_id == scope.id && (!room || group->group_id == *room)) return &record;
    }
  }
  return nullptr;
}

Role role_of(const manager::ManagerRecord* record) {
  if (!record) return Role::Worker;
  return std::holds_alternative<manager::WorkspaceScope>(record->scope) ? Role::WorkspaceManager : Role::GroupManager;
}

void task_lines(const Scope& scope, const conversation_view::ChatAgent& agent, Summary& summary) {
  std::size_t selected = 0;
  for (const manager::ManagedTask& task : scope.live.managers.state().tasks) {
    if (task.workspace_id != scope.id) continue;
    if (task.state == manager::ManagedTaskState::Done || task.state == manager::ManagedTaskState::Cancelled) continue;
    const bool assignee = task.assignee_id == agent.id;
    if (!assignee && task.reviewer_id != agent.id) continue;
    if (++selected > max_task_lines) continue;
    summary.tasks.emplace_back(fmt::format("{} #{}{}{}\n{}", assignee ? "Task" : "Review", task.id.value, dot,
                                           task_state_name(task.state), task.title));
  }
  summary.additional_tasks = selected > max_task_lines ? selected - max_task_lines : 0;
}

Row structured_row(const Scope& scope, std::size_t p, std::size_t room, const std::string& room_name) {
  const conversation_view::ChatAgent& agent = scope.live.fleet.chat_agents[p];
  const std::optional<base::GroupId> room_id =
      room < scope.copy.group_ids.size() ? std::optional(scope.copy.group_ids[room]) : std::nullopt;
  const manager::ManagerRecord* record = manager_record(scope, agent.id, room_id ? room_id : base::GroupId{});
  Row row;
  row.role = role_of(record);
  CampusStatus state = agent.campus_status();
  // A manager that needs attention shows it whenever it is not at work, whatever else it shows.
  if (record && record->state == manager::ManagerRunState::NeedsAttention && !agent.state_facts().working) {
    state = CampusStatus::Error;
  }
  row.state = status_word(state);
  row.status = fmt::format("{}{}{}", role_label(row.role), dot, status_label(state));
  const std::string display(conversation_view::provider_label(agent.provider));
  const std::string colour_key(provider_catalog::display_name(provider_catalog::from_kind(agent.provider)));
  const std::string model = agent.selected_model();
  row.model_provider = model.empty() ? display : model + std::string(dot) + display;
  row.color = colour(scope.live.settings, colour_key);
  row.name = agent.name;
  row.bubble = agent.activity_label();
  row.id = structured_base + p;
  row.agent = agent.id.value;
  Summary& summary = row.summary;
  summary.model = model;
  summary.provider = display;
  summary.effort = agent.campus_effort();
  summary.room = room_name;
  summary.allow_edits = agent.allow_edits;
  if (const codex::Conversation* codex = agent.codex()) {
    summary.context_used = optional_number(codex->chat().last_tokens);
    summary.context_size = optional_number(codex->chat().context_window);
    summary.limits = codex->chat().rate_limits;
    row.quota_hit = codex->chat().usage_limited;
  } else if (const acp::Conversation* acp = agent.acp()) {
    const acp::State& state = acp->state();
    summary.context_used = optional_number(state.context_used);
    summary.context_size = optional_number(state.context_size);
    summary.context_percent = optional_real(state.context_percent);
    summary.credits = optional_real(state.metering);
    summary.limits = state.usage;
  }
  task_lines(scope, agent, summary);
  return row;
}

Row saved_row(const Scope& scope, std::size_t q, const std::string& room_name) {
  const storage::ConversationProfile& saved = scope.live.settings.conversations[q];
  const std::string label(provider_catalog::display_name(provider_catalog::from_structured(saved.provider)));
  Row row;
  row.role = role_of(manager_record(scope, saved.agent_id, std::nullopt));
  row.name = saved.name;
  row.status = "Saved";
  row.bubble = "Saved \u00b7 Not running";
  row.state = "Offline";
  row.id = saved_base + q;
  row.model_provider = saved.runtime.model + std::string(dot) + label;
  row.color = Value(Array{160, 160, 170, 255});
  row.agent = saved.agent_id.value;
  row.summary.model = saved.runtime.model;
  row.summary.provider = label;
  (void)room_name;
  return row;
}

Array room_rows(const Scope& scope, std::size_t room) {
  const deskloom::Fleet& fleet = scope.live.fleet;
  const std::string& room_name = scope.copy.groups[room];
  Array rows;
  for (std::size_t p = 0; p < fleet.agents.size() && p < structured_base; ++p) {
    const deskloom::Agent& agent = fleet.agents[p];
    if (agent.workspace == scope.position && agent.room == room) rows.push_back(terminal_row(scope, p, room_name).value());
  }
  for (std::size_t p = 0; p < fleet.chat_agents.size(); ++p) {
    const conversation_view::ChatAgent& agent = fleet.chat_agents[p];
    if (agent.workspace == scope.position && agent.room == room) {
      rows.push_back(structured_row(scope, p, room, room_name).value());
    }
  }
  const auto& conversations = scope.live.settings.conversations;
  for (std::size_t q = 0; q < conversations.size(); ++q) {
    const storage::ConversationProfile& saved = conversations[q];
    if (saved.workspace != scope.position || saved.group != room) continue;
    const bool live = std::any_of(fleet.chat_agents.begin(), fleet.chat_agents.end(),
                                  [&](const conversation_view::ChatAgent& a) { return a.id == saved.agent_id; });
    if (!live) rows.push_back(saved_row(scope, q, room_name).value());
  }
  return rows;
}

}  // namespace

Array campus_rows(const Scope& scope) {
  Array rooms;
  for (std::size_t room = 0; room < scope.copy.groups.size(); ++room) rooms.emplace_back(room_rows(scope, room));
  return rooms;
}

}  // namespace remote_host::documents::detail
