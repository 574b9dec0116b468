// The office: page 0 of a local workspace. The new-room form, then the campus of the workspace:
// its rooms with their desks and occupants drawn as robots, the workspace manager and the routes
// between agents. The office builds the campus's input from live state every frame and carries
// out the one action the campus returns through the office's own action table.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "campus/campus.hpp"
#include "campus/drawn.hpp"
#include "shell/shell.hpp"
#include "theme/kit.hpp"
#include "theme/panels.hpp"
#include "theme/provider_marks.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

gui::Rect to_rect(const ImRect& r) { return {r.Min.x, r.Min.y, r.Max.x, r.Max.y}; }
gui::Rect last_item() { return to_rect(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())); }

campus_visuals::Status campus_word(conversation_view::CampusStatus status) {
  using In = conversation_view::CampusStatus;
  using Out = campus_visuals::Status;
  switch (status) {
    case In::Ready: return Out::Ready;
    case In::Working: return Out::Working;
    case In::Approval: return Out::Approval;
    case In::Connecting: return Out::Connecting;
    case In::Paused: return Out::Paused;
    case In::Complete: return Out::Completed;
    case In::Error: return Out::Error;
    case In::Quota: return Out::Quota;
    case In::Offline: return Out::Offline;
  }
  return Out::Ready;
}

campus_visuals::Role campus_role(int manager_role) {
  switch (static_cast<conversation_view::ManagerRole>(manager_role)) {
    case conversation_view::ManagerRole::Room: return campus_visuals::Role::GroupManager;
    case conversation_view::ManagerRole::Workspace: return campus_visuals::Role::WorkspaceManager;
    default: return campus_visuals::Role::Worker;
  }
}

// The campus colour of a provider: the user's override, else the provider's own.
theme::Color provider_accent(const Deskloom& app, std::string_view provider) {
  const auto& overrides = app.settings().campus_provider_colors;
  if (auto at = overrides.find(std::string(provider)); at != overrides.end()) {
    return theme::Color{at->second[0], at->second[1], at->second[2], 255};
  }
  return campus_visuals::provider_color(provider);
}

std::string provider_name(structured::ProviderKind kind) {
  return std::string(provider_catalog::display_name(provider_catalog::from_kind(kind)));
}

// One room's occupants as the campus draws them, with the agent identity of every participant
// (structured agents and kept conversations; terminals take no part in collaboration).
struct Seated {
  campus::Occupant occupant;
  std::optional<base::AgentId> agent;
};

std::vector<Seated> seated_in(const Deskloom& app, std::size_t room) {
  const std::size_t workspace = app.shell_state.selected_workspace;
  const storage::Workspace& target = app.settings().workspaces[workspace];
  const std::string room_name = room < target.groups.size() ? target.groups[room] : std::string();
  std::vector<Seated> list;
  for (std::size_t i = 0; i < app.agents.size() && i < office::structured_key_base; ++i) {
    const deskloom::Agent& agent = app.agents[i];
    if (agent.workspace != workspace || agent.room != room) continue;
    campus::Occupant o;
    o.key = i;
    o.name = agent.name;
    o.status = agent.running() ? campus_visuals::Status::Terminal : campus_visuals::Status::Offline;
    o.status_text = agent.running() ? "Terminal · running" : "Terminal · exited";
    const std::string provider =
        agent.provider ? std::string(provider_catalog::display_name(*agent.provider)) : std::string("Terminal");
    o.model_provider = provider;
    o.accent = provider_accent(app, provider);
    o.summary.provider = agent.provider ? provider : std::string();
    o.summary.room = room_name;
    list.push_back({std::move(o), std::nullopt});
  }
  for (std::size_t i = 0; i < app.chat_agents.size(); ++i) {
    const conversation_view::ChatAgent& agent = app.chat_agents[i];
    if (agent.workspace != workspace || agent.room != room) continue;
    campus::Occupant o;
    o.key = office::structured_key_base + i;
    o.name = agent.name;
    const std::string provider = provider_name(agent.provider);
    const std::string model = agent.selected_model();
    o.status = campus_word(agent.campus_status());
    o.status_text = std::string(conversation_view::campus_status_name(agent.campus_status()));
    o.bubble = agent.activity.value_or(std::string());
    o.model_provider = model.empty() ? provider : provider + " · " + model;
    o.accent = provider_accent(app, provider);
    o.quota_hit = agent.campus_status() == conversation_view::CampusStatus::Quota;
    o.role = campus_role(static_cast<int>(app.manager_role(i)));
    o.summary.model = model;
    o.summary.provider = provider;
    o.summary.effort = agent.campus_effort();
    o.summary.room = room_name;
    o.summary.allow_edits = agent.allow_edits;
    list.push_back({std::move(o), agent.id});
  }
  // Kept conversations placed here whose agent is not running.
  for (std::size_t i = 0; i < app.settings().conversations.size(); ++i) {
    const storage::ConversationProfile& saved = app.settings().conversations[i];
    if (saved.workspace != workspace || saved.group != room) continue;
    const bool live = std::any_of(app.chat_agents.begin(), app.chat_agents.end(),
                                  [&](const conversation_view::ChatAgent& a) { return a.id == saved.agent_id; });
    if (live) continue;
    const auto kind = static_cast<structured::ProviderKind>(static_cast<std::uint8_t>(saved.provider));
    campus::Occupant o;
    o.key = office::saved_key_base + i;
    o.name = saved.name;
    const std::string provider = provider_name(kind);
    o.status = campus_visuals::Status::Offline;
    o.status_text = "Saved";
    o.bubble = "Saved · Not running";
    o.model_provider = provider;
    o.accent = provider_accent(app, provider);
    const base::GroupId group = room < target.group_ids.size() ? target.group_ids[room] : saved.group_id;
    o.role = campus_role(app.managers.manager_role(saved.agent_id.value, target.id, group));
    o.summary.provider = provider;
    o.summary.room = room_name;
    list.push_back({std::move(o), saved.agent_id});
  }
  // The room's manager leads its list, so that the desks behind it are numbered from 0.
  std::stable_partition(list.begin(), list.end(), [](const Seated& s) {
    return s.occupant.role == campus_visuals::Role::GroupManager;
  });
  return list;
}

// What the collaboration graph gives the campus: routes between seated participants, their
// saved desk positions in their own rooms, which desks move, and their specialties.
campus::Topology campus_topology(const storage::Workspace& workspace,
                                 const std::vector<std::vector<Seated>>& rooms) {
  campus::Topology topology;
  const collaboration_graph::Graph& graph = workspace.collaboration;
  std::map<base::AgentId, std::pair<std::uint64_t, std::size_t>> keys;  // agent → (campus key, room)
  for (std::size_t room = 0; room < rooms.size(); ++room) {
    for (const Seated& s : rooms[room]) {
      if (s.agent) keys.emplace(*s.agent, std::pair(s.occupant.key, room));
    }
  }
  for (const auto& [agent, seat] : keys) {
    const auto [key, room] = seat;
    topology.movable.insert(key);
    if (auto placed = graph.positions.find(agent); placed != graph.positions.end() &&
                                                   room < workspace.group_ids.size() &&
                                                   placed->second.group == workspace.group_ids[room]) {
      topology.positions[key] = campus::desk_position(placed->second.x, placed->second.y);
    }
    if (auto held = graph.specialties.find(agent); held != graph.specialties.end()) {
      std::vector<std::uint8_t>& bytes = topology.specialties[key];
      for (collaboration_graph::Specialty specialty : held->second) bytes.push_back(static_cast<std::uint8_t>(specialty));
    }
  }
  for (const collaboration_graph::Link& link : graph.links) {
    auto from = keys.find(link.from);
    auto to = keys.find(link.to);
    if (from == keys.end() || to == keys.end()) continue;
    const std::size_t index = topology.routes.size();
    topology.routes.push_back({link, from->second.first, to->second.first, graph.route_active(link)});
    if (auto rule = graph.handoff_rule(link)) topology.first_route_lookup[index] = rule->caption();
  }
  return topology;
}

// The campus's action in the office's own terms.
office::CampusAction office_action_of(const storage::Workspace& workspace, const campus::CampusAction& action) {
  return std::visit(
      [&](const auto& act) -> office::CampusAction {
        using T = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<T, campus::PlaceAgent>) {
          return office::PlaceAgent{act.agent, act.room, static_cast<float>(campus::desk_x(act.position)),
                                    static_cast<float>(campus::desk_y(act.position))};
        } else if constexpr (std::is_same_v<T, campus::AssignWorkspaceManager>) {
          return office::OpenWorkspaceManager{};
        } else if constexpr (std::is_same_v<T, campus::SwitchAccount>) {
          return office::SwitchAccount{act.agent};
        } else if constexpr (std::is_same_v<T, campus::OpenAgent>) {
          return office::SelectOccupant{act.agent};
        } else if constexpr (std::is_same_v<T, campus::AddAgent>) {
          return office::AddTerminal{act.room};
        } else if constexpr (std::is_same_v<T, campus::StartAgent>) {
          return office::AddStructuredAgent{act.room, act.provider};
        } else if constexpr (std::is_same_v<T, campus::PlaceRoom>) {
          const base::GroupId room = act.room < workspace.group_ids.size() ? workspace.group_ids[act.room] : base::GroupId{};
          return office::SetRoomFrame{room, act.frame};
        } else if constexpr (std::is_same_v<T, campus::RenameRoom>) {
          return office::RenameRoom{act.room, act.name};
        } else if constexpr (std::is_same_v<T, campus::SetRoomSeats>) {
          return office::SetDeskCount{act.room, act.seats};
        } else if constexpr (std::is_same_v<T, campus::AssignRoomManager>) {
          return office::OpenRoomManager{act.room};
        } else if constexpr (std::is_same_v<T, campus::DeleteRoom>) {
          return office::DeleteRoom{act.room};
        } else {
          return office::ResetArrangement{};
        }
      },
      action);
}

// The desk count of the current room, which the campus sizes the room by: one row with the
// desks in use and a button for one desk fewer or more.
std::optional<office::CampusAction> desk_row(Deskloom& app, office::RoomLayout& layout) {
  const storage::Workspace& workspace = app.settings().workspaces[app.shell_state.selected_workspace];
  const std::size_t room = app.shell_state.selected_room;
  if (room >= workspace.groups.size()) return std::nullopt;
  std::optional<office::CampusAction> action;
  const std::uint64_t desks = room < workspace.seats.size() ? workspace.seats[room] : 0;
  const std::size_t used = app.occupied_desks(app.shell_state.selected_workspace, room);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::AlignTextToFramePadding();
  ImGui::Text("%s · %zu of %llu desks in use", workspace.groups[room].c_str(), used,
              static_cast<unsigned long long>(desks));
  ImGui::PopStyleColor();
  ImGui::SameLine();
  if (theme::button("−##fewer")) action = office::SetDeskCount{room, desks > 0 ? desks - 1 : 0};
  layout.fewer_desks = last_item();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("One desk fewer");
  ImGui::SameLine();
  if (theme::button("+##more")) action = office::SetDeskCount{room, desks + 1};
  layout.more_desks = last_item();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("One desk more");
  return action;
}

void new_room_form(Deskloom& app) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 10.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(theme::spaced("New room").c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::SetNextItemWidth(220);
  const bool entered = theme::input_text_with_hint("##new-room-name", "Room name", &app.forms.room.name,
                                                   ImGuiInputTextFlags_EnterReturnsTrue);
  app.shell_state.office_layout.new_room_field = last_item();
  ImGui::SameLine();
  const bool create = theme::button("Create room");
  ImGui::SameLine();
  const bool cancel = theme::button("Cancel##new-room");
  if (create || entered) {
    app.create_room_from_form();
  } else if (cancel) {
    app.forms.room.name.clear();
    app.forms.room.open = false;
  }
}

}  // namespace

void office(Deskloom& app) {
  app.shell_state.office_layout = {};
  // Each new stage of the demonstration shows the whole floor again.
  if (app.demo().on() && app.demo().take_stage_change()) app.request_campus_fit();
  if (app.shell_state.selected_workspace >= app.settings().workspaces.size()) return;
  const storage::Workspace& workspace = app.settings().workspaces[app.shell_state.selected_workspace];
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 24.0f));
  ImGui::TextUnformatted(workspace.name.c_str());
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextUnformatted(workspace.directory.c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 8));
  if (app.forms.room.open) {
    new_room_form(app);
    ImGui::Dummy(ImVec2(0, 6));
  }
  // The route tools come before the floor: the pick banner and, along the bottom, the link details
  // panel. Their topology carries the pick and the selected route; the floor's own carries the rest.
  const campus::Topology route_tools = app.office_collaboration();
  office::RoomLayout desk_controls;
  std::optional<office::CampusAction> desk_action = desk_row(app, desk_controls);
  ImGui::Dummy(ImVec2(0, 4));
  // The form may have added a room: the workspace is read again.
  const storage::Workspace& current = app.settings().workspaces[app.shell_state.selected_workspace];
  std::vector<std::vector<Seated>> seated;
  std::vector<std::vector<campus::Occupant>> rooms;
  for (std::size_t room = 0; room < current.groups.size(); ++room) {
    seated.push_back(seated_in(app, room));
    rooms.emplace_back();
    for (const Seated& s : seated.back()) rooms.back().push_back(s.occupant);
  }
  campus::Topology topology = campus_topology(current, seated);
  topology.route_editor_key = route_tools.route_editor_key;
  topology.pick = route_tools.pick;
  topology.selected_link = route_tools.selected_link;
  std::vector<campus::WheelEntry> wheel;
  for (const auto& [provider, command] : app.providers) {
    wheel.push_back({static_cast<std::uint8_t>(provider), command.has_value()});
  }
  campus::Input input;
  input.workspace = app.shell_state.selected_workspace;
  input.room_names = &current.groups;
  input.seats = &current.seats;
  input.frames = &current.room_frames;
  input.rooms = &rooms;
  input.topology = &topology;
  if (app.shell_state.selected_terminal) {
    input.selected = *app.shell_state.selected_terminal;
  } else if (app.shell_state.selected_chat) {
    input.selected = office::structured_key_base + *app.shell_state.selected_chat;
  }
  input.reduced_motion = app.settings().campus_reduced_motion;
  input.wheel_entries = &wheel;
  // The floor takes what the link details panel left.
  ImGui::BeginChild("##office-floor", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const std::optional<campus::CampusAction> action = campus::show_with_topology(input);
  ImGui::EndChild();
  if (const campus::Drawn* drawn = campus::drawn(gui::current(), app.shell_state.selected_workspace)) {
    for (const campus::DrawnDesk& desk : drawn->desks) app.shell_state.office_layout.occupants.push_back({desk.key, to_rect(desk.rect)});
    for (const campus::DrawnRoom& room : drawn->rooms) {
      if (app.shell_state.office_layout.rooms.size() <= room.index) app.shell_state.office_layout.rooms.resize(room.index + 1);
      app.shell_state.office_layout.rooms[room.index].card = to_rect(room.rect);
    }
  }
  if (app.shell_state.selected_room < app.shell_state.office_layout.rooms.size()) {
    app.shell_state.office_layout.rooms[app.shell_state.selected_room].fewer_desks = desk_controls.fewer_desks;
    app.shell_state.office_layout.rooms[app.shell_state.selected_room].more_desks = desk_controls.more_desks;
  }
  if (action) {
    app.office_action(office_action_of(current, *action));
  } else if (desk_action) {
    app.office_action(*desk_action);
  }
}

}  // namespace shell
