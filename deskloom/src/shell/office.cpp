// The office: page 0 of a local workspace. The new-room form, then the campus of the workspace:
// its rooms with their desks and occupants drawn as robots, the workspace manager and the routes
// between agents. The office builds the campus's input from live state every frame and returns
// the one action the campus asked for, in the office's own action table, for the application to
// carry out after the page.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "campus/campus.hpp"
#include "campus_occupants/occupants.hpp"
#include "collaboration_view/collaboration_view.hpp"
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

// One room's occupants as the campus draws them, with the agent identity of every participant
// (structured agents and kept conversations; terminals take no part in collaboration).
struct Seated {
  campus::Occupant occupant;
  std::optional<base::AgentId> agent;
};

std::vector<Seated> seated_in(const OfficeInputs& in, std::size_t room) {
  const campus_occupants::Sources sources{in.settings, in.terminals, in.structured, in.managers.state()};
  std::vector<Seated> list;
  for (campus_occupants::Seat& seat : campus_occupants::room_occupants(sources, in.workspace, room))
    list.push_back({std::move(seat.occupant), seat.agent});
  // The room's manager leads its list, so that the desks behind it are numbered from 0.
  std::stable_partition(list.begin(), list.end(), [](const Seated& s) {
    return s.occupant.role == campus_visuals::Role::GroupManager;
  });
  return list;
}

// The seated agents as the collaboration views know them, room by room: the campus's topology is
// built from them by the one builder that the remote floor uses too.
std::vector<collaboration_view::Participant> participants_of(const storage::Workspace& workspace,
                                                             const std::vector<std::vector<Seated>>& rooms) {
  std::vector<collaboration_view::Participant> people;
  for (std::size_t room = 0; room < rooms.size(); ++room) {
    const base::GroupId group = room < workspace.group_ids.size() ? workspace.group_ids[room] : base::GroupId();
    const std::string name = room < workspace.groups.size() ? workspace.groups[room] : std::string();
    for (const Seated& s : rooms[room]) {
      if (s.agent) people.push_back({s.occupant.name, name, *s.agent, s.occupant.key, group});
    }
  }
  return people;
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
std::optional<office::CampusAction> desk_row(const OfficeInputs& in, std::size_t room, office::RoomLayout& layout) {
  const storage::Workspace& workspace = in.settings.workspaces[in.workspace];
  if (room >= workspace.groups.size()) return std::nullopt;
  std::optional<office::CampusAction> action;
  const std::uint64_t desks = room < workspace.seats.size() ? workspace.seats[room] : 0;
  const std::size_t used = in.occupied_desks(room);
  // The room's name gives way to the count and the buttons: cut with "…" where the row is narrow,
  // whole on hover.
  const std::string& name = workspace.groups[room];
  const std::string count = fmt::format(" · {} of {} desks in use", used, desks);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float buttons = theme::button_width("−") + theme::button_width("+") + 2 * style.ItemSpacing.x;
  const float room_for_name = ImGui::GetContentRegionAvail().x - buttons - ImGui::CalcTextSize(count.c_str()).x;
  const std::string shown = theme::fitted_text(name, std::max(room_for_name, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted((shown + count).c_str());
  ImGui::PopStyleColor();
  if (shown != name && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", name.c_str());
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

// The new-room field's width, and the least it is narrowed to beside its buttons.
constexpr float new_room_field_width = 220, new_room_least_field = 120;

// The new-room form; true when "Create room" was pressed or the name entered.
bool new_room_form(RoomForm& form, office::OfficeLayout& layout) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 10.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(theme::spaced("New room").c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  // The field takes what the row leaves beside its buttons, up to its own width; where the main
  // area is narrowed (an inspector open) the buttons go under the field rather than out of sight.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float buttons = theme::button_width("Create room") + spacing + theme::button_width("Cancel");
  const float room = ImGui::GetContentRegionAvail().x;
  const bool beside = room - spacing - buttons >= new_room_least_field;
  ImGui::SetNextItemWidth(std::min(new_room_field_width, beside ? room - spacing - buttons : room));
  const bool entered = theme::input_text_with_hint("##new-room-name", "Room name", &form.name,
                                                   ImGuiInputTextFlags_EnterReturnsTrue);
  layout.new_room_field = last_item();
  if (beside) ImGui::SameLine();
  const bool create = theme::button("Create room");
  ImGui::SameLine();
  const bool cancel = theme::button("Cancel##new-room");
  if (create || entered) return true;
  if (cancel) {
    form.name.clear();
    form.open = false;
  }
  return false;
}

}  // namespace

OfficeAction office(const OfficeInputs& in, ShellState& shell, RoomForm& form) {
  OfficeAction result;
  shell.office_layout = {};
  if (in.workspace >= in.settings.workspaces.size()) return result;
  const storage::Workspace& workspace = in.settings.workspaces[in.workspace];
  ImGui::Dummy(ImVec2(0, 10));
  // The heading and the folder keep to the page's width: a long name is cut with "…" after its
  // beginning, a long folder before its last folder's name, and each shows whole on hover.
  const auto line = [](const std::string& text, theme::Keep keep) {
    const std::string shown = theme::fitted_text(text, ImGui::GetContentRegionAvail().x, keep);
    ImGui::TextUnformatted(shown.c_str());
    if (shown != text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
  };
  ImGui::PushFont(theme::font(gui::Family::Proportional, 24.0f));
  line(workspace.name, theme::Keep::Start);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  line(workspace.directory, theme::Keep::End);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 8));
  if (form.open) {
    result.create_room = new_room_form(form, shell.office_layout);
    ImGui::Dummy(ImVec2(0, 6));
  }
  // The route tools come before the floor: the pick banner and, along the bottom, the link details
  // panel. Their topology carries the pick and the selected route; the floor's own carries the rest.
  const campus::Topology route_tools = in.route_tools();
  office::RoomLayout desk_controls;
  std::optional<office::CampusAction> desk_action = desk_row(in, shell.selected_room, desk_controls);
  ImGui::Dummy(ImVec2(0, 4));
  const storage::Workspace& current = workspace;
  std::vector<std::vector<Seated>> seated;
  std::vector<std::vector<campus::Occupant>> rooms;
  for (std::size_t room = 0; room < current.groups.size(); ++room) {
    seated.push_back(seated_in(in, room));
    rooms.emplace_back();
    for (const Seated& s : seated.back()) rooms.back().push_back(s.occupant);
  }
  campus::Topology topology = collaboration_view::topology(current.collaboration, participants_of(current, seated));
  topology.editor_key = route_tools.editor_key;
  topology.pick = route_tools.pick;
  topology.selected_link = route_tools.selected_link;
  // While a destination is picked, a click on a robot chooses it: no desk is dragged.
  if (topology.pick) topology.participants.clear();
  std::vector<campus::WheelEntry> wheel;
  for (const auto& [provider, command] : in.providers) {
    wheel.push_back({static_cast<std::uint8_t>(provider), command.has_value()});
  }
  campus::Input input;
  input.workspace = in.workspace;
  input.room_names = &current.groups;
  input.seats = &current.seats;
  input.frames = &current.room_frames;
  input.rooms = &rooms;
  input.topology = &topology;
  if (shell.selected_terminal) {
    input.selected = *shell.selected_terminal;
  } else if (shell.selected_chat) {
    input.selected = office::structured_key_base + *shell.selected_chat;
  }
  input.reduced_motion = in.settings.campus_reduced_motion;
  input.wheel_entries = &wheel;
  // The floor takes what the link details panel left.
  ImGui::BeginChild("##office-floor", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const std::optional<campus::CampusAction> action = campus::show_with_topology(input);
  ImGui::EndChild();
  if (const campus::Drawn* drawn = campus::drawn(gui::current(), in.workspace)) {
    for (const campus::DrawnDesk& desk : drawn->desks) shell.office_layout.occupants.push_back({desk.key, to_rect(desk.rect)});
    for (const campus::DrawnRoom& room : drawn->rooms) {
      if (shell.office_layout.rooms.size() <= room.index) shell.office_layout.rooms.resize(room.index + 1);
      shell.office_layout.rooms[room.index].card = to_rect(room.rect);
    }
  }
  if (shell.selected_room < shell.office_layout.rooms.size()) {
    shell.office_layout.rooms[shell.selected_room].fewer_desks = desk_controls.fewer_desks;
    shell.office_layout.rooms[shell.selected_room].more_desks = desk_controls.more_desks;
  }
  if (action) {
    result.campus = office_action_of(current, *action);
  } else if (desk_action) {
    result.campus = std::move(desk_action);
  }
  return result;
}

}  // namespace shell
