/*
 * Turns the lists in Sources into the seats of one room. room_occupants checks both positions,
 * walks terminals, structured agents and saved conversations in that order, and hands each match
 * to the builder for its kind. The builders fill a campus::Occupant and share the helpers for
 * colour, manager role and status words. Nothing is kept between calls, so a key holds only while
 * the lists keep their order.
 */
#include "campus_occupants/occupants.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "campus_visuals/visuals.hpp"
#include "office/campus_action.hpp"
#include "providers/provider_catalog.hpp"

namespace campus_occupants {

namespace {

constexpr std::string_view dot = " \u00b7 ";

using conversation_view::CampusStatus;
using Status = campus_visuals::Status;
using Role = campus_visuals::Role;

// Without a default label a compiler can warn when CampusStatus gains a value that is not listed;
// at run time such a value becomes Ready. Only Complete changes its name on the way, to Completed.
Status status_of(CampusStatus status) {
  switch (status) {
    case CampusStatus::Ready: return Status::Ready;
    case CampusStatus::Working: return Status::Working;
    case CampusStatus::Approval: return Status::Approval;
    case CampusStatus::Connecting: return Status::Connecting;
    case CampusStatus::Paused: return Status::Paused;
    case CampusStatus::Complete: return Status::Completed;
    case CampusStatus::Error: return Status::Error;
    case CampusStatus::Quota: return Status::Quota;
    case CampusStatus::Offline: return Status::Offline;
  }
  return Status::Ready;
}

// What the status line says of a structured agent's state.
std::string_view status_label(Status status) {
  // The words match campus_visuals::status_caption except for Terminal, which reads "Terminal"
  // here and "Terminal running" there.
  switch (status) {
    case Status::Ready: return "Ready";
    case Status::Connecting: return "Connecting";
    case Status::Working: return "Working";
    case Status::Completed: return "Turn finished";
    case Status::Approval: return "Needs approval";
    case Status::Error: return "Needs attention";
    case Status::Quota: return "Account limit";
    case Status::Paused: return "Paused";
    case Status::Offline: return "Offline";
    case Status::Terminal: return "Terminal";
  }
  return "Ready";
}

std::string_view role_label(Role role) {
  switch (role) {
    case Role::GroupManager: return "Group manager";
    case Role::WorkspaceManager: return "Workspace manager";
    case Role::Worker: break;
  }
  return "Worker";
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
theme::Color colour(const storage::Settings& settings, std::string_view label) {
  if (auto at = settings.campus_provider_colors.find(std::string(label)); at != settings.campus_provider_colors.end())
    return theme::Color{at->second[0], at->second[1], at->second[2], 255};
  const theme::Color own = campus_visuals::provider_color(label);
  return theme::Color{own.r, own.g, own.b, 255};
}

// The first manager record of the agent in this workspace: for a live agent only a workspace
// scope or the scope of its very room counts (`room`); for a saved conversation any room.
const manager::ManagerRecord* manager_record(const manager::ManagerSnapshot& managers, base::WorkspaceId workspace,
                                             base::AgentId agent, std::optional<base::GroupId> room) {
  // List order decides when both a workspace record and a group record of the agent match: the
  // earlier one is returned, and role_of derives the role from it.
  for (const manager::ManagerRecord& record : managers.managers) {
    if (record.agent_id != agent) continue;
    if (const auto* whole = std::get_if<manager::WorkspaceScope>(&record.scope)) {
      if (whole->workspace_id == workspace) return &record;
    } else if (const auto* group = std::get_if<manager::GroupScope>(&record.scope)) {
      if (group->workspace_id == workspace && (!room || group->group_id == *room)) return &record;
    }
  }
  return nullptr;
}

Role role_of(const manager::ManagerRecord* record) {
  if (!record) return Role::Worker;
  return std::holds_alternative<manager::WorkspaceScope>(record->scope) ? Role::WorkspaceManager : Role::GroupManager;
}

// The agent's open tasks and reviews of this workspace, at most twelve lines; without any, the
// instruction the agent was started with.
void task_lines(const manager::ManagerSnapshot& managers, base::WorkspaceId workspace,
                const conversation_view::ChatAgent& agent, campus::AgentSummary& summary) {
  std::size_t selected = 0;
  for (const manager::ManagedTask& task : managers.tasks) {
    if (task.workspace_id != workspace) continue;
    // Only these two states close a task for this list; Failed, Blocked, Cancelling and Uncertain
    // tasks still take a line.
    if (task.state == manager::ManagedTaskState::Done || task.state == manager::ManagedTaskState::Cancelled) continue;
    // An agent that is both assignee and reviewer gets one line, as "Task", because the assignee
    // is tested first.
    const bool assignee = task.assignee_id == agent.id;
    if (!assignee && task.reviewer_id != agent.id) continue;
    // Counting goes on past the limit so that the rest can be reported: with 15 matching tasks, 12
    // lines are stored and additional_tasks becomes 3.
    if (++selected > max_task_lines) continue;
    summary.tasks.push_back(fmt::format("{} #{}{}{}\n{}", assignee ? "Task" : "Review", task.id.value, dot,
                                        task_state_name(task.state), task.title));
  }
  summary.additional_tasks = selected > max_task_lines ? selected - max_task_lines : 0;
  if (summary.tasks.empty() && agent.initial_instruction && !agent.initial_instruction->empty())
    summary.tasks.push_back("Initial instruction\n" + *agent.initial_instruction);
}

// `p` must be a valid position in in.terminals and becomes the key unchanged. Seat::agent stays
// empty; the id in Seat::terminal is what identifies this occupant once positions shift.
Seat terminal_seat(const Sources& in, std::size_t p, const std::string& room_name) {
  const deskloom::Agent& agent = in.terminals[p];
  // The label is both the shown provider and the key for the colour. A terminal without a provider
  // is called "Terminal", which gets provider_color's fallback grey unless the user set a colour
  // under that name.
  const std::string label =
      agent.provider ? std::string(provider_catalog::display_name(*agent.provider)) : std::string("Terminal");
  const bool running = agent.running();
  Seat seat;
  campus::Occupant& o = seat.occupant;
  o.key = p;
  o.name = agent.name;
  o.status = running ? Status::Terminal : Status::Offline;
  o.status_text = running ? "Running" : "Exited";
  // The activity the user set for the terminal, else what is known of it.
  if (!agent.activity.empty()) o.bubble = agent.activity;
  else o.bubble = running ? "Terminal running \u00b7 activity unavailable" : "Exited";
  o.model_provider = label;
  o.accent = colour(in.settings, label);
  o.summary.provider = label;
  o.summary.room = room_name;
  seat.terminal = agent.terminal.id();
  return seat;
}

Seat structured_seat(const Sources& in, const storage::Workspace& workspace, std::size_t p, std::size_t room,
                     const std::string& room_name) {
  const conversation_view::ChatAgent& agent = in.structured[p];
  const std::optional<base::GroupId> room_id =
      room < workspace.group_ids.size() ? std::optional(workspace.group_ids[room]) : std::nullopt;
  // A room without an id passes a default GroupId, not an empty optional: an empty one would let a
  // group record of any room match and could show the agent as manager of a room it does not
  // manage.
  const manager::ManagerRecord* record =
      manager_record(in.managers, workspace.id, agent.id, room_id ? room_id : base::GroupId{});
  Seat seat;
  campus::Occupant& o = seat.occupant;
  o.key = office::structured_key_base + p;
  o.role = role_of(record);
  o.status = status_of(agent.campus_status());
  // A manager that needs attention shows it whenever it is not at work, whatever else it shows.
  if (record && record->state == manager::ManagerRunState::NeedsAttention && !agent.state_facts().working)
    o.status = Status::Error;
  // Built after the override above so that text and status agree: a group manager set to Error
  // reads "Group manager · Needs attention".
  o.status_text = fmt::format("{}{}{}", role_label(o.role), dot, status_label(o.status));
  const std::string display(conversation_view::provider_label(agent.provider));
  // Colours are looked up by the catalog's name, as in terminal_seat, so a provider has one colour
  // for both kinds of agent even where provider_label words it differently.
  const std::string colour_key(provider_catalog::display_name(provider_catalog::from_kind(agent.provider)));
  const std::string model = agent.selected_model();
  // With no model selected the provider stands alone, without a separator; model "m1" and provider
  // "Codex" give "m1 · Codex".
  o.model_provider = model.empty() ? display : model + std::string(dot) + display;
  o.accent = colour(in.settings, colour_key);
  o.name = agent.name;
  o.bubble = agent.activity_label();
  o.quota_hit = agent.conversation && agent.conversation->usage_limited();
  campus::AgentSummary& summary = o.summary;
  summary.model = model;
  summary.provider = display;
  summary.effort = agent.campus_effort();
  summary.room = room_name;
  summary.allow_edits = agent.allow_edits;
  // The codex branch does not set context_percent or credits, and an agent with neither kind of
  // conversation leaves all these usage fields at their initial values.
  if (const codex::Conversation* codex = agent.codex()) {
    summary.context_used = codex->chat().last_tokens;
    summary.context_size = codex->chat().context_window;
    summary.limits = codex->chat().rate_limits;
  } else if (const acp::Conversation* acp = agent.acp()) {
    const acp::State& state = acp->state();
    summary.context_used = state.context_used;
    summary.context_size = state.context_size;
    summary.context_percent = state.context_percent;
    summary.credits = state.metering;
    summary.limits = state.usage;
  }
  task_lines(in.managers, workspace.id, agent, summary);
  seat.agent = agent.id;
  return seat;
}

// A saved conversation has no running agent to ask, so its status and texts are fixed and the rest
// comes from its profile. The manager lookup gets no room, so a group record of any room in this
// workspace gives it the role.
Seat saved_seat(const Sources& in, const storage::Workspace& workspace, std::size_t q) {
  const storage::ConversationProfile& saved = in.settings.conversations[q];
  const std::string label(provider_catalog::display_name(provider_catalog::from_structured(saved.provider)));
  Seat seat;
  campus::Occupant& o = seat.occupant;
  o.key = office::saved_key_base + q;
  o.role = role_of(manager_record(in.managers, workspace.id, saved.agent_id, std::nullopt));
  o.name = saved.name;
  o.status = Status::Offline;
  o.status_text = "Saved";
  o.bubble = "Saved \u00b7 Not running";
  o.model_provider = saved.runtime.model + std::string(dot) + label;
  // The same grey as provider_color's fallback, #A0A0AA; the user's colour overrides are not
  // consulted here.
  o.accent = theme::Color{160, 160, 170, 255};
  o.summary.model = saved.runtime.model;
  o.summary.provider = label;
  seat.agent = saved.agent_id;
  return seat;
}

}  // namespace

std::vector<Seat> room_occupants(const Sources& in, std::size_t workspace, std::size_t room) {
  std::vector<Seat> seats;
  if (workspace >= in.settings.workspaces.size()) return seats;
  const storage::Workspace& target = in.settings.workspaces[workspace];
  if (room >= target.groups.size()) return seats;
  const std::string& room_name = target.groups[room];
  // Stops at structured_key_base because a terminal's key is its bare position: a terminal at that
  // position would share its key with the first structured agent.
  for (std::size_t p = 0; p < in.terminals.size() && p < office::structured_key_base; ++p) {
    const deskloom::Agent& agent = in.terminals[p];
    if (agent.workspace == workspace && agent.room == room) seats.push_back(terminal_seat(in, p, room_name));
  }
  for (std::size_t p = 0; p < in.structured.size(); ++p) {
    const conversation_view::ChatAgent& agent = in.structured[p];
    if (agent.workspace == workspace && agent.room == room)
      seats.push_back(structured_seat(in, target, p, room, room_name));
  }
  for (std::size_t q = 0; q < in.settings.conversations.size(); ++q) {
    const storage::ConversationProfile& saved = in.settings.conversations[q];
    if (saved.workspace != workspace || saved.group != room) continue;
    // All structured agents are searched, not only those of this room: an agent that now sits in
    // another room must not appear here a second time as saved.
    const bool live = std::any_of(in.structured.begin(), in.structured.end(),
                                  [&](const conversation_view::ChatAgent& a) { return a.id == saved.agent_id; });
    if (!live) seats.push_back(saved_seat(in, target, q));
  }
  return seats;
}

// A finished turn reads "Complete" here but "Completed" in the JSON enumeration of Status, so the
// two sets of words are not interchangeable.
std::string_view status_word(Status status) {
  switch (status) {
    case Status::Ready: return "Ready";
    case Status::Connecting: return "Connecting";
    case Status::Working: return "Working";
    case Status::Completed: return "Complete";
    case Status::Approval: return "Approval";
    case Status::Error: return "Error";
    case Status::Quota: return "Quota";
    case Status::Paused: return "Paused";
    case Status::Offline: return "Offline";
    case Status::Terminal: return "Terminal";
  }
  return "Ready";
}

// These words equal the JSON names of Role, without the spaces that role_label puts in.
std::string_view role_word(Role role) {
  switch (role) {
    case Role::GroupManager: return "GroupManager";
    case Role::WorkspaceManager: return "WorkspaceManager";
    case Role::Worker: break;
  }
  return "Worker";
}

}  // namespace campus_occupants
